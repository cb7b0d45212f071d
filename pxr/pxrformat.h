// SPDX-License-Identifier: MIT
// Pixar PXR images as this reader takes them: a 512-byte header, then uncompressed 8-bit rows
// (red, green, blue, or one grey byte a pixel) from the top, at an offset the header gives.
#pragma once

#include "frame/logging.h"
#include "frame/scaledsize.h"

#include <QByteArray>
#include <QIODevice>
#include <QImage>
#include <QSize>

#include <array>

Q_DECLARE_LOGGING_CATEGORY(LOG_PXRPLUGIN)

namespace PXR {

constexpr qsizetype HeaderSize = 512;

// The first 512 bytes, kept as read. Every field answers 0 while the block is not valid.
class PxrHeaderBlock
{
public:
    PxrHeaderBlock() = default;
    explicit PxrHeaderBlock(const QByteArray &bytes);

    bool isValid() const;
    quint16 height() const { return field(416); }
    quint16 width() const { return field(418); }
    quint16 pixelLayout() const { return field(424); }
    quint16 layoutCheck() const { return field(426); }
    quint16 dataOffset() const { return field(428); }

    QSize size() const { return QSize(width(), height()); }
    QImage::Format imageFormat() const;
    // Bytes of one row in the file; 0 for a layout this reader does not take.
    qsizetype rowSize() const;

private:
    quint16 field(int offset) const;

    // A copy of fixed size: fields are read from it without a length test of their own.
    std::array<uchar, HeaderSize> m_bytes {};
    bool m_valid = false;
};

// Reads 512 bytes into block; true when they all arrived and begin with the magic.
bool readHeaderBlock(QIODevice *device, PxrHeaderBlock *block);

// Reads header and rows into a new image: with a request of at most half the image's size on
// both sides straight into an image of that size, else at full size (for the caller to scale).
// On failure image is left untouched.
bool readImage(QIODevice *device, PxrHeaderBlock *block, QImage *image, const Frame::ScaledSize &request);

} // namespace PXR
