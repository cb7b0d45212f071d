// SPDX-License-Identifier: MIT
// Adobe Photoshop documents, PSD (version 1) and the large-document form PSB (version 2). Only
// the merged image is read: header, colour-mode data, image resources, the layer-and-mask section
// (scanned for the signs of a transparent merged image, then skipped) and the image data section,
// which stores the merged image as one plane per channel, raw or PackBits-compressed row by row,
// or as one zlib stream of all the planes.
// All fields are big-endian.
#pragma once

#include "frame/limits.h"
#include "frame/scaledsize.h"

#include <QByteArray>
#include <QDataStream>
#include <QHash>
#include <QIODevice>
#include <QImage>
#include <QString>

namespace PSD {

constexpr quint32 Signature = 0x38425053; // "8BPS"

// Four-character codes of the signatures and keys the reader looks for.
constexpr quint32 fourCC(const char (&s)[5])
{
    return quint32(uchar(s[0])) << 24 | quint32(uchar(s[1])) << 16 | quint32(uchar(s[2])) << 8 | quint32(uchar(s[3]));
}
constexpr int HeaderSize = 26;
constexpr qint64 MaxSide = Frame::MaxSide300000;
constexpr quint16 MaxChannels = 57;

enum ColorMode : quint16 {
    Bitmap = 0,
    Grayscale = 1,
    Indexed = 2,
    RGB = 3,
    CMYK = 4,
    Multichannel = 7,
    Duotone = 8,
    Lab = 9,
};

enum Compression : quint16 {
    Raw = 0,
    PackBits = 1,
    Zip = 2,
    ZipPrediction = 3,
};

// The fixed 26-byte header.
struct Header
{
    quint32 signature = 0;
    quint16 version = 0;
    quint8 reserved[6] = {};
    quint16 channel_count = 0;
    quint32 height = 0;
    quint32 width = 0;
    quint16 depth = 0;
    quint16 color_mode = 0;

    bool isPsb() const { return version == 2; }
    // Bytes of one channel row, in unsigned 32-bit arithmetic as the file format defines it.
    quint32 rowBytes() const { return (width * depth + 7) / 8; }
};

// One image resource: its id, name and data (without the pad byte).
struct ResourceBlock
{
    quint16 id = 0;
    QString name;
    QByteArray data;
};

// The resources the reader uses, by id; a later block with the same id replaces the earlier one.
using ResourceTable = QHash<quint16, ResourceBlock>;

enum ResourceId : quint16 {
    ResolutionInfo = 1005,
    ThumbnailBgr = 1033, // the older form: a JPEG whose red and blue are swapped
    ThumbnailRgb = 1036,
    GlobalAngle = 1037,
    IccProfile = 1039,
    TransparencyIndex = 1047,
    VersionInfo = 1057,
    XmpMetadata = 1060,
};

// One entry of the additional layer information.
struct ExtraInfoEntry
{
    quint32 signature = 0; // "8BIM" or "8B64"
    quint32 key = 0;
    qint64 length = 0;
};

// What the scan of the layer-and-mask section notes.
struct LayerMaskSummary
{
    qint64 sectionLength = -1;
    qint64 layerInfoLength = -1;
    qint16 layerCount = 0;
    qint64 globalMaskLength = -1;
    QHash<quint32, ExtraInfoEntry> extraInfo;
};

// The header fields in file order; the stream's status tells whether all 26 bytes arrived.
Header readHeader(QDataStream &stream);

// Signature, version, depth, colour mode, channel count and size; logs the reason of a refusal.
bool validateHeader(const Header &header);
// validateHeader, and Multichannel images need at least 3 channels.
bool isReadableHeader(const Header &header);

// A 64-bit signed length when wide, else an unsigned 32-bit one; -1 when the stream failed.
qint64 readSectionLength(QDataStream &stream, bool wide);
// Whether the entries read so far cover the whole section.
bool summaryComplete(const LayerMaskSummary &summary, bool psb);

// How far past the bytes it produces the PackBits decoder may write into its work buffer.
constexpr qsizetype PackBitsSlack = 16;

// Decodes n bytes of PackBits into the row buffer. Runs that do not fit in the rest of the row
// end it; bytes not written keep what the buffer held. False when a literal run is cut short.
// work holds at least rowSize + PackBitsSlack bytes: short runs are decoded there with moves of
// a fixed size, then the bytes produced are copied into the row; their count goes to *produced.
bool unpackBitsRow(
    const uchar *input, qsizetype n, uchar *row, qsizetype rowSize, uchar *work, qsizetype *produced = nullptr);

// The load sequence after the header: everything up to and including the pixels and the
// metadata. On failure the image is left in an unspecified state and must be discarded.
// With a requested size, a thumbnail resource that serves it gives the image at that size
// instead, and nothing after the resources is read; otherwise a merged image of at least twice
// the requested size on both sides is reduced to it as its rows are decoded, where the device
// and the format allow. Any other image is loaded whole (the caller scales it).
bool LoadPSD(QDataStream &stream, const Header &header, QImage &image, const Frame::ScaledSize &scaledSize = {});

// The image of a thumbnail resource (1036, or 1033 with red and blue swapped) scaled to the
// request, when the resource is whole, a reduction of the document in its proportions and at
// least the requested size; a null image otherwise.
QImage scaledThumbnail(const ResourceTable &resources, const Header &header, const Frame::ScaledSize &scaledSize);

} // namespace PSD
