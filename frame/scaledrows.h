// SPDX-License-Identifier: MIT
// A reduction of an image that arrives a row at a time: each result pixel is the average of the
// source area it covers, every source pixel weighted by the exact share of it that lies inside
// (a box filter). Memory is the result and a few rows of sums, never the source image, so a
// reader can decode a large image straight into a thumbnail.
//
// Qt's smooth scaling reduces by area averaging too, in fixed point, where it reduces by 2 or
// more on both sides; by less it interpolates instead, and looks unlike any box filter.
// likeSmoothScaling says when the two agree: then under 1 on average and at most 3 in 8-bit
// units apart (tests/tst_frame.cpp holds them to that).
#pragma once

#include <QImage>
#include <QSize>

#include <vector>

namespace Frame {

class ScaledRows
{
public:
    // The formats whose components can be averaged as stored: without alpha, or with it
    // premultiplied; 8-bit, 16-bit or single-precision components.
    static bool supports(QImage::Format format);
    // Whether the reduction of source to target looks like Qt's smooth scaling of the whole
    // image: a reduction by 2 or more on both sides.
    static bool likeSmoothScaling(const QSize &source, const QSize &target)
    {
        return !target.isEmpty() && qint64(target.width()) * 2 <= source.width()
            && qint64(target.height()) * 2 <= source.height();
    }

    // Prepares the reduction of a source image of the given size to target, in format: false
    // when the format is not one of those, when target is not at most source on both sides or
    // is empty, when the result or the sums would be beyond the host's allocation limit, or when
    // the source image would be more than ReductionPerLimitByte times beyond it.
    static constexpr qint64 ReductionPerLimitByte = 16;
    bool start(const QSize &source, const QSize &target, QImage::Format format);

    // Takes the next source row: source.width() pixels in the format. Rows past the last are
    // ignored.
    void addRow(const uchar *row);

    int rowsTaken() const { return m_sourceY; }
    // The result once every source row has been taken; a null image before.
    QImage result() const { return m_sourceY == m_source.height() ? m_result : QImage(); }

private:
    enum class Kind { Bytes, Words, Floats };

    // Components is the count a pixel when known at compile time (the common ones, so that the
    // loops over a pixel's components unroll), 0 for m_components.
    template <typename Sample, typename Sum, int Components> void addSamples(const Sample *row);
    template <typename Sample, typename Sum> void addSamplesOf(const Sample *row);
    template <typename Sample, typename Sum> void emitRow(std::vector<Sum> &sums);
    template <typename Sum> std::vector<Sum> &rowSums();
    template <typename Sum> std::vector<Sum> &resultSums(int which);

    QSize m_source;
    QSize m_target;
    Kind m_kind = Kind::Bytes;
    int m_components = 0;
    int m_sourceY = 0;
    int m_targetY = 0;
    QImage m_result;
    // For each source column: the first result column it falls in and its weight there; the
    // rest of its weight (m_target.width() in all) goes to the next column.
    std::vector<int> m_firstColumn;
    std::vector<qint64> m_firstWeight;
    // Sums of the row being reduced, and of the result rows it falls in: the current and the
    // next. Integer components sum in unsigned 64 bits, floats in doubles.
    std::vector<quint64> m_rowSums;
    std::vector<quint64> m_sums[2];
    std::vector<double> m_rowSumsF;
    std::vector<double> m_sumsF[2];
};

} // namespace Frame
