// SPDX-License-Identifier: MIT
#include "hdr/hdrformat.h"

#include "frame/inputwindow.h"
#include "frame/logging.h"
#include "frame/peek.h"

#include <QBuffer>
#include <QDebug>
#include <QRegularExpression>
#include <QString>

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#include <xmmintrin.h>
#endif

LUMO_LOGGING_CATEGORY(LOG_HDRPLUGIN, "hdr")

namespace HDR {

// ---- Header -------------------------------------------------------------------------------

// readLine() reads at most LineRead - 1 bytes into a buffer of LineBuffer bytes.
constexpr qint64 LineRead = 1024;
constexpr int LineBuffer = 1025;

QSize parseHdrHeader(QIODevice *device)
{
    char line[LineBuffer];
    QByteArray format;
    for (;;) {
        const qint64 n = device->readLine(line, LineRead);
        if (n < 1)
            break;
        if (n >= 7 && std::memcmp(line, "FORMAT=", 7) == 0)
            format = QByteArray(line + 7, qsizetype(std::max<qint64>(n - 8, 0)));
        if (line[0] == '\n')
            break;
    }
    if (format != PixelFormat) {
        lumoDebug(LOG_HDRPLUGIN) << "Unknown HDR format:" << format;
        return QSize(-1, -1);
    }

    const qint64 n = device->readLine(line, LineRead);
    const QString resolution = QString::fromLatin1(line, qsizetype(std::max<qint64>(n, 0)));
    static const QRegularExpression pattern(QStringLiteral("([+\\-][XY]) ([0-9]+) ([+\\-][XY]) ([0-9]+)\n"));
    const QRegularExpressionMatch match = pattern.match(resolution);
    if (!match.hasMatch()) {
        lumoDebug(LOG_HDRPLUGIN) << "Invalid HDR file, the first line after the header didn't have the expected format:"
                                 << resolution;
        return QSize(-1, -1);
    }
    // Only rows along Y with pixels along X; the directions themselves are not looked at.
    if (match.capturedView(1).at(1) != QLatin1Char('Y') || match.capturedView(3).at(1) != QLatin1Char('X')) {
        lumoDebug(LOG_HDRPLUGIN) << "Unsupported image orientation in HDR file.";
        return QSize(-1, -1);
    }
    // A number too large for 32 bits counts as 0, which the allocation then refuses.
    const int height = match.capturedView(2).toInt();
    const int width = match.capturedView(4).toInt();
    return QSize(width, height);
}

QSize probeHdrHeader(QIODevice *device)
{
    QByteArray head = Frame::peekHead(device, MaxProbeSize);
    QBuffer buffer(&head);
    buffer.open(QIODevice::ReadOnly);
    return parseHdrHeader(&buffer);
}

// ---- Scan lines ---------------------------------------------------------------------------

namespace {

enum class LineResult {
    Complete,
    DataEnded, // stop reading; what was read counts
    Failed,
};

// One scan line as four planes of width bytes: all red mantissas, all green, all blue, all
// exponents. The run-length code stores a line that way; the old code's pixels are split up.
struct Planes
{
    uchar *channel[4];

    void setPixel(int x, const uchar *px)
    {
        for (int c = 0; c < 4; ++c)
            channel[c][x] = px[c];
    }
    void copyPixel(int from, int to)
    {
        for (int c = 0; c < 4; ++c)
            channel[c][to] = channel[c][from];
    }
};

// The old code: pixels in order, where a pixel 1, 1, 1, n repeats the previous pixel n << s
// times, s growing by 8 with every marker that directly follows another. firstByte, when not
// -1, is the first byte of the first pixel, already taken from the input. A line that stops
// early keeps what the caller cleared it to.
void readOldLine(Frame::InputWindow &in, Planes &line, int start, int count, int firstByte = -1)
{
    int pos = start;
    const int end = start + count;
    int shift = 0;
    while (pos < end) {
        uchar px[4];
        const int known = firstByte < 0 ? 0 : 1;
        if (known)
            px[0] = uchar(firstByte);
        firstByte = -1;
        if (in.read(px + known, 4 - known) != 4 - known)
            return;
        if (px[0] == 1 && px[1] == 1 && px[2] == 1) {
            if (shift > 31)
                return;
            const quint32 repeat = quint32(px[3]) << shift;
            if (repeat >= 1) {
                // A marker with no pixel before it in this line cannot repeat anything.
                if (pos == start)
                    return;
                const int n = int(std::min<quint64>(repeat, quint64(end - pos)));
                for (int i = 0; i < n; ++i)
                    line.copyPixel(pos - 1, pos + i);
                pos += n;
            }
            shift += 8;
            continue;
        }
        line.setPixel(pos, px);
        ++pos;
        shift = 0;
    }
}

// One channel of a run-length line: packets until width positions are covered. A run that
// reaches past the line stores only what fits; a literal that does reads only what fits.
constexpr qsizetype LinePadding = 16;

bool readChannel(Frame::InputWindow &in, uchar *out, int width)
{
    int x = 0;
    while (x < width) {
        // Packets whose bytes are all buffered are taken from the buffer itself, without a
        // call a byte; the rest, near the buffer's end, through the refilling calls below.
        constexpr qsizetype MaxPacket = 129;
        const uchar *p = in.data();
        // (A pointer before the buffer is not one C++ lets us form: fewer bytes stop at p.)
        const qsizetype available = in.available();
        const uchar *const last = available > MaxPacket ? p + (available - MaxPacket) : p;
        if (p < last) {
            const uchar *const first = p;
            // Packets are short: they are copied and filled in blocks of 16 bytes, which may
            // write up to 15 bytes past the packet (into the next plane, not written yet, or
            // the line's padding) and read past it within the MaxPacket bytes buffered.
            while (x < width && p < last) {
                const int count = *p++;
                if (count > 128) {
                    const int n = std::min(count - 128, width - x);
                    uchar block[16];
                    std::memset(block, *p++, sizeof block);
                    for (int i = 0; i < n; i += 16)
                        std::memcpy(out + x + i, block, sizeof block);
                    x += n;
                } else {
                    const int n = std::min(count, width - x);
                    for (int i = 0; i < n; i += 16)
                        std::memcpy(out + x + i, p + i, 16);
                    p += n;
                    x += n;
                }
            }
            in.consume(p - first);
            continue;
        }
        const int count = in.getByte();
        if (count < 0 || in.atEnd()) {
            lumoDebug(LOG_HDRPLUGIN) << "Truncated HDR file";
            return false;
        }
        if (count > 128) {
            const int n = std::min(count - 128, width - x);
            std::memset(out + x, in.getByte(), size_t(n));
            x += n;
        } else {
            const int n = std::min(count, width - x);
            const qsizetype got = in.read(out + x, n);
            // Bytes the data does not hold read as 0, as from a stream past its end.
            if (got < n)
                std::memset(out + x + got, 0, size_t(n - got));
            x += n;
        }
    }
    return true;
}

LineResult readLine(Frame::InputWindow &in, Planes &line, int width)
{
    if (width < MinRunLengthWidth || width > MaxRunLengthWidth) {
        readOldLine(in, line, 0, width);
        return LineResult::Complete;
    }
    const int b0 = in.getByte();
    if (b0 < 0 || in.atEnd())
        return LineResult::DataEnded;
    if (b0 != 2) {
        readOldLine(in, line, 0, width, b0);
        return LineResult::Complete;
    }
    uchar start[4] = { 2 };
    if (in.read(start + 1, 3) != 3 || in.atEnd())
        return LineResult::DataEnded;
    if (start[1] != 2 || (start[2] & 0x80)) {
        // An old-code line whose first pixel happens to begin with 2.
        line.setPixel(0, start);
        readOldLine(in, line, 1, width - 1);
        return LineResult::Complete;
    }
    const int lineWidth = (start[2] << 8) | start[3];
    if (lineWidth != width) {
        lumoDebug(LOG_HDRPLUGIN) << "Line of pixels had width" << lineWidth << "instead of" << width;
        return LineResult::Failed;
    }
    for (uchar *channel : line.channel) {
        if (!readChannel(in, channel, width))
            return LineResult::Failed;
    }
    return LineResult::Complete;
}

// The scale of a pixel, 2^(e - 128) / 255 with the exponent limited to -31..31, in single
// precision. A power of two times the float nearest 1/255 is exactly the float nearest
// 2^v / 255, so the scale is built by adding v to the exponent bits of 1/255.
constexpr quint32 OneOver255Bits = 0x3B808081; // 1.0f / 255.0f

inline float exponentScale(uint e)
{
    const int v = std::clamp(int(e) - 128, -31, 31);
    const quint32 bits = OneOver255Bits + (quint32(v) << 23);
    float scale;
    std::memcpy(&scale, &bits, sizeof scale);
    return scale;
}

// Mantissa times scale, clamped to 1; the fourth component is 1.
void convertLine(const Planes &line, int width, float *out)
{
    const uchar *r = line.channel[0];
    const uchar *g = line.channel[1];
    const uchar *b = line.channel[2];
    const uchar *e = line.channel[3];
    int x = 0;
#if defined(__SSE2__)
    const __m128i bias = _mm_set1_epi16(128);
    const __m128i low = _mm_set1_epi16(-31);
    const __m128i high = _mm_set1_epi16(31);
    const __m128i base = _mm_set1_epi32(int(OneOver255Bits));
    const __m128 one = _mm_set1_ps(1.0f);
    const __m128i zero = _mm_setzero_si128();
    // Four pixels at a time: the four bytes of each plane widened to 16 or 32 bits.
    auto bytes16 = [zero](const uchar *p) {
        qint32 word;
        std::memcpy(&word, p, 4);
        return _mm_unpacklo_epi8(_mm_cvtsi32_si128(word), zero);
    };
    auto mantissas = [&](const uchar *p) { return _mm_cvtepi32_ps(_mm_unpacklo_epi16(bytes16(p), zero)); };
    for (; x + 4 <= width; x += 4, out += 16) {
        __m128i v16 = _mm_sub_epi16(bytes16(e + x), bias);
        v16 = _mm_min_epi16(_mm_max_epi16(v16, low), high);
        const __m128i v32 = _mm_srai_epi32(_mm_unpacklo_epi16(v16, v16), 16);
        const __m128 scale = _mm_castsi128_ps(_mm_add_epi32(base, _mm_slli_epi32(v32, 23)));
        __m128 rr = _mm_min_ps(_mm_mul_ps(mantissas(r + x), scale), one);
        __m128 gg = _mm_min_ps(_mm_mul_ps(mantissas(g + x), scale), one);
        __m128 bb = _mm_min_ps(_mm_mul_ps(mantissas(b + x), scale), one);
        __m128 aa = one;
        _MM_TRANSPOSE4_PS(rr, gg, bb, aa);
        _mm_storeu_ps(out, rr);
        _mm_storeu_ps(out + 4, gg);
        _mm_storeu_ps(out + 8, bb);
        _mm_storeu_ps(out + 12, aa);
    }
#endif
    for (; x < width; ++x, out += 4) {
        const float scale = exponentScale(e[x]);
        out[0] = std::min(r[x] * scale, 1.0f);
        out[1] = std::min(g[x] * scale, 1.0f);
        out[2] = std::min(b[x] * scale, 1.0f);
        out[3] = 1.0f;
    }
}

} // namespace

bool decodePixels(QIODevice *device, const QSize &size, Frame::RowTarget *target)
{
    const int width = size.width();
    const int height = size.height();
    // Padded for the block copies of readChannel.
    QByteArray buffer(qsizetype(width) * 4 + LinePadding, '\0');
    Planes line;
    for (int c = 0; c < 4; ++c)
        line.channel[c] = reinterpret_cast<uchar *>(buffer.data()) + qsizetype(c) * width;
    Frame::InputWindow in(device);
    int y = 0;
    for (; y < height; ++y) {
        // Whatever a short line does not write stays 0.
        std::memset(buffer.data(), 0, size_t(buffer.size()));
        const LineResult result = readLine(in, line, width);
        if (result == LineResult::Failed)
            return false;
        if (result == LineResult::DataEnded)
            break;
        convertLine(line, width, reinterpret_cast<float *>(target->row(y)));
        target->rowDone();
    }
    // Rows the data did not reach are black.
    std::memset(buffer.data(), 0, size_t(buffer.size()));
    for (; y < height; ++y) {
        convertLine(line, width, reinterpret_cast<float *>(target->row(y)));
        target->rowDone();
    }
    return true;
}

} // namespace HDR
