// SPDX-License-Identifier: MIT
#include "frame/rowtarget.h"

#include "frame/imagehelpers.h"

#include <algorithm>

namespace Frame {

namespace {

// Routes decoded rows either into a full image or into an area-averaging reduction. start() resets
// all state, picks the route and allocates its buffers, so it comes before any row. When reducing,
// each finished row passes through reduceRow(), which brings it to a format the reduction can
// average and adds it. take() then hands the image over, turning a bottom-up reduction the right
// way up and restoring straight alpha.
bool isPalette(QImage::Format format)
{
    return format == QImage::Format_Indexed8 || format == QImage::Format_Mono || format == QImage::Format_MonoLSB;
}

bool tableHasAlpha(const QList<QRgb> &table)
{
    return std::any_of(table.cbegin(), table.cend(), [](QRgb c) { return qAlpha(c) != 255; });
}

// The format Qt's smooth scaling averages an image of this format in; Invalid where the rows
// cannot be reduced.
QImage::Format averagedFormat(QImage::Format format, const QList<QRgb> &table)
{
    if (ScaledRows::supports(format))
        return format;
    if (isPalette(format))
        return tableHasAlpha(table) ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32;
    if (format == QImage::Format_ARGB32)
        return QImage::Format_ARGB32_Premultiplied;
    return QImage::Format_Invalid;
}

// The table a palette row is expanded through, as Qt completes it: for none, black and white
// for one bit and a grey ramp for 8 bits; indices past its end opaque black in an opaque result,
// transparent otherwise.
QList<QRgb> expansionTable(const QList<QRgb> &table, QImage::Format format, QImage::Format averaged)
{
    QList<QRgb> out = table;
    if (out.isEmpty() && format != QImage::Format_Indexed8) {
        out = { qRgb(0, 0, 0), qRgb(255, 255, 255) };
    } else if (out.isEmpty()) {
        for (int i = 0; i < 256; ++i)
            out.append(qRgb(i, i, i));
    }
    const QRgb fallback = averaged == QImage::Format_RGB32 ? qRgb(0, 0, 0) : 0;
    // Exactly 256 entries cover every value of an index byte, so reduceRow() can look up pixels
    // without a range check.
    out.resize(256, fallback);
    for (QRgb &c : out)
        c = averaged == QImage::Format_RGB32 ? (c | 0xff000000u) : qPremultiply(c);
    return out;
}

} // namespace

bool RowTarget::reducible(QImage::Format format)
{
    // The empty table is enough here: a palette's colours only decide which averaged format is
    // used, not whether there is one.
    return averagedFormat(format, {}) != QImage::Format_Invalid;
}

bool RowTarget::start(
    const QSize &size, QImage::Format format, const QList<QRgb> &colorTable, const ScaledSize &request, Order order)
{
    *this = RowTarget();
    m_format = format;
    m_order = order;
    const QImage::Format averaged = averagedFormat(format, colorTable);
    // For a 1000x800 source, a 500x400 request is reduced, while 501x400 is less than a halving
    // across and falls through to the full image.
    if (request.isSet() && averaged != QImage::Format_Invalid && ScaledRows::likeSmoothScaling(size, request.size())) {
        const QSize line(size.width(), 1);
        if (!m_reduction.start(size, request.size(), averaged) || !allocateImage(line, format, &m_row))
            return false;
        // When the formats match, m_averagedRow stays null, which tells reduceRow() to add m_row
        // as it stands.
        if (averaged != format) {
            if (!allocateImage(line, averaged, &m_averagedRow))
                return false;
            if (isPalette(format))
                m_colorTable = expansionTable(colorTable, format, averaged);
        }
        m_reducing = true;
        return true;
    }
    if (!allocateImage(size, format, &m_image))
        return false;
    if (isPalette(format) && !colorTable.isEmpty())
        m_image.setColorTable(colorTable);
    return true;
}

void RowTarget::reduceRow()
{
    if (m_averagedRow.isNull()) {
        m_reduction.addRow(m_row.constScanLine(0));
        return;
    }
    const uchar *in = m_row.constScanLine(0);
    auto *out = reinterpret_cast<QRgb *>(m_averagedRow.scanLine(0));
    const int width = m_row.width();
    const QRgb *table = m_colorTable.constData();
    switch (m_format) {
    case QImage::Format_Indexed8:
        for (int x = 0; x < width; ++x)
            out[x] = table[in[x]];
        break;
    case QImage::Format_Mono:
        // The leftmost pixel is the highest bit: x = 10 reads byte 1 shifted right by 5. The
        // MonoLSB case shifts by 2 instead.
        for (int x = 0; x < width; ++x)
            out[x] = table[(in[x >> 3] >> (7 - (x & 7))) & 1];
        break;
    case QImage::Format_MonoLSB:
        for (int x = 0; x < width; ++x)
            out[x] = table[(in[x >> 3] >> (x & 7)) & 1];
        break;
    // Only ARGB32 gets here, since start() sets up m_averagedRow for no other format outside the
    // palette ones.
    default: {
        const auto *straight = reinterpret_cast<const QRgb *>(in);
        for (int x = 0; x < width; ++x)
            out[x] = qPremultiply(straight[x]);
        break;
    }
    }
    m_reduction.addRow(m_averagedRow.constScanLine(0));
}

QImage RowTarget::take()
{
    QImage image;
    if (!m_reducing) {
        image = std::move(m_image);
        m_image = QImage();
        return image;
    }
    image = m_reduction.result();
    // This also drops the sums when rows are still due, so taking too early returns null and ends
    // the reduction; addRow() ignores what follows. After the last row it leaves image as the only
    // holder of its pixels.
    m_reduction = ScaledRows();
    if (image.isNull())
        return image;
    // Averages of rows that came from the bottom up are the reduction upside down.
    if (m_order == Order::BottomUp)
        image = image.mirrored(false, true);
    if (m_format == QImage::Format_ARGB32)
        image.convertTo(m_format);
    return image;
}

} // namespace Frame
