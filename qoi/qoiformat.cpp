// SPDX-License-Identifier: MIT
#include "qoi/qoiformat.h"

#include "frame/deviceoutput.h"
#include "frame/imagehelpers.h"
#include "frame/inputwindow.h"
#include "frame/rowtarget.h"

#include <QColorSpace>
#include <QDataStream>
#include <QImageIOHandler>
#include <QtEndian>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace QOI {

// Operation tags. The two 8-bit tags take precedence over the 2-bit RUN tag they share bits with.
constexpr uchar OpIndex = 0x00;
constexpr uchar OpDiff = 0x40;
constexpr uchar OpLuma = 0x80;
constexpr uchar OpRun = 0xC0;
constexpr uchar OpRgb = 0xFE;
constexpr uchar OpRgba = 0xFF;
constexpr int MaxRun = 62;
constexpr char EndMarker[8] = {0, 0, 0, 0, 0, 0, 0, 1};
constexpr int EndMarkerSize = 8;

// ---- Header -------------------------------------------------------------------------------

bool Header::isValid() const
{
    return magic == Magic && width >= 1 && height >= 1 && Frame::sidesAtMost(width, height, MaxSide) && channels >= 3
        && colorspace <= 1;
}

static Header readHeaderFields(QDataStream &stream)
{
    Header header;
    stream >> header.magic >> header.width >> header.height >> header.channels >> header.colorspace;
    return header;
}

Header parseHeader(const QByteArray &bytes)
{
    QDataStream stream(bytes.left(HeaderSize));
    stream.setByteOrder(QDataStream::BigEndian);
    Header header = readHeaderFields(stream);
    if (stream.status() != QDataStream::Ok)
        return Header();
    return header;
}

bool readHeader(QIODevice *device, Header *header)
{
    QDataStream stream(device);
    stream.setByteOrder(QDataStream::BigEndian);
    *header = readHeaderFields(stream);
    return stream.status() == QDataStream::Ok && header->isValid();
}

// ---- Decoder ------------------------------------------------------------------------------

// The longest operation, RGBA: a line of width pixels never takes more than width times this.
// Any stream may use it, whatever its header's channels byte says.
constexpr qsizetype MaxOpSize = 5;
// The reader's device reads are at least this large, so that narrow images do not cost a read
// call per line.
constexpr qsizetype MinReadSize = 64 * 1024;

// The table index of a pixel, (r * 3 + g * 5 + b * 7 + a * 11) % 64, from a 32-bit pixel word.
// Its four bytes are spread into 16-bit lanes (bytes 0 and 2, then 1 and 3) and one
// multiplication sums them, each by its weight, into the top lane; no lane overflows into the
// next. The weights depend on which byte holds which component.
static inline int tableIndex(quint32 px, quint64 weights)
{
    const quint64 lanes = quint64(px & 0x00FF00FFu) | quint64((px >> 8) & 0x00FF00FFu) << 32;
    return int((lanes * weights) >> 48) & 63;
}

// For 0xAARRGGBB (the reader's pixels) and 0xAABBGGRR (the writer's).
constexpr quint64 ArgbWeights = quint64(7) << 48 | quint64(3) << 32 | quint64(5) << 16 | quint64(11);
constexpr quint64 AbgrWeights = quint64(3) << 48 | quint64(7) << 32 | quint64(5) << 16 | quint64(11);

namespace {

// The running state of the operation stream: the previous pixel (as 0xAARRGGBB), the table of
// seen pixels and the rest of a run still to emit.
struct DecoderState {
    quint32 px = 0xFF000000u;
    quint32 table[64] = {};
    int pendingRun = 0;
};

// Adds the bytes of a and b each modulo 256, no carry crossing into the next byte: the low seven
// bits of each byte add in place and the top bit is their sum's.
constexpr quint32 addBytes(quint32 a, quint32 b)
{
    return ((a & 0x7F7F7F7Fu) + (b & 0x7F7F7F7Fu)) ^ ((a ^ b) & 0x80808080u);
}

constexpr quint32 stepWord(int dr, int dg, int db)
{
    return quint32(dr & 0xFF) << 16 | quint32(dg & 0xFF) << 8 | quint32(db & 0xFF);
}

// The difference and luma operations as one step word per tag (0x40 to 0xBF; 0xAARRGGBB bytes,
// alpha 0) and, for luma, a second word from its next byte: red's and blue's steps beyond
// green's. One branch then serves both, the ones a photo is mostly made of.
struct StepTables
{
    quint32 tag[256] = {};
    quint32 lumaNext[256] = {};
};

constexpr StepTables makeStepTables()
{
    StepTables t;
    for (int tag = OpDiff; tag < OpLuma; ++tag)
        t.tag[tag] = stepWord(((tag >> 4) & 3) - 2, ((tag >> 2) & 3) - 2, (tag & 3) - 2);
    for (int tag = OpLuma; tag < OpRun; ++tag) {
        const int dg = (tag & 0x3F) - 32;
        t.tag[tag] = stepWord(dg, dg, dg);
    }
    for (int next = 0; next < 256; ++next)
        t.lumaNext[next] = stepWord((next >> 4) - 8, 0, (next & 0x0F) - 8);
    return t;
}

constexpr StepTables Steps = makeStepTables();

} // namespace

// Decodes one line of width pixels from in[0..size). Operations are decoded only while more
// than the last 8 bytes remain (those are the end marker's); past that the previous pixel is
// repeated. That bound also keeps the up to 5 bytes of an operation in range. Unchecked, the
// caller guarantees width * MaxOpSize bytes before that bound, so the line cannot reach it.
// Returns the number of bytes consumed. Kept out of line: inlined into the loop over lines, the
// pixel loop measured slower, its registers shared with the caller's.
template <bool Checked>
Q_NEVER_INLINE static qsizetype decodeLine(
    DecoderState &s, const uchar *in, qsizetype size, quint32 *line, int width, quint32 alphaMask)
{
    const qsizetype end = size - EndMarkerSize;
    qsizetype p = 0;
    quint32 px = s.px;
    int x = 0;
    if (s.pendingRun > 0) {
        const int n = std::min(s.pendingRun, width);
        std::fill_n(line, n, px | alphaMask);
        s.pendingRun -= n;
        x = n;
    }
    while (x < width) {
        if (Checked && p >= end) {
            std::fill(line + x, line + width, px | alphaMask);
            break;
        }
        const uchar tag = in[p++];
        // Tested as a tree, the luma and difference steps that make up most of a photo first:
        // conditional branches, which the processor predicts better than a switch's jump.
        if (uint(tag - OpDiff) < uint(OpRun - OpDiff)) {
            // Difference or luma; luma's tags have the top bit set and a second byte, read
            // for both (an operation never ends within 8 bytes of the end) and counted in its
            // own step only for luma. The step word does not depend on px, so px waits for
            // one byte-wise addition only.
            const quint32 isLuma = tag >> 7;
            const quint32 step = addBytes(Steps.tag[tag], Steps.lumaNext[in[p]] & (0u - isLuma));
            p += isLuma;
            px = addBytes(px, step);
        } else if (tag < OpDiff) {
            px = s.table[tag];
        } else if (tag == OpRgb) {
            px = (px & 0xFF000000u) | quint32(in[p]) << 16 | quint32(in[p + 1]) << 8 | in[p + 2];
            p += 3;
        } else if (tag == OpRgba) {
            px = quint32(in[p + 3]) << 24 | quint32(in[p]) << 16 | quint32(in[p + 1]) << 8 | in[p + 2];
            p += 4;
        } else {
            // A run: this pixel is the first of it; what does not fit the line is left for the
            // next one.
            const int run = (tag & 0x3F) + 1;
            const int n = std::min(run, width - x);
            std::fill_n(line + x, n, px | alphaMask);
            x += n;
            s.pendingRun = run - n;
            s.table[tableIndex(px, ArgbWeights)] = px;
            continue;
        }
        s.table[tableIndex(px, ArgbWeights)] = px;
        line[x++] = px | alphaMask;
    }
    s.px = px;
    return p;
}

// Decodes the image's lines and checks the end marker after them. The window keeps a line's
// worth (see decodeImage) buffered at the start of every line, in place for a QBuffer; only a
// window that reaches the end of the data can run out within a line.
static bool decodeLines(
    Frame::InputWindow &input, const Header &header, qsizetype window, quint32 alphaMask, Frame::RowTarget &target)
{
    const int width = int(header.width);
    DecoderState state;
    for (int y = 0; y < int(header.height); ++y) {
        input.gather(window);
        if (input.available() < EndMarkerSize)
            return false;
        auto *line = reinterpret_cast<quint32 *>(target.row(y));
        const qsizetype used = input.available() >= window
            ? decodeLine<false>(state, input.data(), input.available(), line, width, alphaMask)
            : decodeLine<true>(state, input.data(), input.available(), line, width, alphaMask);
        input.consume(used);
        target.rowDone();
    }
    // The end marker must follow directly.
    const uchar *marker = input.need(EndMarkerSize);
    if (!marker || std::memcmp(marker, EndMarker, EndMarkerSize) != 0)
        return false;
    input.consume(EndMarkerSize);
    return true;
}

bool decodeImage(QIODevice *device, const Header &header, QImage *result, const Frame::ScaledSize &request)
{
    // Every line's operations and the 8 bytes behind them: with that much buffered at the start
    // of a line, the line decodes as if the whole stream were in memory.
    // The window is one buffer, so it stays inside what a QByteArray holds.
    const qint64 window64 = qint64(header.width) * MaxOpSize + EndMarkerSize;
    if (window64 > Frame::MaxBlockBytes)
        return false;
    const qsizetype window = qsizetype(window64);

    Frame::RowTarget target;
    if (!target.start(header.size(), header.imageFormat(), {}, request))
        return false;

    // An RGB32 image must keep its alpha byte at 0xFF whatever the stream's alpha is; the
    // stream's alpha still takes part in the pixel hash.
    const quint32 alphaMask = header.channels == 3 ? 0xFF000000u : 0u;
    // A buffer of two windows at least, so that the rest of one moves to its front once per
    // window consumed rather than once a line; the device is left just after the end marker.
    Frame::InputWindow input(device, Frame::InputWindow::Leave::AfterConsumed, Frame::InputWindow::InMemory::View,
        std::max(window, MinReadSize) + window);
    if (!decodeLines(input, header, window, alphaMask, target))
        return false;
    QImage image = target.take();
    if (image.isNull())
        return false;
    image.setColorSpace(QColorSpace(header.colorspace == 1 ? QColorSpace::SRgbLinear : QColorSpace::SRgb));
    *result = image;
    return true;
}

// ---- Encoder ------------------------------------------------------------------------------

// The RGB and RGBA operations are stored as one 4- or 8-byte word, of which 4 or 5 bytes count:
// room for the rest past the last operation.
constexpr qsizetype OpSlack = 8;

namespace {

// The encoder holds a pixel as the word 0xAABBGGRR: its bytes, lowest first, are the file's r, g,
// b, a, so that the RGB and RGBA operations take them as they are.
struct EncoderState {
    quint32 px = 0xFF000000u; // previous pixel
    quint32 table[64] = {};
    int run = 0;
};

// Pixel sources for the encoder: each turns one pixel of a line into 0xAABBGGRR, with alpha 255
// for the three-channel ones, and says how many bytes a pixel takes.
struct Rgb888Pixels
{
    static constexpr int Step = 3;
    static constexpr bool HasAlpha = false;
    static quint32 load(const uchar *p) { return 0xFF000000u | quint32(p[2]) << 16 | qFromLittleEndian<quint16>(p); }
};
struct Rgba8888Pixels
{
    static constexpr int Step = 4;
    static constexpr bool HasAlpha = true;
    static quint32 load(const uchar *p) { return qFromLittleEndian<quint32>(p); }
};
// Qt's RGBX8888: as RGBA8888 with the fourth byte ignored.
struct Rgbx8888Pixels
{
    static constexpr int Step = 4;
    static constexpr bool HasAlpha = false;
    static quint32 load(const uchar *p) { return Rgba8888Pixels::load(p) | 0xFF000000u; }
};
// Qt's RGB32 and ARGB32 are native 0xAARRGGBB words (RGB32's top byte is not alpha): red and
// blue change places.
struct Argb32Pixels
{
    static constexpr int Step = 4;
    static constexpr bool HasAlpha = true;
    static quint32 load(const uchar *p)
    {
        quint32 argb;
        std::memcpy(&argb, p, sizeof argb);
        // 0xAARRGGBB byte-swapped is 0xBBGGRRAA; rotated by a byte, 0xAABBGGRR.
        const quint32 swapped = qbswap(argb);
        return swapped >> 8 | swapped << 24;
    }
};
struct Rgb32Pixels
{
    static constexpr int Step = 4;
    static constexpr bool HasAlpha = false;
    static quint32 load(const uchar *p) { return Argb32Pixels::load(p) | 0xFF000000u; }
};

// Straight colour for each premultiplied value and alpha, [alpha][value], exactly as Qt's own
// conversion from ARGB32_Premultiplied to RGBA8888 gives it (values above alpha included), so
// that the file holds the same bytes whichever way the lines reach the encoder. Filled once, from
// that conversion itself, as its rounding is Qt's to choose.
uchar unpremultiplied[256][256];

void fillUnpremultiplied()
{
    // Pixel (value, alpha) carries value in red, green and blue; each channel converts on its own.
    QImage premultiplied(256, 256, QImage::Format_ARGB32_Premultiplied);
    for (int alpha = 0; alpha < 256; ++alpha) {
        auto *line = reinterpret_cast<quint32 *>(premultiplied.scanLine(alpha));
        for (int value = 0; value < 256; ++value)
            line[value] = quint32(alpha) << 24 | quint32(value) * 0x010101u;
    }
    const QImage straight = premultiplied.convertToFormat(QImage::Format_RGBA8888);
    for (int alpha = 0; alpha < 256; ++alpha) {
        const uchar *line = straight.constScanLine(alpha);
        for (int value = 0; value < 256; ++value)
            unpremultiplied[alpha][value] = line[4 * value];
    }
}

// Qt's ARGB32_Premultiplied, unpremultiplied on the way in instead of converted a strip at a
// time: most pixels of a photo are opaque and only move.
struct Argb32PremultipliedPixels
{
    static constexpr int Step = 4;
    static constexpr bool HasAlpha = true;
    static quint32 load(const uchar *p)
    {
        quint32 argb;
        std::memcpy(&argb, p, sizeof argb);
        const quint32 alpha = argb >> 24;
        if (alpha == 255)
            return Argb32Pixels::load(p);
        const uchar *row = unpremultiplied[alpha];
        return alpha << 24 | quint32(row[argb & 0xFF]) << 16 | quint32(row[(argb >> 8) & 0xFF]) << 8
            | row[(argb >> 16) & 0xFF];
    }
};

} // namespace

// Encodes one line of width pixels, appending at out; returns the new end. The caller provides
// room for MaxOpSize bytes a pixel plus a run byte, and OpSlack behind them.
template <typename Pixels>
static uchar *encodeLine(EncoderState &s, const uchar *in, int width, bool lastLine, uchar *out)
{
    quint32 previous = s.px;
    int run = s.run;
    for (int x = 0; x < width; ++x, in += Pixels::Step) {
        const quint32 px = Pixels::load(in);
        if (px == previous) {
            ++run;
            if (run == MaxRun || (lastLine && x == width - 1)) {
                *out++ = uchar(OpRun | (run - 1));
                run = 0;
            }
            continue;
        }
        if (run > 0) {
            *out++ = uchar(OpRun | (run - 1));
            run = 0;
        }
        const int index = tableIndex(px, AbgrWeights);
        if (s.table[index] == px) {
            *out++ = uchar(OpIndex | index);
        } else {
            s.table[index] = px;
            if (!Pixels::HasAlpha || (px >> 24) == (previous >> 24)) {
                const int dr = qint8(uchar(px - previous));
                const int dg = qint8(uchar((px >> 8) - (previous >> 8)));
                const int db = qint8(uchar((px >> 16) - (previous >> 16)));
                const int drg = qint8(uchar(dr - dg));
                const int dbg = qint8(uchar(db - dg));
                // Unsigned comparisons test both ends of each range at once.
                if ((uint(dr + 2) | uint(dg + 2) | uint(db + 2)) < 4) {
                    *out++ = uchar(OpDiff | (dr + 2) << 4 | (dg + 2) << 2 | (db + 2));
                } else if (uint(dg + 32) < 64 && uint(drg + 8) < 16 && uint(dbg + 8) < 16) {
                    *out++ = uchar(OpLuma | (dg + 32));
                    *out++ = uchar((drg + 8) << 4 | (dbg + 8));
                } else {
                    qToLittleEndian(OpRgb | px << 8, out);
                    out += 4;
                }
            } else {
                qToLittleEndian(OpRgba | quint64(px) << 8, out);
                out += 5;
            }
        }
        previous = px;
    }
    s.px = previous;
    s.run = run;
    return out;
}

// Encodes every line that lineAt(y) hands out into out; false when a line is not available or
// the device failed.
template <typename Pixels, typename LineSource>
static bool encodeLines(Frame::DeviceOutput &out, int width, int height, LineSource lineAt)
{
    EncoderState state;
    QByteArray encoded(qsizetype(width) * MaxOpSize + 1 + OpSlack, Qt::Uninitialized);
    uchar *start = reinterpret_cast<uchar *>(encoded.data());
    for (int y = 0; y < height; ++y) {
        const uchar *line = lineAt(y);
        if (!line)
            return false;
        const uchar *end = encodeLine<Pixels>(state, line, width, y == height - 1, start);
        out.write(start, end - start);
        if (!out.ok())
            return false;
    }
    return true;
}

// Lines through the converter, in the file's RGB888 or RGBA8888 and colour space.
static bool encodeConverted(Frame::DeviceOutput &out, const QImage &image, bool alpha, const QColorSpace &space)
{
    Frame::LineFormatConverter converter(alpha ? QImage::Format_RGBA8888 : QImage::Format_RGB888);
    converter.setTargetColorSpace(space);
    const auto converted = [&](int y) { return converter.convertedScanLine(image, y); };
    return alpha ? encodeLines<Rgba8888Pixels>(out, image.width(), image.height(), converted)
                 : encodeLines<Rgb888Pixels>(out, image.width(), image.height(), converted);
}

bool encodeImage(QIODevice *device, const QImage &image)
{
    if (image.isNull())
        return false;
    const int width = image.width();
    const int height = image.height();
    const bool alpha = image.hasAlphaChannel();
    const quint8 channels = alpha ? 4 : 3;
    const bool linear = image.colorSpace().isValid()
        && image.colorSpace().transferFunction() == QColorSpace::TransferFunction::Linear;
    if (width <= 0 || height <= 0 || !Frame::sidesAtMost(width, height, MaxSide))
        return false;

    Frame::DeviceOutput out(device);
    uchar head[HeaderSize];
    qToBigEndian(Magic, head);
    qToBigEndian(quint32(width), head + 4);
    qToBigEndian(quint32(height), head + 8);
    head[12] = channels;
    head[13] = linear ? 1 : 0;
    out.write(head, HeaderSize);

    const QColorSpace targetSpace(linear ? QColorSpace::SRgbLinear : QColorSpace::SRgb);
    // Formats whose conversion to the file's bytes would only move them are read in place.
    const bool sameSpace = !Frame::LineFormatConverter::isColorSpaceConversionNeeded(image, targetSpace);
    const auto own = [&image](int y) { return image.constScanLine(y); };
    bool encoded;
    switch (sameSpace ? image.format() : QImage::Format_Invalid) {
    case QImage::Format_RGB32:
        encoded = encodeLines<Rgb32Pixels>(out, width, height, own);
        break;
    case QImage::Format_ARGB32:
        encoded = encodeLines<Argb32Pixels>(out, width, height, own);
        break;
    case QImage::Format_ARGB32_Premultiplied: {
        static std::once_flag filled;
        std::call_once(filled, fillUnpremultiplied);
        encoded = encodeLines<Argb32PremultipliedPixels>(out, width, height, own);
        break;
    }
    case QImage::Format_RGBX8888:
        encoded = encodeLines<Rgbx8888Pixels>(out, width, height, own);
        break;
    case QImage::Format_RGB888:
        encoded = encodeLines<Rgb888Pixels>(out, width, height, own);
        break;
    case QImage::Format_RGBA8888:
        encoded = encodeLines<Rgba8888Pixels>(out, width, height, own);
        break;
    default:
        encoded = encodeConverted(out, image, alpha, targetSpace);
        break;
    }
    if (!encoded) {
        // What was encoded up to the failure still goes out, as it would have line by line.
        out.finish();
        return false;
    }
    out.write(EndMarker, EndMarkerSize);
    return out.finish();
}

} // namespace QOI
