// SPDX-License-Identifier: MIT
#include "frame/scaledrows.h"

#include "frame/imagehelpers.h"
#include "frame/limits.h"

#include <algorithm>
#include <cmath>
#include <optional>

namespace Frame {

namespace {

struct FormatShape
{
    int components = 0;
    int bytesPerComponent = 0;
};

FormatShape shapeOf(QImage::Format format)
{
    switch (format) {
    case QImage::Format_Grayscale8:
        return { 1, 1 };
    case QImage::Format_RGB888:
    case QImage::Format_BGR888:
        return { 3, 1 };
    case QImage::Format_RGB32:
    case QImage::Format_ARGB32_Premultiplied:
    case QImage::Format_RGBX8888:
    case QImage::Format_RGBA8888_Premultiplied:
        return { 4, 1 };
    case QImage::Format_Grayscale16:
        return { 1, 2 };
    case QImage::Format_RGBX64:
    case QImage::Format_RGBA64_Premultiplied:
        return { 4, 2 };
    case QImage::Format_RGBX32FPx4:
    case QImage::Format_RGBA32FPx4_Premultiplied:
        return { 4, 4 };
    default:
        return {};
    }
}

} // namespace

bool ScaledRows::supports(QImage::Format format)
{
    return shapeOf(format).components > 0;
}

template <> std::vector<quint64> &ScaledRows::rowSums<quint64>()
{
    return m_rowSums;
}
template <> std::vector<double> &ScaledRows::rowSums<double>()
{
    return m_rowSumsF;
}
template <> std::vector<quint64> &ScaledRows::resultSums<quint64>(int which)
{
    return m_sums[which];
}
template <> std::vector<double> &ScaledRows::resultSums<double>(int which)
{
    return m_sumsF[which];
}

bool ScaledRows::start(const QSize &source, const QSize &target, QImage::Format format)
{
    *this = ScaledRows();
    const FormatShape shape = shapeOf(format);
    if (shape.components == 0 || target.isEmpty() || source.isEmpty() || target.width() > source.width()
        || target.height() > source.height())
        return false;
    // Reducing holds no source image, so the allocation limit no longer bounds the work: a few
    // bytes of runs could otherwise make billions of pixels to average. The source may hold
    // ReductionPerLimitByte times what the host lets one image take.
    const qint64 budget = allocationBudget();
    const qint64 pixelBytes = qint64(shape.components) * shape.bytesPerComponent;
    if (budget > 0
        && !checkedProductAtMost(ReductionPerLimitByte * budget, source.width(), source.height(), pixelBytes))
        return false;
    // The sums: three rows of the result's components, eight bytes each, and the column tables.
    const std::optional<qint64> sumBytes = checkedProduct(qint64(target.width()) * shape.components, 8 * 3);
    const std::optional<qint64> tableBytes = checkedProduct(source.width(), 12);
    if (!sumBytes || !tableBytes || !withinBudget(*sumBytes + *tableBytes, allocationBudget()))
        return false;
    if (!allocateImage(target, format, &m_result))
        return false;
    m_source = source;
    m_target = target;
    m_components = shape.components;
    m_kind = shape.bytesPerComponent == 1 ? Kind::Bytes : shape.bytesPerComponent == 2 ? Kind::Words : Kind::Floats;

    // Source column x covers [x * tw, (x + 1) * tw) in units where result column X covers
    // [X * sw, (X + 1) * sw): as tw <= sw it meets at most two result columns.
    const qint64 sw = source.width();
    const qint64 tw = target.width();
    m_firstColumn.resize(size_t(sw));
    m_firstWeight.resize(size_t(sw));
    for (qint64 x = 0; x < sw; ++x) {
        const qint64 column = x * tw / sw;
        const qint64 boundary = (column + 1) * sw;
        m_firstColumn[size_t(x)] = int(column);
        m_firstWeight[size_t(x)] = std::min(tw, boundary - x * tw);
    }
    const size_t sums = size_t(target.width() + 1) * size_t(m_components);
    if (m_kind == Kind::Floats) {
        m_rowSumsF.assign(sums, 0.0);
        m_sumsF[0].assign(sums, 0.0);
        m_sumsF[1].assign(sums, 0.0);
    } else {
        m_rowSums.assign(sums, 0);
        m_sums[0].assign(sums, 0);
        m_sums[1].assign(sums, 0);
    }
    return true;
}

template <typename Sample, typename Sum, int Components> void ScaledRows::addSamples(const Sample *row)
{
    // The row reduced across: each result column the weighted sum of the source columns in it.
    // The table's spare column takes the second share of the last source column, always 0.
    std::vector<Sum> &across = rowSums<Sum>();
    std::fill(across.begin(), across.end(), Sum(0));
    const int n = Components ? Components : m_components;
    const qint64 tw = m_target.width();
    const int sw = m_source.width();
    for (int x = 0; x < sw; ++x) {
        const Sample *p = row + size_t(x) * size_t(n);
        const qint64 w0 = m_firstWeight[size_t(x)];
        const qint64 w1 = tw - w0;
        Sum *s = across.data() + size_t(m_firstColumn[size_t(x)]) * size_t(n);
        for (int k = 0; k < n; ++k) {
            s[k] += Sum(p[k]) * Sum(w0);
            s[n + k] += Sum(p[k]) * Sum(w1);
        }
    }

    // The same down: source row y covers [y * th, (y + 1) * th) where result row Y covers
    // [Y * sh, (Y + 1) * sh), so it falls in the current result row and maybe the next.
    const qint64 th = m_target.height();
    const qint64 sh = m_source.height();
    const qint64 top = qint64(m_sourceY) * th;
    const qint64 boundary = qint64(m_targetY + 1) * sh;
    const qint64 w0 = std::min(th, boundary - top);
    const qint64 w1 = th - w0;
    std::vector<Sum> &current = resultSums<Sum>(0);
    std::vector<Sum> &next = resultSums<Sum>(1);
    const size_t count = size_t(m_target.width()) * size_t(n);
    for (size_t i = 0; i < count; ++i) {
        current[i] += across[i] * Sum(w0);
        next[i] += across[i] * Sum(w1);
    }
    ++m_sourceY;
    if (top + th >= boundary) {
        emitRow<Sample, Sum>(current);
        current.swap(next);
        std::fill(next.begin(), next.end(), Sum(0));
        ++m_targetY;
    }
}

template <typename Sample, typename Sum> void ScaledRows::emitRow(std::vector<Sum> &sums)
{
    Sample *out = reinterpret_cast<Sample *>(m_result.scanLine(m_targetY));
    const size_t count = size_t(m_target.width()) * size_t(m_components);
    const qint64 total = qint64(m_source.width()) * m_source.height();
    for (size_t i = 0; i < count; ++i) {
        if constexpr (std::is_floating_point_v<Sum>)
            out[i] = Sample(sums[i] / double(total));
        else
            out[i] = Sample((sums[i] + quint64(total) / 2) / quint64(total));
    }
}

template <typename Sample, typename Sum> void ScaledRows::addSamplesOf(const Sample *row)
{
    switch (m_components) {
    case 1:
        return addSamples<Sample, Sum, 1>(row);
    case 4:
        return addSamples<Sample, Sum, 4>(row);
    default:
        return addSamples<Sample, Sum, 0>(row);
    }
}

void ScaledRows::addRow(const uchar *row)
{
    if (m_result.isNull() || m_sourceY >= m_source.height())
        return;
    switch (m_kind) {
    case Kind::Bytes:
        addSamplesOf<quint8, quint64>(row);
        break;
    case Kind::Words:
        addSamplesOf<quint16, quint64>(reinterpret_cast<const quint16 *>(row));
        break;
    case Kind::Floats:
        addSamplesOf<float, double>(reinterpret_cast<const float *>(row));
        break;
    }
}

} // namespace Frame
