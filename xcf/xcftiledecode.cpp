// SPDX-License-Identifier: MIT
#include "xcf/xcftiledecode.h"

#include "frame/inflate.h"

#include <QtEndian>

#include <cstring>

namespace {

// Turns one stored tile into pixels laid out in the fixed-width slots of the job's destination.
// decode() chooses the path by compression: raw tiles are read and spread at once, while the
// others pass fits() and readInput() before inflate() or unpackRuns() expands them. The stages
// hand the tile on in m_input, which the next tile overwrites, so a decoder works on one tile at a
// time. narrowSamples() stands apart: it needs no decoder and shrinks samples that are already
// decoded.
template <int Bpp> void spreadPixels(const uchar *packed, int pixels, int slot, uchar *destination)
{
    // With Bpp 3 and slot 4, pixel 2 moves from bytes 6 to 8 to bytes 8 to 10; byte 11, the slot's
    // tail, keeps its old content.
    for (int p = 0; p < pixels; ++p)
        std::memcpy(destination + qsizetype(p) * slot, packed + qsizetype(p) * Bpp, Bpp);
}

// Moves packed pixels of bpp bytes into the decode buffer's slots, as many as it holds.
void spreadIntoSlots(const uchar *packed, int pixels, int bpp, uchar *destination, qsizetype destinationSize)
{
    const int slot = XcfTiles::slotWidth(bpp);
    // Division truncates toward zero, so without this check 3 bytes of room for a 4-byte pixel
    // would give -1 / 4 + 1 = 1 pixel and a write past the end.
    if (destinationSize < bpp)
        return;
    // The last pixel needs only its own bytes, not a full slot: 11 bytes of room with bpp 3 give
    // (11 - 3) / 4 + 1 = 3 pixels, the last ending at byte 10.
    pixels = int(qMin<qsizetype>(pixels, (destinationSize - bpp) / slot + 1));
    switch (bpp) {
    case 1:
        return spreadPixels<1>(packed, pixels, slot, destination);
    case 2:
        return spreadPixels<2>(packed, pixels, slot, destination);
    case 3:
        return spreadPixels<3>(packed, pixels, slot, destination);
    case 4:
        return spreadPixels<4>(packed, pixels, slot, destination);
    default:
        for (int p = 0; p < pixels; ++p)
            std::memcpy(destination + qsizetype(p) * slot, packed + qsizetype(p) * bpp, size_t(bpp));
        return;
    }
}

} // namespace

std::optional<qsizetype> XcfTileDecoder::decode(QIODevice *device, const XcfTileJob &job, XcfLog &log)
{
    if (job.compression == COMPRESS_NONE)
        return readRaw(device, job, log);
    if (job.compression != COMPRESS_RLE && job.compression != COMPRESS_ZLIB) {
        log.debug() << "Unhandled compression" << XcfCompressionType(job.compression);
        return std::nullopt;
    }
    if (!fits(job, log))
        return std::nullopt;
    const char *failure = job.compression == COMPRESS_RLE ? "Failed to read RLE" : "Failed to read zlib tile";
    const std::optional<qint64> got = readInput(device, job, failure, log);
    if (!got)
        return std::nullopt;
    if (job.compression == COMPRESS_ZLIB)
        return inflate(job, *got, failure, log);
    return unpackRuns(job, *got, failure, log);
}

std::optional<qsizetype> XcfTileDecoder::readRaw(QIODevice *device, const XcfTileJob &job, XcfLog &log)
{
    if (job.bpp > 8 || m_version >= 12) {
        log.debug() << "Component reading not supported yet";
        return std::nullopt;
    }
    const qsizetype rawSize = qsizetype(job.bpp) * 4096;
    m_input.resize(rawSize);
    const qint64 got = device->read(m_input.data(), rawSize);
    if (got < rawSize) {
        log.debug() << "short read, expected" << rawSize << "got" << got;
        return std::nullopt;
    }
    spreadIntoSlots(
        reinterpret_cast<const uchar *>(m_input.constData()), 4096, int(job.bpp), job.destination, job.destinationSize);
    return rawSize;
}

// A narrowed tile is measured against maxTileLength(), so it passes below 6144 pixels: 4096 pixels
// of 8 bytes need 32768 of 49152. Other tiles are held to TileBufferSize twice, for their pixels
// and for the longest payload their depth allows.
bool XcfTileDecoder::fits(const XcfTileJob &job, XcfLog &log)
{
    const qsizetype maxLength = maxTileLength(job.bpp);
    const qint64 needed = qint64(job.pixels) * job.bpp;
    if (!job.narrow) {
        if (needed > TileBufferSize) {
            log.debug() << "Tile data too big, we can only fit" << TileBufferSize << "but need" << needed;
            return false;
        }
        if (maxLength > TileBufferSize) {
            log.warning() << "Too small tiles" << TileBufferSize << "this image requires" << maxLength << 8 << job.bpp;
            return false;
        }
    } else if (needed >= maxLength) {
        log.debug() << "Tile data too big, we can only fit" << maxLength << "but need" << needed;
        return false;
    }
    return true;
}

std::optional<qint64> XcfTileDecoder::readInput(
    QIODevice *device, const XcfTileJob &job, const char *failure, XcfLog &log)
{
    const quint32 bpp = job.bpp;
    // slotWidth() stops at 16 bytes, so a wider pixel, say 24 bytes, would overlap its neighbour
    // if it got past this list.
    if (bpp != 1 && bpp != 2 && bpp != 3 && bpp != 4 && bpp != 6 && bpp != 8 && bpp != 12 && bpp != 16) {
        log.debug() << "XCF: unhandled bit depth" << bpp;
        log.debug() << failure;
        return std::nullopt;
    }
    const int slot = XcfTiles::slotWidth(int(bpp));
    // Run-length data may grow a little beyond a raw tile, deflated data by a few bytes a block:
    // neither comes near one and a half raw tiles.
    const qint64 length = job.length;
    // The run-length bound counts slots and the zlib bound packed pixels: for bpp 3 they are 24576
    // and 18432 bytes. A negative length must stop here, before it reaches resize().
    if (length < 0 || length > qint64(1.5 * 4096 * slot)
        || (job.compression == COMPRESS_ZLIB && length > maxTileLength(bpp))) {
        log.debug() << "XCF: invalid tile data length" << length;
        log.debug() << failure;
        return std::nullopt;
    }
    m_input.resize(length);
    const qint64 got = device->read(m_input.data(), length);
    // Catches a read error, the end of the device and a job of length 0. Fewer bytes than asked
    // for are passed on, and the decoding stage decides whether they suffice.
    if (got < 1) {
        log.debug() << "XCF: read failure on tile" << got;
        log.debug() << failure;
        return std::nullopt;
    }
    return got;
}

std::optional<qsizetype> XcfTileDecoder::inflate(const XcfTileJob &job, qint64 got, const char *failure, XcfLog &log)
{
    // One zlib stream of the tile's pixels, bpp bytes each, in row order. The length of a
    // level's last tile is only an upper bound; what follows the stream is not looked at.
    const int slot = XcfTiles::slotWidth(int(job.bpp));
    const qint64 needed = qint64(job.pixels) * job.bpp;
    // Checked in whole slots, because spreadIntoSlots() would otherwise silently drop the pixels
    // that do not fit.
    if (qsizetype(job.pixels) * slot > job.destinationSize) {
        log.debug() << "Tile data too big, we can only fit" << job.destinationSize << "but need"
                    << qsizetype(job.pixels) * slot;
        return std::nullopt;
    }
    // Pixels of 4, 8 or 16 bytes fill their slots and inflate straight into the destination; the
    // other widths go through m_inflated, which must be resized before its data pointer is taken.
    const bool packed = slot == int(job.bpp);
    if (!packed)
        m_inflated.resize(needed);
    uchar *out = packed ? job.destination : reinterpret_cast<uchar *>(m_inflated.data());
    const auto *input = reinterpret_cast<const uchar *>(m_input.constData());
    const Frame::InflateResult result = Frame::inflateExactly(input, got, out, needed);
    if (result != Frame::InflateResult::Ok) {
        log.debug() << "XCF: zlib tile does not inflate to" << needed << "bytes:"
                    << (result == Frame::InflateResult::Short         ? "it ends early or is cut"
                               : result == Frame::InflateResult::Long ? "it runs past them"
                                                                      : "corrupt data");
        log.debug() << failure;
        return std::nullopt;
    }
    if (!packed)
        spreadIntoSlots(out, job.pixels, int(job.bpp), job.destination, job.destinationSize);
    return qsizetype(job.pixels) * slot;
}

std::optional<qsizetype> XcfTileDecoder::unpackRuns(const XcfTileJob &job, qint64 got, const char *failure, XcfLog &log)
{
    // The input buffer holds `length` bytes, of which the device gave `got`; the rest reads as 0.
    if (got < job.length)
        std::memset(m_input.data() + got, 0, size_t(job.length - got));
    qsizetype filled = 0;
    qsizetype consumed = 0;
    const auto *input = reinterpret_cast<const uchar *>(m_input.constData());
    // The decoder is given job.length, zeros included, and the verdict comes afterwards: with 100
    // bytes read, a tile that consumed 90 stands and one that consumed 101 is refused.
    if (!XcfTiles::decodeRleTile(input, job.length, job.destination, job.destinationSize, job.pixels, int(job.bpp),
            &filled, &consumed, &log)) {
        log.debug() << failure;
        return std::nullopt;
    }
    // The length of a level's last tile is only an upper bound, so a short read is normal there;
    // but a tile that needed bytes beyond the end of the file is cut off.
    if (consumed > got) {
        log.debug() << "XCF: read failure on tile" << got;
        return std::nullopt;
    }
    return filled;
}

// Each write lands no further on than the sample just read, so `in` and `out` may be the same
// buffer. Bytes after the last whole sample are ignored.
bool XcfTileDecoder::narrowSamples(const uchar *in, qsizetype length, uchar *out, GimpPrecision precision, XcfLog &log)
{
    const PrecisionTraits *traits = precisionTraits(precision);
    if (traits && traits->kind == SampleKind::Unsigned && traits->bytes == 4) {
        // Dividing by 65537 maps the full range exactly: 0xFFFFFFFF gives 0xFFFF.
        for (qsizetype i = 0; i + 4 <= length; i += 4)
            qToBigEndian<quint16>(quint16(qFromBigEndian<quint32>(in + i) / 65537), out + i / 2);
        return true;
    }
    if (traits && traits->kind == SampleKind::Double) {
        for (qsizetype i = 0; i + 8 <= length; i += 8) {
            const quint64 bits = qFromBigEndian<quint64>(in + i);
            double value;
            std::memcpy(&value, &bits, sizeof(value));
            const float narrow = float(value);
            quint32 narrowBits;
            std::memcpy(&narrowBits, &narrow, sizeof(narrowBits));
            qToBigEndian<quint32>(narrowBits, out + i / 2);
        }
        return true;
    }
    log.warning() << "Unsupported precision" << precision;
    return false;
}
