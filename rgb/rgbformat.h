// SPDX-License-Identifier: MIT
// SGI image files (magic 474): a 512-byte big-endian header followed by the channels one after
// the other, each stored bottom row first, either verbatim or run-length encoded through a table
// of row offsets and lengths.
#pragma once

#include "frame/limits.h"
#include "frame/scaledsize.h"

#include <QByteArray>
#include <QIODevice>
#include <QImage>

namespace SGI {

constexpr quint16 Magic = 474;
constexpr int HeaderSize = 512;
// Sides are 16-bit fields; the writer refuses anything that does not fit.
constexpr qint64 MaxSide = Frame::MaxSide16Bit;

enum Storage : quint8 { Verbatim = 0, RunLength = 1 };
// Channels that reach the image: grey or red, green, blue, alpha. Further ones are not read.
constexpr int MaxChannelsRead = 4;

struct Header
{
    quint16 magic = 0;
    quint8 storage = 0;
    quint8 bpc = 0; // bytes per channel value
    quint16 dimension = 0;
    quint16 xsize = 0;
    quint16 ysize = 0;
    quint16 zsize = 0;
    quint32 pixmin = 0;
    quint32 pixmax = 0;
    QByteArray imageName; // 80 bytes, the last forced to 0
    quint32 colormap = 0;

    // Whether the reader takes the header: magic, storage, value size, dimension, colour map and
    // channel count as it checks them before it looks at the data, with an image of some size.
    bool isSupported() const;
    QSize size() const { return QSize(xsize, ysize); }
    // What a whole read gives: alpha with two or four channels.
    QImage::Format imageFormat() const
    {
        return zsize == 2 || zsize == 4 ? QImage::Format_ARGB32 : QImage::Format_RGB32;
    }
};

// The header at the start of the device, read without moving it; false when it is not there
// whole or the reader does not take it.
bool peekHeader(QIODevice *device, Header *header);

// The read test on the first bytes of a file: magic, storage 0 or 1, 1 or 2 bytes a value.
bool looksLikeHeader(const QByteArray &head);

// Reads a whole SGI file from the device into *image: with a request of at most half the
// image's size on both sides straight into an image of that size, else at full size (for the
// caller to scale). On failure *image is left as it was. *header receives the header once it
// has been read whole.
bool readImage(QIODevice *device, Header *header, QImage *image, const Frame::ScaledSize &request);

// Writes image as an 8-bit SGI file, run-length encoded with shared rows when that is smaller,
// verbatim otherwise. False, with nothing written, for a null image or a side above 65535;
// false as well when the device fails to take the data.
bool writeImage(QIODevice *device, const QImage &image);

// How many bytes of the image's channels the writer keeps as planes, in one block, from its
// survey of the rows to the writing of the verbatim form; the channels beyond are split out of
// the image again, a pass over the image each. A kept plane spares that pass when its memory
// is at hand already, but new memory costs about as much as the pass at its first touch. The
// C library's allocator keeps a freed block of up to 32 MiB for the next request of its size,
// and hands larger ones back to the system at once: so the block stays within 32 MiB (two of
// the three planes of a 12-megapixel photo), which also bounds what the writer holds beside a
// large image.
constexpr qint64 DefaultKeepBytes = qint64(32) << 20;
// writeImage with another such budget; the bytes written are the same for every budget.
bool writeImage(QIODevice *device, const QImage &image, qint64 keepBytes);

// Room the run-length form of a row of count values may need: a value can cost two bytes (a
// repeat packet of one), plus the terminating 0.
constexpr qsizetype maxEncodedRowSize(int count)
{
    return 2 * qsizetype(count) + 1;
}
// Run-length encodes one channel row, with its terminating 0 byte, into out (which has room for
// maxEncodedRowSize(count) bytes); returns the encoded length.
qsizetype encodeRow(const uchar *values, int count, uchar *out);
// The length encodeRow gives for the same values, without writing them.
qsizetype encodedRowLength(const uchar *values, int count);

} // namespace SGI
