// SPDX-License-Identifier: MIT
// Softimage PIC files: a 104-byte big-endian header, a chain of up to eight 4-byte channel
// records naming which of red, green, blue and alpha each record stores and how, then the rows
// from the top, each holding one packet per record, uncompressed or in mixed run-length form.
#pragma once

#include "frame/limits.h"
#include "frame/rowtarget.h"

#include <QByteArray>
#include <QDataStream>
#include <QIODevice>
#include <QImage>
#include <QList>

namespace PIC {

constexpr quint32 Magic = 0x5380F634;
constexpr int HeaderSize = 104;
constexpr int CommentSize = 80;
constexpr int MaxChannelRecords = 8;
constexpr qint64 MaxSide = Frame::MaxSide16Bit; // sides below 65536, as the 16-bit fields hold

enum Encoding : quint8 { Uncompressed = 0, PureRunLength = 1, MixedRunLength = 2 };
enum ChannelBit : quint8 { RedBit = 0x80, GreenBit = 0x40, BlueBit = 0x20, AlphaBit = 0x10 };

struct Header
{
    quint32 magic = 0;
    float version = 0;
    QByteArray comment; // the bytes before the first NUL
    QByteArray id;
    quint16 width = 0;
    quint16 height = 0;
    float ratio = 0;
    quint16 fields = 0;
};

struct ChannelRecord
{
    quint8 size = 0; // bits per sample
    quint8 encoding = 0;
    quint8 mask = 0;
};

// True when the 4 bytes are the file's magic number.
bool hasMagic(const QByteArray &head);

// Reads the header fields from the stream; true when the magic and id are right and nothing
// was missing.
bool readHeader(QDataStream &stream, Header *header);

// Reads the chain of channel records. An unfinished chain (eight chained records, or the data
// ending first) sets the stream status to ReadCorruptData; false when the status is not Ok.
bool readChannelRecords(QDataStream &stream, QList<ChannelRecord> *channels);

// The image format the records call for: with alpha in any record Format_ARGB32.
QImage::Format imageFormat(const QList<ChannelRecord> &channels);

// Decodes the rows of an image of size that follow the records from the device into target
// (already started with that size, in imageFormat(channels)), from the top. Consumes exactly
// the bytes of the rows, so that a following image in the same stream starts at the device
// position. Logs the reason of a failure at debug level.
bool readRows(QIODevice *device, const QList<ChannelRecord> &channels, const QSize &size, Frame::RowTarget *target);

// Writes image as a PIC file: one colour record (and an alpha record when the image has alpha),
// mixed run-length packets when compress is set, the description in the comment field.
bool writeImage(QIODevice *device, const QImage &image, bool compress, const QByteArray &description);

} // namespace PIC
