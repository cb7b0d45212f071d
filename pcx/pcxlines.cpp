// SPDX-License-Identifier: MIT
// The run-length lines of PCX files: runs and literals found 64 bytes at a time from masks of
// their first bytes, with the processor's vector instructions.
#include "pcx/pcxlines.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#elif defined(__aarch64__) && defined(__ARM_NEON)
#include <arm_neon.h>
#endif

namespace PCX {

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

// Stores count (1 to 63) copies of value at out, and up to 63 bytes past them: sixteen bytes
// for the literals and short runs that make up most of a photo (runs in a smooth one are mostly
// below sixteen too, so the test for a longer one rarely changes its answer), the line's slack
// for longer runs, in vector stores (a memset of the slack would be a library call).
inline void storeItem(uchar *out, uchar value, qsizetype count)
{
#if defined(__SSE2__)
    const __m128i fill = _mm_set1_epi8(char(value));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out), fill);
    if (count > 16) {
        for (int k = 16; k < LineSlack; k += 16)
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out + k), fill);
    }
#elif defined(__aarch64__) && defined(__ARM_NEON)
    const uint8x16_t fill = vdupq_n_u8(value);
    vst1q_u8(out, fill);
    if (count > 16) {
        for (int k = 16; k < LineSlack; k += 16)
            vst1q_u8(out + k, fill);
    }
#else
    const quint64 eight = value * 0x0101010101010101ull;
    std::memcpy(out, &eight, 8);
    std::memcpy(out + 8, &eight, 8);
    if (count > 16)
        std::memset(out + 16, value, LineSlack - 16);
#endif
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
// copying reads past the end of a stretch (32 bytes from its last start).
constexpr qsizetype BlockReach = 64 + 32;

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
struct CompactShuffles
{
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
struct ItemTable
{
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

// Copies len bytes, 32 of them whatever len is: the literals between two runs are mostly
// fewer, and the run after them overwrites the rest.
inline void copyLiterals(uchar *out, const uchar *src, qsizetype len)
{
    std::memcpy(out, src, 32);
    if (len > 32)
        std::memcpy(out + 32, src + 32, size_t(len - 32));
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

// The long run at byte k of the block at p, stored at out + *at; the item after it starts at
// *pos. True when the run fills the line (what is left of it is dropped), with *i then n.
inline bool storeLongRun(const uchar *p, int k, uchar *out, qsizetype *at, int *pos, qsizetype *i, qsizetype n)
{
    const qsizetype count = p[k] & 0x3F;
    storeItem(out + *at, p[k + 1], count);
    *pos = k + 2;
    if (count >= n - *at) {
        *i = n;
        return true;
    }
    *at += count;
    return false;
}

// The end of a block whose items up to pos (64 or 65) are stored, with at bytes of the line
// done; returns the bytes consumed.
inline qsizetype finishBlock(const uchar *p, quint64 runStarts, uchar *out, qsizetype at, int pos, qsizetype *i)
{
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

// The items of a block, from the masks of runMasks(): where items start, where runs start,
// the runs of two (patched to their value twice), the longer runs (stored one by one) and the
// bytes the copying keeps (all but the count bytes of runs of one).
struct BlockItems
{
    quint64 starts, runStarts, twos, longRuns, keep;
};

inline BlockItems blockItems(quint64 runBytes, quint64 twoBytes, quint64 longRunBytes)
{
    BlockItems b;
    b.starts = itemStarts(runBytes);
    b.runStarts = b.starts & runBytes;
    constexpr quint64 Last = quint64(1) << 63;
    // A run of two at the last byte has its value past the block: stored as a longer run.
    b.twos = b.runStarts & twoBytes & ~Last;
    b.longRuns = b.runStarts & (longRunBytes | (twoBytes & Last));
    b.keep = ~b.runStarts | b.twos;
    return b;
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
    const BlockItems items = blockItems(runBytes, twoBytes, longRunBytes);
    const quint64 starts = items.starts, runStarts = items.runStarts, twos = items.twos, keep = items.keep;
    quint64 longRuns = items.longRuns;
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
        if (storeLongRun(p, k, out, &at, &pos, i, n))
            return pos;
    }
    return finishBlock(p, runStarts, out, at, pos, i);
}

// The blocks of a line from p on while BlockReach bytes are there before end, as readLine()
// takes them (see there): returns where the items left to it begin.
template <qsizetype (*Decode)(const uchar *, uchar *, qsizetype *, qsizetype)>
Q_ALWAYS_INLINE const uchar *decodeBlocks(const uchar *p, const uchar *end, uchar *out, qsizetype *i, qsizetype n)
{
    while (*i < n && end - p >= BlockReach) {
        const qsizetype used = Decode(p, out, i, n);
        p += used;
        if (*i < n && used < 64)
            break; // the line's last bytes come item by item
    }
    return p;
}

#if defined(__x86_64__)
#define LUMO_PCX_VBMI2 __attribute__((target("avx512f,avx512bw,avx512vbmi2,popcnt,bmi")))

// decodeBlock() with AVX-512's byte compression, where the processor has it: the masks come
// from one comparison each, a run of two is patched by one blend, and each stretch between long
// runs is compressed and stored whole, so a block of literals and short runs takes a few
// instructions instead of a loop over its bytes. The same results, step by step.
LUMO_PCX_VBMI2 inline qsizetype decodeBlockVbmi2(const uchar *p, uchar *out, qsizetype *i, qsizetype n)
{
    const __m512i v = _mm512_loadu_si512(p);
    const quint64 runBytes = _mm512_cmpge_epu8_mask(v, _mm512_set1_epi8(char(0xC1)));
    const quint64 twoBytes = _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8(char(0xC2)));
    const quint64 longRunBytes = _mm512_cmpge_epu8_mask(v, _mm512_set1_epi8(char(0xC3)));
    const BlockItems items = blockItems(runBytes, twoBytes, longRunBytes);
    const quint64 starts = items.starts, runStarts = items.runStarts, twos = items.twos, keep = items.keep;
    quint64 longRuns = items.longRuns;
    qsizetype at = *i;
    if (_mm_popcnt_u64(longRuns) > 6)
        return decodeItems(p, starts, runStarts, out, i, n);
    const __m512i block = _mm512_mask_blend_epi8(twos, v, _mm512_loadu_si512(p + 1));
    int pos = 0;
    for (;;) {
        const int k = longRuns ? int(_tzcnt_u64(longRuns)) : 64;
        if (n - at <= k - pos) {
            *i = at;
            return pos;
        }
        // The stretch [pos, k) without the count bytes of runs of one, stored whole: the line
        // has room for the 64 bytes, and the bytes past the stretch are overwritten next.
        if (k > pos) {
            const quint64 stretch = keep & (k == 64 ? ~quint64(0) : (quint64(1) << k) - 1) & (~quint64(0) << pos);
            _mm512_storeu_si512(out + at, _mm512_maskz_compress_epi8(stretch, block));
            at += qsizetype(_mm_popcnt_u64(stretch));
        }
        if (k == 64)
            break;
        longRuns &= longRuns - 1;
        if (storeLongRun(p, k, out, &at, &pos, i, n))
            return pos;
    }
    return finishBlock(p, runStarts, out, at, pos, i);
}

LUMO_PCX_VBMI2 const uchar *decodeBlocksVbmi2(const uchar *p, const uchar *end, uchar *out, qsizetype *i, qsizetype n)
{
    return decodeBlocks<decodeBlockVbmi2>(p, end, out, i, n);
}
#undef LUMO_PCX_VBMI2

#endif

bool wideInstructions = true;

using BlockDecoder = const uchar *(*)(const uchar *, const uchar *, uchar *, qsizetype *, qsizetype);

// The block decoder for the processor beyond the baseline's inline one: the AVX-512 one where
// it has byte compression; null for the baseline's.
BlockDecoder blockDecoder()
{
#if defined(__x86_64__)
    static const BlockDecoder chosen
        = __builtin_cpu_supports("avx512vbmi2") && __builtin_cpu_supports("avx512bw") ? &decodeBlocksVbmi2 : nullptr;
    return wideInstructions ? chosen : nullptr;
#else
    return nullptr;
#endif
}

} // namespace

void useWideInstructions(bool use)
{
    wideInstructions = use;
}

bool readLine(Frame::InputWindow &in, bool rle, uchar *out, qsizetype n)
{
    if (!rle)
        return in.read(out, n) == n;
    qsizetype i = 0;
    while (i < n) {
        const uchar *p = in.data();
        const uchar *const end = p + in.available();
        // Items are found 64 bytes at a time from masks of their first bytes, so no step waits
        // for the one before it to know where its item starts.
        const BlockDecoder wide = blockDecoder();
        p = wide ? wide(p, end, out, &i, n) : decodeBlocks<decodeBlock>(p, end, out, &i, n);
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

} // namespace PCX
