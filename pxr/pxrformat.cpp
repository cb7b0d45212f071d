// SPDX-License-Identifier: MIT
#include "pxr/pxrformat.h"

#include "frame/deviceread.h"
#include "frame/imagehelpers.h"
#include "frame/logging.h"
#include "frame/rowtarget.h"

#include <QDebug>
#include <QImageIOHandler>
#include <QtEndian>

#include <algorithm>
#include <cstring>

// Parses the fixed header block and decodes the rows behind it into an image. readImage() drives
// the work: it loads the block, takes the QImage format from two layout fields, starts a row
// target, moves the device to the pixel data and then fills the target line by line. The block's
// fields mean something only once its size and magic have been accepted, so that test comes before
// everything else.
LUMO_LOGGING_CATEGORY(LOG_PXRPLUGIN, "pxr")

namespace PXR {

// ---- Header -------------------------------------------------------------------------------

constexpr char Magic[4] = { char(0x80), char(0xE8), 0, 0 };
constexpr quint16 LayoutRgb = 14;
constexpr quint16 LayoutGrey = 8;
constexpr quint16 LayoutCheck = 2;

PxrHeaderBlock::PxrHeaderBlock(const QByteArray &bytes)
{
    // The magic ends in zero bytes, so its length is given explicitly; a view built from a plain C
    // string would stop after two. Short input leaves the block invalid.
    if (bytes.size() != HeaderSize || !bytes.startsWith(QByteArrayView(Magic, sizeof Magic)))
        return;
    std::memcpy(m_bytes.data(), bytes.constData(), m_bytes.size());
    m_valid = true;
}

bool PxrHeaderBlock::isValid() const
{
    return m_valid;
}

quint16 PxrHeaderBlock::field(int offset) const
{
    if (!m_valid)
        return 0;
    // Little-endian on any host: bytes 0x40 0x01 at offset 418 make a width of 320.
    return qFromLittleEndian<quint16>(m_bytes.data() + offset);
}

QImage::Format PxrHeaderBlock::imageFormat() const
{
    if (layoutCheck() != LayoutCheck)
        return QImage::Format_Invalid;
    if (pixelLayout() == LayoutRgb)
        return QImage::Format_RGB888;
    if (pixelLayout() == LayoutGrey)
        return QImage::Format_Grayscale8;
    return QImage::Format_Invalid;
}

qsizetype PxrHeaderBlock::rowSize() const
{
    switch (imageFormat()) {
    case QImage::Format_RGB888:
        return qsizetype(width()) * 3;
    case QImage::Format_Grayscale8:
        return width();
    default:
        return 0;
    }
}

bool readHeaderBlock(QIODevice *device, PxrHeaderBlock *block)
{
    *block = PxrHeaderBlock(device->read(HeaderSize));
    return block->isValid();
}

// ---- Reader -------------------------------------------------------------------------------

// Moves to the first row. A random-access device seeks to the offset, counted from where the
// header began (which may lie before the current position); a sequential one can only drop the
// bytes between the header and the offset.
static bool skipToPixelData(QIODevice *device, qint64 headerStart, quint16 dataOffset)
{
    if (!device->isSequential())
        return device->seek(headerStart + dataOffset);
    // An offset of 1024 leaves 512 bytes to drop; one of 512 leaves none, as the header read
    // already stopped there.
    const qint32 gap = qint32(dataOffset) - qint32(HeaderSize);
    if (gap < 1)
        return true;
    return Frame::skipExactly(device, gap);
}

bool readImage(QIODevice *device, PxrHeaderBlock *block, QImage *result, const Frame::ScaledSize &request)
{
    // Taken before the header read moves the position; for a sequential device skipToPixelData()
    // does not use the value.
    const qint64 headerStart = device->isSequential() ? 0 : device->pos();
    if (!readHeaderBlock(device, block)) {
        lumoWarning(LOG_PXRPLUGIN) << "PXRHandler::read() invalid header";
        return false;
    }
    Frame::RowTarget target;
    if (block->imageFormat() == QImage::Format_Invalid
        || !target.start(block->size(), block->imageFormat(), {}, request)) {
        lumoWarning(LOG_PXRPLUGIN) << "PXRHandler::read() error while allocating the image";
        return false;
    }
    if (!skipToPixelData(device, headerStart, block->dataOffset())) {
        lumoWarning(LOG_PXRPLUGIN) << "PXRHandler::read() error while seeking image data";
        return false;
    }
    const qsizetype lineBytes = target.bytesPerLine();
    // A 5-pixel RGB row holds 15 file bytes; in a 16-byte line the last byte is padding.
    const qsizetype rowBytes = std::min(lineBytes, block->rowSize());
    const int height = block->height();
    for (int y = 0; y < height; ++y) {
        uchar *line = target.row(y);
        // The line's padding gets zeros rather than whatever the allocation held.
        std::memset(line + rowBytes, 0, size_t(lineBytes - rowBytes));
        // Rows are packed in the file, so each read stops at rowBytes; reading the padding too
        // would shift every later row.
        if (device->read(reinterpret_cast<char *>(line), rowBytes) != rowBytes) {
            lumoWarning(LOG_PXRPLUGIN) << "PXRHandler::read() error while reading image scanline";
            return false;
        }
        target.rowDone();
    }
    *result = target.take();
    return !result->isNull();
}

} // namespace PXR
