// SPDX-License-Identifier: MIT
// ZSoft PCX files: a 128-byte little-endian header, scan lines of one or more planes, run-length
// encoded, and for 256-colour images a palette at the end of the file.
#pragma once

#include "frame/limits.h"
#include "frame/scaledsize.h"

#include <QImage>
#include <QIODevice>

namespace PCX {

constexpr int HeaderSize = 128;
constexpr quint8 Manufacturer = 10;
constexpr quint8 PaletteMarker = 12; // in front of the 256-colour palette
constexpr int VgaPaletteSize = 1 + 256 * 3;
// The writer's bound on width and height: x max and y max (size - 1) still fit 16 bits, so a
// side of 65536 is taken.
constexpr qint64 MaxWriteSide = Frame::MaxSide16Bit + 1;
// Bytes per line is a 16-bit field too: the 256-colour and true-colour layouts, whose line
// holds one byte a pixel, take widths below 65536.
constexpr qint64 MaxByteLineWidth = Frame::MaxSide16Bit;

struct Header {
    quint8 manufacturer = 0;
    quint8 version = 0;
    quint8 encoding = 0;
    quint8 bitsPerPixel = 0;
    quint16 xMin = 0;
    quint16 yMin = 0;
    quint16 xMax = 0;
    quint16 yMax = 0;
    quint16 hDpi = 0;
    quint16 vDpi = 0;
    quint8 colorMap[48] = {};
    quint8 reserved = 0;
    quint8 planes = 0;
    quint16 bytesPerLine = 0;
    quint16 paletteInfo = 0;
    quint16 hScreenSize = 0;
    quint16 vScreenSize = 0;

    int width() const { return int(xMax) - int(xMin) + 1; }
    int height() const { return int(yMax) - int(yMin) + 1; }
    bool isRle() const { return encoding == 1; }
    // The 256-colour palette at the end of the file is looked for only in these versions.
    bool hasVgaPalette() const { return version == 5 || version == 2; }

    // Whether the reader takes the header: its manufacturer, a line length, one of the four
    // layouts and an image of some size.
    bool isSupported() const;
    QSize size() const { return QSize(width(), height()); }
    // What a whole read gives, by the layout; Format_Invalid for one the reader refuses.
    QImage::Format imageFormat() const;
};

Header parseHeader(const uchar *bytes);
// The header at the start of the device, read without moving it; false when it is not there
// whole or the reader does not take it.
bool peekHeader(QIODevice *device, Header *header);
void serializeHeader(const Header &header, uchar *bytes);

// Reads a whole PCX file from the device; false on an unsupported layout, a refused allocation
// or data that ends early. With a request of at most half the image's size on both sides the
// rows go straight into an image of that size, else into the full image (for the caller to scale).
// *header receives the header once it has been read whole.
bool decodeImage(QIODevice *device, Header *header, QImage *image, const Frame::ScaledSize &request);

// Writes image as monochrome, 16-colour planar, 256-colour or true-colour PCX, by its depth and
// colour table; false, before anything is written, for images it cannot store, and false on a
// device error.
bool encodeImage(QIODevice *device, const QImage &image);

} // namespace PCX
