// SPDX-License-Identifier: MIT
#include "rgb/rgbformat.h"

#include "frame/bytereader.h"
#include "frame/imagehelpers.h"
#include "frame/inputwindow.h"
#include "frame/packedpixels.h"
#include "frame/peek.h"
#include "frame/rowtarget.h"

#include <QtEndian>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#elif defined(__aarch64__) && defined(__ARM_NEON)
#include <arm_neon.h>
#endif

namespace SGI {

// ---- Header -------------------------------------------------------------------------------

bool looksLikeHeader(const QByteArray &head)
{
    if (head.size() < 4)
        return false;
    const auto *p = reinterpret_cast<const uchar *>(head.constData());
    return p[0] == 0x01 && p[1] == 0xDA && p[2] <= 1 && (p[3] == 1 || p[3] == 2);
}

static Header parseHeader(const QByteArray &bytes)
{
    Frame::ByteReader in(bytes);
    Header h;
    h.magic = in.be<quint16>();
    h.storage = in.u8();
    h.bpc = in.u8();
    h.dimension = in.be<quint16>();
    h.xsize = in.be<quint16>();
    h.ysize = in.be<quint16>();
    h.zsize = in.be<quint16>();
    h.pixmin = in.be<quint32>();
    h.pixmax = in.be<quint32>();
    in.skip(4); // reserved
    h.imageName = QByteArray(80, '\0');
    in.read(h.imageName.data(), 80);
    h.imageName[79] = '\0';
    h.colormap = in.be<quint32>();
    return h; // the 404 reserved bytes after it are not looked at
}

// The fields the reader checks as it reads the header, in the order it refuses them.
static bool fieldsTaken(const Header &h)
{
    return h.magic == Magic && h.storage <= RunLength && (h.bpc == 1 || h.bpc == 2) && h.dimension >= 1
        && h.dimension <= 3 && h.colormap == 0 && h.dimension != 1;
}

// The channel count, checked once the header is in.
static bool channelsTaken(const Header &h)
{
    // Many-channel files: the tables must stay addressable.
    return h.zsize != 0 && !(h.zsize > MaxChannelsRead && 2147483647 / h.zsize < h.ysize);
}

bool Header::isSupported() const
{
    return fieldsTaken(*this) && channelsTaken(*this) && xsize > 0 && ysize > 0;
}

bool peekHeader(QIODevice *device, Header *header)
{
    const QByteArray bytes = Frame::peekHead(device, HeaderSize);
    if (bytes.size() < HeaderSize)
        return false;
    *header = parseHeader(bytes);
    return header->isSupported();
}

// Reads the 512-byte header and checks it as far as it decides alone: a file that ends with its
// header has no image data and is refused too.
static bool readHeader(QIODevice *device, Header *h)
{
    const QByteArray bytes = device->read(HeaderSize);
    if (bytes.size() < HeaderSize)
        return false;
    *h = parseHeader(bytes);
    return fieldsTaken(*h) && !device->atEnd();
}

// ---- Rows -----------------------------------------------------------------------------------

// Decodes one run-length row of width values, starting at pos in data[0..size), into out. A
// packet header is a byte (a 16-bit word whose low byte counts with 2-byte values); bit 7 set
// copies the next n values, clear repeats the one value that follows n times; n = 0 ends the
// row. Only the first byte of a 2-byte value is kept. Values past the row's width are dropped.
// Fails when a read would leave the data or the row ends before it is full.
//
// Photographs give mostly short packets, so packets of up to ShortPacket values are copied or
// filled a whole ShortPacket bytes at a time (vector stores, no call); out must have room for
// ShortPacket bytes past the row's end, which later rows or the slack overwrite or ignore.
constexpr int ShortPacket = 32;

// Stores ShortPacket bytes at out: those at src for a literal packet, src[0] repeated for a
// repeat packet. Both kinds come at random in a photograph, so the choice is a mask, not a
// branch.
static inline void storeShortPacket(uchar *out, const uchar *src, bool literal)
{
#if defined(__SSE2__)
    const __m128i keep = _mm_set1_epi8(char(-int(literal)));
    const __m128i fill = _mm_shuffle_epi32(_mm_cvtsi32_si128(int(src[0] * 0x01010101u)), 0);
    for (int k = 0; k < ShortPacket; k += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + k));
        _mm_storeu_si128(
            reinterpret_cast<__m128i *>(out + k), _mm_or_si128(_mm_and_si128(keep, v), _mm_andnot_si128(keep, fill)));
    }
#elif defined(__aarch64__) && defined(__ARM_NEON)
    const uint8x16_t keep = vdupq_n_u8(uint8_t(-int(literal)));
    const uint8x16_t fill = vdupq_n_u8(src[0]);
    for (int k = 0; k < ShortPacket; k += 16)
        vst1q_u8(out + k, vbslq_u8(keep, vld1q_u8(src + k), fill));
#else
    const quint64 keep = quint64(0) - quint64(literal);
    const quint64 fill = src[0] * 0x0101010101010101ull;
    for (int k = 0; k < ShortPacket; k += 8) {
        quint64 v;
        std::memcpy(&v, src + k, 8);
        v = (v & keep) | (fill & ~keep);
        std::memcpy(out + k, &v, 8);
    }
#endif
}

// Where the decode of one channel row stands: its encoded bytes, the next packet, the next value.
struct RleRow
{
    const uchar *data;
    qsizetype size;
    qsizetype pos;
    uchar *out;
    int x;
};

// A packet of at most ShortPacket values with ShortPacket bytes after its header, one byte a
// value: decoded without further bounds tests. False, with nothing done, for any other packet.
static inline bool shortPacket(RleRow &r, int width)
{
    if (r.size - r.pos <= ShortPacket)
        return false;
    const uchar header = r.data[r.pos];
    const int n = header & 0x7F;
    const int count = std::min(n, width - r.x);
    if (n == 0 || count > ShortPacket)
        return false;
    const bool literal = header & 0x80;
    storeShortPacket(r.out + r.x, r.data + r.pos + 1, literal);
    r.pos += 1 + (literal ? n : 1);
    r.x += count;
    return true;
}

// Any one packet; false when it is broken or leaves the data.
template <int Bpc> static bool anyPacket(RleRow &r, int width)
{
    const uchar *const data = r.data;
    const qsizetype size = r.size;
    qsizetype pos = r.pos;
    if (Bpc > size - pos)
        return false;
    const uchar header = data[pos + Bpc - 1];
    pos += Bpc;
    const int n = header & 0x7F;
    if (n == 0)
        return false;
    const int count = std::min(n, width - r.x);
    uchar *const out = r.out + r.x;
    if (header & 0x80) {
        if (qsizetype(count) * Bpc > size - pos)
            return false;
        if constexpr (Bpc == 1) {
            std::memcpy(out, data + pos, size_t(count));
        } else {
            for (int i = 0; i < count; ++i)
                out[i] = data[pos + qsizetype(i) * Bpc];
        }
        pos += qsizetype(n) * Bpc;
    } else {
        if (Bpc > size - pos)
            return false;
        std::memset(out, data[pos], size_t(count <= ShortPacket ? ShortPacket : count));
        pos += Bpc;
    }
    r.pos = pos;
    r.x += count;
    return true;
}

// The rest of one row.
template <int Bpc> static bool finishRow(RleRow &r, int width)
{
    while (r.x < width) {
        if constexpr (Bpc == 1) {
            if (shortPacket(r, width))
                continue;
        }
        if (!anyPacket<Bpc>(r, width))
            return false;
    }
    return true;
}

// The rows of Lanes channels of one image row, one byte a value. Each packet's header tells
// where the next one starts, so a row's decode waits on every load of a header; the channels'
// rows are independent, and decoding them side by side overlaps those waits. While every row
// is at least ShortPacket values from its end and has ShortPacket bytes after the packet, a
// short packet needs no bounds test but its length. The first row to leave that region is
// finished on its own and the others go on side by side. The rows' outputs must not overlap,
// slack included.
template <int Lanes> static bool decodeRleRows(const RleRow *lanes, int width);

// Where a lane's decode stands inside the region the lanes share: the next packet and the next
// value. Only these two change from packet to packet, so that the lanes' state stays in
// registers; the rest of each row is read only when a lane leaves the region.
struct LaneCursor
{
    const uchar *src;
    uchar *dst;
};

// One packet of a lane inside the region, written as a function of its own (not a lambda) that
// is always inlined. A short packet takes its length alone; any other goes through anyPacket on
// the lane's row. False when the packet is broken.
Q_ALWAYS_INLINE static bool laneStep(LaneCursor &c, const RleRow &row, int width)
{
    const uchar header = *c.src;
    const unsigned n = header & 0x7F;
    if (Q_LIKELY(n - 1 < unsigned(ShortPacket))) {
        const bool literal = header & 0x80;
        storeShortPacket(c.dst, c.src + 1, literal);
        c.src += literal ? qsizetype(n) + 1 : 2;
        c.dst += n;
        return true;
    }
    RleRow other { row.data, row.size, c.src - row.data, row.out, int(c.dst - row.out) };
    if (!anyPacket<1>(other, width))
        return false;
    c.src = row.data + other.pos;
    c.dst = row.out + other.x;
    return true;
}

template <int... Lane> static bool decodeRleLanes(const RleRow *lanes, int width, std::integer_sequence<int, Lane...>)
{
    constexpr int Lanes = sizeof...(Lane);
    LaneCursor cursor[Lanes] = { { lanes[Lane].data + lanes[Lane].pos, lanes[Lane].out + lanes[Lane].x }... };
    // The region: ShortPacket bytes after the packet and ShortPacket values before the row's end.
    // Rows too short for it never enter (and their ends stay inside them).
    const bool enter = width >= ShortPacket && ((lanes[Lane].size > ShortPacket) && ...);
    const uchar *const srcEnd[Lanes] = { (lanes[Lane].data + (enter ? lanes[Lane].size - ShortPacket : 0))... };
    uchar *const dstEnd[Lanes] = { (lanes[Lane].out + (enter ? width - ShortPacket : 0))... };
    // Folded into bitwise ands: every lane is looked at, without branches between.
    while (enter && ((int(cursor[Lane].src < srcEnd[Lane]) & int(cursor[Lane].dst <= dstEnd[Lane])) & ...)) {
        if (!((int(laneStep(cursor[Lane], lanes[Lane], width))) & ...))
            return false;
    }
    RleRow rows[Lanes] = { { lanes[Lane].data, lanes[Lane].size, cursor[Lane].src - lanes[Lane].data, lanes[Lane].out,
        int(cursor[Lane].dst - lanes[Lane].out) }... };
    int leaving = 0;
    ((leaving = enter && cursor[Lane].src < srcEnd[Lane] && cursor[Lane].dst <= dstEnd[Lane] ? leaving : Lane), ...);
    if (!finishRow<1>(rows[leaving], width))
        return false;
    if constexpr (Lanes > 1) {
        RleRow rest[Lanes - 1];
        for (int c = 0, k = 0; c < Lanes; ++c) {
            if (c != leaving)
                rest[k++] = rows[c];
        }
        return decodeRleRows<Lanes - 1>(rest, width);
    }
    return true;
}

template <int Lanes> static bool decodeRleRows(const RleRow *lanes, int width)
{
    return decodeRleLanes(lanes, width, std::make_integer_sequence<int, Lanes>());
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

// Colour rows of one byte a value, the common case, through the frame's vector interleave.
template <bool Alpha> static void combineColourRow(quint32 *dst, const uchar *const *channel, int width)
{
    Frame::planesToRgb32(channel[0], channel[1], channel[2], Alpha ? channel[3] : nullptr, dst, width);
}

template <int Stride> static RowCombiner rowCombiner(int zsize)
{
    switch (std::min(zsize, MaxChannelsRead)) {
    case 1:
        return &combineRow<1, Stride, false>;
    case 2:
        return &combineRow<2, Stride, true>;
    case 3:
        return Stride == 1 ? &combineColourRow<false> : &combineRow<3, Stride, false>;
    default:
        if constexpr (Stride == 1)
            return zsize == 4 ? &combineColourRow<true> : &combineColourRow<false>;
        return zsize == 4 ? &combineRow<4, Stride, true> : &combineRow<4, Stride, false>;
    }
}

// ---- Data source ----------------------------------------------------------------------------

// The data after the header, through the frame's input window. An in-memory QBuffer is viewed
// in place and a sequential device is read whole (it cannot seek back to the channels that come
// later); any other device is read span by span, so that only the bytes the decode needs at the
// moment are held in memory.
class DataSource
{
public:
    explicit DataSource(QIODevice *device)
        : m_window(device, Frame::InputWindow::Leave::ReadAhead, Frame::InputWindow::InMemory::View,
            readWhole(device) ? Frame::InputWindow::DefaultChunkSize : 1)
    {
        const bool whole = readWhole(device);
        if (whole) {
            while (m_window.extend()) { }
        } else {
            m_window.allBuffered(); // takes a QBuffer in place, reads nothing
        }
        if (m_window.inPlace() || whole) {
            m_memory = m_window.data();
            m_size = m_window.available();
            return;
        }
        m_size = device->size() - device->pos();
    }

    qint64 size() const { return m_size; }
    bool inMemory() const { return m_memory != nullptr || m_size == 0; }

    // Bytes [offset, offset + length) of the data, which the caller has checked to lie inside
    // it: in place when the data is in memory, otherwise read into scratch from byte at on
    // (which the caller has sized for them). Null when the device does not deliver them.
    const uchar *span(qint64 offset, qint64 length, std::vector<uchar> *scratch, size_t at)
    {
        if (inMemory())
            return m_memory + offset;
        uchar *out = scratch->data() + at;
        if (!m_window.moveTo(offset) || m_window.read(out, length) != length)
            return nullptr;
        return out;
    }

    // Leaves the device after the data, as reading it whole would.
    void finish()
    {
        if (!inMemory())
            m_window.moveTo(m_size);
    }

private:
    // A sequential device, and a random-access one that cannot tell its size, are read whole.
    // Spans of any other device are read straight into the caller's memory (a chunk of one byte
    // makes every read a direct one), so that rows scattered over a file cost only their bytes.
    static bool readWhole(QIODevice *device) { return device->isSequential() || device->size() <= device->pos(); }

    Frame::InputWindow m_window;
    const uchar *m_memory = nullptr;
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

static bool decodeVerbatim(const Header &h, DataSource *data, Frame::RowTarget *target)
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
            bands[c] = data->span(
                c * channelBytes + k0 * rowBytes, count * rowBytes, &scratch, size_t(c) * size_t(rowBytes * band));
            if (!bands[c])
                return false;
        }
        for (int k = k0; k < k0 + count; ++k) {
            for (int c = 0; c < channels; ++c)
                rows[c] = bands[c] + (k - k0) * rowBytes;
            combine(reinterpret_cast<quint32 *>(target->row(h.ysize - 1 - k)), rows, h.xsize);
            target->rowDone();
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
        const uchar *starts = data->span(first * 4, count * 4, &scratch, 0);
        if (!starts)
            return false;
        const uchar *lengths = data->span((entries + first) * 4, count * 4, &scratch, size_t(count) * 4);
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
        const uchar *bytes = data->span(piece.start, length, scratch, size_t(used));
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
static bool decodeRunLength(const Header &h, DataSource *data, const RowTables &tables, Frame::RowTarget *target)
{
    const int channels = std::min<int>(h.zsize, MaxChannelsRead);
    const RowCombiner combine = rowCombiner<1>(h.zsize);
    // The most a row's decode can read: every value costs at most a packet header and itself.
    const qint64 reach = 2 * qint64(h.xsize) * h.bpc;
    const int band = bandRows(reach * channels);
    // Each channel's row has its own slack: the rows are decoded side by side.
    const size_t rowStride = size_t(h.xsize) + ShortPacket;
    std::vector<uchar> buffer(size_t(channels) * rowStride);
    const uchar *rows[MaxChannelsRead] = {};
    for (int c = 0; c < channels; ++c)
        rows[c] = buffer.data() + size_t(c) * rowStride;
    static bool (*const decoders[MaxChannelsRead])(const RleRow *, int)
        = { &decodeRleRows<1>, &decodeRleRows<2>, &decodeRleRows<3>, &decodeRleRows<4> };
    const auto decodeRows = decoders[channels - 1];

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
            RleRow row[MaxChannelsRead];
            for (int c = 0; c < channels; ++c) {
                const size_t slot = size_t(c) * band + size_t(k - k0);
                row[c] = { rowData[slot], rowSize[slot], 0, buffer.data() + size_t(c) * rowStride, 0 };
                if (h.bpc == 2 && !finishRow<2>(row[c], h.xsize))
                    return false;
            }
            if (h.bpc == 1 && !decodeRows(row, h.xsize))
                return false;
            combine(reinterpret_cast<quint32 *>(target->row(h.ysize - 1 - k)), rows, h.xsize);
            target->rowDone();
        }
    }
    return true;
}

bool readImage(QIODevice *device, Header *header, QImage *image, const Frame::ScaledSize &request)
{
    Header &h = *header;
    if (!readHeader(device, &h) || !channelsTaken(h))
        return false;

    // Everything after the header; run-length offsets are relative to the start of the file.
    // Files too short for their header's image are refused before the image is allocated.
    DataSource data(device);
    const bool runLength = h.storage == RunLength;
    RowTables tables;
    if (runLength ? !readRowTables(h, &data, &tables) : !verbatimDataComplete(h, data))
        return false;

    const QImage::Format format = h.imageFormat();
    const QSize size = h.size();
    Frame::RowTarget target;
    if (!target.start(size, format, {}, request, Frame::RowTarget::Order::BottomUp)) {
        Frame::warnAllocationFailed(size);
        return false;
    }
    if (runLength ? !decodeRunLength(h, &data, tables, &target) : !decodeVerbatim(h, &data, &target))
        return false;
    const QImage result = target.take();
    if (result.isNull())
        return false;
    data.finish();
    *image = result;
    return true;
}

} // namespace SGI
