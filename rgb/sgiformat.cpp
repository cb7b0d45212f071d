#include "rgb/sgiformat.h"

#include "frame/devicebytes.h"
#include "frame/deviceoutput.h"
#include "frame/imagehelpers.h"

#include <QDataStream>
#include <QHash>
#include <QtEndian>

#include <algorithm>
#include <cstring>
#include <optional>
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

// ---- Data source ----------------------------------------------------------------------------

// The data after the header. An in-memory QBuffer is used in place and a sequential device is
// read whole (it cannot seek back to the channels that come later); any other device is read
// span by span, so that only the bytes the decode needs at the moment are held in memory.
class DataSource
{
public:
    explicit DataSource(QIODevice *device)
        : m_device(device)
    {
        QByteArray bytes;
        qsizetype pos = 0;
        // A random-access device that cannot tell its size is read whole too.
        if (Frame::DeviceBytes::viewInPlace(device, &bytes, &pos) || device->isSequential()
            || device->size() <= device->pos()) {
            m_memory.emplace(device);
            m_size = m_memory->size();
            return;
        }
        m_base = device->pos();
        m_size = device->size() - m_base;
    }

    qint64 size() const { return m_size; }
    bool inMemory() const { return m_memory.has_value(); }

    // Bytes [offset, offset + length) of the data, which the caller has checked to lie inside
    // it: in place when the data is in memory, otherwise read into scratch. Null when the device
    // does not deliver them.
    const uchar *span(qint64 offset, qint64 length, uchar *scratch)
    {
        if (m_memory)
            return m_memory->data() + offset;
        if (!m_device->seek(m_base + offset) || m_device->read(reinterpret_cast<char *>(scratch), length) != length)
            return nullptr;
        return scratch;
    }

    // Leaves the device after the data, as reading it whole would.
    void finish()
    {
        if (!m_memory)
            m_device->seek(m_base + m_size);
    }

private:
    QIODevice *m_device;
    std::optional<Frame::DeviceBytes> m_memory;
    qint64 m_base = 0;
    qint64 m_size = 0;
};

// Rows are decoded in bands of image rows whose channel data together stays near this size, so
// that a device is read in a few large pieces.
constexpr qint64 BandBytes = 1 << 20;

static int bandRows(qint64 bytesPerImageRow)
{
    return int(std::clamp<qint64>(BandBytes / std::max<qint64>(bytesPerImageRow, 1), 1, 65535));
}

// ---- Verbatim -------------------------------------------------------------------------------

// Verbatim data: channel after channel, each row of xsize values, bottom row first.
// Whether the data holds every value of the channels read.
static bool verbatimDataComplete(const Header &h, const DataSource &data)
{
    const qint64 channelBytes = qint64(h.xsize) * h.bpc * h.ysize;
    return channelBytes * std::min<int>(h.zsize, MaxChannelsRead) <= data.size();
}

static bool decodeVerbatim(const Header &h, DataSource *data, QImage *image)
{
    const int channels = std::min<int>(h.zsize, MaxChannelsRead);
    const qint64 rowBytes = qint64(h.xsize) * h.bpc;
    const qint64 channelBytes = rowBytes * h.ysize;
    const RowCombiner combine = h.bpc == 1 ? rowCombiner<1>(h.zsize) : rowCombiner<2>(h.zsize);
    const int band = bandRows(rowBytes * channels);
    std::vector<uchar> scratch(data->inMemory() ? 0 : size_t(rowBytes * band * channels));
    const uchar *bands[MaxChannelsRead] = {};
    const uchar *rows[MaxChannelsRead] = {};
    for (int k0 = 0; k0 < h.ysize; k0 += band) {
        const int count = std::min(band, h.ysize - k0);
        for (int c = 0; c < channels; ++c) {
            bands[c] = data->span(c * channelBytes + k0 * rowBytes, count * rowBytes,
                scratch.data() + size_t(c) * size_t(rowBytes * band));
            if (!bands[c])
                return false;
        }
        for (int k = k0; k < k0 + count; ++k) {
            for (int c = 0; c < channels; ++c)
                rows[c] = bands[c] + (k - k0) * rowBytes;
            combine(reinterpret_cast<quint32 *>(image->scanLine(h.ysize - 1 - k)), rows, h.xsize);
        }
    }
    return true;
}

// ---- Run-length -----------------------------------------------------------------------------

// Run-length data: the start and length tables (ysize x zsize entries each, channel by
// channel, rows from the bottom), then the encoded rows; starts are file offsets.
struct RowTables
{
    // Data offsets of the rows of the channels read, entry (channel x ysize + row).
    std::vector<qint64> starts;
};

// Reads the tables and checks that they are complete and that every entry, of every channel,
// lies inside the encoded data after them; keeps the starts of the channels read. Entries are
// taken in pieces, so that many-channel files cost no more memory than four channels.
static bool readRowTables(const Header &h, DataSource *data, RowTables *tables)
{
    const qint64 entries = qint64(h.ysize) * h.zsize;
    const qint64 tableBytes = entries * 8;
    if (tableBytes > data->size())
        return false;
    const qint64 kept = qint64(h.ysize) * std::min<int>(h.zsize, MaxChannelsRead);
    tables->starts.resize(size_t(kept));
    constexpr qint64 PieceEntries = 16384;
    std::vector<uchar> scratch(data->inMemory() ? 0 : size_t(PieceEntries * 8));
    for (qint64 first = 0; first < entries; first += PieceEntries) {
        const qint64 count = std::min(PieceEntries, entries - first);
        const uchar *starts = data->span(first * 4, count * 4, scratch.data());
        if (!starts)
            return false;
        const uchar *lengths = data->span((entries + first) * 4, count * 4, scratch.data() + count * 4);
        if (!lengths)
            return false;
        for (qint64 i = 0; i < count; ++i) {
            const qint64 start = qint64(qFromBigEndian<quint32>(starts + i * 4)) - HeaderSize;
            const qint64 length = qFromBigEndian<quint32>(lengths + i * 4);
            if (start < tableBytes || start + length > data->size())
                return false;
            if (first + i < kept)
                tables->starts[size_t(first + i)] = start;
        }
    }
    return true;
}

namespace {

// Where one row of a band is, once the band's bytes are at hand.
struct RowSpan
{
    qint64 start;
    qint64 end; // exclusive: as far as the row's decode can reach
    int slot; // channel x band rows + row within the band
};

} // namespace

// The bytes of one band's rows: spans that overlap or lie close together are read as one
// piece, so a file whose rows follow one another costs one read per channel and band, while
// rows scattered over the file cost one read each of no more than they can use. mergeGap is
// the largest span.
static bool fetchBand(DataSource *data, qint64 mergeGap, std::vector<RowSpan> *spans, std::vector<uchar> *scratch,
    std::vector<const uchar *> *rowData, std::vector<qint64> *rowSize)
{
    std::sort(spans->begin(), spans->end(), [](const RowSpan &a, const RowSpan &b) { return a.start < b.start; });
    // The pieces: runs of spans each starting within mergeGap of the piece so far. A gap is no
    // larger than a span, so the pieces hold at most twice the spans' bytes, whatever the
    // tables say.
    struct Piece
    {
        size_t first, last; // spans [first, last)
        qint64 start, end;
    };
    std::vector<Piece> pieces;
    qint64 total = 0;
    for (size_t i = 0; i < spans->size();) {
        Piece piece { i, i + 1, (*spans)[i].start, (*spans)[i].end };
        while (piece.last < spans->size() && (*spans)[piece.last].start <= piece.end + mergeGap) {
            piece.end = std::max(piece.end, (*spans)[piece.last].end);
            ++piece.last;
        }
        total += piece.end - piece.start;
        i = piece.last;
        pieces.push_back(piece);
    }
    if (!data->inMemory() && qint64(scratch->size()) < total)
        scratch->resize(size_t(total));
    qint64 used = 0;
    for (const Piece &piece : pieces) {
        const qint64 length = piece.end - piece.start;
        const uchar *bytes = data->span(piece.start, length, scratch->data() + used);
        if (!bytes)
            return false;
        used += length;
        for (size_t i = piece.first; i < piece.last; ++i) {
            const RowSpan &s = (*spans)[i];
            (*rowData)[size_t(s.slot)] = bytes + (s.start - piece.start);
            (*rowSize)[size_t(s.slot)] = s.end - s.start;
        }
    }
    return true;
}

// Decodes the rows through tables already checked by readRowTables.
static bool decodeRunLength(const Header &h, DataSource *data, const RowTables &tables, QImage *image)
{
    const int channels = std::min<int>(h.zsize, MaxChannelsRead);
    const RowCombiner combine = rowCombiner<1>(h.zsize);
    // The most a row's decode can read: every value costs at most a packet header and itself.
    const qint64 reach = 2 * qint64(h.xsize) * h.bpc;
    const int band = bandRows(reach * channels);
    std::vector<uchar> buffer(size_t(channels) * h.xsize);
    const uchar *rows[MaxChannelsRead] = {};
    for (int c = 0; c < channels; ++c)
        rows[c] = buffer.data() + size_t(c) * h.xsize;

    std::vector<RowSpan> spans;
    std::vector<uchar> scratch;
    std::vector<const uchar *> rowData(size_t(channels) * band);
    std::vector<qint64> rowSize(size_t(channels) * band);
    for (int k0 = 0; k0 < h.ysize; k0 += band) {
        const int count = std::min(band, h.ysize - k0);
        spans.clear();
        for (int c = 0; c < channels; ++c) {
            for (int k = k0; k < k0 + count; ++k) {
                const qint64 start = tables.starts[size_t(qint64(c) * h.ysize + k)];
                spans.push_back({ start, std::min(start + reach, data->size()), c * band + (k - k0) });
            }
        }
        if (!fetchBand(data, reach, &spans, &scratch, &rowData, &rowSize))
            return false;
        for (int k = k0; k < k0 + count; ++k) {
            for (int c = 0; c < channels; ++c) {
                const size_t slot = size_t(c) * band + size_t(k - k0);
                uchar *out = buffer.data() + size_t(c) * h.xsize;
                const bool ok = h.bpc == 1 ? decodeRleRow<1>(rowData[slot], rowSize[slot], 0, out, h.xsize)
                                           : decodeRleRow<2>(rowData[slot], rowSize[slot], 0, out, h.xsize);
                if (!ok)
                    return false;
            }
            combine(reinterpret_cast<quint32 *>(image->scanLine(h.ysize - 1 - k)), rows, h.xsize);
        }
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
    DataSource data(device);
    const bool runLength = h.storage == RunLength;
    RowTables tables;
    if (runLength ? !readRowTables(h, &data, &tables) : !verbatimDataComplete(h, data))
        return false;

    const QImage::Format format = h.zsize == 2 || h.zsize == 4 ? QImage::Format_ARGB32 : QImage::Format_RGB32;
    QImage result = allocateImageOrWarn(QSize(h.xsize, h.ysize), format);
    if (result.isNull())
        return false;
    if (runLength ? !decodeRunLength(h, &data, tables, &result) : !decodeVerbatim(h, &data, &result))
        return false;
    data.finish();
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
