// SPDX-License-Identifier: MIT
// Sun raster files: a 32-byte big-endian header, an optional colour map (all reds, all greens,
// all blues) and rows of pixels, each row padded to an even number of bytes, stored raw or with
// a byte-oriented run-length code.
#pragma once

#include "frame/limits.h"
#include "frame/scaledsize.h"

#include <QByteArray>
#include <QIODevice>
#include <QImage>
#include <QSize>

namespace RAS {

constexpr quint32 Magic = 0x59A66A95;
constexpr int HeaderSize = 32;

// Values of the type field.
enum Type : quint32 {
    TypeOld = 0, // refused
    TypeStandard = 1,
    TypeByteEncoded = 2, // run-length
    TypeRgb = 3, // true colour in red, green, blue order
};

// Values of the colour-map type field.
enum ColorMapType : quint32 {
    ColorMapNone = 0,
    ColorMapRgb = 1,
};

// The largest colour map: 256 entries of three bytes.
constexpr quint32 MaxColorMapLength = 768;
// Colour-map lengths and line sizes above this are refused before anything else is done; it
// keeps every buffer inside QByteArray's range.
constexpr quint64 MaxLength = quint64(Frame::MaxBlockBytes);

struct Header
{
    quint32 magic = 0;
    quint32 width = 0;
    quint32 height = 0;
    quint32 depth = 0;
    quint32 length = 0;
    quint32 type = 0;
    quint32 colorMapType = 0;
    quint32 colorMapLength = 0;

    bool isValid() const;
    QSize size() const { return QSize(int(width), int(height)); }
    QImage::Format imageFormat() const;
    // Bytes of one stored row: ceil(width x depth / 8), rounded up to even.
    quint64 lineSize() const;
};

// The header from the first 32 bytes; a record of zeros (not valid) when they are fewer.
Header parseHeader(const QByteArray &bytes);

// Reads the header at the device's position, then the colour map and the rows, into a new
// image; with a request of at most half the image's size on both sides straight into an image
// of that size, else at full size (for the caller to scale). On failure image is left untouched
// and header holds what was parsed.
bool readImage(QIODevice *device, Header *header, QImage *image, const Frame::ScaledSize &request);

} // namespace RAS
