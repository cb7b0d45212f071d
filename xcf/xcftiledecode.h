// SPDX-License-Identifier: MIT
// One tile's bytes into the decode buffer: raw, run-length or zlib, then, for the precisions the
// reader narrows, its samples narrowed. Nothing here knows layers or levels: a tile job says all
// a decode needs.
#pragma once

#include "xcf/xcfrecords.h"
#include "xcf/xcftiles.h"

#include <QByteArray>
#include <QIODevice>

#include <optional>

// What decoding one tile takes: its encoding and pixel shape, how many input bytes it may have
// at the device's position, and where its slots go.
struct XcfTileJob
{
    qint8 compression = Xcf::COMPRESS_RLE;
    quint32 bpp = 0;
    // Samples of a precision that is narrowed: the destination is the wide buffer, whose
    // length bounds the tile's data.
    bool narrow = false;
    int pixels = 0;
    qint64 length = 0;
    uchar *destination = nullptr;
    qsizetype destinationSize = 0;
};

class XcfTileDecoder : private Xcf
{
public:
    explicit XcfTileDecoder(int version)
        : m_version(version)
    { }

    // The largest tile payload a level may hold for bpp bytes per pixel: one and a half raw
    // tiles, which leaves room for run-length data that grew instead of shrinking.
    static qsizetype maxTileLength(quint32 bpp) { return qsizetype(double(bpp) * 4096 * 1.5); }

    // Reads and decodes the job's tile; the number of destination bytes the decoder reached, or
    // nothing where the tile cannot be decoded (its messages then in `log`).
    std::optional<qsizetype> decode(QIODevice *device, const XcfTileJob &job, XcfLog &log);

    // 32-bit integer and double samples narrowed to 16-bit integers and floats.
    static bool narrowSamples(const uchar *in, qsizetype length, uchar *out, GimpPrecision precision, XcfLog &log);

private:
    std::optional<qsizetype> readRaw(QIODevice *device, const XcfTileJob &job, XcfLog &log);
    // Whether a compressed tile fits the decode buffers.
    static bool fits(const XcfTileJob &job, XcfLog &log);
    // The input bytes of one compressed tile into m_input, after the checks of its length; the
    // number the device gave.
    std::optional<qint64> readInput(QIODevice *device, const XcfTileJob &job, const char *failure, XcfLog &log);
    std::optional<qsizetype> inflate(const XcfTileJob &job, qint64 got, const char *failure, XcfLog &log);
    std::optional<qsizetype> unpackRuns(const XcfTileJob &job, qint64 got, const char *failure, XcfLog &log);

    const int m_version;
    QByteArray m_input; // reused input bytes of one tile
    QByteArray m_inflated; // reused inflated bytes of one zlib tile
};
