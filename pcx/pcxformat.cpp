// SPDX-License-Identifier: MIT
#include "pcx/pcxformat.h"

#include "frame/bytereader.h"
#include "frame/deviceoutput.h"
#include "frame/imagehelpers.h"
#include "frame/inputwindow.h"
#include "frame/packedpixels.h"
#include "frame/rowtarget.h"

#include <QtEndian>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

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

// Room past the end of every line buffer that readLine() may write into: a run is at most 63.
constexpr qsizetype LineSlack = 64;

namespace {

// Bit k of *runs set where byte k of the 64 at p is a run byte (0xC1 to 0xFF), of *twos where
// it would be the count of a run of two (0xC2), of *longRuns where it would be the count of a
// longer run (0xC3 and up).
#if defined(__x86_64__) || defined(__i386__)
inline void runMasks(const uchar *p, quint64 *runs, quint64 *twos, quint64 *longRuns)
{
    const __m128i run = _mm_set1_epi8(char(0xC1));
    const __m128i two = _mm_set1_epi8(char(0xC2));
    const __m128i longRun = _mm_set1_epi8(char(0xC3));
    quint64 r = 0, t = 0, l = 0;
    for (int k = 0; k < 4; ++k) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16 * k));
        // v >= c, unsigned, as max(v, c) == v
        r |= quint64(quint16(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(v, run), v)))) << (16 * k);
        t |= quint64(quint16(_mm_movemask_epi8(_mm_cmpeq_epi8(v, two)))) << (16 * k);
        l |= quint64(quint16(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(v, longRun), v)))) << (16 * k);
    }
    *runs = r;
    *twos = t;
    *longRuns = l;
}
#else
inline void runMasks(const uchar *p, quint64 *runs, quint64 *twos, quint64 *longRuns)
{
    quint64 r = 0, t = 0, l = 0;
    for (int k = 0; k < 64; ++k) {
        r |= quint64(p[k] > 0xC0) << k;
        t |= quint64(p[k] == 0xC2) << k;
        l |= quint64(p[k] > 0xC2) << k;
    }
    *runs = r;
    *twos = t;
    *longRuns = l;
}
#endif

// Where the data's items start among 64 bytes whose first byte starts one, given which bytes
// are run bytes. A run byte takes the byte after it as its value, whatever that byte is, so in
// a stretch of run bytes the items start at every other byte, and the byte after the stretch
// is a value when the stretch has an odd length. A stretch begins after a byte that ends an
// item (a literal or a value), so its first byte starts an item: adding the stretch's first
// bit to it carries through the stretch, and the bits that change are the stretch and the
// byte after it. Of those, the ones an odd distance from the first are values.
inline quint64 itemStarts(quint64 runBytes)
{
    constexpr quint64 even = 0x5555555555555555ull;
    const quint64 firsts = runBytes & ~(runBytes << 1);
    const quint64 fromEven = runBytes ^ (runBytes + (firsts & even));
    const quint64 fromOdd = runBytes ^ (runBytes + (firsts & ~even));
    return ~((fromEven & ~even) | (fromOdd & even));
}

// Stores count (1 to 63) copies of value at out, and up to 63 bytes past them: eight bytes
// from one multiplication for the literals and short runs that make up most of a photo, the
// line's slack for longer runs.
inline void storeItem(uchar *out, uchar value, qsizetype count)
{
    const quint64 eight = value * 0x0101010101010101ull;
    std::memcpy(out, &eight, 8);
    if (count > 8)
        std::memset(out + 8, value, LineSlack - 8);
}

// Copies the bytes of src[0 .. len) whose bit in keep is set (bit j for src[j]) to dst, in
// order; returns how many. May read 8 bytes past src + len and store 8 bytes past the copy.
inline int compactScalar(const uchar *src, int len, quint64 keep, uchar *dst)
{
    int at = 0;
    for (int j = 0; j < len; ++j) {
        dst[at] = src[j];
        at += int((keep >> j) & 1);
    }
    return at;
}

// What decodeBlock() may read from its block: a run's value after its 64 bytes, and what the
// copying reads past the end of a stretch (16 bytes from its last start).
constexpr qsizetype BlockReach = 64 + 16;

// The BlockReach bytes at p into block, with the count byte of each run of two in twos
// replaced by the run's value: such a run is then its value twice, as long as it was, and
// passes through the copying of literals like them.
inline void patchTwosScalar(const uchar *p, quint64 twos, uchar *block)
{
    std::memcpy(block, p, BlockReach);
    while (twos) {
        const int k = __builtin_ctzll(twos);
        twos &= twos - 1;
        block[k] = p[k + 1];
    }
}

#if defined(__x86_64__) || defined(__i386__)
// The same sixteen bytes at a time: the bits of the mask spread to bytes by a shuffle.
__attribute__((target("ssse3"))) void patchTwosSsse3(const uchar *p, quint64 twos, uchar *block)
{
    const __m128i spread = _mm_set_epi8(1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0);
    const __m128i bits = _mm_set1_epi64x(qint64(0x8040201008040201ull));
    for (int k = 0; k < 64; k += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + k));
        const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + k + 1));
        const __m128i m16 = _mm_cvtsi32_si128(int((twos >> k) & 0xFFFF));
        const __m128i mask = _mm_cmpeq_epi8(_mm_and_si128(_mm_shuffle_epi8(m16, spread), bits), bits);
        _mm_storeu_si128(
            reinterpret_cast<__m128i *>(block + k), _mm_or_si128(_mm_and_si128(mask, next), _mm_andnot_si128(mask, v)));
    }
    std::memcpy(block + 64, p + 64, BlockReach - 64);
}

inline void patchTwos(const uchar *p, quint64 twos, uchar *block)
{
    static const bool ssse3 = __builtin_cpu_supports("ssse3");
    ssse3 ? patchTwosSsse3(p, twos, block) : patchTwosScalar(p, twos, block);
}
#else
inline void patchTwos(const uchar *p, quint64 twos, uchar *block)
{
    patchTwosScalar(p, twos, block);
}
#endif

#if defined(__x86_64__) || defined(__i386__)
// For each 8-bit mask, the shuffle that gathers the bytes of the set bits to the front, and
// how many there are (x86-64's baseline has no population count instruction: the builtin
// would call a library routine in the loop).
struct CompactShuffles {
    alignas(16) uchar index[256][8];
    uchar count[256];
    CompactShuffles()
    {
        for (int m = 0; m < 256; ++m) {
            int at = 0;
            for (int j = 0; j < 8; ++j) {
                if (m & (1 << j))
                    index[m][at++] = uchar(j);
            }
            count[m] = uchar(at);
            while (at < 8)
                index[m][at++] = 0x80;
        }
    }
};

// The same eight bytes at a time with SSSE3's byte shuffle.
__attribute__((target("ssse3"))) int compactSsse3(const uchar *src, int len, quint64 keep, uchar *dst)
{
    static const CompactShuffles shuffles;
    if (len < 64)
        keep &= (quint64(1) << len) - 1;
    int at = 0;
    for (int j = 0; j < len; j += 8) {
        const int m = int((keep >> j) & 0xFF);
        const __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(src + j));
        const __m128i order = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(shuffles.index[m]));
        _mm_storel_epi64(reinterpret_cast<__m128i *>(dst + at), _mm_shuffle_epi8(v, order));
        at += shuffles.count[m];
    }
    return at;
}

inline int compact(const uchar *src, int len, quint64 keep, uchar *dst)
{
    static const bool ssse3 = __builtin_cpu_supports("ssse3");
    return ssse3 ? compactSsse3(src, len, keep, dst) : compactScalar(src, len, keep, dst);
}
#else
inline int compact(const uchar *src, int len, quint64 keep, uchar *dst)
{
    return compactScalar(src, len, keep, dst);
}
#endif

// Whether more than six bits of x are set: six lowest set bits cleared, without a population
// count (a library call on x86-64's baseline).
inline bool moreThanSixBits(quint64 x)
{
    for (int k = 0; k < 6; ++k)
        x &= x - 1;
    return x != 0;
}

// For each byte that starts an item, how many bytes the item gives (bits 0 to 5) and whether
// its value is the next byte (bit 8): 1 for a literal, the low six bits and the next byte for a
// run byte. One load in place of the arithmetic on the byte.
struct ItemTable {
    quint16 entry[256];
};
constexpr ItemTable makeItemTable()
{
    ItemTable t {};
    for (int b = 0; b < 256; ++b)
        t.entry[b] = quint16(b > 0xC0 ? 0x100 | (b & 0x3F) : 1);
    return t;
}
constexpr ItemTable Items = makeItemTable();

// The items of a block from the first in starts on, one by one, with the line's end tested
// after each.
inline qsizetype decodeItemsNearEnd(const uchar *p, quint64 starts, uchar *out, qsizetype *i, qsizetype n)
{
    qsizetype at = *i;
    // After the last item: a run that starts at the last byte takes the byte after the block.
    qsizetype next = 64 + ((starts >> 63) & 1 & (p[63] > 0xC0));
    while (starts) {
        const int k = __builtin_ctzll(starts);
        starts &= starts - 1;
        const unsigned item = Items.entry[p[k]];
        const int run = int(item >> 8);
        const uchar value = p[k + run]; // a literal is its own value
        const qsizetype count = item & 0x3F;
        storeItem(out + at, value, count);
        at += count;
        if (at >= n) {
            at = n; // what is left of a run past the line is dropped
            next = k + 1 + run;
            break;
        }
    }
    *i = at;
    return next;
}

// Copies len bytes, 16 of them whatever len is: the literals between two runs are mostly
// fewer, and the run after them overwrites the rest.
inline void copyLiterals(uchar *out, const uchar *src, qsizetype len)
{
    std::memcpy(out, src, 16);
    if (len > 16)
        std::memcpy(out + 16, src + 16, size_t(len - 16));
}

// decodeBlock() for blocks with many runs: run by run, each found from the mask of where runs
// start (so that no step waits for the one before it to know where its run is), with the
// literals before it copied as one stretch. Where the line may end within the next literals
// and run, the rest of the block goes item by item.
inline qsizetype decodeItems(const uchar *p, quint64 starts, quint64 runStarts, uchar *out, qsizetype *i, qsizetype n)
{
    qsizetype at = *i;
    int pos = 0;
    while (runStarts) {
        const int k = __builtin_ctzll(runStarts);
        if (n - at <= k - pos + 63)
            break;
        runStarts &= runStarts - 1;
        copyLiterals(out + at, p + pos, k - pos);
        at += k - pos;
        const qsizetype count = p[k] & 0x3F;
        storeItem(out + at, p[k + 1], count);
        at += count;
        pos = k + 2;
    }
    if (!runStarts && pos < 64 && n - at > 64 - pos) {
        copyLiterals(out + at, p + pos, 64 - pos);
        at += 64 - pos;
        pos = 64;
    }
    *i = at;
    if (pos >= 64)
        return pos; // 65 when a run started at the last byte
    return decodeItemsNearEnd(p, starts & (~quint64(0) << pos), out, i, n);
}

// Decodes the items of the 64 bytes at p (the first byte starts one; BlockReach bytes must be there)
// into out from *i, for a line of n bytes. Literals and runs of one or two bytes, what most of
// a photo is made of, pass through the copying: the block is copied without the count bytes of
// runs of one, and a run of two is its value twice. Longer runs are stored one by one. Returns
// the bytes consumed, whole items: 64, or 65 when a run starts at the last byte, or fewer when
// the line is full or has too little room left for the rest of the block (the caller goes on
// item by item).
inline qsizetype decodeBlock(const uchar *p, uchar *out, qsizetype *i, qsizetype n)
{
    quint64 runBytes, twoBytes, longRunBytes;
    runMasks(p, &runBytes, &twoBytes, &longRunBytes);
    const quint64 starts = itemStarts(runBytes);
    const quint64 runStarts = starts & runBytes;
    constexpr quint64 Last = quint64(1) << 63;
    // A run of two at the last byte has its value past the block: stored as a longer run.
    const quint64 twos = runStarts & twoBytes & ~Last;
    quint64 longRuns = runStarts & (longRunBytes | (twoBytes & Last));
    const quint64 keep = ~runStarts | twos;
    qsizetype at = *i;
    if (moreThanSixBits(longRuns))
        return decodeItems(p, starts, runStarts, out, i, n); // smooth areas: many short stretches
    uchar block[BlockReach];
    patchTwos(p, twos, block);
    int pos = 0;
    for (;;) {
        const int k = longRuns ? __builtin_ctzll(longRuns) : 64;
        // The stretch up to the next long run gives at most one byte for each of its bytes.
        if (n - at <= k - pos) {
            *i = at;
            return pos;
        }
        if (k > pos)
            at += compact(block + pos, k - pos, keep >> pos, out + at);
        if (k == 64)
            break;
        longRuns &= longRuns - 1;
        const qsizetype count = p[k] & 0x3F;
        storeItem(out + at, p[k + 1], count);
        pos = k + 2;
        if (count >= n - at) {
            *i = n; // the run fills the line, and what is left of it is dropped
            return pos;
        }
        at += count;
    }
    if (pos > 64) {
        *i = at; // a long run started at the last byte
        return pos;
    }
    // A run of one that starts at the last byte has its value in the byte after the block.
    const bool lastIsRun = (runStarts >> 63) & 1;
    if (lastIsRun)
        out[at++] = p[64];
    *i = at;
    return 64 + lastIsRun;
}

} // namespace

// One line of n bytes, into a buffer of n + LineSlack bytes. A run byte (0xC1 to 0xFF) repeats
// the next byte by its low six bits; a run that would pass the end of the line is cut there
// and its remainder dropped. 0xC0, a run of nothing, is an ordinary value. Fails when the data
// ends first.
static bool readLine(Frame::InputWindow &in, bool rle, uchar *out, qsizetype n)
{
    if (!rle)
        return in.read(out, n) == n;
    qsizetype i = 0;
    while (i < n) {
        const uchar *p = in.data();
        const uchar *const end = p + in.available();
        // Items are found 64 bytes at a time from masks of their first bytes, so no step waits
        // for the one before it to know where its item starts.
        while (i < n && end - p >= BlockReach) {
            const qsizetype used = decodeBlock(p, out, &i, n);
            p += used;
            if (i < n && used < 64)
                break; // the line's last bytes come item by item
        }
        // Near the end of the line or of the buffer: one item at a time while a whole run (two
        // bytes) is there. Photo-like data mixes literals and runs at random, so each step is
        // written without a branch on its kind: it stores 8 bytes of its value (the line's
        // slack takes what lies past the run) and only longer runs store more.
        const uchar *const last = end - 1;
        while (i < n && p < last) {
            const uchar b = p[0];
            const int run = b > 0xC0;
            const uchar value = p[run];
            const qsizetype count = 1 + run * ((b & 0x3F) - 1);
            p += 1 + run;
            storeItem(out + i, value, count);
            i += std::min(count, n - i);
        }
        in.consume(p - in.data());
        if (i == n)
            break;
        // At the end of the buffer: one byte or run through the refilling calls.
        const int b = in.getByte();
        if (b < 0)
            return false;
        if (b > 0xC0) {
            const int value = in.getByte();
            if (value < 0)
                return false;
            const qsizetype count = std::min<qsizetype>(b & 0x3F, n - i);
            std::memset(out + i, value, size_t(count));
            i += count;
        } else {
            out[i++] = uchar(b);
        }
    }
    return true;
}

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

bool decodeImage(QIODevice *device, QImage *result, const Frame::ScaledSize &request)
{
    if (!device || device->size() < HeaderSize)
        return false;
    // A reduction of 256-colour rows needs their palette, which ends the file, before the first
    // of them: on a seekable device it is looked up first. From a pipe the rows go into the
    // full image, to be scaled once the palette has come.
    const bool paletteFirst = request.isSet() && !device->isSequential();
    uchar entries[256 * 3];
    bool paletteFound = false;
    if (paletteFirst) {
        const qint64 start = device->pos();
        uchar head[HeaderSize];
        if (device->peek(reinterpret_cast<char *>(head), HeaderSize) == HeaderSize)
            paletteFound = vgaPaletteAtEnd(device, parseHeader(head), entries);
        if (!device->seek(start))
            return false;
    }
    Frame::InputWindow in(device);
    uchar bytes[HeaderSize];
    if (in.read(bytes, HeaderSize) != HeaderSize)
        return false;
    const Header h = parseHeader(bytes);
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
