// SPDX-License-Identifier: MIT
// Where a reader that decodes its image a row at a time puts the rows: into the full image, or,
// when the host asked for a size of at most half the image's on both sides, straight into a
// reduction to that size (Frame::ScaledRows), so that memory is the result and a row or two
// instead of the whole image. The reader writes each row into row(y) in the image's own format
// and says rowDone(); which of the two it feeds is the target's business.
//
// A reduced image looks as Qt's smooth scaling of the full image would. Qt scales a palette or
// one-bit image in RGB32 (ARGB32_Premultiplied with alpha in the table) and then quantises the
// averages back to a palette or dithers them to two colours; a reduced image of such rows stays
// in the averaged format, since quantising a thumbnail only loses what the averaging found. Rows
// with straight alpha are averaged premultiplied and the result converted back, as Qt does.
#pragma once

#include "frame/scaledrows.h"
#include "frame/scaledsize.h"

#include <QImage>
#include <QList>
#include <QSize>

namespace Frame {

class RowTarget
{
public:
    enum class Order {
        TopDown,
        BottomUp, // rows arrive from the last to the first
    };

    // Whether rows of this format can go into a reduction.
    static bool reducible(QImage::Format format);

    // Prepares for an image of size in format (with colorTable for a palette or one bit) whose
    // rows arrive in order. With a request that a reduction serves (ScaledRows::likeSmoothScaling
    // and a reducible format) the rows go into it; otherwise into a full image through
    // allocateImage, which the caller brings to any request afterwards (ScaledSize::apply).
    // False when the host's allocation limit or the memory refuses what is needed.
    bool start(const QSize &size, QImage::Format format, const QList<QRgb> &colorTable, const ScaledSize &request,
        Order order = Order::TopDown);

    bool reducing() const { return m_reducing; }

    // Where row y goes: bytesPerLine() bytes in the format's layout, the image's scan line or,
    // when reducing, a buffer each row reuses. Rows must come in the order given to start.
    uchar *row(int y) { return m_reducing ? m_row.scanLine(0) : m_image.scanLine(y); }
    qsizetype bytesPerLine() const { return m_reducing ? m_row.bytesPerLine() : m_image.bytesPerLine(); }
    // The row last handed out is complete.
    void rowDone()
    {
        if (m_reducing)
            reduceRow();
    }

    // The image: the full one, or the reduced one once every row is done (null before). Either
    // way the target lets go of it.
    QImage take();

private:
    void reduceRow();

    bool m_reducing = false;
    Order m_order = Order::TopDown;
    QImage::Format m_format = QImage::Format_Invalid;
    QImage m_image;
    // When reducing: the row in the image's format, and in the format averaged when that differs.
    QImage m_row;
    QImage m_averagedRow;
    QList<QRgb> m_colorTable;
    ScaledRows m_reduction;
};

} // namespace Frame
