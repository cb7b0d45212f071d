#include "rgb/sgiformat.h"

#include "frame/devicebytes.h"
#include "frame/deviceoutput.h"
#include "frame/imagehelpers.h"

#include <QDataStream>
#include <QHash>
#include <QtEndian>

#include <algorithm>
#include <cstring>
#include <vector>

namespace SGI {

// Channels that reach the image: grey or red, green, blue, alpha. Further ones are not read.
constexpr int MaxChannelsRead = 4;

// ---- Header -------------------------------------------------------------------------------

bool looksLikeHeader(const QByteArray &head)
{
    if (head.size() < 4)
        return false;
    const auto *p = reinterpret_cast<const uchar *>(head.constData());
    return p[0] == 0x01 && p[1] == 0xDA && p[2] <= 1 && (p[3] == 1 || p[3] == 2);
}

// Reads and checks the 512-byte header. The checks run in a fixed order and the first failure
// refuses the file; a file that ends with its header has no image data and is refused too.
static bool readHeader(QIODevice *device, Header *h)
{
    QDataStream s(device);
    s.setByteOrder(QDataStream::BigEndian);
    quint32 reserved = 0;
    s >> h->magic >> h->storage >> h->bpc >> h->dimension >> h->xsize >> h->ysize >> h->zsize >> h->pixmin >> h->pixmax
        >> reserved;
    h->imageName = QByteArray(80, '\0');
    s.readRawData(h->imageName.data(), 80);
    h->imageName[79] = '\0';
    s >> h->colormap;
    s.skipRawData(404);

    if (h->magic != Magic)
        return false;
    if (h->storage > RunLength)
        return false;
    if (h->bpc != 1 && h->bpc != 2)
        return false;
    if (h->dimension < 1 || h->dimension > 3)
        return false;
    if (h->colormap != 0)
        return false;
    if (h->dimension == 1)
        return false;
    return s.status() == QDataStream::Ok && !s.atEnd();
}

// ---- Rows -----------------------------------------------------------------------------------

// Decodes one run-length row of width values, starting at pos in data[0..size), into out. A
// packet header is a byte (a 16-bit word whose low byte counts with 2-byte values); bit 7 set
// copies the next n values, clear repeats the one value that follows n times; n = 0 ends the
// row. Only the first byte of a 2-byte value is kept. Values past the row's width are dropped.
// Fails when a read would leave the data or the row ends before it is full.
template <int Bpc> static bool decodeRleRow(const uchar *data, qsizetype size, qsizetype pos, uchar *out, int width)
{
    int x = 0;
    while (x < width) {
        if (Bpc > size - pos)
            return false;
        const uchar header = data[pos + Bpc - 1];
        pos += Bpc;
        const int n = header & 0x7F;
        if (n == 0)
            return false;
        const int count = std::min(n, width - x);
        if (header & 0x80) {
            if (qsizetype(count) * Bpc > size - pos)
                return false;
            if constexpr (Bpc == 1) {
                std::memcpy(out + x, data + pos, size_t(count));
            } else {
                for (int i = 0; i < count; ++i)
                    out[x + i] = data[pos + qsizetype(i) * Bpc];
            }
            pos += qsizetype(n) * Bpc;
        } else {
            if (Bpc > size - pos)
                return false;
            std::memset(out + x, data[pos], size_t(count));
            pos += Bpc;
        }
        x += count;
    }
    return true;
}

using RowCombiner = void (*)(quint32 *dst, const uchar *const *channel, int width);

// Merges the channel rows of one image row into pixels. Values are Stride bytes apart (the
// first byte of a 2-byte value is its high byte). One channel is grey, two grey and alpha,
// three red, green and blue, four adds alpha; with more than four the image has no alpha and
// the fourth channel is left out of the pixels.
template <int Channels, int Stride, bool Alpha>
static void combineRow(quint32 *dst, const uchar *const *channel, int width)
{
    // The rows never overlap the image; saying so lets the compiler vectorise the interleave.
    quint32 *__restrict out = dst;
    const uchar *__restrict c0 = channel[0];
    const uchar *__restrict c1 = channel[Channels > 1 ? 1 : 0];
    const uchar *__restrict c2 = channel[Channels > 2 ? 2 : 0];
    const uchar *__restrict c3 = channel[Channels > 3 ? 3 : 0];
    for (int x = 0; x < width; ++x) {
        quint32 px;
        if constexpr (Channels == 1) {
            px = 0xFF000000u | quint32(c0[x * Stride]) * 0x010101u;
        } else if constexpr (Channels == 2) {
            px = (quint32(c1[x * Stride]) << 24) | quint32(c0[x * Stride]) * 0x010101u;
        } else {
            px = (quint32(c0[x * Stride]) << 16) | (quint32(c1[x * Stride]) << 8) | c2[x * Stride];
            if constexpr (Channels == 4 && Alpha)
                px |= quint32(c3[x * Stride]) << 24;
            else
                px |= 0xFF000000u;
        }
        out[x] = px;
    }
}

template <int Stride> static RowCombiner rowCombiner(int zsize)
{
    switch (std::min(zsize, MaxChannelsRead)) {
    case 1:
        return &combineRow<1, Stride, false>;
    case 2:
        return &combineRow<2, Stride, true>;
    case 3:
        return &combineRow<3, Stride, false>;
    default:
        return zsize == 4 ? &combineRow<4, Stride, true> : &combineRow<4, Stride, false>;
    }
}

// Verbatim data: channel after channel, each row of xsize values, bottom row first.
// Whether the data holds every value of the channels read.
static bool verbatimDataComplete(const Header &h, const Frame::DeviceBytes &data)
{
    const qint64 channelBytes = qint64(h.xsize) * h.bpc * h.ysize;
    return channelBytes * std::min<int>(h.zsize, MaxChannelsRead) <= data.size();
}

static void decodeVerbatim(const Header &h, const Frame::DeviceBytes &data, QImage *image)
{
    const int channels = std::min<int>(h.zsize, MaxChannelsRead);
    const qint64 rowBytes = qint64(h.xsize) * h.bpc;
    const qint64 channelBytes = rowBytes * h.ysize;
    const RowCombiner combine = h.bpc == 1 ? rowCombiner<1>(h.zsize) : rowCombiner<2>(h.zsize);
    const uchar *base = data.data();
    const uchar *rows[MaxChannelsRead] = {};
    for (int k = 0; k < h.ysize; ++k) {
        for (int c = 0; c < channels; ++c)
            rows[c] = base + c * channelBytes + k * rowBytes;
        combine(reinterpret_cast<quint32 *>(image->scanLine(h.ysize - 1 - k)), rows, h.xsize);
    }
}

// Run-length data: data holds the start and length tables (ysize x zsize entries each, channel
// by channel, rows from the bottom) followed by the encoded rows; starts are file offsets.
// Whether the tables are complete and every entry lies inside the encoded data after them.
static bool runLengthTablesValid(const Header &h, const Frame::DeviceBytes &data)
{
    const qint64 entries = qint64(h.ysize) * h.zsize;
    const qint64 tableBytes = entries * 8;
    if (tableBytes > data.size())
        return false;
    const uchar *starts = data.data();
    const uchar *lengths = starts + entries * 4;
    for (qint64 i = 0; i < entries; ++i) {
        const qint64 start = qint64(qFromBigEndian<quint32>(starts + i * 4)) - HeaderSize;
        const qint64 length = qFromBigEndian<quint32>(lengths + i * 4);
        if (start < tableBytes || start + length > data.size())
            return false;
    }
    return true;
}

// Decodes the rows through tables already checked by runLengthTablesValid.
static bool decodeRunLength(const Header &h, const Frame::DeviceBytes &data, QImage *image)
{
    const uchar *base = data.data();
    const qsizetype size = data.size();
    const uchar *starts = base;

    const int channels = std::min<int>(h.zsize, MaxChannelsRead);
    const RowCombiner combine = rowCombiner<1>(h.zsize);
    std::vector<uchar> buffer(size_t(channels) * h.xsize);
    const uchar *rows[MaxChannelsRead] = {};
    for (int c = 0; c < channels; ++c)
        rows[c] = buffer.data() + size_t(c) * h.xsize;
    for (int k = 0; k < h.ysize; ++k) {
        for (int c = 0; c < channels; ++c) {
            const qint64 start = qint64(qFromBigEndian<quint32>(starts + (qint64(c) * h.ysize + k) * 4)) - HeaderSize;
            uchar *out = buffer.data() + size_t(c) * h.xsize;
            const bool ok = h.bpc == 1 ? decodeRleRow<1>(base, size, start, out, h.xsize)
                                       : decodeRleRow<2>(base, size, start, out, h.xsize);
            if (!ok)
                return false;
        }
        combine(reinterpret_cast<quint32 *>(image->scanLine(h.ysize - 1 - k)), rows, h.xsize);
    }
    return true;
}

bool readImage(QIODevice *device, QImage *image)
{
    Header h;
    if (!readHeader(device, &h))
        return false;
    if (h.zsize == 0)
        return false;
    // Many-channel files: the tables must stay addressable.
    if (h.zsize > MaxChannelsRead && 2147483647 / h.zsize < h.ysize)
        return false;

    // Everything after the header; run-length offsets are relative to the start of the file.
    // Files too short for their header's image are refused before the image is allocated.
    const Frame::DeviceBytes data(device);
    const bool runLength = h.storage == RunLength;
    if (runLength ? !runLengthTablesValid(h, data) : !verbatimDataComplete(h, data))
        return false;

    const QImage::Format format = h.zsize == 2 || h.zsize == 4 ? QImage::Format_ARGB32 : QImage::Format_RGB32;
    QImage result = allocateImageOrWarn(QSize(h.xsize, h.ysize), format);
    if (result.isNull())
        return false;
    if (runLength) {
        if (!decodeRunLength(h, data, &result))
            return false;
    } else {
        decodeVerbatim(h, data, &result);
    }
    *image = result;
    return true;
}

// ---- Writer -------------------------------------------------------------------------------

qsizetype encodeRow(const uchar *v, int n, uchar *out)
{
    constexpr int MaxPacket = 126;
    uchar *o = out;
    int p = 0;
    while (p < n) {
        // A literal stretch runs up to the first three equal values; with none in sight it
        // leaves the last two values to repeat packets.
        int literal = 0;
        if (n - p >= 3) {
            literal = n - p - 2;
            // When values j + 1 and j + 2 differ, no three equal values start at j or j + 1.
            int j = p;
            while (j + 2 < n) {
                if (v[j + 1] != v[j + 2]) {
                    j += 2;
                } else if (v[j] == v[j + 1]) {
                    literal = j - p;
                    break;
                } else {
                    ++j;
                }
            }
        }
        for (int done = 0; done < literal;) {
            const int m = std::min(MaxPacket, literal - done);
            *o++ = uchar(0x80 | m);
            std::memcpy(o, v + p + done, size_t(m));
            o += m;
            done += m;
        }
        p += literal;
        if (p >= n)
            break;
        const uchar value = v[p];
        int count = 1;
        while (p + count < n && v[p + count] == value)
            ++count;
        for (int left = count; left > 0;) {
            const int m = std::min(MaxPacket, left);
            *o++ = uchar(m);
            *o++ = value;
            left -= m;
        }
        p += count;
    }
    *o++ = 0;
    return o - out;
}

namespace {

// The rows of the run-length form: each distinct encoded row once, in the order first seen,
// and for every (channel, row) entry the index of its encoded row.
struct EncodedRows
{
    QHash<QByteArray, int> indexOf;
    QList<QByteArray> distinct;
    std::vector<int> entryRow;
    qint64 distinctBytes = 0;
};

} // namespace

// Byte offset of each written channel within a 0xAARRGGBB pixel: red (or grey), green, blue,
// alpha; a grey image with alpha has grey and alpha.
static std::vector<int> channelShifts(bool grey, bool alpha)
{
    std::vector<int> shifts = grey ? std::vector<int> { 16 } : std::vector<int> { 16, 8, 0 };
    if (alpha)
        shifts.push_back(24);
    return shifts;
}

static void extractChannel(const QImage &image, int y, int shift, uchar *out)
{
    const auto *line = reinterpret_cast<const quint32 *>(image.constScanLine(y));
    for (int x = 0, w = image.width(); x < w; ++x)
        out[x] = uchar(line[x] >> shift);
}

// Widens [*lo, *hi] to take in every value; written as a plain loop so that it vectorises.
static void takeRange(const uchar *values, int count, uchar *lo, uchar *hi)
{
    uchar a = *lo, b = *hi;
    for (int i = 0; i < count; ++i) {
        a = std::min(a, values[i]);
        b = std::max(b, values[i]);
    }
    *lo = a;
    *hi = b;
}

static QByteArray headerBytes(
    Storage storage, int dimension, const QImage &image, int zsize, quint32 pixmin, quint32 pixmax)
{
    QByteArray bytes(HeaderSize, '\0');
    auto *p = reinterpret_cast<uchar *>(bytes.data());
    qToBigEndian<quint16>(Magic, p);
    p[2] = storage;
    p[3] = 1;
    qToBigEndian<quint16>(quint16(dimension), p + 4);
    qToBigEndian<quint16>(quint16(image.width()), p + 6);
    qToBigEndian<quint16>(quint16(image.height()), p + 8);
    qToBigEndian<quint16>(quint16(zsize), p + 10);
    qToBigEndian<quint32>(pixmin, p + 12);
    qToBigEndian<quint32>(pixmax, p + 16);
    // Reserved, name, colour map id 0 (normal) and the reserved tail stay zero.
    return bytes;
}

bool writeImage(QIODevice *device, const QImage &source)
{
    QImage image = source;
    const bool grey = image.allGray();
    const bool alpha = image.hasAlphaChannel();
    const int dimension = grey && !alpha ? 2 : 3;
    const QImage::Format target = alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32;
    if (image.format() != target)
        image.convertTo(target);
    if (image.isNull() || image.width() > MaxSide || image.height() > MaxSide)
        return false;

    const std::vector<int> shifts = channelShifts(grey, alpha);
    const int zsize = int(shifts.size());
    const int width = image.width();
    const int height = image.height();

    EncodedRows rows;
    rows.entryRow.resize(size_t(zsize) * height);
    std::vector<uchar> values(static_cast<size_t>(width));
    std::vector<uchar> encoded(size_t(maxEncodedRowSize(width)));
    uchar pixmin = 0xFF;
    uchar pixmax = 0;
    for (int c = 0; c < zsize; ++c) {
        for (int k = 0; k < height; ++k) {
            extractChannel(image, height - 1 - k, shifts[size_t(c)], values.data());
            takeRange(values.data(), width, &pixmin, &pixmax);
            const qsizetype length = encodeRow(values.data(), width, encoded.data());
            const QByteArray row(reinterpret_cast<const char *>(encoded.data()), length);
            auto it = rows.indexOf.constFind(row);
            if (it == rows.indexOf.constEnd()) {
                it = rows.indexOf.insert(row, int(rows.distinct.size()));
                rows.distinct.append(row);
                rows.distinctBytes += length;
            }
            rows.entryRow[size_t(c) * height + k] = it.value();
        }
    }

    const qint64 entries = qint64(zsize) * height;
    const qint64 runLengthSize = 8 * entries + rows.distinctBytes;
    const qint64 verbatimSize = qint64(width) * height * zsize;
    // Row offsets are 32-bit: a run-length form that would reach past 4 GiB is stored verbatim.
    const bool offsetsFit = HeaderSize + runLengthSize <= qint64(0xFFFFFFFFu);
    Frame::DeviceOutput out(device);
    if (runLengthSize < verbatimSize && offsetsFit) {
        out.write(headerBytes(RunLength, dimension, image, zsize, pixmin, pixmax));
        std::vector<quint32> offsets(size_t(rows.distinct.size()));
        quint32 offset = quint32(HeaderSize + 8 * entries);
        for (qsizetype i = 0; i < rows.distinct.size(); ++i) {
            offsets[size_t(i)] = offset;
            offset += quint32(rows.distinct.at(i).size());
        }
        QByteArray tables(8 * entries, '\0');
        auto *t = reinterpret_cast<uchar *>(tables.data());
        for (qint64 e = 0; e < entries; ++e) {
            const int row = rows.entryRow[size_t(e)];
            qToBigEndian<quint32>(offsets[size_t(row)], t + e * 4);
            qToBigEndian<quint32>(quint32(rows.distinct.at(row).size()), t + (entries + e) * 4);
        }
        out.write(tables);
        for (const QByteArray &row : std::as_const(rows.distinct))
            out.write(row);
    } else {
        out.write(headerBytes(Verbatim, dimension, image, zsize, pixmin, pixmax));
        for (int c = 0; c < zsize; ++c) {
            for (int k = 0; k < height; ++k) {
                extractChannel(image, height - 1 - k, shifts[size_t(c)], values.data());
                out.write(values.data(), width);
            }
        }
    }
    return out.finish();
}

} // namespace SGI
