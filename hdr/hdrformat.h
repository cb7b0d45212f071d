// SPDX-License-Identifier: MIT
// Radiance RGBE images: a text header (with a FORMAT line and ended by an empty line), a
// resolution line, then scan lines of four-byte pixels (red, green, blue mantissas and a shared
// exponent), each line in the per-channel run-length code or in the older pixel-repeat code.
#pragma once

#include "frame/logging.h"
#include "frame/rowtarget.h"

#include <QByteArray>
#include <QIODevice>
#include <QImage>
#include <QSize>

Q_DECLARE_LOGGING_CATEGORY(LOG_HDRPLUGIN)

namespace HDR {

// The only pixel format read.
constexpr char PixelFormat[] = "32-bit_rle_rgbe";
// Widths that may use the per-channel run-length code; lines of other widths use the old one.
constexpr int MinRunLengthWidth = 8;
constexpr int MaxRunLengthWidth = 32767;
// How much of a device the read test looks at when the file has no magic line.
constexpr qint64 MaxProbeSize = 65536;

// Reads the header and the resolution line at the device's position, consuming them. The size
// is (width, height), or (-1, -1) when the header is not one this reader takes.
QSize parseHdrHeader(QIODevice *device);
// The same on a copy of the device's first MaxProbeSize bytes, consuming nothing.
QSize probeHdrHeader(QIODevice *device);

// Reads the scan lines that follow the header, of an image of size, into target, started for
// that size and Format_RGBX32FPx4. Data that ends early is not an error: what was not read
// stays black.
bool decodePixels(QIODevice *device, const QSize &size, Frame::RowTarget *target);

} // namespace HDR
