// SPDX-License-Identifier: MIT
// The SGI writer: each channel row run-length encoded, rows that repeat stored once, and the
// verbatim form where it is smaller.
#include "rgb/rgbformat.h"

#include "frame/deviceoutput.h"

#include <QRandomGenerator>
#include <QtEndian>

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#elif defined(__aarch64__) && defined(__ARM_NEON)
#include <arm_neon.h>
#endif

namespace SGI {

// ---- Writer -------------------------------------------------------------------------------

// Where the next three equal values begin: the first j in [from, n - 3] with v[j] == v[j + 1]
// == v[j + 2], or -1. Most rows of a photograph have none, so sixteen starts are tested at once,
// thirty-two where the row is long enough.
static int findTriple(const uchar *v, int from, int n)
{
    int j = from;
#if defined(__SSE2__)
    const auto triples = [v](int at) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(v + at));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(v + at + 1));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(v + at + 2));
        return unsigned(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, b), _mm_cmpeq_epi8(b, c))));
    };
    for (; j + 34 <= n; j += 32) {
        const unsigned mask = triples(j) | (triples(j + 16) << 16);
        if (mask)
            return j + __builtin_ctz(mask);
    }
    for (; j + 18 <= n; j += 16) {
        if (const unsigned mask = triples(j))
            return j + __builtin_ctz(mask);
    }
#elif defined(__aarch64__) && defined(__ARM_NEON)
    for (; j + 18 <= n; j += 16) {
        const uint8x16_t a = vld1q_u8(v + j);
        const uint8x16_t b = vld1q_u8(v + j + 1);
        const uint8x16_t c = vld1q_u8(v + j + 2);
        const uint8x16_t eq = vandq_u8(vceqq_u8(a, b), vceqq_u8(b, c));
        // Four bits a lane, in lane order.
        const uint64_t mask = vget_lane_u64(vreinterpret_u64_u8(vshrn_n_u16(vreinterpretq_u16_u8(eq), 4)), 0);
        if (mask)
            return j + int(__builtin_ctzll(mask) / 4);
    }
#endif
    // When values j + 1 and j + 2 differ, no three equal values start at j or j + 1.
    while (j + 2 < n) {
        if (v[j + 1] != v[j + 2])
            j += 2;
        else if (v[j] == v[j + 1])
            return j;
        else
            ++j;
    }
    return -1;
}

// How many values from p on equal v[p] (at least 1).
static int runLength(const uchar *v, int p, int n)
{
    const uchar value = v[p];
    int q = p + 1;
#if defined(__SSE2__)
    const __m128i wanted = _mm_set1_epi8(char(value));
    for (; q + 16 <= n; q += 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(v + q));
        const int differ = ~_mm_movemask_epi8(_mm_cmpeq_epi8(x, wanted)) & 0xFFFF;
        if (differ)
            return q + __builtin_ctz(unsigned(differ)) - p;
    }
#elif defined(__aarch64__) && defined(__ARM_NEON)
    const uint8x16_t wanted = vdupq_n_u8(value);
    for (; q + 16 <= n; q += 16) {
        const uint8x16_t differ = vmvnq_u8(vceqq_u8(vld1q_u8(v + q), wanted));
        const uint64_t mask = vget_lane_u64(vreinterpret_u64_u8(vshrn_n_u16(vreinterpretq_u16_u8(differ), 4)), 0);
        if (mask)
            return q + int(__builtin_ctzll(mask) / 4) - p;
    }
#endif
    while (q < n && v[q] == value)
        ++q;
    return q - p;
}

// The row encoder, writing the packets (Emit) or only counting their bytes: both follow the
// same steps, so the length that chooses the storage form is the length written.
template <bool Emit> static qsizetype encodeRowAs(const uchar *v, int n, uchar *out)
{
    constexpr int MaxPacket = 126;
    qsizetype length = 0;
    int p = 0;
    while (p < n) {
        // A literal stretch runs up to the first three equal values; with none in sight it
        // leaves the last two values to repeat packets.
        int literal = 0;
        if (n - p >= 3) {
            const int triple = findTriple(v, p, n);
            literal = triple < 0 ? n - p - 2 : triple - p;
        }
        if constexpr (Emit) {
            for (int done = 0; done < literal;) {
                const int m = std::min(MaxPacket, literal - done);
                out[length++] = uchar(0x80 | m);
                std::memcpy(out + length, v + p + done, size_t(m));
                length += m;
                done += m;
            }
        } else {
            length += literal + (literal + MaxPacket - 1) / MaxPacket;
        }
        p += literal;
        if (p >= n)
            break;
        const int count = runLength(v, p, n);
        if constexpr (Emit) {
            for (int left = count; left > 0;) {
                const int m = std::min(MaxPacket, left);
                out[length++] = uchar(m);
                out[length++] = v[p];
                left -= m;
            }
        } else {
            length += 2 * ((count + MaxPacket - 1) / MaxPacket);
        }
        p += count;
    }
    if constexpr (Emit)
        out[length] = 0;
    return length + 1;
}

qsizetype encodeRow(const uchar *v, int n, uchar *out)
{
    return encodeRowAs<true>(v, n, out);
}

qsizetype encodedRowLength(const uchar *v, int n)
{
    return encodeRowAs<false>(v, n, nullptr);
}

// ---- Channel rows ---------------------------------------------------------------------------

// What the writer stores of a pixel, channel by channel: red (or grey), green, blue, alpha; a
// grey image with alpha has grey and alpha.
enum class Layout { Grey, GreyAlpha, Rgb, Rgba };

static int channelCount(Layout layout)
{
    switch (layout) {
    case Layout::Grey:
        return 1;
    case Layout::GreyAlpha:
        return 2;
    case Layout::Rgb:
        return 3;
    case Layout::Rgba:
        break;
    }
    return 4;
}

// Where a channel's value sits in a 0xAARRGGBB pixel.
static int channelShift(Layout layout, int channel)
{
    if (channel == 0)
        return 16;
    if (channel == 3 || layout == Layout::GreyAlpha)
        return 24;
    return channel == 1 ? 8 : 0;
}

// The writer reads the image a line at a time, bottom line first, as the file stores the rows;
// its loops ask for the bytes of the next line as they go, so that these are at hand when that
// line's turn comes.
static inline void prefetch(const void *address)
{
#if defined(__GNUC__) || defined(__clang__)
    __builtin_prefetch(address);
#else
    Q_UNUSED(address);
#endif
}

// One channel of a line of pixels as a row of values. next is the line to fetch meanwhile (or
// null).
static void extractChannel(
    const quint32 *__restrict line, int width, int shift, uchar *__restrict out, const quint32 *next = nullptr)
{
    int x = 0;
#if defined(__SSE2__)
    const __m128i low = _mm_set1_epi32(0xFF);
    const __m128i count = _mm_cvtsi32_si128(shift);
    for (; x + 16 <= width; x += 16) {
        if (next)
            prefetch(next + x);
        const auto *in = reinterpret_cast<const __m128i *>(line + x);
        const __m128i a = _mm_and_si128(_mm_srl_epi32(_mm_loadu_si128(in), count), low);
        const __m128i b = _mm_and_si128(_mm_srl_epi32(_mm_loadu_si128(in + 1), count), low);
        const __m128i c = _mm_and_si128(_mm_srl_epi32(_mm_loadu_si128(in + 2), count), low);
        const __m128i d = _mm_and_si128(_mm_srl_epi32(_mm_loadu_si128(in + 3), count), low);
        // Values of 0 to 255 pass both packs unchanged.
        _mm_storeu_si128(
            reinterpret_cast<__m128i *>(out + x), _mm_packus_epi16(_mm_packs_epi32(a, b), _mm_packs_epi32(c, d)));
    }
#elif defined(__aarch64__) && defined(__ARM_NEON)
    const int lane = shift / 8;
    for (; x + 16 <= width; x += 16) {
        if (next)
            prefetch(next + x);
        const uint8x16x4_t px = vld4q_u8(reinterpret_cast<const uint8_t *>(line + x));
        vst1q_u8(out + x, px.val[lane]);
    }
#endif
    for (; x < width; ++x)
        out[x] = uchar(line[x] >> shift);
}

// Splits one line of 0xAARRGGBB pixels into its channel rows (rows[c] for channel c) in one
// pass over the line. next as for extractChannel.
template <Layout L>
static void splitLine(const quint32 *__restrict line, int width, uchar *const *rows, const quint32 *next)
{
    if constexpr (L == Layout::Grey) {
        extractChannel(line, width, channelShift(L, 0), rows[0], next);
    } else {
        constexpr bool Colour = L == Layout::Rgb || L == Layout::Rgba;
        constexpr bool Alpha = L == Layout::GreyAlpha || L == Layout::Rgba;
        uchar *__restrict red = rows[0];
        uchar *__restrict green = rows[Colour ? 1 : 0];
        uchar *__restrict blue = rows[Colour ? 2 : 0];
        uchar *__restrict alpha = rows[L == Layout::Rgba ? 3 : 1];
        int x = 0;
#if defined(__SSE2__)
        // Sixteen pixels at a time: three rounds of byte interleaving turn four vectors of
        // four pixels into eight values a channel, two of which make a channel's sixteen
        // (bytes of a pixel in memory: blue, green, red, alpha).
        for (; x + 16 <= width; x += 16) {
            prefetch(next + x);
            const auto *in = reinterpret_cast<const __m128i *>(line + x);
            const __m128i a = _mm_loadu_si128(in), b = _mm_loadu_si128(in + 1);
            const __m128i c = _mm_loadu_si128(in + 2), d = _mm_loadu_si128(in + 3);
            const __m128i t0 = _mm_unpacklo_epi8(a, b), t1 = _mm_unpackhi_epi8(a, b);
            const __m128i t2 = _mm_unpacklo_epi8(c, d), t3 = _mm_unpackhi_epi8(c, d);
            const __m128i u0 = _mm_unpacklo_epi8(t0, t1), u1 = _mm_unpackhi_epi8(t0, t1);
            const __m128i u2 = _mm_unpacklo_epi8(t2, t3), u3 = _mm_unpackhi_epi8(t2, t3);
            const __m128i v0 = _mm_unpacklo_epi8(u0, u1), v1 = _mm_unpackhi_epi8(u0, u1);
            const __m128i v2 = _mm_unpacklo_epi8(u2, u3), v3 = _mm_unpackhi_epi8(u2, u3);
            _mm_storeu_si128(reinterpret_cast<__m128i *>(red + x), _mm_unpacklo_epi64(v1, v3));
            if constexpr (Colour) {
                _mm_storeu_si128(reinterpret_cast<__m128i *>(green + x), _mm_unpackhi_epi64(v0, v2));
                _mm_storeu_si128(reinterpret_cast<__m128i *>(blue + x), _mm_unpacklo_epi64(v0, v2));
            }
            if constexpr (Alpha)
                _mm_storeu_si128(reinterpret_cast<__m128i *>(alpha + x), _mm_unpackhi_epi64(v1, v3));
        }
#elif defined(__aarch64__) && defined(__ARM_NEON)
        for (; x + 16 <= width; x += 16) {
            prefetch(next + x);
            const uint8x16x4_t px = vld4q_u8(reinterpret_cast<const uint8_t *>(line + x));
            vst1q_u8(red + x, px.val[2]);
            if constexpr (Colour) {
                vst1q_u8(green + x, px.val[1]);
                vst1q_u8(blue + x, px.val[0]);
            }
            if constexpr (Alpha)
                vst1q_u8(alpha + x, px.val[3]);
        }
#endif
        for (; x < width; ++x) {
            const quint32 p = line[x];
            red[x] = uchar(p >> 16);
            if constexpr (Colour) {
                green[x] = uchar(p >> 8);
                blue[x] = uchar(p);
            }
            if constexpr (Alpha)
                alpha[x] = uchar(p >> 24);
        }
    }
}

using LineSplitter = void (*)(const quint32 *line, int width, uchar *const *rows, const quint32 *next);

static LineSplitter lineSplitter(Layout layout)
{
    switch (layout) {
    case Layout::Grey:
        return &splitLine<Layout::Grey>;
    case Layout::GreyAlpha:
        return &splitLine<Layout::GreyAlpha>;
    case Layout::Rgb:
        return &splitLine<Layout::Rgb>;
    case Layout::Rgba:
        break;
    }
    return &splitLine<Layout::Rgba>;
}

// Widens [*lo, *hi] to take in every value, sixty-four at a time where the vector unit allows:
// four independent minimums and maximums a step, folded into the running pair once.
static void takeRange(const uchar *values, int count, uchar *lo, uchar *hi)
{
    uchar a = *lo, b = *hi;
    int i = 0;
#if defined(__SSE2__)
    if (count >= 64) {
        __m128i low = _mm_set1_epi8(char(a)), high = _mm_set1_epi8(char(b));
        for (; i + 64 <= count; i += 64) {
            const auto *in = reinterpret_cast<const __m128i *>(values + i);
            const __m128i v0 = _mm_loadu_si128(in), v1 = _mm_loadu_si128(in + 1);
            const __m128i v2 = _mm_loadu_si128(in + 2), v3 = _mm_loadu_si128(in + 3);
            low = _mm_min_epu8(low, _mm_min_epu8(_mm_min_epu8(v0, v1), _mm_min_epu8(v2, v3)));
            high = _mm_max_epu8(high, _mm_max_epu8(_mm_max_epu8(v0, v1), _mm_max_epu8(v2, v3)));
        }
        alignas(16) uchar lows[16], highs[16];
        _mm_store_si128(reinterpret_cast<__m128i *>(lows), low);
        _mm_store_si128(reinterpret_cast<__m128i *>(highs), high);
        for (int k = 0; k < 16; ++k) {
            a = std::min(a, lows[k]);
            b = std::max(b, highs[k]);
        }
    }
#elif defined(__aarch64__) && defined(__ARM_NEON)
    if (count >= 64) {
        uint8x16_t low = vdupq_n_u8(a), high = vdupq_n_u8(b);
        for (; i + 64 <= count; i += 64) {
            const uint8x16x4_t v = vld1q_u8_x4(values + i);
            low = vminq_u8(low, vminq_u8(vminq_u8(v.val[0], v.val[1]), vminq_u8(v.val[2], v.val[3])));
            high = vmaxq_u8(high, vmaxq_u8(vmaxq_u8(v.val[0], v.val[1]), vmaxq_u8(v.val[2], v.val[3])));
        }
        a = vminvq_u8(low);
        b = vmaxvq_u8(high);
    }
#endif
    for (; i < count; ++i) {
        a = std::min(a, values[i]);
        b = std::max(b, values[i]);
    }
    *lo = a;
    *hi = b;
}

#ifdef __SIZEOF_INT128__
// The full product of two 64-bit words, a type of the compilers that have it (gcc and clang on
// 64-bit targets) that ISO C++ does not name: __extension__ says it is meant.
__extension__ typedef unsigned __int128 Product128;
#endif

// A 64-bit hash of a row's values, for finding rows that repeat: four lanes of sixteen bytes
// a step, each through a 64 x 64 -> 128-bit multiply, from a seed chosen once per process, so
// that no image can be made to collide on purpose; a collision costs only a comparison.
static quint64 rowHash(const uchar *values, size_t count)
{
    static const quint64 seed = QRandomGenerator::system()->generate64() | 1;
    constexpr quint64 K0 = 0xa0761d6478bd642full, K1 = 0xe7037ed1a0b428dbull;
    const auto mix = [](quint64 a, quint64 b) {
#ifdef __SIZEOF_INT128__
        const Product128 r = Product128(a) * b;
        return quint64(r) ^ quint64(r >> 64);
#else
        const quint64 r = a * (b | 1);
        return r ^ (r >> 29) ^ (b * K0);
#endif
    };
    const auto word = [values](size_t i) { return qFromLittleEndian<quint64>(values + i); };
    // Four lanes, so that the multiplies of a step do not wait for one another.
    quint64 h0 = seed ^ (count * K1), h1 = seed ^ K0, h2 = seed ^ K1, h3 = seed ^ (count * K0);
    size_t i = 0;
    for (; i + 64 <= count; i += 64) {
        h0 = mix(word(i) ^ K0, word(i + 8) ^ h0);
        h1 = mix(word(i + 16) ^ K1, word(i + 24) ^ h1);
        h2 = mix(word(i + 32) ^ K0, word(i + 40) ^ h2);
        h3 = mix(word(i + 48) ^ K1, word(i + 56) ^ h3);
    }
    uchar tail[64] = {};
    std::memcpy(tail, values + i, count - i);
    const auto tailWord = [&tail](size_t at) { return qFromLittleEndian<quint64>(tail + at); };
    h0 = mix(tailWord(0) ^ K0, tailWord(8) ^ h0);
    h1 = mix(tailWord(16) ^ K1, tailWord(24) ^ h1);
    h2 = mix(tailWord(32) ^ K0, tailWord(40) ^ h2);
    h3 = mix(tailWord(48) ^ K1, tailWord(56) ^ h3);
    return mix(mix(h0 ^ K1, h1 ^ seed) ^ h2, h3 ^ K0);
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

namespace {

// The image's channel rows, entry (channel x height + row) with rows counted from the bottom,
// as the tables of the run-length form number them. The verbatim form stores the channels one
// after the other, so each is needed whole after the survey has seen every line. The first
// channels, as many as keepBytes holds, are kept as planes in one block when the survey splits
// the lines, which spares a pass over the image each; the others are taken out of the image
// again (a pass over the image a channel) wherever their values are needed, so that what the
// writer holds beside the image stays within keepBytes.
class ChannelRows
{
public:
    ChannelRows(const QImage &image, Layout layout, qint64 keepBytes)
        : m_image(image)
        , m_layout(layout)
        , m_height(image.height())
    {
        m_planeBytes = qint64(width()) * m_height;
        m_kept = int(std::min<qint64>(channels(), keepBytes / std::max<qint64>(m_planeBytes, 1)));
        if (m_kept > 0)
            m_planes = QByteArray(m_kept * m_planeBytes, Qt::Uninitialized); // the survey writes every byte
    }

    int width() const { return m_image.width(); }
    int height() const { return m_height; }
    int channels() const { return channelCount(m_layout); }
    qint64 entries() const { return qint64(channels()) * m_height; }

    // The pixels of row k, counted from the bottom.
    const quint32 *line(int k) const
    {
        return reinterpret_cast<const quint32 *>(m_image.constScanLine(m_height - 1 - k));
    }
    int shift(int channel) const { return channelShift(m_layout, channel); }

    int keptChannels() const { return m_kept; }
    // The kept channels, one plane after the other.
    const QByteArray &keptPlanes() const { return m_planes; }
    // Where the survey splits row k of a kept channel to.
    uchar *keptRow(int channel, int k)
    {
        return reinterpret_cast<uchar *>(m_planes.data()) + size_t(channel * m_planeBytes)
            + size_t(k) * size_t(width());
    }

    // The values of one entry: in its plane, or taken into scratch (width bytes).
    const uchar *values(qint64 entry, uchar *scratch) const
    {
        const int channel = int(entry / m_height);
        const int k = int(entry % m_height);
        if (channel < keptChannels())
            return reinterpret_cast<const uchar *>(m_planes.constData()) + size_t(channel * m_planeBytes)
                + size_t(k) * size_t(width());
        extractChannel(line(k), width(), shift(channel), scratch);
        return scratch;
    }

private:
    const QImage &m_image;
    Layout m_layout;
    int m_height;
    qint64 m_planeBytes = 0;
    int m_kept = 0;
    QByteArray m_planes;
};

// What the storage choice needs of every entry: the hash of its values and its encoded length,
// and the range of all values. Taken in one pass over the image, a row's channels at a time.
struct RowSurvey
{
    std::vector<quint64> hashes;
    std::vector<quint32> lengths;
    uchar pixmin = 0xFF;
    uchar pixmax = 0;
};

RowSurvey surveyRows(ChannelRows *rows, Layout layout)
{
    RowSurvey survey;
    const int width = rows->width();
    const int height = rows->height();
    const int channels = rows->channels();
    survey.hashes.resize(size_t(rows->entries()));
    survey.lengths.resize(size_t(rows->entries()));
    const LineSplitter split = lineSplitter(layout);
    std::vector<uchar> scratch(size_t(width) * size_t(channels));
    uchar *channelRows[MaxChannelsRead] = {};
    for (int c = 0; c < channels; ++c)
        channelRows[c] = scratch.data() + size_t(c) * size_t(width);
    for (int k = 0; k < height; ++k) {
        for (int c = 0; c < rows->keptChannels(); ++c)
            channelRows[c] = rows->keptRow(c, k);
        split(rows->line(k), width, channelRows, rows->line(std::min(k + 1, height - 1)));
        for (int c = 0; c < channels; ++c) {
            const size_t e = size_t(qint64(c) * height + k);
            takeRange(channelRows[c], width, &survey.pixmin, &survey.pixmax);
            survey.hashes[e] = rowHash(channelRows[c], size_t(width));
            survey.lengths[e] = quint32(encodedRowLength(channelRows[c], width));
        }
    }
    return survey;
}

// The rows of the run-length form: each distinct encoded row once, numbered in the order first
// seen in the table, and for every entry the number of its row. Two rows encode alike exactly
// when their values are alike (decoding gives the values back), so rows are told apart by
// their values: the hash first, then the values themselves.
struct EncodedRows
{
    std::vector<qint64> firstEntry; // per distinct row: the entry it was first seen at
    std::vector<int> entryRow; // per entry: its distinct row
    qint64 distinctBytes = 0;
};

EncodedRows findDistinctRows(const ChannelRows &rows, const RowSurvey &survey)
{
    EncodedRows result;
    const qint64 entries = rows.entries();
    result.entryRow.resize(size_t(entries));
    // Per hash, the distinct rows that have it, as a chain through nextWithHash in the order
    // they were found, so that a row matches the earliest one like it.
    std::unordered_map<quint64, std::pair<int, int>> chains; // first, last
    std::vector<int> nextWithHash;
    // The values of the entry at hand and of the distinct row it was last compared with: an
    // image of repeated rows compares every entry with the same few rows.
    std::vector<uchar> scratch(size_t(rows.width())), candidateScratch(size_t(rows.width()));
    const uchar *values = nullptr, *candidate = nullptr;
    qint64 valuesOf = -1, candidateOf = -1;
    for (qint64 e = 0; e < entries; ++e) {
        const quint64 hash = survey.hashes[size_t(e)];
        const quint32 length = survey.lengths[size_t(e)];
        const auto it = chains.find(hash);
        int row = -1;
        if (it != chains.end()) {
            for (int r = it->second.first; r >= 0; r = nextWithHash[size_t(r)]) {
                const qint64 other = result.firstEntry[size_t(r)];
                if (survey.lengths[size_t(other)] != length)
                    continue;
                if (valuesOf != e) {
                    values = rows.values(e, scratch.data());
                    valuesOf = e;
                }
                if (candidateOf != other) {
                    candidate = rows.values(other, candidateScratch.data());
                    candidateOf = other;
                }
                if (std::memcmp(candidate, values, scratch.size()) == 0) {
                    row = r;
                    break;
                }
            }
        }
        if (row < 0) {
            row = int(result.firstEntry.size());
            result.firstEntry.push_back(e);
            result.distinctBytes += length;
            nextWithHash.push_back(-1);
            if (it == chains.end()) {
                chains.emplace(hash, std::make_pair(row, row));
            } else {
                nextWithHash[size_t(it->second.second)] = row;
                it->second.second = row;
            }
        }
        result.entryRow[size_t(e)] = row;
    }
    return result;
}

// Output is handed to the device in blocks of about this size.
constexpr qsizetype BlockBytes = 256 * 1024;

// Run-length form after the header: the start table, the length table, then each distinct row
// once, in the order of their numbers.
void writeRunLengthData(
    Frame::DeviceOutput *out, const ChannelRows &rows, const RowSurvey &survey, const EncodedRows &distinct)
{
    const qint64 entries = rows.entries();
    std::vector<quint32> offsets(distinct.firstEntry.size());
    quint32 offset = quint32(HeaderSize + 8 * entries);
    for (size_t i = 0; i < offsets.size(); ++i) {
        offsets[i] = offset;
        offset += survey.lengths[size_t(distinct.firstEntry[i])];
    }
    QByteArray tables(8 * entries, Qt::Uninitialized);
    auto *t = reinterpret_cast<uchar *>(tables.data());
    for (qint64 e = 0; e < entries; ++e) {
        qToBigEndian<quint32>(offsets[size_t(distinct.entryRow[size_t(e)])], t + e * 4);
        qToBigEndian<quint32>(survey.lengths[size_t(e)], t + (entries + e) * 4);
    }
    out->write(tables);
    const int width = rows.width();
    std::vector<uchar> scratch(static_cast<size_t>(width));
    std::vector<uchar> encoded(size_t(maxEncodedRowSize(width)));
    for (const qint64 e : distinct.firstEntry)
        out->write(encoded.data(), encodeRow(rows.values(e, scratch.data()), width, encoded.data()));
}

// Verbatim form after the header: every channel, each row from the bottom up; the channels
// not kept are split out of the image a block of rows at a time.
void writeVerbatimData(Frame::DeviceOutput *out, const ChannelRows &rows)
{
    out->write(rows.keptPlanes());
    if (rows.keptChannels() == rows.channels())
        return;
    const int width = rows.width();
    const int blockRows = int(std::clamp<qsizetype>(BlockBytes / width, 1, rows.height()));
    std::vector<uchar> block(size_t(blockRows) * size_t(width));
    for (int c = rows.keptChannels(); c < rows.channels(); ++c) {
        const int shift = rows.shift(c);
        for (int k0 = 0; k0 < rows.height(); k0 += blockRows) {
            const int count = std::min(blockRows, rows.height() - k0);
            for (int k = 0; k < count; ++k)
                extractChannel(rows.line(k0 + k), width, shift, block.data() + size_t(k) * size_t(width),
                    rows.line(std::min(k0 + k + 1, rows.height() - 1)));
            out->write(block.data(), qsizetype(count) * width);
        }
    }
}

} // namespace

bool writeImage(QIODevice *device, const QImage &source)
{
    return writeImage(device, source, DefaultKeepBytes);
}

bool writeImage(QIODevice *device, const QImage &source, qint64 keepBytes)
{
    QImage image = source;
    const bool grey = image.allGray();
    const bool alpha = image.hasAlphaChannel();
    const int dimension = grey && !alpha ? 2 : 3;
    const QImage::Format target = alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32;
    if (image.format() != target)
        image.convertTo(target);
    if (image.isNull() || !Frame::sidesAtMost(image.width(), image.height(), MaxSide))
        return false;

    const Layout layout = grey ? (alpha ? Layout::GreyAlpha : Layout::Grey) : (alpha ? Layout::Rgba : Layout::Rgb);
    ChannelRows rows(image, layout, keepBytes);
    const RowSurvey survey = surveyRows(&rows, layout);
    const EncodedRows distinct = findDistinctRows(rows, survey);

    const int zsize = rows.channels();
    const qint64 runLengthSize = 8 * rows.entries() + distinct.distinctBytes;
    const qint64 verbatimSize = qint64(rows.width()) * rows.height() * zsize;
    // Row offsets are 32-bit: a run-length form that would reach past 4 GiB is stored verbatim.
    const bool offsetsFit = HeaderSize + runLengthSize <= qint64(0xFFFFFFFFu);
    const bool useRunLength = runLengthSize < verbatimSize && offsetsFit;
    Frame::DeviceOutput out(device);
    out.write(headerBytes(useRunLength ? RunLength : Verbatim, dimension, image, zsize, survey.pixmin, survey.pixmax));
    if (useRunLength)
        writeRunLengthData(&out, rows, survey, distinct);
    else
        writeVerbatimData(&out, rows);
    return out.finish();
}

} // namespace SGI
