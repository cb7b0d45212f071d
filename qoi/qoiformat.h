// SPDX-License-Identifier: MIT
// QOI ("Quite OK Image") files: a 14-byte big-endian header, a stream of pixel operations and
// an 8-byte end marker.
#pragma once

#include "frame/limits.h"
#include "frame/scaledsize.h"

#include <QByteArray>
#include <QImage>
#include <QIODevice>
#include <QSize>

namespace QOI {

constexpr quint32 Magic = 0x716F6966; // "qoif"
constexpr int HeaderSize = 14;
constexpr qint64 MaxSide = Frame::MaxSide300000;

struct Header {
    quint32 magic = 0;
    quint32 width = 0;
    quint32 height = 0;
    quint8 channels = 0;
    quint8 colorspace = 2; // not a valid value, so a fresh record is no valid header

    bool isValid() const;
    QSize size() const { return QSize(int(width), int(height)); }
    QImage::Format imageFormat() const { return channels == 3 ? QImage::Format_RGB32 : QImage::Format_ARGB32; }
};

// The header from the first 14 bytes; fields the bytes do not reach stay 0.
Header parseHeader(const QByteArray &bytes);
// The header from the device, consuming 14 bytes; false when it is short or not valid.
bool readHeader(QIODevice *device, Header *header);

// Decodes the operations that follow a valid header into a new image; with a request of at most
// half the image's size on both sides straight into an image of that size, else at full size
// (for the caller to scale). False on any error (allocation refused, data missing, end marker
// absent or damaged).
bool decodeImage(QIODevice *device, const Header &header, QImage *image, const Frame::ScaledSize &request);

// Writes image as a complete QOI file; false on a null or oversized image or a device error.
bool encodeImage(QIODevice *device, const QImage &image);

} // namespace QOI
