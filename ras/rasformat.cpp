#include "ras/rasformat.h"

#include "frame/deviceinput.h"

#include <QDataStream>
#include <QDebug>
#include <QImageIOHandler>
#include <QtEndian>

#include <algorithm>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <tmmintrin.h>
#elif defined(__aarch64__) && defined(__ARM_NEON)
#include <arm_neon.h>
#endif

namespace RAS {

// ---- Header -------------------------------------------------------------------------------

bool Header::isValid() const
{
    const bool depthOk = depth == 1 || depth == 8 || depth == 24 || depth == 32;
    const bool typeOk = type == TypeStandard || type == TypeByteEncoded || type == TypeRgb;
    return magic == Magic && width != 0 && height != 0 && depthOk && typeOk;
}

QImage::Format Header::imageFormat() const
{
    if (colorMapType == ColorMapRgb)
        return QImage::Format_Indexed8;
    if (colorMapType == ColorMapNone && depth == 8)
        return QImage::Format_Grayscale8;
    if (depth == 1)
        return QImage::Format_Mono;
    return QImage::Format_RGB32;
}

quint64 Header::lineSize() const
{
    const quint64 bytes = (quint64(width) * depth + 7) / 8;
    return bytes + (bytes & 1);
}

Header parseHeader(const QByteArray &bytes)
{
    Header h;
    if (bytes.size() < HeaderSize)
        return h;
    QDataStream stream(bytes);
    stream.setByteOrder(QDataStream::BigEndian);
    stream >> h.magic >> h.width >> h.height >> h.depth >> h.length >> h.type >> h.colorMapType >> h.colorMapLength;
    return h;
}

// ---- Line sources ---------------------------------------------------------------------------

namespace {

// How many of the first size bytes come before the first 0x80; eight bytes at a time while no
// byte of them is 0x80 (a byte of v ^ 0x80... is zero exactly where v held 0x80).
inline qsizetype literalSpan(const uchar *in, qsizetype size)
{
    constexpr quint64 ones = 0x0101010101010101ull;
    constexpr quint64 highs = 0x8080808080808080ull;
    qsizetype n = 0;
    while (n + 8 <= size) {
        quint64 v;
        std::memcpy(&v, in + n, 8);
        const quint64 x = v ^ highs;
        if ((x - ones) & ~x & highs)
            break;
        n += 8;
    }
    while (n < size && in[n] != 0x80)
        ++n;
    return n;
}

// Undoes the byte-oriented run-length code: 0x80 0x00 is one byte 0x80, 0x80 n v is n + 1
// copies of v, any other byte stands for itself. Runs carry over from one line to the next,
// so the decoder keeps the rest of a run between calls.
class RunLengthDecoder
{
public:
    explicit RunLengthDecoder(QIODevice *device)
        : m_input(device, 32768)
    { }

    // Fills up to size bytes; returns how many it could decode before the data ended. A code
    // cut short by the end of the data yields nothing.
    qsizetype decode(uchar *out, qsizetype size)
    {
        qsizetype p = 0;
        while (p < size) {
            if (m_runLeft > 0) {
                const qsizetype n = std::min<qsizetype>(m_runLeft, size - p);
                std::memset(out + p, m_runValue, size_t(n));
                m_runLeft -= n;
                p += n;
                continue;
            }
            // Straight from the input buffer: literal bytes up to the next 0x80 in one copy,
            // then a code whose bytes are all buffered.
            const qsizetype available = m_input.available();
            if (available > 0) {
                const uchar *in = m_input.data();
                const qsizetype span = std::min(available, size - p);
                const qsizetype literal = literalSpan(in, span);
                if (literal > 0) {
                    std::memcpy(out + p, in, size_t(literal));
                    m_input.consume(literal);
                    p += literal;
                    continue;
                }
                if (available >= 2 && in[1] == 0) {
                    out[p++] = 0x80;
                    m_input.consume(2);
                    continue;
                }
                if (available >= 3) {
                    startRun(in[1], in[2]);
                    m_input.consume(3);
                    continue;
                }
            }
            // A code across the end of the buffer, or the end of the data.
            if (!decodeSlowly(out, &p))
                break;
        }
        return p;
    }

private:
    void startRun(int count, int value)
    {
        m_runValue = uchar(value);
        m_runLeft = count + 1;
    }

    // One code byte by byte; false at the end of the data.
    bool decodeSlowly(uchar *out, qsizetype *p)
    {
        const int b = m_input.getByte();
        if (b < 0)
            return false;
        if (b != 0x80) {
            out[(*p)++] = uchar(b);
            return true;
        }
        const int count = m_input.getByte();
        if (count < 0)
            return false;
        if (count == 0) {
            out[(*p)++] = 0x80;
            return true;
        }
        const int value = m_input.getByte();
        if (value < 0)
            return false;
        startRun(count, value);
        return true;
    }

    Frame::DeviceInput m_input;
    qsizetype m_runLeft = 0;
    uchar m_runValue = 0;
};

// How a stored line becomes an image row.
enum class LineStore {
    Copy, // indices of a colour-mapped image
    InvertedCopy, // monochrome and grey without a colour map: a set bit or a 0 is dark
    MappedBits, // 1-bit indices of a colour-mapped image, expanded to one byte a pixel
    Bgr24,
    Rgb24,
    Xbgr32,
    Xrgb32,
    Unsupported,
};

LineStore lineStoreFor(const Header &h)
{
    if (h.colorMapType == ColorMapRgb) {
        if (h.depth == 8)
            return LineStore::Copy;
        if (h.depth == 1)
            return LineStore::MappedBits;
        return LineStore::Unsupported;
    }
    if (h.colorMapType != ColorMapNone)
        return LineStore::Unsupported;
    switch (h.depth) {
    case 1:
    case 8:
        return LineStore::InvertedCopy;
    case 24:
        return h.type == TypeRgb ? LineStore::Rgb24 : LineStore::Bgr24;
    case 32:
        return h.type == TypeRgb ? LineStore::Xrgb32 : LineStore::Xbgr32;
    default:
        return LineStore::Unsupported;
    }
}

// ---- Pixel loops ----------------------------------------------------------------------------

// Opaque RGB32 pixels from 3-byte pixels, or from 4-byte ones whose first byte is ignored, in
// blue-green-red or red-green-blue order. Each pixel is one 4-byte load (the line buffer has
// slack for the last one to reach past the line): blue-green-red is already the byte order of
// RGB32 in memory, red-green-blue its reverse.
template <int Step, bool RgbOrder> void storeTrueColorScalar(const uchar *in, int first, int width, quint32 *out)
{
    const uchar *p = in + (Step - 3) + qsizetype(first) * Step;
    for (int x = first; x < width; ++x, p += Step) {
        const quint32 v = qFromLittleEndian<quint32>(p);
        out[x] = 0xFF000000u | (RgbOrder ? qbswap(v) >> 8 : v & 0x00FFFFFFu);
    }
}

#if defined(__x86_64__) || defined(__i386__)
// Four pixels a step with one byte shuffle (SSSE3, chosen at run time). A step loads 16 bytes
// where 3-byte pixels use 12; the slack of the line buffer covers the last one. Returns how
// many pixels it stored.
template <int Step, bool RgbOrder>
__attribute__((target("ssse3"))) int storeTrueColorSsse3(const uchar *in, int width, quint32 *out)
{
    alignas(16) char order[16];
    for (int k = 0; k < 4; ++k) {
        for (int j = 0; j < 3; ++j)
            order[4 * k + j] = char(k * Step + (Step - 3) + (RgbOrder ? 2 - j : j));
        order[4 * k + 3] = char(0x80); // cleared, then set to 0xFF below
    }
    const __m128i shuffle = _mm_load_si128(reinterpret_cast<const __m128i *>(order));
    const __m128i alpha = _mm_set1_epi32(int(0xFF000000u));
    int x = 0;
    for (; x + 4 <= width; x += 4) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + qsizetype(x) * Step));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + x), _mm_or_si128(_mm_shuffle_epi8(v, shuffle), alpha));
    }
    return x;
}

bool haveSsse3()
{
    static const bool have = __builtin_cpu_supports("ssse3");
    return have;
}
#elif defined(__aarch64__) && defined(__ARM_NEON) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define LUMO_RAS_NEON
// Sixteen pixels a step on arm64 (Advanced SIMD is always there): the pixels' bytes split into
// one register per byte position, stored back interleaved as blue, green, red, opaque alpha.
template <int Step, bool RgbOrder> int storeTrueColorNeon(const uchar *in, int width, quint32 *out)
{
    int x = 0;
    for (; x + 16 <= width; x += 16) {
        const uchar *p = in + qsizetype(x) * Step;
        uint8x16_t c0, c1, c2;
        if constexpr (Step == 3) {
            const uint8x16x3_t v = vld3q_u8(p);
            c0 = v.val[0], c1 = v.val[1], c2 = v.val[2];
        } else {
            const uint8x16x4_t v = vld4q_u8(p);
            c0 = v.val[1], c1 = v.val[2], c2 = v.val[3];
        }
        uint8x16x4_t pixels;
        pixels.val[0] = RgbOrder ? c2 : c0;
        pixels.val[1] = c1;
        pixels.val[2] = RgbOrder ? c0 : c2;
        pixels.val[3] = vdupq_n_u8(0xFF);
        vst4q_u8(reinterpret_cast<uchar *>(out + x), pixels);
    }
    return x;
}
#endif

template <int Step, bool RgbOrder> void storeTrueColor(const uchar *in, int width, uchar *row)
{
    auto *out = reinterpret_cast<quint32 *>(row);
    int done = 0;
#if defined(__x86_64__) || defined(__i386__)
    if (haveSsse3())
        done = storeTrueColorSsse3<Step, RgbOrder>(in, width, out);
#elif defined(LUMO_RAS_NEON)
    done = storeTrueColorNeon<Step, RgbOrder>(in, width, out);
#endif
    storeTrueColorScalar<Step, RgbOrder>(in, done, width, out);
}

// Stores one line; returns how many bytes of the row it wrote.
qsizetype storeLine(LineStore store, const uchar *in, qsizetype lineSize, int width, uchar *row, qsizetype rowBytes)
{
    const qsizetype packed = std::min(lineSize, rowBytes);
    switch (store) {
    case LineStore::Copy:
        std::memcpy(row, in, size_t(packed));
        return packed;
    case LineStore::InvertedCopy:
        for (qsizetype i = 0; i < packed; ++i)
            row[i] = uchar(255 - in[i]);
        return packed;
    case LineStore::MappedBits:
        for (int x = 0; x < width; ++x)
            row[x] = (in[x >> 3] >> (7 - (x & 7))) & 1;
        return width;
    case LineStore::Bgr24:
        storeTrueColor<3, false>(in, width, row);
        break;
    case LineStore::Rgb24:
        storeTrueColor<3, true>(in, width, row);
        break;
    case LineStore::Xbgr32:
        storeTrueColor<4, false>(in, width, row);
        break;
    case LineStore::Xrgb32:
        storeTrueColor<4, true>(in, width, row);
        break;
    case LineStore::Unsupported:
        return 0;
    }
    return qsizetype(width) * 4;
}

// Reads the colour map that follows the header: all reds, all greens, all blues. Entries the
// map does not reach are opaque white.
bool readColorMap(QIODevice *device, const Header &h, QImage *image)
{
    if (h.colorMapLength > MaxColorMapLength)
        return false;
    const QByteArray map = device->read(h.colorMapLength);
    if (map.size() != qsizetype(h.colorMapLength))
        return false;
    const int n = int(h.colorMapLength / 3);
    const auto *bytes = reinterpret_cast<const uchar *>(map.constData());
    QList<QRgb> table(256, qRgb(255, 255, 255));
    for (int i = 0; i < n; ++i)
        table[i] = qRgb(bytes[i], bytes[n + i], bytes[2 * n + i]);
    image->setColorTable(table);
    return true;
}

// Without a colour map a stated colour-map length is still room taken in the file; the rows
// start after it.
bool skipBytes(QIODevice *device, quint32 count)
{
    if (count == 0)
        return true;
    if (!device->isSequential())
        return device->seek(device->pos() + count);
    char scratch[4096];
    quint32 left = count;
    while (left > 0) {
        const qint64 got = device->read(scratch, std::min<quint32>(left, sizeof(scratch)));
        if (got <= 0)
            return false;
        left -= quint32(got);
    }
    return true;
}

} // namespace

// ---- Reader ---------------------------------------------------------------------------------

bool readImage(QIODevice *device, Header *header, QImage *result)
{
    *header = parseHeader(device->read(HeaderSize));
    const Header &h = *header;
    if (h.colorMapLength > MaxLength) {
        qWarning() << "LoadRAS() unsupported image color map length in file header" << h.colorMapLength;
        return false;
    }
    if (!h.isValid())
        return false;
    const quint64 lineSize64 = h.lineSize();
    if (lineSize64 > MaxLength) {
        qWarning() << "LoadRAS() unsupported line size" << lineSize64;
        return false;
    }
    const qsizetype lineSize = qsizetype(lineSize64);

    QImage image;
    if (!QImageIOHandler::allocateImage(h.size(), h.imageFormat(), &image))
        return false;

    if (h.colorMapType == ColorMapRgb) {
        if (!readColorMap(device, h, &image))
            return false;
    } else if (h.colorMapType == ColorMapNone) {
        // A missing colour map shows up as a short first line below.
        skipBytes(device, h.colorMapLength);
    }

    const LineStore store = lineStoreFor(h);
    const bool encoded = h.type == TypeByteEncoded;
    RunLengthDecoder decoder(device);
    // Slack for the true-colour loops, whose loads reach past the line; never part of a pixel.
    QByteArray lineBuffer(lineSize + 16, '\0');
    auto *line = reinterpret_cast<uchar *>(lineBuffer.data());
    const int width = image.width();
    const qsizetype rowBytes = image.bytesPerLine();
    for (int y = 0; y < image.height(); ++y) {
        const qsizetype got
            = encoded ? decoder.decode(line, lineSize) : qsizetype(device->read(lineBuffer.data(), lineSize));
        if (got != lineSize) {
            qWarning() << "LoadRAS() unable to read line" << y << ": the seems corrupted!";
            return false;
        }
        if (store == LineStore::Unsupported) {
            qWarning() << "LoadRAS() unsupported format!"
                       << "ColorMapType:" << h.colorMapType << "Type:" << h.type << "Depth:" << h.depth;
            return false;
        }
        uchar *row = image.scanLine(y);
        const qsizetype written = storeLine(store, line, lineSize, width, row, rowBytes);
        // The row's padding gets zeros rather than whatever the allocation held.
        if (written < rowBytes)
            std::memset(row + written, 0, size_t(rowBytes - written));
    }
    *result = image;
    return true;
}

} // namespace RAS
