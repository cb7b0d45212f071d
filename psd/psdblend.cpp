// SPDX-License-Identifier: MIT
#include "psd/psdblend.h"

#include <array>
#include <cmath>
#include <mutex>
#include <vector>

namespace PSD {

// ---- Blend formulas ---------------------------------------------------------------------------
// The separable modes as Adobe publishes them (PDF blend modes, and Photoshop's own for the modes
// PDF lacks); b is the backdrop, s the layer.

namespace {

template <typename F> F colorBurn(F b, F s)
{
    if (b >= 1)
        return 1;
    if (s <= 0)
        return 0;
    return 1 - std::min<F>(1, (1 - b) / s);
}

template <typename F> F colorDodge(F b, F s)
{
    if (b <= 0)
        return 0;
    if (s >= 1)
        return 1;
    return std::min<F>(1, b / (1 - s));
}

template <typename F> F hardLight(F b, F s)
{
    if (s <= F(0.5))
        return b * (2 * s);
    const F t = 2 * s - 1;
    return b + t - b * t;
}

template <typename F> F softLight(F b, F s)
{
    if (s <= F(0.5))
        return b - (1 - 2 * s) * b * (1 - b);
    const F d = b <= F(0.25) ? ((16 * b - 12) * b + 4) * b : std::sqrt(b);
    return b + (2 * s - 1) * (d - b);
}

} // namespace

template <typename F> F blendChannel(BlendMode mode, F b, F s)
{
    switch (mode) {
    case BlendMode::Darken:
        return std::min(b, s);
    case BlendMode::Multiply:
        return b * s;
    case BlendMode::ColorBurn:
        return colorBurn(b, s);
    case BlendMode::LinearBurn:
        return std::max<F>(0, b + s - 1);
    case BlendMode::Lighten:
        return std::max(b, s);
    case BlendMode::Screen:
        return b + s - b * s;
    case BlendMode::ColorDodge:
        return colorDodge(b, s);
    case BlendMode::LinearDodge:
        return std::min<F>(1, b + s);
    case BlendMode::Overlay:
        return hardLight(s, b);
    case BlendMode::SoftLight:
        return softLight(b, s);
    case BlendMode::HardLight:
        return hardLight(b, s);
    case BlendMode::VividLight:
        return s <= F(0.5) ? colorBurn(b, 2 * s) : colorDodge(b, 2 * (s - F(0.5)));
    case BlendMode::LinearLight:
        return std::min<F>(1, std::max<F>(0, b + 2 * s - 1));
    case BlendMode::PinLight:
        return s <= F(0.5) ? std::min(b, 2 * s) : std::max(b, 2 * s - 1);
    case BlendMode::HardMix:
        return b + s >= 1 ? 1 : 0;
    case BlendMode::Difference:
        return std::abs(b - s);
    case BlendMode::Exclusion:
        return b + s - 2 * b * s;
    case BlendMode::Subtract:
        return std::max<F>(0, b - s);
    case BlendMode::Divide:
        if (s <= 0)
            return b <= 0 ? 0 : 1;
        return std::min<F>(1, b / s);
    default:
        return s; // normal, dissolve (after its pattern), and the modes of whole colours
    }
}

template float blendChannel<float>(BlendMode, float, float);
template double blendChannel<double>(BlendMode, double, double);

bool isNonSeparable(BlendMode mode)
{
    switch (mode) {
    case BlendMode::DarkerColor:
    case BlendMode::LighterColor:
    case BlendMode::Hue:
    case BlendMode::Saturation:
    case BlendMode::Color:
    case BlendMode::Luminosity:
        return true;
    default:
        return false;
    }
}

namespace {

template <typename F> F lum(const F c[3])
{
    return F(0.3) * c[0] + F(0.59) * c[1] + F(0.11) * c[2];
}

template <typename F> void clipColor(F c[3])
{
    const F l = lum(c);
    const F n = std::min({ c[0], c[1], c[2] });
    const F x = std::max({ c[0], c[1], c[2] });
    for (int i = 0; i < 3; ++i) {
        if (n < 0)
            c[i] = l + (c[i] - l) * l / (l - n);
        if (x > 1)
            c[i] = l + (c[i] - l) * (1 - l) / (x - l);
    }
}

template <typename F> void setLum(const F c[3], F l, F out[3])
{
    const F d = l - lum(c);
    for (int i = 0; i < 3; ++i)
        out[i] = c[i] + d;
    clipColor(out);
}

template <typename F> F sat(const F c[3])
{
    return std::max({ c[0], c[1], c[2] }) - std::min({ c[0], c[1], c[2] });
}

template <typename F> void setSat(const F c[3], F s, F out[3])
{
    int order[3] = { 0, 1, 2 }; // min, mid, max
    std::sort(order, order + 3, [c](int a, int b) { return c[a] < c[b]; });
    const F lo = c[order[0]];
    const F hi = c[order[2]];
    if (hi > lo) {
        out[order[1]] = (c[order[1]] - lo) * s / (hi - lo);
        out[order[2]] = s;
    } else {
        out[order[1]] = out[order[2]] = 0;
    }
    out[order[0]] = 0;
}

} // namespace

template <typename F> void blendColor(BlendMode mode, const F b[3], const F s[3], F out[3])
{
    F t[3];
    switch (mode) {
    case BlendMode::Hue:
        setSat(s, sat(b), t);
        setLum(t, lum(b), out);
        return;
    case BlendMode::Saturation:
        setSat(b, sat(s), t);
        setLum(t, lum(b), out);
        return;
    case BlendMode::Color:
        setLum(s, lum(b), out);
        return;
    case BlendMode::Luminosity:
        setLum(b, lum(s), out);
        return;
    case BlendMode::DarkerColor:
    case BlendMode::LighterColor: {
        // Photoshop compares the totals of the channel values.
        const F sumB = b[0] + b[1] + b[2];
        const F sumS = s[0] + s[1] + s[2];
        const bool takeS = mode == BlendMode::DarkerColor ? sumS < sumB : sumS > sumB;
        std::copy(takeS ? s : b, (takeS ? s : b) + 3, out);
        return;
    }
    default:
        std::copy(s, s + 3, out);
    }
}

template void blendColor<float>(BlendMode, const float[3], const float[3], float[3]);
template void blendColor<double>(BlendMode, const double[3], const double[3], double[3]);

namespace {

constexpr int ModeCount = int(BlendMode::PassThrough) + 1;

// 8-bit separable blends by table: the double-precision formula for every pair of values.
const uchar *blendTable(BlendMode mode)
{
    static std::array<std::vector<uchar>, ModeCount> tables;
    static std::array<std::once_flag, ModeCount> built;
    const int m = int(mode);
    std::call_once(built[size_t(m)], [m] {
        std::vector<uchar> &t = tables[size_t(m)];
        t.resize(256 * 256);
        for (int b = 0; b < 256; ++b) {
            for (int s = 0; s < 256; ++s) {
                const double v = blendChannel<double>(BlendMode(m), b / 255.0, s / 255.0);
                t[size_t(b * 256 + s)] = uchar(std::lround(std::min(1.0, std::max(0.0, v)) * 255.0));
            }
        }
    });
    return tables[size_t(m)].data();
}

} // namespace

quint8 blendChannel8(BlendMode mode, quint8 b, quint8 s)
{
    return blendTable(mode)[b * 256 + s];
}

// ---- Row blending -----------------------------------------------------------------------------

namespace {

// A canvas pixel holds its colours and then its alpha, not premultiplied. The layer colour s
// and the blended colour B(b, s) meet the backdrop b as the PDF compositing formula says:
//   alpha = as + ab - as ab,  colour = (as (1 - ab) s + as ab B + (1 - as) ab b) / alpha.

// 8-bit: the blend result b[c] for each channel, then the weighting in integers.
inline void composite8(uchar *d, const int *s, const int *blended, int as, int colours)
{
    const int ab = d[colours];
    if (ab == 255) {
        for (int c = 0; c < colours; ++c)
            d[c] = uchar(as == 255 ? blended[c] : (as * blended[c] + (255 - as) * d[c] + 127) / 255);
        return;
    }
    if (ab == 0) {
        for (int c = 0; c < colours; ++c)
            d[c] = uchar(s[c]);
        d[colours] = uchar(as);
        return;
    }
    const int ao = as + ab - mul255(as, ab);
    const int wS = as * (255 - ab);
    const int wB = as * ab;
    const int wD = (255 - as) * ab;
    const int divisor = 255 * ao;
    for (int c = 0; c < colours; ++c)
        d[c] = uchar((wS * s[c] + wB * blended[c] + wD * d[c] + divisor / 2) / divisor);
    d[colours] = uchar(ao);
}

inline void compositeF(float *d, const float *s, const float *blended, float as, int colours)
{
    const float ab = d[colours];
    // Over an opaque pixel, or with an opaque layer pixel, the result is exactly opaque: float
    // rounding must not turn an opaque document into a transparent one.
    const float ao = ab >= 1.0f || as >= 1.0f ? 1.0f : as + ab - as * ab;
    if (ao <= 0)
        return;
    // A division by exactly 1 gives its dividend: the common opaque result needs none.
    const bool unit = ao == 1.0f;
    const float wS = unit ? as * (1 - ab) : as * (1 - ab) / ao;
    const float wB = unit ? as * ab : as * ab / ao;
    const float wD = unit ? (1 - as) * ab : (1 - as) * ab / ao;
    for (int c = 0; c < colours; ++c)
        d[c] = wS * s[c] + wB * blended[c] + wD * d[c];
    d[colours] = ao;
}

// How an 8-bit row gets its blended colour: the layer's own (normal, dissolve), a table of the
// separable mode, or the formula of a mode of whole colours.
enum class Blend8 { Plain, Table, Whole };

// The row loop for one number of colours and one kind of blend, so that neither is decided again
// for every pixel.
template <int Colours, Blend8 Kind>
void blendRow8(BlendMode mode, uchar *dst, const uchar *const *src, const uchar *alpha, qint64 n, const uchar *table)
{
    constexpr int stride = Colours + 1;
    for (qint64 x = 0; x < n; ++x, dst += stride) {
        const int as = alpha[x];
        if (as == 0)
            continue;
        int s[4];
        int blended[4];
        for (int c = 0; c < Colours; ++c)
            s[c] = src[c][x];
        if constexpr (Kind == Blend8::Table) {
            for (int c = 0; c < Colours; ++c)
                blended[c] = table[dst[c] * 256 + s[c]];
        } else if constexpr (Kind == Blend8::Whole) {
            double bd[4];
            double sd[4];
            double out[4];
            for (int c = 0; c < Colours; ++c) {
                bd[c] = dst[c] / 255.0;
                sd[c] = s[c] / 255.0;
            }
            blendWholeColor(mode, Colours, bd, sd, out);
            for (int c = 0; c < Colours; ++c)
                blended[c] = int(std::lround(std::min(1.0, std::max(0.0, out[c])) * 255.0));
        }
        // Normal takes the layer's colour as it is, without a copy.
        composite8(dst, s, Kind == Blend8::Plain ? s : blended, as, Colours);
    }
}

template <int Colours> void blendRow8(BlendMode mode, uchar *dst, const uchar *const *src, const uchar *alpha, qint64 n)
{
    if (mode == BlendMode::Normal || mode == BlendMode::Dissolve)
        blendRow8<Colours, Blend8::Plain>(mode, dst, src, alpha, n, nullptr);
    else if (isNonSeparable(mode))
        blendRow8<Colours, Blend8::Whole>(mode, dst, src, alpha, n, nullptr);
    else
        blendRow8<Colours, Blend8::Table>(mode, dst, src, alpha, n, blendTable(mode));
}

// The float row loop for one number of colours, known to the compiler.
template <int Colours> void blendRowF(BlendMode mode, float *dst, const float *const *src, const float *alpha, qint64 n)
{
    constexpr int stride = Colours + 1;
    const bool whole = isNonSeparable(mode);
    for (qint64 x = 0; x < n; ++x, dst += stride) {
        const float as = alpha[x];
        if (as <= 0)
            continue;
        float s[4];
        float blended[4];
        for (int c = 0; c < Colours; ++c)
            s[c] = src[c][x];
        if (whole) {
            blendWholeColor(mode, Colours, dst, s, blended);
        } else {
            for (int c = 0; c < Colours; ++c)
                blended[c] = blendChannel(mode, dst[c], s[c]);
        }
        compositeF(dst, s, blended, as, Colours);
    }
}

} // namespace

void blendRow(BlendMode mode, uchar *dst, int colours, const uchar *const *src, const uchar *alpha, qint64 n)
{
    if (colours == 1)
        blendRow8<1>(mode, dst, src, alpha, n);
    else if (colours == 3)
        blendRow8<3>(mode, dst, src, alpha, n);
    else
        blendRow8<4>(mode, dst, src, alpha, n);
}

void blendRow(BlendMode mode, float *dst, int colours, const float *const *src, const float *alpha, qint64 n)
{
    if (colours == 1)
        blendRowF<1>(mode, dst, src, alpha, n);
    else if (colours == 3)
        blendRowF<3>(mode, dst, src, alpha, n);
    else
        blendRowF<4>(mode, dst, src, alpha, n);
}

} // namespace PSD
