#include "qoi/qoiformat.h"

#include "frame/imagehelpers.h"

#include <QColorSpace>
#include <QDataStream>
#include <QImageIOHandler>

#include <algorithm>
#include <cstring>

namespace QOI {

// Operation tags. The two 8-bit tags are tested before the 2-bit ones.
constexpr uchar OpIndex = 0x00;
constexpr uchar OpDiff = 0x40;
constexpr uchar OpLuma = 0x80;
constexpr uchar OpRun = 0xC0;
constexpr uchar OpRgb = 0xFE;
constexpr uchar OpRgba = 0xFF;
constexpr uchar TagMask = 0xC0;
constexpr int MaxRun = 62;
constexpr char EndMarker[8] = {0, 0, 0, 0, 0, 0, 0, 1};
constexpr int EndMarkerSize = 8;
// Largest chunk the reader buffers; keeps buffer sizes inside QByteArray's range.
constexpr quint64 MaxChunk = 2147483615;

// ---- Header -------------------------------------------------------------------------------

bool Header::isValid() const
{
    return magic == Magic && width >= 1 && width <= MaxSide && height >= 1 && height <= MaxSide && channels >= 3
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

static inline int pixelHash(uint r, uint g, uint b, uint a)
{
    return int((r * 3 + g * 5 + b * 7 + a * 11) & 63);
}

namespace {

// The running state of the operation stream: the previous pixel (as 0xAARRGGBB), the table of
// seen pixels and the rest of a run still to emit.
struct DecoderState {
    uint r = 0, g = 0, b = 0, a = 255;
    quint32 table[64] = {};
    int pendingRun = 0;

    quint32 pixel() const { return (a << 24) | (r << 16) | (g << 8) | b; }
    void setPixel(quint32 px)
    {
        a = px >> 24;
        r = (px >> 16) & 0xFF;
        g = (px >> 8) & 0xFF;
        b = px & 0xFF;
    }
};

} // namespace

// Decodes one line of width pixels from in[0..size). Operations are decoded only while more
// than the last 8 bytes remain (those are the end marker); past that the previous pixel is
// repeated. That bound also guarantees the up to 5 bytes of an operation are all in range.
// Returns the number of bytes consumed.
static qsizetype decodeLine(DecoderState &s, const uchar *in, qsizetype size, quint32 *line, int width,
                            quint32 alphaMask)
{
    const qsizetype end = size - EndMarkerSize;
    qsizetype p = 0;
    uint r = s.r, g = s.g, b = s.b, a = s.a;
    for (int x = 0; x < width; ++x) {
        if (s.pendingRun > 0) {
            --s.pendingRun;
        } else if (p < end) {
            const uchar tag = in[p++];
            if (tag == OpRgb) {
                r = in[p];
                g = in[p + 1];
                b = in[p + 2];
                p += 3;
            } else if (tag == OpRgba) {
                r = in[p];
                g = in[p + 1];
                b = in[p + 2];
                a = in[p + 3];
                p += 4;
            } else {
                switch (tag & TagMask) {
                case OpIndex: {
                    const quint32 px = s.table[tag];
                    a = px >> 24;
                    r = (px >> 16) & 0xFF;
                    g = (px >> 8) & 0xFF;
                    b = px & 0xFF;
                    break;
                }
                case OpDiff:
                    r = (r + ((tag >> 4) & 3) - 2) & 0xFF;
                    g = (g + ((tag >> 2) & 3) - 2) & 0xFF;
                    b = (b + (tag & 3) - 2) & 0xFF;
                    break;
                case OpLuma: {
                    const int dg = int(tag & 0x3F) - 32;
                    const uchar next = in[p++];
                    r = uint(int(r) + dg + int(next >> 4) - 8) & 0xFF;
                    g = uint(int(g) + dg) & 0xFF;
                    b = uint(int(b) + dg + int(next & 0x0F) - 8) & 0xFF;
                    break;
                }
                default: // OpRun: this pixel is the first of the run
                    s.pendingRun = tag & 0x3F;
                    break;
                }
            }
            s.table[pixelHash(r, g, b, a)] = (a << 24) | (r << 16) | (g << 8) | b;
        }
        line[x] = ((a << 24) | (r << 16) | (g << 8) | b) | alphaMask;
    }
    s.r = r;
    s.g = g;
    s.b = b;
    s.a = a;
    return p;
}

bool decodeImage(QIODevice *device, const Header &header, QImage *result)
{
    const quint64 chunk64 = std::max<quint64>(1024, quint64(header.width) * header.channels * 3 / 2);
    if (chunk64 > MaxChunk)
        return false;
    const qsizetype chunk = qsizetype(chunk64);

    QImage image;
    if (!QImageIOHandler::allocateImage(header.size(), header.imageFormat(), &image))
        return false;
    image.setColorSpace(QColorSpace(header.colorspace == 1 ? QColorSpace::SRgbLinear : QColorSpace::SRgb));

    // An RGB32 image must keep its alpha byte at 0xFF whatever the stream's alpha is; the
    // stream's alpha still takes part in the pixel hash.
    const quint32 alphaMask = header.channels == 3 ? 0xFF000000u : 0u;
    const int width = int(header.width);
    DecoderState state;
    QByteArray buffer;
    buffer.reserve(chunk * 2);
    for (int y = 0; y < int(header.height); ++y) {
        if (buffer.size() < chunk) {
            const qsizetype had = buffer.size();
            buffer.resize(had + chunk);
            const qint64 got = device->read(buffer.data() + had, chunk);
            buffer.resize(had + qsizetype(std::max<qint64>(got, 0)));
        }
        if (buffer.size() < EndMarkerSize)
            return false;
        auto *line = reinterpret_cast<quint32 *>(image.scanLine(y));
        const qsizetype used = decodeLine(state, reinterpret_cast<const uchar *>(buffer.constData()),
                                          buffer.size(), line, width, alphaMask);
        buffer.remove(0, used);
    }
    // The end marker must follow directly. Decoding leaves at least its 8 bytes buffered.
    if (buffer.size() < EndMarkerSize || std::memcmp(buffer.constData(), EndMarker, EndMarkerSize) != 0)
        return false;
    *result = image;
    return true;
}

// ---- Encoder ------------------------------------------------------------------------------

namespace {

struct EncoderState {
    uchar r = 0, g = 0, b = 0, a = 255;
    quint32 table[64] = {}; // packed as r | g << 8 | b << 16 | a << 24
    int run = 0;
};

inline quint32 pack(uchar r, uchar g, uchar b, uchar a)
{
    return quint32(r) | quint32(g) << 8 | quint32(b) << 16 | quint32(a) << 24;
}

} // namespace

// Encodes one line of 3- or 4-byte pixels, appending at out; returns the new end. The caller
// provides room for 5 bytes a pixel plus a run byte.
template <int Channels>
static uchar *encodeLine(EncoderState &s, const uchar *in, int width, bool lastLine, uchar *out)
{
    uchar pr = s.r, pg = s.g, pb = s.b, pa = s.a;
    quint32 previous = pack(pr, pg, pb, pa);
    for (int x = 0; x < width; ++x, in += Channels) {
        const uchar r = in[0], g = in[1], b = in[2];
        const uchar a = Channels == 4 ? in[3] : uchar(255);
        const quint32 px = pack(r, g, b, a);
        if (px == previous) {
            ++s.run;
            if (s.run == MaxRun || (lastLine && x == width - 1)) {
                *out++ = uchar(OpRun | (s.run - 1));
                s.run = 0;
            }
            continue;
        }
        if (s.run > 0) {
            *out++ = uchar(OpRun | (s.run - 1));
            s.run = 0;
        }
        const int index = pixelHash(r, g, b, a);
        if (s.table[index] == px) {
            *out++ = uchar(OpIndex | index);
        } else {
            s.table[index] = px;
            if (a == pa) {
                const int dr = qint8(uchar(r - pr));
                const int dg = qint8(uchar(g - pg));
                const int db = qint8(uchar(b - pb));
                const int drg = qint8(uchar(dr - dg));
                const int dbg = qint8(uchar(db - dg));
                if (dr >= -2 && dr <= 1 && dg >= -2 && dg <= 1 && db >= -2 && db <= 1) {
                    *out++ = uchar(OpDiff | (dr + 2) << 4 | (dg + 2) << 2 | (db + 2));
                } else if (dg >= -32 && dg <= 31 && drg >= -8 && drg <= 7 && dbg >= -8 && dbg <= 7) {
                    *out++ = uchar(OpLuma | (dg + 32));
                    *out++ = uchar((drg + 8) << 4 | (dbg + 8));
                } else {
                    *out++ = OpRgb;
                    *out++ = r;
                    *out++ = g;
                    *out++ = b;
                }
            } else {
                *out++ = OpRgba;
                *out++ = r;
                *out++ = g;
                *out++ = b;
                *out++ = a;
            }
        }
        pr = r;
        pg = g;
        pb = b;
        pa = a;
        previous = px;
    }
    s.r = pr;
    s.g = pg;
    s.b = pb;
    s.a = pa;
    return out;
}

// Hands the buffer to the device and drops what it accepted; false on a device error.
static bool flush(QIODevice *device, QByteArray &buffer)
{
    if (buffer.isEmpty())
        return true;
    const qint64 written = device->write(buffer);
    if (written < 0)
        return false;
    buffer.remove(0, qsizetype(written));
    return true;
}

// The final write-out: everything must go. A device that accepts nothing this many times in a
// row makes no progress and counts as failed.
constexpr int MaxStalledWrites = 16;

static bool flushAll(QIODevice *device, QByteArray &buffer)
{
    int stalled = 0;
    while (!buffer.isEmpty()) {
        const qsizetype before = buffer.size();
        if (!flush(device, buffer))
            return false;
        stalled = buffer.size() == before ? stalled + 1 : 0;
        if (stalled >= MaxStalledWrites)
            return false;
    }
    return true;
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
    if (width <= 0 || height <= 0 || quint32(width) > MaxSide || quint32(height) > MaxSide)
        return false;

    QDataStream stream(device);
    stream.setByteOrder(QDataStream::BigEndian);
    stream << Magic << quint32(width) << quint32(height) << channels << quint8(linear ? 1 : 0);
    if (stream.status() != QDataStream::Ok)
        return false;

    LineFormatConverter converter(alpha ? QImage::Format_RGBA8888 : QImage::Format_RGB888);
    converter.setTargetColorSpace(QColorSpace(linear ? QColorSpace::SRgbLinear : QColorSpace::SRgb));

    EncoderState state;
    // At most 5 bytes a pixel and one run byte a line; bytes the device did not take stay
    // in front of them.
    const qsizetype lineBound = qsizetype(width) * 5 + 1;
    QByteArray buffer;
    buffer.reserve(qsizetype(channels) * width * 3 / 2);
    for (int y = 0; y < height; ++y) {
        const uchar *line = converter.convertedScanLine(image, y);
        if (!line)
            return false;
        const qsizetype pending = buffer.size();
        buffer.resize(pending + lineBound);
        uchar *start = reinterpret_cast<uchar *>(buffer.data()) + pending;
        const bool lastLine = y == height - 1;
        uchar *end = alpha ? encodeLine<4>(state, line, width, lastLine, start)
                           : encodeLine<3>(state, line, width, lastLine, start);
        buffer.resize(pending + (end - start));
        if (!flush(device, buffer))
            return false;
    }
    buffer.append(EndMarker, EndMarkerSize);
    return flushAll(device, buffer);
}

} // namespace QOI
