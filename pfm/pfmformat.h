// SPDX-License-Identifier: MIT
// Portable float maps: a three-byte identifier ("PF" colour, "Pf" grey), the width and height,
// a scale whose sign gives the byte order, then rows of 32-bit IEEE floats.
#pragma once

#include "frame/logging.h"
#include "frame/scaledsize.h"

#include <QDataStream>
#include <QIODevice>
#include <QImage>
#include <QSize>

Q_DECLARE_LOGGING_CATEGORY(LOG_PFMPLUGIN)

namespace PFM {

// Text lines are read with readLine(MaxLine): at most MaxLine - 1 bytes each.
constexpr qint64 MaxLine = 128;
// The identifier and at most three text lines: all a header parse can consume.
constexpr qint64 MaxHeaderSize = 3 + 3 * (MaxLine - 1);

struct Header
{
    bool grey = false;
    // Width and height on lines of their own: the rows are stored top-down. Once set by a
    // parse it stays set.
    bool dimensionsOnTwoLines = false;
    qint32 width = 0;
    qint32 height = 0;
    QDataStream::ByteOrder byteOrder = QDataStream::BigEndian;

    QSize size() const { return QSize(width, height); }
    QImage::Format imageFormat() const { return grey ? QImage::Format_Grayscale16 : QImage::Format_RGBX32FPx4; }
};

// Parses the header at the device's position into header, consuming it; true when it is valid.
bool parseHeader(QIODevice *device, Header *header);
// The same without consuming anything.
bool peekHeader(QIODevice *device, Header *header);

// Grey images from this many pixels on are encoded through a table built once.
constexpr qint64 MinTablePixels = qint64(1) << 20;

// The 16-bit value of a grey sample: sRGB-encoded in double precision, stored as float,
// clamped to 0..1, scaled to 65535 and rounded. greyCodeFromTable gives the same value through
// the table large images use (building it on first use).
quint16 greyCode(float v);
quint16 greyCodeFromTable(float v);

// Reads header and raster into a new image; with a request of at most half the image's size on
// both sides straight into an image of that size, else at full size (for the caller to scale).
// On failure image is left untouched.
bool readImage(QIODevice *device, Header *header, QImage *image, const Frame::ScaledSize &request);

} // namespace PFM
