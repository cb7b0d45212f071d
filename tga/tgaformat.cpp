// SPDX-License-Identifier: MIT
#include "tga/tgaformat.h"

#include "frame/bytereader.h"
#include "frame/deviceoutput.h"
#include "frame/imagehelpers.h"
#include "frame/inputwindow.h"
#include "frame/limits.h"
#include "frame/packedpixels.h"
#include "frame/peek.h"
#include "frame/rowtarget.h"

#include <QDebug>

#include <algorithm>
#include <cstring>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#elif defined(__aarch64__)
#include <arm_neon.h>
#endif

namespace TGA {

// ---- Header -------------------------------------------------------------------------------

bool Header::isSupported() const
{
    // A map holds the entries first .. first + length - 1, and the field is 16 bits wide.
    const bool mapInRange = quint32(colorMapIndex) + colorMapLength <= 65535;
    switch (imageType) {
    case ColorMapped:
    case RleColorMapped:
        if (colorMapType != 1 || colorMapLength > 256 || !mapInRange)
            return false;
        if (colorMapEntrySize != 15 && colorMapEntrySize != 16 && colorMapEntrySize != 24 && colorMapEntrySize != 32)
            return false;
        break;
    case TrueColor:
    case Grey:
    case RleTrueColor:
    case RleGrey:
        // Some writers store a colour map that these images do not use; it is skipped. Without
        // one, the map fields must be empty.
        if (colorMapType == 1) {
            if (!mapInRange)
                return false;
        } else if (colorMapType != 0 || colorMapIndex != 0 || colorMapLength != 0 || colorMapEntrySize != 0) {
            return false;
        }
        break;
    default:
        return false;
    }
    if (width == 0 || height == 0)
        return false;
    return pixelDepth == 8 || pixelDepth == 16 || pixelDepth == 24 || pixelDepth == 32;
}

bool Header::hasPixelRule() const
{
    if (isColorMapped())
        return pixelDepth == 8;
    if (isGrey())
        return pixelDepth == 8 || isGreyAlpha();
    return pixelDepth == 16 || pixelDepth == 24 || pixelDepth == 32;
}

QImage::Format Header::imageFormat() const
{
    // A colour-mapped image's colours and alpha are those of its map's entries.
    const int depth = isColorMapped() ? colorMapEntrySize : pixelDepth;
    if (depth == 32 && alphaBits() > 8)
        return QImage::Format_Invalid;
    if (depth == 32 && alphaBits() > 0)
        return QImage::Format_ARGB32;
    // 16-bit entries have one attribute bit, which is alpha only where the file says so; for
    // 16-bit true-colour pixels it is ignored.
    if (isColorMapped() && depth == 16 && alphaBits() == 1)
        return QImage::Format_ARGB32;
    if (isGreyAlpha())
        return QImage::Format_ARGB32;
    return QImage::Format_RGB32;
}

Header parseHeader(const uchar *bytes)
{
    Frame::ByteReader in(bytes, HeaderSize);
    Header h;
    h.idLength = in.u8();
    h.colorMapType = in.u8();
    h.imageType = in.u8();
    h.colorMapIndex = in.le<quint16>();
    h.colorMapLength = in.le<quint16>();
    h.colorMapEntrySize = in.u8();
    h.xOrigin = in.le<quint16>();
    h.yOrigin = in.le<quint16>();
    h.width = in.le<quint16>();
    h.height = in.le<quint16>();
    h.pixelDepth = in.u8();
    h.descriptor = in.u8();
    return h;
}

PeekResult peekHeader(QIODevice *device, Header *header)
{
    const QByteArray bytes = Frame::peekHead(device, HeaderSize);
    if (bytes.size() < HeaderSize)
        return PeekResult::Short;
    *header = parseHeader(reinterpret_cast<const uchar *>(bytes.constData()));
    return PeekResult::Ok;
}

// ---- Pixel data ---------------------------------------------------------------------------

namespace {

// Where the stored pixels come from: raw, or run-length packets that may run across rows. It
// hands out one stored row of width x bytesPerPixel bytes at a time.
class PixelSource
{
public:
    // cutRawFails: raw data that ends before the image is complete fails instead of being padded.
    PixelSource(Frame::InputWindow &in, const Header &h, bool cutRawFails)
        : m_in(in)
        , m_rle(h.isRle())
        , m_cutRawFails(cutRawFails)
        , m_bpp(h.pixelDepth / 8)
        , m_pixelsLeft(quint64(h.width) * h.height)
    { }

    // A stored row: straight from the input's buffer when it holds the whole raw row, else
    // gathered into row. Null on failure.
    const uchar *nextRow(uchar *row, int width)
    {
        if (!m_rle) {
            const qsizetype size = qsizetype(width) * m_bpp;
            if (m_in.available() >= size || (m_in.available() == 0 && m_in.refill() && m_in.available() >= size)) {
                const uchar *p = m_in.data();
                m_in.consume(size);
                return p;
            }
        }
        // Raw data cut short leaves the rest of the image zero: a truncated file still shows
        // what it holds.
        const bool ok = m_rle ? readRleRow(row, width) : readRawRow(row, qsizetype(width) * m_bpp);
        return ok ? row : nullptr;
    }

    // A row straight into the image, for pixels stored as the image holds them.
    bool readInto(uchar *line, int width)
    {
        return m_rle ? readRleRow(line, width) : readRawRow(line, qsizetype(width) * m_bpp);
    }

    // A run-length row of 3-byte pixels converted straight into the image's opaque pixels,
    // without a stored row between: as nextRow and the packed conversion give it.
    bool readRleBgrInto(quint32 *line, int width)
    {
        constexpr auto Bgr = Frame::PackedLayout::Bgr24;
        int x = 0;
        while (x < width) {
            if (m_packetLeft == 0 && !startPacket())
                return false;
            const int n = std::min(m_packetLeft, width - x);
            if (m_repeat) {
                std::fill_n(
                    line + x, n, 0xFF000000u | quint32(m_value[2]) << 16 | quint32(m_value[1]) << 8 | m_value[0]);
            } else {
                // Whole groups of four where the buffer and the row have room (what goes past
                // the packet the next packets overwrite; a row they do not complete fails the
                // image), exactly where only the buffer has, else through a copy of the packet.
                const qsizetype bytes = qsizetype(n) * 3;
                if (m_in.available() >= Frame::packedRoundedBytes(Bgr, n)
                    && width - x >= Frame::packedRoundedPixels(n)) {
                    Frame::packedToRgb32Rounded(Bgr, m_in.data(), line + x, n);
                    m_in.consume(bytes);
                } else if (m_in.available() >= bytes) {
                    Frame::packedToRgb32(Bgr, m_in.data(), line + x, n);
                    m_in.consume(bytes);
                } else {
                    uchar packet[128 * 3];
                    if (!readPadded(packet, bytes))
                        return false;
                    Frame::packedToRgb32(Bgr, packet, line + x, n);
                }
            }
            m_packetLeft -= n;
            x += n;
        }
        return true;
    }

private:
    bool readRawRow(uchar *out, qsizetype size)
    {
        if (!m_cutRawFails)
            return readPadded(out, size);
        return m_in.read(out, size) == size && !m_in.error();
    }

    // Reads size bytes; a short read is padded with zero bytes, a device error fails.
    bool readPadded(uchar *out, qsizetype size)
    {
        const qsizetype got = m_in.read(out, size);
        if (m_in.error())
            return false;
        if (got < size)
            std::memset(out + got, 0, size_t(size - got));
        return true;
    }

    bool startPacket()
    {
        if (m_in.atEnd())
            return false; // the data ends before the image is complete
        const int c = m_in.getByte();
        // A last packet that counts more pixels than the image has left fills the image, and
        // what it holds beyond is ignored with the rest of the file, as other readers do: some
        // writers round the last packet up.
        const quint64 count = std::min(quint64(c & 0x7F) + 1, m_pixelsLeft);
        m_pixelsLeft -= count;
        m_packetLeft = int(count);
        m_repeat = (c & 0x80) != 0;
        if (!m_repeat)
            return true;
        // A copy of fixed size where the buffer holds it: one of the pixel's size is a call.
        if (m_in.available() >= qsizetype(sizeof m_value)) {
            std::memcpy(m_value, m_in.data(), sizeof m_value);
            m_in.consume(m_bpp);
            return true;
        }
        return readPadded(m_value, m_bpp);
    }

    bool readRleRow(uchar *row, int width)
    {
        int x = 0;
        while (x < width) {
            if (m_packetLeft == 0 && !startPacket())
                return false;
            const int n = std::min(m_packetLeft, width - x);
            uchar *out = row + qsizetype(x) * m_bpp;
            if (m_repeat) {
                fill(out, n);
            } else {
                // Photographs give many short literals: those are copied as 16 bytes where
                // both the buffer and the rest of the row have room for them.
                const qsizetype bytes = qsizetype(n) * m_bpp;
                constexpr qsizetype Block = 16;
                if (bytes <= Block && qsizetype(width - x) * m_bpp >= Block && m_in.available() >= Block) {
                    std::memcpy(out, m_in.data(), Block);
                    m_in.consume(bytes);
                } else if (!readPadded(out, bytes)) {
                    return false;
                }
            }
            m_packetLeft -= n;
            x += n;
        }
        return true;
    }

    // n copies of the repeated pixel, with a copy of known size each: one of the pixel's
    // size would be a library call a pixel.
    void fill(uchar *out, int n) const
    {
        switch (m_bpp) {
        case 4: {
            quint32 v;
            std::memcpy(&v, m_value, 4);
            for (int i = 0; i < n; ++i)
                std::memcpy(out + qsizetype(i) * 4, &v, 4);
            break;
        }
        case 3:
            for (int i = 0; i < n; ++i, out += 3)
                std::memcpy(out, m_value, 3);
            break;
        case 2:
            for (int i = 0; i < n; ++i, out += 2)
                std::memcpy(out, m_value, 2);
            break;
        default:
            std::memset(out, m_value[0], size_t(n));
            break;
        }
    }

    Frame::InputWindow &m_in;
    const bool m_rle;
    const bool m_cutRawFails;
    const int m_bpp;
    quint64 m_pixelsLeft;
    int m_packetLeft = 0;
    bool m_repeat = false;
    uchar m_value[4] = {};
};

// The reverse for the writer: opaque pixels to blue, green, red triples. Each step stores 16
// bytes for its 12, so dst needs 4 bytes of room past the row.
#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("ssse3"))) static int rgb32ToBgrSsse3(const quint32 *src, uchar *dst, int width)
{
    const __m128i shuffle = _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
    int x = 0;
    for (; x + 4 <= width; x += 4, dst += 12) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + x));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst), _mm_shuffle_epi8(v, shuffle));
    }
    return x;
}

static int rgb32ToBgrVector(const quint32 *src, uchar *dst, int width)
{
    static const bool ssse3 = __builtin_cpu_supports("ssse3");
    return ssse3 ? rgb32ToBgrSsse3(src, dst, width) : 0;
}
#elif defined(__aarch64__)
static int rgb32ToBgrVector(const quint32 *src, uchar *dst, int width)
{
    int x = 0;
    for (; x + 16 <= width; x += 16, dst += 48) {
        const uint8x16x4_t v = vld4q_u8(reinterpret_cast<const uint8_t *>(src + x));
        uint8x16x3_t out;
        out.val[0] = v.val[0];
        out.val[1] = v.val[1];
        out.val[2] = v.val[2];
        vst3q_u8(dst, out);
    }
    return x;
}
#else
static int rgb32ToBgrVector(const quint32 *, uchar *, int)
{
    return 0;
}
#endif

// A 5-5-5 word (blue in the low bits) as opaque 0xFFRRGGBB; each channel widens to 8 bits
// by repeating its top bits.
inline quint32 rgb555(uint v)
{
    const uint b = v & 0x1F, g = (v >> 5) & 0x1F, r = (v >> 10) & 0x1F;
    return 0xFF000000u | ((r << 3) | (r >> 2)) << 16 | ((g << 3) | (g >> 2)) << 8 | ((b << 3) | (b >> 2));
}

// The alpha of a fourth byte holding alphaBits significant bits: shifted up and cut to 8
// bits. Without alpha bits there is no alpha and every pixel is opaque.
inline quint32 alphaOf(uint byte, int alphaBits)
{
    return alphaBits == 0 ? 0xFF000000u : quint32((byte << (8 - alphaBits)) & 0xFF) << 24;
}

// One colour-map entry as 0xAARRGGBB: 15 or 16 bits (5-5-5 and an attribute bit, alpha
// only with one alpha bit declared), 24 bits (blue, green, red) or 32 (and alpha).
quint32 mapEntry(const uchar *e, const Header &h)
{
    switch (h.colorMapEntrySize) {
    case 15:
    case 16: {
        const uint v = uint(e[0]) | uint(e[1]) << 8;
        const bool clear = h.colorMapEntrySize == 16 && h.alphaBits() == 1 && !(v & 0x8000);
        return clear ? rgb555(v) & 0x00FFFFFFu : rgb555(v);
    }
    case 24:
        return 0xFF000000u | quint32(e[2]) << 16 | quint32(e[1]) << 8 | e[0];
    default:
        return alphaOf(e[3], h.alphaBits()) | quint32(e[2]) << 16 | quint32(e[1]) << 8 | e[0];
    }
}

// Reads the colour map into the 256 colours an 8-bit index selects. The map holds the entries
// first .. first + length - 1; an index outside it shows opaque black, as do the entries of a
// map the file cuts short (an entry cut inside keeps the bytes it has, the rest zero).
bool readColorMap(Frame::InputWindow &in, const Header &h, quint32 *lut)
{
    std::fill(lut, lut + 256, 0xFF000000u);
    uchar map[256 * 4] = {};
    const qsizetype got = in.read(map, h.colorMapBytes());
    if (in.error())
        return false;
    const int entryBytes = h.colorMapEntryBytes();
    const int held = int((got + entryBytes - 1) / entryBytes);
    for (int i = 0; i < held && h.colorMapIndex + i < 256; ++i)
        lut[h.colorMapIndex + i] = mapEntry(map + i * entryBytes, h);
    return true;
}

// Turns one stored row into 32-bit pixels (0xAARRGGBB), left to right as stored.
class RowConverter
{
public:
    // map: the colours of a colour-mapped image's indexes (unused otherwise).
    explicit RowConverter(const Header &h, const quint32 *map)
    {
        if (h.isColorMapped()) {
            m_kind = Lookup;
            std::copy(map, map + 256, m_lut);
        } else if (h.isGrey()) {
            m_kind = h.pixelDepth == 16 ? GreyAlpha : Lookup;
            for (int i = 0; i < 256; ++i)
                m_lut[i] = 0xFF000000u | quint32(i) * 0x010101u;
        } else if (h.pixelDepth == 16) {
            m_kind = Rgb555;
        } else if (h.pixelDepth == 24) {
            m_kind = Bgr24;
        } else {
            m_kind = Bgra32;
            for (int i = 0; i < 256; ++i)
                m_lut[i] = alphaOf(uint(i), h.alphaBits());
            m_fullAlpha = h.alphaBits() == 8;
        }
    }

    // Whether stored pixels are already what the image holds: 32 bits with 8 alpha bits, in
    // memory order blue, green, red, alpha, which is Format_ARGB32 on this byte order.
    bool isCopy() const { return m_kind == Bgra32 && m_fullAlpha && Q_BYTE_ORDER == Q_LITTLE_ENDIAN; }
    // Whether stored pixels are three bytes, blue, green, red, made opaque.
    bool isBgr24() const { return m_kind == Bgr24; }

    void convert(const uchar *src, quint32 *dst, int width) const
    {
        switch (m_kind) {
        case Lookup:
            for (int x = 0; x < width; ++x)
                dst[x] = m_lut[src[x]];
            break;
        case GreyAlpha:
            for (int x = 0; x < width; ++x, src += 2)
                dst[x] = quint32(src[1]) << 24 | quint32(src[0]) * 0x010101u;
            break;
        case Rgb555:
            // Bit 15 of a pixel is ignored: such files are opaque.
            for (int x = 0; x < width; ++x, src += 2)
                dst[x] = rgb555(uint(src[0]) | uint(src[1]) << 8);
            break;
        case Bgr24:
            Frame::packedToRgb32(Frame::PackedLayout::Bgr24, src, dst, width);
            break;
        case Bgra32:
            if (isCopy()) {
                // Blue, green, red, alpha in memory order is Format_ARGB32 on this byte order.
                std::memcpy(dst, src, size_t(width) * 4);
                break;
            }
            for (int x = 0; x < width; ++x, src += 4)
                dst[x] = m_lut[src[3]] | quint32(src[2]) << 16 | quint32(src[1]) << 8 | src[0];
            break;
        }
    }

private:
    enum Kind { Lookup, GreyAlpha, Rgb555, Bgr24, Bgra32 };
    Kind m_kind = Lookup;
    bool m_fullAlpha = false;
    quint32 m_lut[256] = {};
};

} // namespace

bool decodeImage(QIODevice *device, const Header &h, QImage *result, const Frame::ScaledSize &request)
{
    if (!device || !h.isSupported() || !h.hasPixelRule())
        return false;

    Frame::InputWindow in(device);
    // A map that a true-colour or grey image does not use is passed over with the image ID; a
    // file that ends inside it holds no pixels.
    const qsizetype unusedMap = !h.isColorMapped() && h.hasColorMap() ? h.colorMapBytes() : 0;
    const qsizetype skip = HeaderSize + h.idLength + unusedMap;
    if (in.skip(skip) != skip || in.atEnd())
        return false;

    // Rows stored from the bottom up arrive last row first, which the target takes as they come;
    // a right-to-left row is turned round in place before it is handed over.
    const bool topToBottom = h.descriptor & TopToBottom;
    Frame::RowTarget target;
    if (!target.start(h.size(), h.imageFormat(), {}, request,
            topToBottom ? Frame::RowTarget::Order::TopDown : Frame::RowTarget::Order::BottomUp)) {
        qWarning() << "Failed to allocate image, invalid dimensions?" << h.size();
        return false;
    }

    quint32 map[256];
    if (h.isColorMapped() && !readColorMap(in, h, map))
        return false;

    const int width = h.width;
    const int height = h.height;
    const int bpp = h.pixelDepth / 8;
    std::vector<uchar> row(static_cast<size_t>(width) * static_cast<size_t>(bpp));
    // A raw image cut short is padded with zeros to its stated size, so the work of a short file
    // grows with the size its header states. The full decode is held to the host's allocation
    // limit; a reduction of an image beyond that limit is held to the data the file holds, and
    // the cut file fails, as it does without a requested size.
    const bool beyondLimit = !Frame::withinBudget(qint64(width) * 4 * height, Frame::allocationBudget());
    PixelSource source(in, h, target.reducing() && beyondLimit);
    RowConverter converter(h, map);
    const bool rightToLeft = h.descriptor & RightToLeft;
    // Rows that need no conversion go from the device, or the run-length decoder, to the
    // image in one copy.
    const bool direct = converter.isCopy();
    const bool rleBgr = h.isRle() && converter.isBgr24();
    for (int stored = 0; stored < height; ++stored) {
        const int y = topToBottom ? stored : height - 1 - stored;
        auto *line = reinterpret_cast<quint32 *>(target.row(y));
        if (direct) {
            if (!source.readInto(reinterpret_cast<uchar *>(line), width))
                return false;
        } else if (rleBgr) {
            if (!source.readRleBgrInto(line, width))
                return false;
        } else {
            const uchar *storedRow = source.nextRow(row.data(), width);
            if (!storedRow)
                return false;
            converter.convert(storedRow, line, width);
        }
        // The first stored pixel of a right-to-left row is its rightmost one.
        if (rightToLeft)
            std::reverse(line, line + width);
        target.rowDone();
    }
    *result = target.take();
    return !result->isNull();
}

// ---- Writer -------------------------------------------------------------------------------

namespace {

// An uncompressed true-colour image stored from the top down, with eight alpha bits when it has them.
void writeHeader(Frame::DeviceOutput &out, int width, int height, bool alpha)
{
    const uchar header[HeaderSize] = {
        0, // no image ID
        0, // no colour map
        TrueColor,
        0,
        0,
        0,
        0,
        0, // colour-map fields (first index, length, entry size)
        0,
        0,
        0,
        0, // x and y origin
        uchar(width & 0xFF),
        uchar(width >> 8),
        uchar(height & 0xFF),
        uchar(height >> 8),
        uchar(alpha ? 32 : 24),
        uchar(alpha ? TopToBottom | 8 : TopToBottom),
    };
    out.write(header, HeaderSize);
}

// Blue, green, red (and alpha) of each 32-bit pixel, in the order the file stores them.
void packRow(const quint32 *line, int width, bool alpha, uchar *packed)
{
    uchar *p = packed;
    int x = 0;
    if (!alpha && Q_BYTE_ORDER == Q_LITTLE_ENDIAN) {
        x = rgb32ToBgrVector(line, p, width);
        p += qsizetype(x) * 3;
    }
    for (; x < width; ++x) {
        const quint32 px = line[x];
        *p++ = uchar(px);
        *p++ = uchar(px >> 8);
        *p++ = uchar(px >> 16);
        if (alpha)
            *p++ = uchar(px >> 24);
    }
}

// The rows of an image in Format_ARGB32 (alpha) or Format_RGB32, top row first.
void writeRows(Frame::DeviceOutput &out, const QImage &image, bool alpha)
{
    const int width = image.width();
    const qsizetype rowBytes = qsizetype(width) * (alpha ? 4 : 3);
    std::vector<uchar> packed(static_cast<size_t>(rowBytes + 16));
    for (int y = 0; y < image.height() && out.ok(); ++y) {
        const auto *line = reinterpret_cast<const quint32 *>(image.constScanLine(y));
        if (alpha && Q_BYTE_ORDER == Q_LITTLE_ENDIAN) {
            out.write(line, rowBytes); // ARGB32 is blue, green, red, alpha in memory
            continue;
        }
        packRow(line, width, alpha, packed.data());
        out.write(packed.data(), rowBytes);
    }
}

} // namespace

bool encodeImage(QIODevice *device, const QImage &source)
{
    if (!device)
        return false;
    const bool alpha = source.hasAlphaChannel();
    const QImage::Format format = alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32;
    if (!source.isNull() && !Frame::sidesAtMost(source.width(), source.height(), MaxSide)) {
        qDebug("TGAHandler::write: image too large (%dx%d)", source.width(), source.height());
        return false;
    }
    const QImage image = source.format() == format ? source : source.convertToFormat(format);
    if (image.isNull()) {
        qDebug("TGAHandler::write: image conversion to 32 bits failed!");
        return false;
    }

    Frame::DeviceOutput out(device);
    writeHeader(out, image.width(), image.height(), alpha);
    writeRows(out, image, alpha);
    return out.finish();
}

} // namespace TGA
