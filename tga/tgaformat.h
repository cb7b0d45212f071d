// SPDX-License-Identifier: MIT
// Truevision TGA files: an 18-byte little-endian header, an image ID, an optional colour map
// and the pixels, stored raw or as run-length packets.
#pragma once

#include "frame/limits.h"
#include "frame/scaledsize.h"

#include <QIODevice>
#include <QImage>
#include <QSize>

namespace TGA {

constexpr int HeaderSize = 18;
// The header stores width and height in 16 bits: sides below 65536.
constexpr qint64 MaxSide = Frame::MaxSide16Bit;

enum ImageType : quint8 {
    NoImage = 0,
    ColorMapped = 1,
    TrueColor = 2,
    Grey = 3,
    RleColorMapped = 9,
    RleTrueColor = 10,
    RleGrey = 11,
};

// Image descriptor bits.
constexpr quint8 AlphaBitsMask = 0x0F;
constexpr quint8 RightToLeft = 0x10;
constexpr quint8 TopToBottom = 0x20;

struct Header
{
    quint8 idLength = 0;
    quint8 colorMapType = 0;
    quint8 imageType = NoImage;
    quint16 colorMapIndex = 0;
    quint16 colorMapLength = 0;
    quint8 colorMapEntrySize = 0;
    quint16 xOrigin = 0;
    quint16 yOrigin = 0;
    quint16 width = 0;
    quint16 height = 0;
    quint8 pixelDepth = 0;
    quint8 descriptor = 0;

    // The layouts this reader knows; the read test and the options go by this alone.
    bool isSupported() const;
    // Whether the pixels of a supported header can be decoded: colour-mapped images take one
    // byte a pixel, grey ones one byte or a grey byte and an alpha byte (with 8 alpha bits),
    // true-colour ones 16, 24 or 32 bits.
    bool hasPixelRule() const;
    // Whether a colour map is stored after the image ID, used or not.
    bool hasColorMap() const { return colorMapType == 1; }
    // The bytes one colour-map entry takes in the file: 15-bit entries take two.
    int colorMapEntryBytes() const { return (colorMapEntrySize + 7) / 8; }
    qsizetype colorMapBytes() const { return qsizetype(colorMapLength) * colorMapEntryBytes(); }

    int alphaBits() const { return descriptor & AlphaBitsMask; }
    bool isRle() const { return imageType >= RleColorMapped; }
    bool isColorMapped() const { return imageType == ColorMapped || imageType == RleColorMapped; }
    bool isGrey() const { return imageType == Grey || imageType == RleGrey; }
    bool isGreyAlpha() const { return isGrey() && pixelDepth == 16 && alphaBits() == 8; }
    QSize size() const { return QSize(width, height); }
    // Format_ARGB32 where the pixels, or the colour map's entries, carry alpha; Format_Invalid
    // for 32 bits with 9 to 15 alpha bits, which cannot be created.
    QImage::Format imageFormat() const;
};

// The header from the first 18 bytes.
Header parseHeader(const uchar *bytes);

enum class PeekResult { Ok, Short, Unparsed };
// Reads the header and puts the device back where it was; the header is set only on Ok.
PeekResult peekHeader(QIODevice *device, Header *header);

// Decodes the image that follows a header peeked from the device (the device is still at the
// header's first byte); with a request of at most half the image's size on both sides straight
// into an image of that size, else at full size (for the caller to scale). False on an
// unsupported header, a refused allocation, a read error or run-length data that ends before
// the image is full.
bool decodeImage(QIODevice *device, const Header &header, QImage *image, const Frame::ScaledSize &request);

// Writes image as an uncompressed 24-bit (or, with alpha, 32-bit) top-to-bottom file; false on
// a null or oversized image, a failed conversion or a device error.
bool encodeImage(QIODevice *device, const QImage &image);

} // namespace TGA
