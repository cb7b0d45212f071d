// SPDX-License-Identifier: MIT
#include "pcx/pcxformat.h"

#include "frame/bytereader.h"
#include "frame/deviceoutput.h"
#include "frame/imagehelpers.h"
#include "frame/inputwindow.h"
#include "frame/packedpixels.h"
#include "frame/peek.h"
#include "frame/rowtarget.h"
#include "pcx/pcxlines.h"

#include <QtEndian>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace PCX {

// ---- Header -------------------------------------------------------------------------------

Header parseHeader(const uchar *bytes)
{
    Frame::ByteReader in(bytes, HeaderSize);
    Header h;
    h.manufacturer = in.u8();
    h.version = in.u8();
    h.encoding = in.u8();
    h.bitsPerPixel = in.u8();
    h.xMin = in.le<quint16>();
    h.yMin = in.le<quint16>();
    h.xMax = in.le<quint16>();
    h.yMax = in.le<quint16>();
    h.hDpi = in.le<quint16>();
    h.vDpi = in.le<quint16>();
    in.read(h.colorMap, sizeof(h.colorMap));
    h.reserved = in.u8();
    h.planes = in.u8();
    h.bytesPerLine = in.le<quint16>();
    h.paletteInfo = in.le<quint16>();
    h.hScreenSize = in.le<quint16>();
    h.vScreenSize = in.le<quint16>();
    return h; // the 54 filler bytes are not looked at
}

QImage::Format Header::imageFormat() const
{
    if (bitsPerPixel == 1 && planes == 1)
        return QImage::Format_Mono;
    if ((bitsPerPixel == 1 && planes == 4) || (bitsPerPixel == 8 && planes == 1))
        return QImage::Format_Indexed8;
    if (bitsPerPixel == 8 && planes == 3)
        return QImage::Format_RGB32;
    return QImage::Format_Invalid;
}

bool Header::isSupported() const
{
    return manufacturer == Manufacturer && bytesPerLine != 0 && imageFormat() != QImage::Format_Invalid && width() > 0
        && height() > 0;
}

bool peekHeader(QIODevice *device, Header *header)
{
    const QByteArray bytes = Frame::peekHead(device, HeaderSize);
    if (bytes.size() < HeaderSize)
        return false;
    *header = parseHeader(reinterpret_cast<const uchar *>(bytes.constData()));
    return header->isSupported();
}

void serializeHeader(const Header &h, uchar *bytes)
{
    std::memset(bytes, 0, HeaderSize);
    bytes[0] = h.manufacturer;
    bytes[1] = h.version;
    bytes[2] = h.encoding;
    bytes[3] = h.bitsPerPixel;
    qToLittleEndian<quint16>(h.xMin, bytes + 4);
    qToLittleEndian<quint16>(h.yMin, bytes + 6);
    qToLittleEndian<quint16>(h.xMax, bytes + 8);
    qToLittleEndian<quint16>(h.yMax, bytes + 10);
    qToLittleEndian<quint16>(h.hDpi, bytes + 12);
    qToLittleEndian<quint16>(h.vDpi, bytes + 14);
    std::memcpy(bytes + 16, h.colorMap, sizeof(h.colorMap));
    bytes[64] = h.reserved;
    bytes[65] = h.planes;
    qToLittleEndian<quint16>(h.bytesPerLine, bytes + 66);
    qToLittleEndian<quint16>(h.paletteInfo, bytes + 68);
    qToLittleEndian<quint16>(h.hScreenSize, bytes + 70);
    qToLittleEndian<quint16>(h.vScreenSize, bytes + 72);
}

// ---- Reader -------------------------------------------------------------------------------


// Copies what the file holds of a row and zeroes the rest, so that a row the file stores
// shorter than the image is wide never shows memory as it was allocated.
static void copyRow(uchar *dst, qsizetype rowBytes, const uchar *src, qsizetype fileBytes)
{
    const qsizetype n = std::min(rowBytes, fileBytes);
    std::memcpy(dst, src, size_t(n));
    if (n < rowBytes)
        std::memset(dst + n, 0, size_t(rowBytes - n));
}

static bool readMono(Frame::InputWindow &in, const Header &h, Frame::RowTarget &target)
{
    const qsizetype bpl = h.bytesPerLine;
    const qsizetype rowBytes = (qsizetype(h.width()) + 7) / 8;
    std::vector<uchar> line(static_cast<size_t>(bpl + LineSlack));
    for (int y = 0; y < h.height(); ++y) {
        if (in.atEnd() || !readLine(in, h.isRle(), line.data(), bpl))
            return false;
        copyRow(target.row(y), rowBytes, line.data(), bpl);
        target.rowDone();
    }
    return true;
}

namespace {

// For each byte of a plane, its eight bits as eight pixel bytes of 0 or 1, leftmost first.
struct PlaneSpread {
    quint64 bytes[256];
    PlaneSpread()
    {
        for (int v = 0; v < 256; ++v) {
            uchar px[8];
            for (int bit = 0; bit < 8; ++bit)
                px[bit] = (v >> (7 - bit)) & 1;
            std::memcpy(&bytes[v], px, 8);
        }
    }
};

} // namespace

static bool readPlanar16(Frame::InputWindow &in, const Header &h, Frame::RowTarget &target)
{
    static const PlaneSpread spread;
    const qsizetype bpl = h.bytesPerLine;
    const int width = h.width();
    // All four planes of a row are one run-length line: runs may cross from plane to plane.
    std::vector<uchar> line(static_cast<size_t>(bpl * 4 + LineSlack));
    const qsizetype groups = std::min<qsizetype>(bpl, (qsizetype(width) + 7) / 8);
    for (int y = 0; y < h.height(); ++y) {
        if (in.atEnd() || !readLine(in, h.isRle(), line.data(), bpl * 4))
            return false;
        uchar *row = target.row(y);
        const uchar *p = line.data();
        for (qsizetype i = 0; i < groups; ++i) {
            const quint64 v = spread.bytes[p[i]] | spread.bytes[p[i + bpl]] << 1 | spread.bytes[p[i + 2 * bpl]] << 2
                | spread.bytes[p[i + 3 * bpl]] << 3;
            const qsizetype x = i * 8;
            std::memcpy(row + x, &v, size_t(std::min<qsizetype>(8, width - x)));
        }
        // Pixels past what the planes hold get no bits.
        if (groups * 8 < width)
            std::memset(row + groups * 8, 0, size_t(width - groups * 8));
        target.rowDone();
    }
    return true;
}

// The palette at the end of a file on a seekable device, into entries; false when it has none.
static bool vgaPaletteAtEnd(QIODevice *device, const Header &h, uchar *entries)
{
    const qint64 at = device->size() - VgaPaletteSize;
    uchar block[VgaPaletteSize];
    if (at >= 0 && device->seek(at) && device->read(reinterpret_cast<char *>(block), VgaPaletteSize) == VgaPaletteSize
        && block[0] == PaletteMarker && h.hasVgaPalette()) {
        std::memcpy(entries, block + 1, 256 * 3);
        return true;
    }
    return false;
}

static QList<QRgb> paletteTable(const uchar *entries)
{
    QList<QRgb> table(256);
    for (int i = 0; i < 256; ++i)
        table[i] = qRgb(entries[i * 3], entries[i * 3 + 1], entries[i * 3 + 2]);
    return table;
}

// The palette of a 256-colour image: the last 769 bytes of the file, a marker byte and 256
// entries. A sequential device cannot seek there, so the bytes after the pixels are searched
// for the marker instead. Without a palette the colour table stays transparent black.
static bool readVgaPalette(QIODevice *device, Frame::InputWindow &in, const Header &h, QImage &image)
{
    uchar entries[256 * 3];
    bool found = false;
    if (device->isSequential()) {
        int b;
        while ((b = in.getByte()) >= 0 && b != PaletteMarker) {
        }
        if (b < 0)
            return false; // no marker before the data ended
        if (h.hasVgaPalette()) {
            if (in.read(entries, sizeof(entries)) != qsizetype(sizeof(entries)))
                return false;
            found = true;
        }
    } else {
        found = vgaPaletteAtEnd(device, h, entries);
    }
    if (found)
        image.setColorTable(paletteTable(entries));
    return true;
}

static bool readIndexed256(Frame::InputWindow &in, const Header &h, Frame::RowTarget &target)
{
    const qsizetype bpl = h.bytesPerLine;
    std::vector<uchar> line(static_cast<size_t>(bpl + LineSlack));
    for (int y = 0; y < h.height(); ++y) {
        if (in.atEnd() || !readLine(in, h.isRle(), line.data(), bpl))
            return false;
        copyRow(target.row(y), h.width(), line.data(), bpl);
        target.rowDone();
    }
    return true;
}

static bool readTrueColor(Frame::InputWindow &in, const Header &h, Frame::RowTarget &target)
{
    const qsizetype bpl = h.bytesPerLine;
    const int width = h.width();
    const int filled = int(std::min<qsizetype>(width, bpl));
    // The three plane lines of a row, red, green and blue, are one run-length line: runs may
    // cross from one plane into the next, as in the 16-colour layout.
    std::vector<uchar> line(static_cast<size_t>(bpl * 3 + LineSlack));
    const uchar *r = line.data();
    const uchar *g = r + bpl;
    const uchar *b = g + bpl;
    for (int y = 0; y < h.height(); ++y) {
        if (in.atEnd() || !readLine(in, h.isRle(), line.data(), bpl * 3))
            return false;
        auto *row = reinterpret_cast<QRgb *>(target.row(y));
        Frame::planesToRgb32(r, g, b, nullptr, row, filled);
        std::fill(row + filled, row + width, qRgb(0, 0, 0));
        target.rowDone();
    }
    return true;
}

// The palette at the end of a file on a seekable device, looked up before the rows, into
// entries (*found says whether it is there); the device is then back where it was, or the
// result is false.
static bool paletteBeforeRows(QIODevice *device, uchar *entries, bool *found)
{
    const qint64 start = device->pos();
    uchar head[HeaderSize];
    if (device->peek(reinterpret_cast<char *>(head), HeaderSize) == HeaderSize)
        *found = vgaPaletteAtEnd(device, parseHeader(head), entries);
    return device->seek(start);
}

static int dpiToDotsPerMeter(quint16 dpi)
{
    return int(std::lround(dpi / 25.4 * 1000));
}

// Starts target for the rows, saying what allocateImageOrWarn says when memory is refused.
static bool startTarget(Frame::RowTarget &target, const QSize &size, QImage::Format format,
    const QList<QRgb> &colorTable, const Frame::ScaledSize &request)
{
    if (target.start(size, format, colorTable, request))
        return true;
    Frame::warnAllocationFailed(size);
    return false;
}

bool decodeImage(QIODevice *device, Header *header, QImage *result, const Frame::ScaledSize &request)
{
    if (!device || device->size() < HeaderSize)
        return false;
    // A reduction of 256-colour rows needs their palette, which ends the file, before the first
    // of them: on a seekable device it is looked up first. From a pipe the rows go into the
    // full image, to be scaled once the palette has come.
    const bool paletteFirst = request.isSet() && !device->isSequential();
    uchar entries[256 * 3];
    bool paletteFound = false;
    if (paletteFirst && !paletteBeforeRows(device, entries, &paletteFound))
        return false;
    Frame::InputWindow in(device);
    uchar bytes[HeaderSize];
    if (in.read(bytes, HeaderSize) != HeaderSize)
        return false;
    *header = parseHeader(bytes);
    const Header &h = *header;
    if (h.manufacturer != Manufacturer || h.bytesPerLine == 0 || in.atEnd())
        return false;

    const QSize size(h.width(), h.height());
    Frame::RowTarget target;
    bool ok = false;
    bool palette256 = false;
    if (h.bitsPerPixel == 1 && h.planes == 1) {
        if (!startTarget(target, size, QImage::Format_Mono, { qRgb(0, 0, 0), qRgb(255, 255, 255) }, request))
            return false;
        ok = readMono(in, h, target);
    } else if (h.bitsPerPixel == 1 && h.planes == 4) {
        QList<QRgb> table(16);
        for (int i = 0; i < 16; ++i)
            table[i] = qRgb(h.colorMap[i * 3], h.colorMap[i * 3 + 1], h.colorMap[i * 3 + 2]);
        if (!startTarget(target, size, QImage::Format_Indexed8, table, request))
            return false;
        ok = readPlanar16(in, h, target);
    } else if (h.bitsPerPixel == 8 && h.planes == 1) {
        // Without a palette the colour table stays transparent black.
        const QList<QRgb> table = paletteFound ? paletteTable(entries) : QList<QRgb>(256, 0);
        if (!startTarget(target, size, QImage::Format_Indexed8, table, paletteFirst ? request : Frame::ScaledSize()))
            return false;
        ok = readIndexed256(in, h, target);
        palette256 = true;
    } else if (h.bitsPerPixel == 8 && h.planes == 3) {
        if (!startTarget(target, size, QImage::Format_RGB32, {}, request))
            return false;
        ok = readTrueColor(in, h, target);
    }
    if (!ok)
        return false;
    QImage image = target.take();
    if (image.isNull())
        return false;
    if (palette256 && !paletteFirst && !readVgaPalette(device, in, h, image))
        return false;
    if (in.error())
        return false;
    image.setDotsPerMeterX(dpiToDotsPerMeter(h.hDpi));
    image.setDotsPerMeterY(dpiToDotsPerMeter(h.vDpi));
    *result = image;
    return true;
}

// ---- Writer -------------------------------------------------------------------------------

// One line as runs: a run of up to 63 equal bytes, or a single byte that could be taken for a
// run byte (0xC0 and above), is written as 0xC0 | count followed by the value.
static void writeLine(Frame::DeviceOutput &out, std::vector<uchar> &encoded, const uchar *data, qsizetype n)
{
    encoded.resize(static_cast<size_t>(n) * 2); // two bytes per input byte at worst
    uchar *p = encoded.data();
    qsizetype i = 0;
    while (i < n) {
        const uchar b = data[i];
        if (i + 1 < n && data[i + 1] == b) {
            qsizetype run = 2;
            while (i + run < n && run < 63 && data[i + run] == b)
                ++run;
            *p++ = uchar(0xC0 | run);
            *p++ = b;
            i += run;
            continue;
        }
        // A single byte, with a count of 1 in front when it could be taken for a count:
        // written without a branch, as in photo-like lines such bytes come at random.
        const int prefixed = b >= 0xC0;
        p[0] = 0xC1;
        p[prefixed] = b;
        p += 1 + prefixed;
        ++i;
    }
    out.write(encoded.data(), p - encoded.data());
}

static quint16 dotsPerMeterToDpi(int dpm)
{
    return quint16(std::clamp<long>(std::lround(dpm * 25.4 / 1000), 0, 65535));
}

static Header baseHeader(const QImage &image)
{
    Header h;
    h.manufacturer = Manufacturer;
    h.version = 5;
    h.encoding = 1;
    h.xMax = quint16(image.width() - 1);
    h.yMax = quint16(image.height() - 1);
    h.hDpi = dotsPerMeterToDpi(image.dotsPerMeterX());
    h.vDpi = dotsPerMeterToDpi(image.dotsPerMeterY());
    h.paletteInfo = 1;
    return h;
}

static void writeHeader(Frame::DeviceOutput &out, const Header &h)
{
    uchar bytes[HeaderSize];
    serializeHeader(h, bytes);
    out.write(bytes, HeaderSize);
}

// Lines are as long as the row needs, rounded up to an even length as the format asks (unless
// that no longer fits 16 bits). Readers such as Pillow go by that length whatever the header
// says, so a line padded further would be misread by them.
static quint16 evenLineLength(qsizetype needed)
{
    const qsizetype even = needed + (needed & 1);
    return quint16(even > 65535 ? needed : even);
}

static bool writeMono(QIODevice *device, const QImage &source, Header h)
{
    const QImage image = source.format() == QImage::Format_Mono ? source : source.convertToFormat(QImage::Format_Mono);
    if (image.isNull() || image.colorCount() == 0)
        return false;
    h.bitsPerPixel = 1;
    h.planes = 1;
    h.bytesPerLine = evenLineLength((qsizetype(image.width()) + 7) / 8);
    // Readers show bit 0 as black: a light colour 0 is stored as bit 1.
    const QRgb c0 = image.color(0);
    const uchar flip = qRed(c0) + qGreen(c0) + qBlue(c0) > 380 ? 0xFF : 0x00;
    const qsizetype bpl = h.bytesPerLine;
    const qsizetype used = (qsizetype(image.width()) + 7) / 8;
    // Bits past the right edge and the line's padding are written as 0.
    const int tailBits = image.width() % 8;
    const uchar tailMask = tailBits ? uchar(0xFF << (8 - tailBits)) : uchar(0xFF);
    std::vector<uchar> line(static_cast<size_t>(bpl), 0);
    Frame::DeviceOutput out(device);
    std::vector<uchar> encoded;
    writeHeader(out, h);
    for (int y = 0; y < image.height() && out.ok(); ++y) {
        const uchar *src = image.constScanLine(y);
        for (qsizetype i = 0; i < used; ++i)
            line[i] = src[i] ^ flip;
        line[used - 1] &= tailMask;
        writeLine(out, encoded, line.data(), bpl);
    }
    return out.finish();
}

static bool writePlanar16(QIODevice *device, const QImage &image, Header h)
{
    const int width = image.width();
    if (width < 8)
        return false;
    h.bitsPerPixel = 1;
    h.planes = 4;
    h.bytesPerLine = quint16((width + 7) / 8);
    const int colors = std::min(image.colorCount(), 16);
    for (int i = 0; i < colors; ++i) {
        const QRgb c = image.color(i);
        h.colorMap[i * 3] = uchar(qRed(c));
        h.colorMap[i * 3 + 1] = uchar(qGreen(c));
        h.colorMap[i * 3 + 2] = uchar(qBlue(c));
    }
    const qsizetype bpl = h.bytesPerLine;
    std::vector<uchar> planes(static_cast<size_t>(bpl) * 4);
    Frame::DeviceOutput out(device);
    std::vector<uchar> encoded;
    writeHeader(out, h);
    for (int y = 0; y < image.height() && out.ok(); ++y) {
        std::fill(planes.begin(), planes.end(), 0);
        const uchar *src = image.constScanLine(y);
        for (int x = 0; x < width; ++x) {
            const uchar bit = uchar(0x80 >> (x % 8));
            const uchar index = src[x];
            for (int j = 0; j < 4; ++j) {
                if (index & (1 << j))
                    planes[size_t(j * bpl + x / 8)] |= bit;
            }
        }
        for (int j = 0; j < 4; ++j)
            writeLine(out, encoded, planes.data() + j * bpl, bpl);
    }
    return out.finish();
}

// 256-colour images; an 8-bit image without a colour table (grey) gets a grey palette.
static bool writeIndexed256(QIODevice *device, const QImage &image, Header h)
{
    if (image.width() > MaxByteLineWidth)
        return false;
    h.bitsPerPixel = 8;
    h.planes = 1;
    h.bytesPerLine = evenLineLength(image.width());
    const qsizetype bpl = h.bytesPerLine;
    const int width = image.width();
    std::vector<uchar> line(static_cast<size_t>(bpl), 0); // the padding stays 0
    Frame::DeviceOutput out(device);
    std::vector<uchar> encoded;
    writeHeader(out, h);
    for (int y = 0; y < image.height() && out.ok(); ++y) {
        std::memcpy(line.data(), image.constScanLine(y), size_t(width));
        writeLine(out, encoded, line.data(), bpl);
    }
    uchar palette[VgaPaletteSize] = {PaletteMarker};
    const int colors = std::min(image.colorCount(), 256);
    for (int i = 0; i < 256; ++i) {
        const QRgb c = image.colorCount() == 0 ? qRgb(i, i, i) : i < colors ? image.color(i) : 0;
        palette[1 + i * 3] = uchar(qRed(c));
        palette[2 + i * 3] = uchar(qGreen(c));
        palette[3 + i * 3] = uchar(qBlue(c));
    }
    out.write(palette, VgaPaletteSize);
    return out.finish();
}

static bool writeTrueColor(QIODevice *device, const QImage &source, Header h)
{
    const int width = source.width();
    if (width > MaxByteLineWidth)
        return false;
    const bool keep = source.format() == QImage::Format_RGB32 || source.format() == QImage::Format_ARGB32;
    const QImage image = keep ? source : source.convertToFormat(QImage::Format_RGB32);
    if (image.isNull())
        return false;
    h.bitsPerPixel = 8;
    h.planes = 3;
    h.bytesPerLine = quint16(width);
    std::vector<uchar> planes(static_cast<size_t>(width) * 3);
    uchar *r = planes.data();
    uchar *g = r + width;
    uchar *b = g + width;
    Frame::DeviceOutput out(device);
    std::vector<uchar> encoded;
    writeHeader(out, h);
    for (int y = 0; y < image.height() && out.ok(); ++y) {
        const auto *src = reinterpret_cast<const QRgb *>(image.constScanLine(y));
        for (int x = 0; x < width; ++x) {
            r[x] = uchar(qRed(src[x]));
            g[x] = uchar(qGreen(src[x]));
            b[x] = uchar(qBlue(src[x]));
        }
        writeLine(out, encoded, r, width); // alpha is not stored
        writeLine(out, encoded, g, width);
        writeLine(out, encoded, b, width);
    }
    return out.finish();
}

bool encodeImage(QIODevice *device, const QImage &image)
{
    if (!device || image.isNull() || !Frame::sidesAtMost(image.width(), image.height(), MaxWriteSide))
        return false;
    const Header h = baseHeader(image);
    const int depth = image.depth();
    if (depth == 1)
        return writeMono(device, image, h);
    if (depth == 8 && image.colorCount() == 0)
        return writeIndexed256(device, image, h);
    if (depth == 8)
        return image.colorCount() <= 16 ? writePlanar16(device, image, h) : writeIndexed256(device, image, h);
    if (depth > 23)
        return writeTrueColor(device, image, h);
    return false;
}

} // namespace PCX
