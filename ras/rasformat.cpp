#include "ras/rasformat.h"

#include "frame/devicereader.h"

#include <QDataStream>
#include <QDebug>
#include <QImageIOHandler>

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
            const int b = m_input.getByte();
            if (b < 0)
                break;
            if (b != 0x80) {
                out[p++] = uchar(b);
                continue;
            }
            const int count = m_input.getByte();
            if (count < 0)
                break;
            if (count == 0) {
                out[p++] = 0x80;
                continue;
            }
            const int value = m_input.getByte();
            if (value < 0)
                break;
            m_runValue = uchar(value);
            m_runLeft = count + 1;
        }
        return p;
    }

    void finish() { m_input.restoreDevicePosition(); }

private:
    Frame::DeviceReader m_input;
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

void storeLine(LineStore store, const uchar *in, qsizetype lineSize, int width, uchar *row, qsizetype rowBytes)
{
    switch (store) {
    case LineStore::Copy:
        std::memcpy(row, in, size_t(std::min(lineSize, rowBytes)));
        break;
    case LineStore::InvertedCopy: {
        const qsizetype n = std::min(lineSize, rowBytes);
        for (qsizetype i = 0; i < n; ++i)
            row[i] = uchar(255 - in[i]);
        break;
    }
    case LineStore::MappedBits:
        for (int x = 0; x < width; ++x)
            row[x] = (in[x >> 3] >> (7 - (x & 7))) & 1;
        break;
    case LineStore::Bgr24:
    case LineStore::Rgb24:
    case LineStore::Xbgr32:
    case LineStore::Xrgb32: {
        const bool wide = store == LineStore::Xbgr32 || store == LineStore::Xrgb32;
        const bool rgbOrder = store == LineStore::Rgb24 || store == LineStore::Xrgb32;
        const int step = wide ? 4 : 3;
        const uchar *p = in + (wide ? 1 : 0);
        auto *out = reinterpret_cast<quint32 *>(row);
        const int first = rgbOrder ? 16 : 0;
        const int last = rgbOrder ? 0 : 16;
        for (int x = 0; x < width; ++x, p += step)
            out[x] = 0xFF000000u | quint32(p[0]) << first | quint32(p[1]) << 8 | quint32(p[2]) << last;
        break;
    }
    case LineStore::Unsupported:
        break;
    }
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
    QByteArray lineBuffer(lineSize, Qt::Uninitialized);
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
        storeLine(store, line, lineSize, width, image.scanLine(y), rowBytes);
    }
    if (encoded)
        decoder.finish();
    *result = image;
    return true;
}

} // namespace RAS
