// SPDX-License-Identifier: MIT
#include "ras/rasformat.h"

#include "frame/deviceread.h"
#include "frame/imagehelpers.h"
#include "frame/inputwindow.h"
#include "frame/packedpixels.h"
#include "frame/rowtarget.h"

#include <QDataStream>
#include <QDebug>
#include <QImageIOHandler>
#include <QtEndian>

#include <algorithm>
#include <cstring>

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

// How many of the first size bytes come before the first 0x80: the C library's memchr, which
// takes the widest vectors the processor has (in a grainy photo a literal stretch is a few
// hundred bytes, too short for a word-at-a-time loop to keep up).
inline qsizetype literalSpan(const uchar *in, qsizetype size)
{
    const void *code = std::memchr(in, 0x80, size_t(size));
    return code ? static_cast<const uchar *>(code) - in : size;
}

// Undoes the byte-oriented run-length code: 0x80 0x00 is one byte 0x80, 0x80 n v is n + 1
// copies of v, any other byte stands for itself. Runs carry over from one line to the next,
// so the decoder keeps the rest of a run between calls.
class RunLengthDecoder
{
public:
    explicit RunLengthDecoder(QIODevice *device)
        : m_input(device, Frame::InputWindow::Leave::ReadAhead, Frame::InputWindow::InMemory::Copy, 32768)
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

    Frame::InputWindow m_input;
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
        Frame::packedToRgb32(Frame::PackedLayout::Bgr24, in, reinterpret_cast<quint32 *>(row), width);
        break;
    case LineStore::Rgb24:
        Frame::packedToRgb32(Frame::PackedLayout::Rgb24, in, reinterpret_cast<quint32 *>(row), width);
        break;
    case LineStore::Xbgr32:
        Frame::packedToRgb32(Frame::PackedLayout::Xbgr32, in, reinterpret_cast<quint32 *>(row), width);
        break;
    case LineStore::Xrgb32:
        Frame::packedToRgb32(Frame::PackedLayout::Xrgb32, in, reinterpret_cast<quint32 *>(row), width);
        break;
    case LineStore::Unsupported:
        return 0;
    }
    return qsizetype(width) * 4;
}

// Reads the colour map that follows the header: all reds, all greens, all blues. Entries the
// map does not reach are opaque white.
bool readColorMap(QIODevice *device, const Header &h, QList<QRgb> *table)
{
    if (h.colorMapLength > MaxColorMapLength)
        return false;
    const QByteArray map = device->read(h.colorMapLength);
    if (map.size() != qsizetype(h.colorMapLength))
        return false;
    const int n = int(h.colorMapLength / 3);
    const auto *bytes = reinterpret_cast<const uchar *>(map.constData());
    table->fill(qRgb(255, 255, 255), 256);
    for (int i = 0; i < n; ++i)
        (*table)[i] = qRgb(bytes[i], bytes[n + i], bytes[2 * n + i]);
    return true;
}

} // namespace

// ---- Reader ---------------------------------------------------------------------------------

bool readImage(QIODevice *device, Header *header, QImage *result, const Frame::ScaledSize &request)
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

    // The colour map comes before the rows, and a reduction needs it before the first of them.
    QList<QRgb> colorTable;
    if (h.colorMapType == ColorMapRgb && !readColorMap(device, h, &colorTable))
        return false;
    Frame::RowTarget target;
    if (!target.start(h.size(), h.imageFormat(), colorTable, request))
        return false;
    if (h.colorMapType == ColorMapNone) {
        // Without a colour map a stated colour-map length is still room taken in the file; the
        // rows start after it. A length past the end shows up as a short first line below.
        Frame::skipExactly(device, h.colorMapLength);
    }

    const LineStore store = lineStoreFor(h);
    const bool encoded = h.type == TypeByteEncoded;
    RunLengthDecoder decoder(device);
    QByteArray lineBuffer(lineSize, '\0');
    auto *line = reinterpret_cast<uchar *>(lineBuffer.data());
    const int width = int(h.width);
    const int height = int(h.height);
    const qsizetype rowBytes = target.bytesPerLine();
    for (int y = 0; y < height; ++y) {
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
        uchar *row = target.row(y);
        const qsizetype written = storeLine(store, line, lineSize, width, row, rowBytes);
        // The row's padding gets zeros rather than whatever the allocation held.
        if (written < rowBytes)
            std::memset(row + written, 0, size_t(rowBytes - written));
        target.rowDone();
    }
    *result = target.take();
    return !result->isNull();
}

} // namespace RAS
