// SPDX-License-Identifier: MIT
#include "frame/packedpixels.h"

#include <QtEndian>

#if defined(__x86_64__) || defined(__i386__)
#include <tmmintrin.h>
#endif
#if defined(__SSE2__)
#include <emmintrin.h>
#elif defined(__aarch64__) && defined(__ARM_NEON)
#include <arm_neon.h>
#endif

namespace Frame {

namespace {

#if defined(__x86_64__) || defined(__i386__)
// Four pixels a step with one byte shuffle. A step loads 16 bytes where 3-byte pixels use 12,
// so it runs only while that load ends inside the line. Returns how many pixels it stored.
template <int Step, bool RgbOrder>
__attribute__((target("ssse3"))) int packedVectorSsse3(const uchar *in, quint32 *out, int width)
{
    alignas(16) char order[16];
    for (int k = 0; k < 4; ++k) {
        for (int j = 0; j < 3; ++j)
            order[4 * k + j] = char(k * Step + (Step - 3) + (RgbOrder ? 2 - j : j));
        order[4 * k + 3] = char(0x80); // cleared, then set to 0xFF below
    }
    const __m128i shuffle = _mm_load_si128(reinterpret_cast<const __m128i *>(order));
    const __m128i alpha = _mm_set1_epi32(int(0xFF000000u));
    constexpr int Reach = (16 + Step - 1) / Step; // pixels a 16-byte load spans
    int x = 0;
    for (; x + Reach <= width; x += 4, in += 4 * Step) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + x), _mm_or_si128(_mm_shuffle_epi8(v, shuffle), alpha));
    }
    return x;
}

template <int Step, bool RgbOrder> int packedVector(const uchar *in, quint32 *out, int width)
{
    static const bool ssse3 = __builtin_cpu_supports("ssse3");
    return ssse3 ? packedVectorSsse3<Step, RgbOrder>(in, out, width) : 0;
}

// Whole groups of four, the last one possibly past width (the caller has the room): true when
// done, false where the processor lacks the instructions.
template <int Step, bool RgbOrder> bool packedRounded(const uchar *in, quint32 *out, int width)
{
    static const bool ssse3 = __builtin_cpu_supports("ssse3");
    if (!ssse3)
        return false;
    const int rounded = int(packedRoundedPixels(width));
    // A group's load reaches 16 - 4 * Step bytes past its pixels: the width given here is
    // one the last load of which ends inside the room allowed.
    packedVectorSsse3<Step, RgbOrder>(in, out, rounded + (16 + Step - 1) / Step - 4);
    return true;
}
#elif defined(__aarch64__) && defined(__ARM_NEON) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
// Sixteen pixels a step (Advanced SIMD is always there on arm64): the pixels' bytes split into
// one register per byte position and stored back interleaved as blue, green, red, opaque alpha.
template <int Step, bool RgbOrder> int packedVector(const uchar *in, quint32 *out, int width)
{
    int x = 0;
    for (; x + 16 <= width; x += 16) {
        const uchar *p = in + qsizetype(x) * Step;
        uint8x16_t c0, c1, c2;
        if constexpr (Step == 3) {
            const uint8x16x3_t v = vld3q_u8(p);
            c0 = v.val[0], c1 = v.val[1], c2 = v.val[2];
        } else {
            const uint8x16x4_t v = vld4q_u8(p);
            c0 = v.val[1], c1 = v.val[2], c2 = v.val[3];
        }
        uint8x16x4_t pixels;
        pixels.val[0] = RgbOrder ? c2 : c0;
        pixels.val[1] = c1;
        pixels.val[2] = RgbOrder ? c0 : c2;
        pixels.val[3] = vdupq_n_u8(0xFF);
        vst4q_u8(reinterpret_cast<uchar *>(out + x), pixels);
    }
    return x;
}
#else
template <int Step, bool RgbOrder> int packedVector(const uchar *, quint32 *, int)
{
    return 0;
}
#endif

#if !defined(__x86_64__) && !defined(__i386__)
template <int Step, bool RgbOrder> bool packedRounded(const uchar *, quint32 *, int)
{
    return false;
}
#endif

template <int Step, bool RgbOrder, bool Rounded> void packedLine(const uchar *in, quint32 *out, int width)
{
    if (width <= 0)
        return;
    if constexpr (Rounded) {
        if (packedRounded<Step, RgbOrder>(in, out, width))
            return;
    }
    int x = packedVector<Step, RgbOrder>(in, out, width);
    const uchar *p = in + (Step - 3) + qsizetype(x) * Step;
    // A 4-byte load holds the pixel's three colour bytes and the first byte of the next pixel,
    // which the opaque alpha replaces (blue-green-red is the byte order of RGB32 in memory,
    // red-green-blue its reverse). The last pixel has no next one.
    for (; x + 1 < width; ++x, p += Step) {
        const quint32 v = qFromLittleEndian<quint32>(p);
        out[x] = 0xFF000000u | (RgbOrder ? qbswap(v) >> 8 : v & 0x00FFFFFFu);
    }
    if (x < width) {
        const quint32 first = p[0], last = p[2];
        out[x] = 0xFF000000u | (RgbOrder ? first : last) << 16 | quint32(p[1]) << 8 | (RgbOrder ? last : first);
    }
}

template <bool Rounded> void packedDispatch(PackedLayout layout, const uchar *in, quint32 *out, int width)
{
    switch (layout) {
    case PackedLayout::Bgr24:
        packedLine<3, false, Rounded>(in, out, width);
        break;
    case PackedLayout::Rgb24:
        packedLine<3, true, Rounded>(in, out, width);
        break;
    case PackedLayout::Xbgr32:
        packedLine<4, false, Rounded>(in, out, width);
        break;
    case PackedLayout::Xrgb32:
        packedLine<4, true, Rounded>(in, out, width);
        break;
    }
}

} // namespace

void packedToRgb32(PackedLayout layout, const uchar *in, quint32 *out, int width)
{
    packedDispatch<false>(layout, in, out, width);
}

void packedToRgb32Rounded(PackedLayout layout, const uchar *in, quint32 *out, int width)
{
    packedDispatch<true>(layout, in, out, width);
}

template <bool Alpha>
static void planesLine(const uchar *__restrict r, const uchar *__restrict g, const uchar *__restrict b,
    const uchar *__restrict a, quint32 *__restrict out, int width)
{
    int x = 0;
#if defined(__SSE2__)
    // Blue and green, red and alpha paired byte by byte, then the pairs paired: the bytes of
    // 0xAARRGGBB in memory order.
    const __m128i opaque = _mm_set1_epi8(char(0xFF));
    for (; x + 16 <= width; x += 16) {
        const __m128i vr = _mm_loadu_si128(reinterpret_cast<const __m128i *>(r + x));
        const __m128i vg = _mm_loadu_si128(reinterpret_cast<const __m128i *>(g + x));
        const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i *>(b + x));
        const __m128i va = Alpha ? _mm_loadu_si128(reinterpret_cast<const __m128i *>(a + x)) : opaque;
        const __m128i bgLow = _mm_unpacklo_epi8(vb, vg), bgHigh = _mm_unpackhi_epi8(vb, vg);
        const __m128i raLow = _mm_unpacklo_epi8(vr, va), raHigh = _mm_unpackhi_epi8(vr, va);
        auto *o = reinterpret_cast<__m128i *>(out + x);
        _mm_storeu_si128(o, _mm_unpacklo_epi16(bgLow, raLow));
        _mm_storeu_si128(o + 1, _mm_unpackhi_epi16(bgLow, raLow));
        _mm_storeu_si128(o + 2, _mm_unpacklo_epi16(bgHigh, raHigh));
        _mm_storeu_si128(o + 3, _mm_unpackhi_epi16(bgHigh, raHigh));
    }
#elif defined(__aarch64__) && defined(__ARM_NEON) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    for (; x + 16 <= width; x += 16) {
        uint8x16x4_t pixels;
        pixels.val[0] = vld1q_u8(b + x);
        pixels.val[1] = vld1q_u8(g + x);
        pixels.val[2] = vld1q_u8(r + x);
        pixels.val[3] = Alpha ? vld1q_u8(a + x) : vdupq_n_u8(0xFF);
        vst4q_u8(reinterpret_cast<uchar *>(out + x), pixels);
    }
#endif
    for (; x < width; ++x)
        out[x] = (Alpha ? quint32(a[x]) << 24 : 0xFF000000u) | quint32(r[x]) << 16 | quint32(g[x]) << 8 | b[x];
}

void planesToRgb32(const uchar *red, const uchar *green, const uchar *blue, const uchar *alpha, quint32 *out, int width)
{
    if (alpha)
        planesLine<true>(red, green, blue, alpha, out, width);
    else
        planesLine<false>(red, green, blue, red, out, width);
}

} // namespace Frame
