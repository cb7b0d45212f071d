// SPDX-License-Identifier: MIT
#include "psd/psdpixels.h"
#include "psd/psdrows.h"
#include "psd/psdzip.h"

#include "frame/deviceread.h"
#include "frame/imagehelpers.h"
#include "frame/limits.h"

#include <QDebug>
#include <QtEndian>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>

#if defined(__x86_64__) || defined(__i386__)
#include <tmmintrin.h>
#elif defined(__aarch64__) && defined(__ARM_NEON)
#include <arm_neon.h>
#endif

namespace PSD {

// ---- Image format ---------------------------------------------------------------------------

QImage::Format chooseImageFormat(const Header &header, bool hasMergedTransparency)
{
    const quint16 depth = header.depth;
    const bool alpha3 = hasMergedTransparency && header.channel_count > 3;
    const bool alpha4 = hasMergedTransparency && header.channel_count > 4;
    // One-bit samples only carry meaning as a Bitmap image; every other mode at depth 1 is refused.
    if (depth == 1 && header.color_mode != Bitmap)
        return QImage::Format_Invalid;
    switch (header.color_mode) {
    case Bitmap:
        return depth == 1 ? QImage::Format_Mono : QImage::Format_Invalid;
    case Grayscale:
    case Duotone:
        // With merged transparency, grey in all three colours and the matte taken off as for RGB;
        // 32-bit samples become 16-bit ones as in the opaque format.
        if (hasMergedTransparency && header.channel_count > 1)
            return depth == 8 ? QImage::Format_RGBA8888_Premultiplied : QImage::Format_RGBA64_Premultiplied;
        return depth == 8 ? QImage::Format_Grayscale8 : QImage::Format_Grayscale16;
    case Indexed:
        return depth == 8 ? QImage::Format_Indexed8 : QImage::Format_Invalid;
    case RGB:
        if (depth == 8)
            return alpha3 ? QImage::Format_RGBA8888_Premultiplied : QImage::Format_RGB888;
        if (depth == 16)
            return alpha3 ? QImage::Format_RGBA64_Premultiplied : QImage::Format_RGBX64;
        return alpha3 ? QImage::Format_RGBA32FPx4_Premultiplied : QImage::Format_RGBX32FPx4;
    case CMYK:
    case Multichannel:
        if (depth == 8)
            return alpha4 ? QImage::Format_RGBA8888 : QImage::Format_RGB888;
        if (depth == 16)
            return alpha4 ? QImage::Format_RGBA64 : QImage::Format_RGBX64;
        return QImage::Format_Invalid;
    case Lab:
        if (depth == 8)
            return alpha3 ? QImage::Format_RGBA8888 : QImage::Format_RGB888;
        if (depth == 16)
            return alpha3 ? QImage::Format_RGBA64 : QImage::Format_RGBX64;
        return QImage::Format_Invalid;
    default:
        return QImage::Format_Invalid;
    }
}

// Components per pixel of the chosen formats.
static int componentCount(QImage::Format format)
{
    switch (format) {
    case QImage::Format_Mono:
    case QImage::Format_Indexed8:
    case QImage::Format_Grayscale8:
    case QImage::Format_Grayscale16:
        return 1;
    case QImage::Format_RGB888:
        return 3;
    default:
        return 4;
    }
}

// ---- Channel rows ---------------------------------------------------------------------------

namespace {

// The rows of the image data section through one decoder: plane after plane from the first row
// of the first channel, or row by row across the channels, the decoder sent to each channel's row
// in turn (so that a short PackBits row keeps the row decoded before it, of whichever channel).
// ZIP rows come from one zlib stream over all channels; a decoder of channel c alone inflates
// and drops the rows of the channels before it.
class MergedRows
{
public:
    MergedRows(QIODevice *device, const Header &header, const ImageData &data, int channel = 0)
        : m_input(device, data.firstRowOffset)
        , m_decoder(m_input, RowLayout { data.compression, qsizetype(data.rowBytes), data.width, data.depth })
    {
        if (isZip(data.compression)) {
            m_decoder.startStream(data.firstRowOffset, -1, qint64(channel) * header.height * data.rowBytes);
        } else {
            qint64 end = data.firstRowOffset;
            for (quint32 i = 0; i < quint32(header.channel_count) * header.height; ++i)
                end += data.byteCount(i);
            m_decoder.start(data.firstRowOffset, end);
        }
    }

    ChannelRowDecoder &decoder() { return m_decoder; }
    RowInput &input() { return m_input; }

private:
    RowInput m_input;
    ChannelRowDecoder m_decoder;
};

void logRowError(const char *what, int channel, quint32 line)
{
    qDebug() << what << channel << "line" << line;
}

inline float floatFromBigEndian(const uchar *p)
{
    const quint32 bits = qFromBigEndian<quint32>(p);
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

// A 32-bit grey sample as a 16-bit one: the product is formed in single precision, the rounding
// in double. Negative samples and NaN give black instead of wrapping round to bright values.
inline quint16 grayFromFloat(float f)
{
    const float scaled = f * 65535.0f;
    const double v = std::min(double(scaled) + 0.5, 65535.0);
    return v > 0 ? quint16(v) : quint16(0);
}

// ---- Planar order ---------------------------------------------------------------------------

// Scan lines by index, without the per-call checks of QImage::scanLine. A one-line image is
// every line: a reduction decodes each scan line into it in turn.
struct Lines
{
    explicit Lines(QImage &image)
        : bits(image.bits())
        , bytesPerLine(image.bytesPerLine())
        , step(image.height() == 1 ? 0 : image.bytesPerLine())
    { }
    uchar *operator[](quint32 y) const { return bits + qsizetype(y) * step; }
    uchar *bits;
    qsizetype bytesPerLine;
    qsizetype step;
};

// What the row-by-row decoders do with each finished scan line: nothing when they fill the
// whole image, hand it on when they decode into a reduction.
using LineDone = std::function<void(quint32 y)>;

// Places one channel row into component c of a scan line, m components a pixel.
void placePlanarRow(const uchar *row, const Header &header, int c, int m, uchar *out, qsizetype bytesPerLine)
{
    const int width = int(header.width);
    switch (header.depth) {
    case 1: {
        const qsizetype n = std::min<qsizetype>(bytesPerLine, qsizetype(header.rowBytes()));
        for (qsizetype i = 0; i < n; ++i)
            out[i] = uchar(~row[i]);
        break;
    }
    case 8:
        if (m == 1) {
            std::memcpy(out, row, size_t(width));
        } else {
            for (int x = 0; x < width; ++x)
                out[x * m + c] = row[x];
        }
        break;
    case 16: {
        auto *out16 = reinterpret_cast<quint16 *>(out) + c;
        for (int x = 0; x < width; ++x)
            out16[x * m] = qFromBigEndian<quint16>(row + 2 * x);
        break;
    }
    case 32:
        if (header.color_mode == RGB) {
            auto *outF = reinterpret_cast<float *>(out) + c;
            for (int x = 0; x < width; ++x)
                outF[x * 4] = floatFromBigEndian(row + 4 * x);
        } else {
            auto *out16 = reinterpret_cast<quint16 *>(out);
            for (int x = 0; x < width; ++x)
                out16[x] = grayFromFloat(floatFromBigEndian(row + 4 * x));
        }
        break;
    }
}

// The X component of a 16-bit or float RGBX scan line, at its opaque value.
void setOpaqueFourth(uchar *out, int width, int depth)
{
    if (depth == 16) {
        auto *out16 = reinterpret_cast<quint16 *>(out) + 3;
        for (int x = 0; x < width; ++x)
            out16[x * 4] = 0xFFFF;
    } else {
        auto *outF = reinterpret_cast<float *>(out) + 3;
        for (int x = 0; x < width; ++x)
            outF[x * 4] = 1.0f;
    }
}

// Channel by channel, reading the file front to back; channels beyond the image's components
// are not read.
bool decodePlanar(QIODevice *device, const Header &header, const ImageData &data, QImage &image)
{
    MergedRows rows(device, header, data);
    ChannelRowDecoder &reader = rows.decoder();
    const int m = componentCount(image.format());
    const int channels = std::min(m, int(header.channel_count));
    const Lines lines(image);
    // A three-channel RGB image in an RGBX format: X is set while the first channel is placed,
    // as the image was not filled beforehand.
    const bool fourthIsOpaque = m == 4 && header.channel_count == 3;
    for (int c = 0; c < channels; ++c) {
        for (quint32 y = 0; y < header.height; ++y) {
            const uchar *row = reader.next(data.byteCount(quint32(c) * header.height + y));
            if (!row) {
                logRowError("Error while reading the stream of channel", c, y);
                return false;
            }
            placePlanarRow(row, header, c, m, lines[y], lines.bytesPerLine);
            if (c == 0 && fourthIsOpaque)
                setOpaqueFourth(lines[y], int(header.width), header.depth);
        }
    }
    // Channels that are not read are not inflated either; the stream's end is checked only
    // when the reader got there.
    if (channels == int(header.channel_count) && !reader.streamEndsHere()) {
        logRowError("Error while reading the stream of channel", channels - 1, header.height - 1);
        return false;
    }
    return true;
}

// ---- Grey with alpha ------------------------------------------------------------------------

// One channel row of a grey image with alpha: the grey channel (c = 0) into the three colour
// components, the alpha channel (c = 1) into the fourth; 32-bit samples as 16-bit ones.
void placeGreyAlphaRow(const uchar *row, const Header &header, int c, uchar *out)
{
    const int width = int(header.width);
    const int first = c == 0 ? 0 : 3;
    const int count = c == 0 ? 3 : 1;
    if (header.depth == 8) {
        for (int x = 0; x < width; ++x)
            std::memset(out + 4 * x + first, row[x], size_t(count));
        return;
    }
    auto *out16 = reinterpret_cast<quint16 *>(out);
    for (int x = 0; x < width; ++x) {
        const quint16 v = header.depth == 16 ? qFromBigEndian<quint16>(row + 2 * x)
                                             : grayFromFloat(floatFromBigEndian(row + 4 * x));
        for (int k = first; k < first + count; ++k)
            out16[4 * x + k] = v;
    }
}

// Grey (or Duotone) with alpha, plane after plane as any grey image, so that a pipe serves; the
// matte comes off once the alpha is in. Channels after the alpha are not read.
bool decodeGreyAlpha(QIODevice *device, const Header &header, const ImageData &data, QImage &image)
{
    MergedRows rows(device, header, data);
    ChannelRowDecoder &reader = rows.decoder();
    const Lines lines(image);
    for (int c = 0; c < 2; ++c) {
        for (quint32 y = 0; y < header.height; ++y) {
            const uchar *row = reader.next(data.byteCount(quint32(c) * header.height + y));
            if (!row) {
                logRowError("Error while reading the stream of channel", c, y);
                return false;
            }
            placeGreyAlphaRow(row, header, c, lines[y]);
        }
    }
    if (header.channel_count == 2 && !reader.streamEndsHere()) {
        logRowError("Error while reading the stream of channel", 1, header.height - 1);
        return false;
    }
    for (quint32 y = 0; y < header.height; ++y)
        unmatteRgbScanLine(lines[y], int(header.width), header.depth == 8 ? 8 : 16);
    return true;
}

// ---- Interleaved order ----------------------------------------------------------------------

// Device positions of the next row of every channel; channel c starts after all rows of the
// channels before it, and each row follows the one before.
std::vector<qint64> firstRowOffsets(const Header &header, const ImageData &data)
{
    std::vector<qint64> offsets(header.channel_count);
    qint64 offset = data.firstRowOffset;
    for (quint32 c = 0; c < header.channel_count; ++c) {
        offsets[c] = offset;
        for (quint32 y = 0; y < header.height; ++y)
            offset += data.byteCount(c * header.height + y);
    }
    return offsets;
}

// Row by row across all channels, seeking once per channel row. deliver(c, y, row) takes each
// channel row; finish(y) converts the gathered row into scan line y.
// The same for ZIP data: one reader per channel, each inflating the one stream from the start of
// its channel, so that only a row per channel is held instead of all the planes.
template <typename Deliver, typename Finish>
bool gatherInflated(
    QIODevice *device, const Header &header, const ImageData &data, int channels, Deliver deliver, Finish finish)
{
    // The channels' streams take turns on the device: a pipe cannot serve them.
    if (device->isSequential() && channels > 1) {
        logRowError("Error while seeking the stream of channel", 1, 0);
        return false;
    }
    std::vector<std::unique_ptr<MergedRows>> readers;
    for (int c = 0; c < channels; ++c)
        readers.push_back(std::make_unique<MergedRows>(device, header, data, c));
    for (quint32 y = 0; y < header.height; ++y) {
        for (int c = 0; c < channels; ++c) {
            const uchar *row = readers[size_t(c)]->decoder().next(0);
            if (!row) {
                logRowError("Error while reading the stream of channel", c, y);
                return false;
            }
            deliver(c, int(y), row);
        }
        finish(int(y));
    }
    // Channels that are not read are not inflated either, as in the planar order.
    if (channels == int(header.channel_count) && !readers.back()->decoder().streamEndsHere()) {
        logRowError("Error while reading the stream of channel", header.channel_count - 1, header.height - 1);
        return false;
    }
    return true;
}

// Reads row y of channel c at its offset, and moves the offset past it. A row that is not known
// to follow the one read before it is reached as a seek would reach it: a sequential device,
// whose position stays where the rows started, gives only the first row there, and no row lies
// beyond the end of a random-access one; both fail with the seek's message.
const uchar *readRowAt(MergedRows &rows, const Header &header, const ImageData &data, std::vector<qint64> &offsets,
    int c, quint32 y, bool contiguous = false)
{
    const quint32 index = quint32(c) * header.height + y;
    const qint64 offset = offsets[size_t(c)];
    ChannelRowDecoder &decoder = rows.decoder();
    QIODevice *device = rows.input().device();
    const bool unreachable = device->isSequential() ? offset != device->pos() : offset > device->size();
    if (!contiguous && unreachable) {
        logRowError("Error while seeking the stream of channel", c, y);
        return nullptr;
    }
    // Rows taken in turns from several places are read one at a time.
    decoder.start(offset, offset + data.byteCount(index));
    const uchar *row = decoder.next(data.byteCount(index));
    if (!row) {
        logRowError("Error while reading the stream of channel", c, y);
        return nullptr;
    }
    offsets[size_t(c)] += data.byteCount(index);
    return row;
}

// channels: how many of the channels are read, from the first; the others are passed over.
template <typename Deliver, typename Finish>
bool gatherInterleaved(
    QIODevice *device, const Header &header, const ImageData &data, Deliver deliver, Finish finish, int channels)
{
    if (isZip(data.compression))
        return gatherInflated(device, header, data, channels, deliver, finish);
    MergedRows rows(device, header, data);
    std::vector<qint64> offsets = firstRowOffsets(header, data);
    for (quint32 y = 0; y < header.height; ++y) {
        for (int c = 0; c < channels; ++c) {
            // One channel's rows follow each other: nothing to seek, which a pipe serves too.
            const uchar *row = readRowAt(rows, header, data, offsets, c, y, channels == 1);
            if (!row)
                return false;
            deliver(c, int(y), row);
        }
        finish(int(y));
    }
    return true;
}

// Three 8-bit channel rows as one line of 3-byte pixels, c0 c1 c2 c0 c1 c2 ...: sixteen pixels
// a step where the processor has byte shuffles (SSSE3 on x86, checked at run time; Advanced
// SIMD, always there on arm64). Returns the pixels done; the caller does the rest.
#if defined(__x86_64__) || defined(__i386__)
struct InterleaveShuffles
{
    // For output block k (bytes 16k to 16k + 15) and channel c, where each byte comes from.
    alignas(16) char order[3][3][16];
    InterleaveShuffles()
    {
        for (int k = 0; k < 3; ++k) {
            for (int j = 0; j < 16; ++j) {
                const int byte = 16 * k + j;
                for (int c = 0; c < 3; ++c)
                    order[k][c][j] = byte % 3 == c ? char(byte / 3) : char(0x80);
            }
        }
    }
};

__attribute__((target("ssse3"))) int interleave3Ssse3(const uchar *const rows[3], uchar *out, int width)
{
    static const InterleaveShuffles shuffles;
    __m128i order[3][3];
    for (int k = 0; k < 3; ++k) {
        for (int c = 0; c < 3; ++c)
            order[k][c] = _mm_load_si128(reinterpret_cast<const __m128i *>(shuffles.order[k][c]));
    }
    int x = 0;
    for (; x + 16 <= width; x += 16, out += 48) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(rows[0] + x));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(rows[1] + x));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(rows[2] + x));
        for (int k = 0; k < 3; ++k) {
            const __m128i v
                = _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(a, order[k][0]), _mm_shuffle_epi8(b, order[k][1])),
                    _mm_shuffle_epi8(c, order[k][2]));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 16 * k), v);
        }
    }
    return x;
}

int interleave3Vector(const uchar *const rows[3], uchar *out, int width)
{
    static const bool ssse3 = __builtin_cpu_supports("ssse3");
    return ssse3 ? interleave3Ssse3(rows, out, width) : 0;
}
#elif defined(__aarch64__) && defined(__ARM_NEON)
int interleave3Vector(const uchar *const rows[3], uchar *out, int width)
{
    int x = 0;
    for (; x + 16 <= width; x += 16, out += 48) {
        const uint8x16x3_t v = { { vld1q_u8(rows[0] + x), vld1q_u8(rows[1] + x), vld1q_u8(rows[2] + x) } };
        vst3q_u8(out, v);
    }
    return x;
}
#else
int interleave3Vector(const uchar *const[3], uchar *, int)
{
    return 0;
}
#endif

void interleave3(const uchar *const rows[3], uchar *out, int width)
{
    for (int x = interleave3Vector(rows, out, width); x < width; ++x) {
        out[3 * x] = rows[0][x];
        out[3 * x + 1] = rows[1][x];
        out[3 * x + 2] = rows[2][x];
    }
}

// decodePlanar() on a random-access device: the rows of the channels read taken in turns, so that
// each scan line is written once while it is in the cache, not once a channel over the whole
// image. Only the channels the image has are read, as there. Stops with *shortRow set at a
// PackBits row shorter than the image: what such a row leaves depends on the row read before it.
bool decodePlanarByRows(
    QIODevice *device, const Header &header, const ImageData &data, QImage &image, int channels, bool *shortRow)
{
    const int m = componentCount(image.format());
    const Lines lines(image);
    const bool fourthIsOpaque = m == 4 && header.channel_count == 3;
    // A decoder for each channel read, reading ahead inside the channel's rows.
    const std::vector<qint64> offsets = firstRowOffsets(header, data);
    std::vector<std::unique_ptr<MergedRows>> readers;
    for (int c = 0; c < channels; ++c) {
        readers.push_back(std::make_unique<MergedRows>(device, header, data));
        const qint64 end = c + 1 < int(offsets.size()) ? offsets[size_t(c) + 1] : offsets[size_t(c)];
        readers.back()->decoder().start(offsets[size_t(c)], std::max(end, offsets[size_t(c)]));
    }
    // Three 8-bit channels of 3-byte pixels are decoded into a row each (or taken where they are
    // stored) and stored together.
    const bool gather = header.depth == 8 && channels == 3 && m == 3;
    const qsizetype gatheredRow = qsizetype(header.width) + PackBitsSlack;
    std::vector<uchar> gathered(gather ? size_t(gatheredRow) * 3 : 0);
    const uchar *rows[3] = {};
    for (quint32 y = 0; y < header.height; ++y) {
        for (int c = 0; c < channels; ++c) {
            ChannelRowDecoder &decoder = readers[size_t(c)]->decoder();
            // No row lies beyond the device's end: a seek there fails.
            if (decoder.position() > device->size()) {
                logRowError("Error while seeking the stream of channel", c, y);
                return false;
            }
            uchar *into = gather ? gathered.data() + size_t(c) * size_t(gatheredRow) : nullptr;
            const uchar *row = decoder.next(data.byteCount(quint32(c) * header.height + y), into);
            if (!row) {
                logRowError("Error while reading the stream of channel", c, y);
                return false;
            }
            if (decoder.hadShortRow()) {
                *shortRow = true;
                return false;
            }
            if (gather)
                rows[c] = row;
            else
                placePlanarRow(row, header, c, m, lines[y], lines.bytesPerLine);
        }
        if (gather)
            interleave3(rows, lines[y], int(header.width));
        if (fourthIsOpaque)
            setOpaqueFourth(lines[y], int(header.width), header.depth);
    }
    return true;
}

// RGB with alpha: the scan line itself gathers the four components, then loses its matte.
bool decodeInterleavedRgb(
    QIODevice *device, const Header &header, const ImageData &data, QImage &image, const LineDone &done = {})
{
    const Lines lines(image);
    auto deliver = [&](int c, int y, const uchar *row) {
        if (c < 4)
            placePlanarRow(row, header, c, 4, lines[quint32(y)], lines.bytesPerLine);
    };
    auto finish = [&](int y) {
        unmatteRgbScanLine(lines[quint32(y)], int(header.width), header.depth);
        if (done)
            done(quint32(y));
    };
    return gatherInterleaved(device, header, data, deliver, finish, header.channel_count);
}

// The orders that are plane by plane in a full decode, row by row across the channels they
// read: grey (or Duotone) with alpha, and the images whose channels are their components.
bool decodeRowMajor(QIODevice *device, const Header &header, const ImageData &data, QImage &image, const LineDone &done)
{
    const Lines lines(image);
    const int width = int(header.width);
    const bool greyAlpha = image.pixelFormat().alphaUsage() == QPixelFormat::UsesAlpha;
    const int m = componentCount(image.format());
    const int channels = std::min(greyAlpha ? 2 : m, int(header.channel_count));
    const bool fourthIsOpaque = m == 4 && header.channel_count == 3;
    auto deliver = [&](int c, int y, const uchar *row) {
        uchar *line = lines[quint32(y)];
        if (greyAlpha) {
            placeGreyAlphaRow(row, header, c, line);
            return;
        }
        placePlanarRow(row, header, c, m, line, lines.bytesPerLine);
        if (c == 0 && fourthIsOpaque)
            setOpaqueFourth(line, width, header.depth);
    };
    auto finish = [&](int y) {
        if (greyAlpha)
            unmatteRgbScanLine(lines[quint32(y)], width, header.depth == 8 ? 8 : 16);
        done(quint32(y));
    };
    return gatherInterleaved(device, header, data, deliver, finish, channels);
}

template <typename Sample>
bool decodeInterleavedConverted(
    QIODevice *device, const Header &header, const ImageData &data, QImage &image, const LineDone &done = {})
{
    const int usedChannels = std::min(int(header.channel_count), 5);
    ChannelRow<Sample> samples;
    samples.width = int(header.width);
    samples.samples.assign(size_t(usedChannels) * header.width, Sample(0));
    const bool alphaFormat = image.hasAlphaChannel();
    const int m = componentCount(image.format());
    const int mode = header.color_mode;
    const Lines lines(image);

    auto deliver = [&](int c, int, const uchar *row) {
        if (c >= usedChannels)
            return;
        Sample *dst = samples.channel(c);
        if constexpr (sizeof(Sample) == 1) {
            std::memcpy(dst, row, header.width);
        } else {
            for (int x = 0; x < samples.width; ++x)
                dst[x] = qFromBigEndian<quint16>(row + 2 * x);
        }
    };
    auto finish = [&](int y) {
        if (alphaFormat) {
            if (mode == CMYK)
                unmatteCmykRow(samples);
            else if (mode == Lab)
                unmatteLabRow(samples);
        }
        if (mode == Lab)
            labToRgb(samples, header.channel_count, alphaFormat, m, lines[quint32(y)]);
        else
            cmykToRgb(samples, header.channel_count, alphaFormat, m, lines[quint32(y)]);
        if (done)
            done(quint32(y));
    };
    return gatherInterleaved(device, header, data, deliver, finish, header.channel_count);
}

} // namespace

bool canDecodeIntoReduction(QIODevice *device, const Header &header, QImage::Format format)
{
    // Every row of every channel read is needed in turn: only a device that seeks serves more
    // than one channel. Palette, one-bit and straight-alpha images are not averaged as stored.
    return Frame::ScaledRows::supports(format) && (!device->isSequential() || header.channel_count == 1);
}

bool decodeChannelRowsReduced(
    QIODevice *device, const Header &header, const ImageData &data, QImage::Format format, Frame::ScaledRows &rows)
{
    QImage line;
    if (!Frame::allocateImage(QSize(int(header.width), 1), format, &line))
        return false;
    // As the full image is filled before decoding: components no channel writes stay opaque black.
    line.fill(0xFF000000u);
    const LineDone done = [&](quint32) { rows.addRow(line.constBits()); };
    const int mode = header.color_mode;
    bool ok = false;
    if (mode == CMYK || mode == Multichannel || mode == Lab) {
        ok = header.depth == 8 ? decodeInterleavedConverted<quint8>(device, header, data, line, done)
                               : decodeInterleavedConverted<quint16>(device, header, data, line, done);
    } else if (mode == RGB && line.pixelFormat().alphaUsage() == QPixelFormat::UsesAlpha) {
        ok = decodeInterleavedRgb(device, header, data, line, done);
    } else {
        ok = decodeRowMajor(device, header, data, line, done);
    }
    return ok && !rows.result().isNull();
}

bool decodeChannelRows(QIODevice *device, const Header &header, const ImageData &data, QImage &image)
{
    const int mode = header.color_mode;
    if (mode == CMYK || mode == Multichannel || mode == Lab) {
        if (header.depth == 8)
            return decodeInterleavedConverted<quint8>(device, header, data, image);
        return decodeInterleavedConverted<quint16>(device, header, data, image);
    }
    // Only the format's own alpha counts: a Bitmap image whose palette has a transparent entry
    // is still read plane by plane.
    if (mode == RGB && image.pixelFormat().alphaUsage() == QPixelFormat::UsesAlpha)
        return decodeInterleavedRgb(device, header, data, image);
    if ((mode == Grayscale || mode == Duotone) && image.pixelFormat().alphaUsage() == QPixelFormat::UsesAlpha)
        return decodeGreyAlpha(device, header, data, image);
    const int channels = std::min(componentCount(image.format()), int(header.channel_count));
    if (channels > 1 && !device->isSequential() && !isZip(data.compression)) {
        bool shortRow = false;
        const bool ok = decodePlanarByRows(device, header, data, image, channels, &shortRow);
        if (!shortRow)
            return ok;
        // Read again channel by channel, so that a short row keeps the bytes it keeps there.
        return decodePlanar(device, header, data, image);
    }
    return decodePlanar(device, header, data, image);
}

} // namespace PSD
