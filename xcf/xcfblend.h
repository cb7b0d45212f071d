// SPDX-License-Identifier: MIT
// Per-pixel layer-mode arithmetic of the XCF reader, on 8-bit values.
//
// The results must be bit-exact, down to which steps run in single and which in double
// precision, so every formula spells out its types. The library is built with floating-point
// contraction off; the one fused multiply-add of the mixing step is written out with std::fma.
#pragma once

#include <QRgb>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <type_traits>

namespace XcfBlend {

// The rounded value of a * b / 255 for a, b in 0..255.
constexpr int mul255(int a, int b)
{
    const int t = a * b + 128;
    return (t + (t >> 8)) >> 8;
}

// The modes with a formula, each legacy mode folded onto the same formula as its newer twin.
enum Formula {
    NoFormula,
    Normal,
    Multiply,
    Screen,
    Overlay,
    Difference,
    Addition,
    Subtract,
    DarkenOnly,
    LightenOnly,
    HsvHue,
    HsvSaturation,
    HslColor,
    HsvValue,
    Divide,
    Dodge,
    Burn,
    HardLight,
    SoftLight,
    GrainExtract,
    GrainMerge,
    VividLight,
    LinearLight,
};

// Which of the three per-pixel routines asks.
enum class Routine { RgbOverRgb, GreyAlphaOverRgb, GreyAlphaOverGrey };

Formula formulaFor(unsigned mode, Routine routine);

// True for the modes whose result alpha is the union of both alphas (normal, dissolve, behind).
bool modeSetsAlpha(unsigned mode);

// Whether the layer's own alpha (not the minimum with the result's) weighs the mix.
inline bool usesLayerAlphaOnly(unsigned mode, Routine routine)
{
    if (mode == 0 || mode == 1 || mode == 28)
        return true;
    return routine == Routine::RgbOverRgb && (mode == 48 || mode == 50);
}

struct Hsx
{
    int h, s, x;
};

Q_ALWAYS_INLINE Hsx rgbToHsv8(int r, int g, int b)
{
    const int max = std::max({ r, g, b });
    const int min = std::min({ r, g, b });
    const int delta = max - min;
    if (max == 0)
        return { 0, 0, 0 };
    const double sat = double(delta) * 255.0 / double(max);
    Hsx out { 0, int(sat), max };
    if (sat == 0.0)
        return out;
    double h;
    if (max == r)
        h = double(g - b) / double(delta);
    else if (max == g)
        h = double(b - r) / double(delta) + 2.0;
    else
        h = double(r - g) / double(delta) + 4.0;
    h *= 42.5;
    if (h < 0)
        h += 255;
    if (h > 255)
        h -= 255;
    out.h = int(h);
    return out;
}

Q_ALWAYS_INLINE QRgb hsvToRgb8(int hue, int saturation, int value)
{
    if (saturation == 0)
        return qRgb(value, value, value);
    const double h = double(hue) * 6.0 / 255.0;
    const int i = int(h);
    const double f = h - i;
    const double s = double(saturation) / 255.0;
    const double v = double(value) / 255.0;
    const double p = v * (1.0 - s);
    const double q = v * (1.0 - s * f);
    const double t = v * (1.0 - s * (1.0 - f));
    double r, g, b;
    switch (i) {
    case 0:
        r = v, g = t, b = p;
        break;
    case 1:
        r = q, g = v, b = p;
        break;
    case 2:
        r = p, g = v, b = t;
        break;
    case 3:
        r = p, g = q, b = v;
        break;
    case 4:
        r = t, g = p, b = v;
        break;
    default:
        r = v, g = p, b = q;
        break;
    }
    return qRgb(int(r * 255), int(g * 255), int(b * 255));
}

inline Hsx rgbToHsl8(int r, int g, int b)
{
    const int max = std::max({ r, g, b });
    const int min = std::min({ r, g, b });
    const int delta = max - min;
    const double half = double(max + min) * 0.5;
    Hsx out { 0, 0, int(half) };
    if (max == min)
        return out;
    const int w = half < 128 ? max + min : 511 - max - min;
    out.s = int(double(delta) * 255.0 / double(w));
    out.h = rgbToHsv8(r, g, b).h;
    return out;
}

inline int hueRamp(double m1, double m2, double h)
{
    if (h > 255)
        h -= 255;
    else if (h < 0)
        h += 255;
    double value;
    if (h < 42.5)
        value = m1 + (m2 - m1) * h / 42.5;
    else if (h < 127.5)
        value = m2;
    else if (h < 170)
        value = m1 + (m2 - m1) * (170 - h) / 42.5;
    else
        value = m1;
    return int(value * 255);
}

inline QRgb hslToRgb8(int hue, int saturation, int lightness)
{
    if (saturation == 0)
        return qRgb(lightness, lightness, lightness);
    const double L = lightness;
    const double S = saturation;
    const double m2 = lightness <= 127 ? L * (255 + S) / 65025 : (L + S - L * S / 255) / 255;
    const double m1 = L / 127.5 - m2;
    return qRgb(hueRamp(m1, m2, hue + 85), hueRamp(m1, m2, hue), hueRamp(m1, m2, hue - 85));
}

// One channel of the modes whose channels are independent. `channel` is 0 for red, 1 for green,
// 2 for blue (linear light treats red apart).
template <Formula F> inline int channelResult(int d, int s, int channel)
{
    if constexpr (F == Normal) {
        return s;
    } else if constexpr (F == Multiply) {
        return mul255(d, s);
    } else if constexpr (F == Screen) {
        return 255 - mul255(255 - d, 255 - s);
    } else if constexpr (F == Overlay) {
        return mul255(d, d + mul255(2 * s, 255 - d));
    } else if constexpr (F == Difference) {
        return std::abs(d - s);
    } else if constexpr (F == Addition) {
        return std::min(d + s, 255);
    } else if constexpr (F == Subtract) {
        return std::max(d - s, 0);
    } else if constexpr (F == DarkenOnly) {
        return std::min(d, s);
    } else if constexpr (F == LightenOnly) {
        return std::max(d, s);
    } else if constexpr (F == Divide) {
        return std::min(255, 256 * d / (s + 1));
    } else if constexpr (F == Dodge) {
        return std::min(255, 256 * d / (256 - s));
    } else if constexpr (F == Burn) {
        return 255 - std::min(255, 256 * (255 - d) / (s + 1));
    } else if constexpr (F == HardLight) {
        if (s <= 128)
            return std::min(255, s * d / 128);
        return 255 - (255 - d) * (511 - 2 * s) / 256;
    } else if constexpr (F == SoftLight) {
        return mul255(255 - mul255(255 - d, 255 - s), d) + mul255(mul255(d, s), 255 - d);
    } else if constexpr (F == GrainExtract) {
        return std::min(std::max(d - s, -128), 127) + 128;
    } else if constexpr (F == GrainMerge) {
        return std::min(std::max(d + s, 128), 383) - 128;
    } else if constexpr (F == VividLight) {
        const float A = float(s) / 255.0f;
        const float B = float(d) / 255.0f;
        float R;
        if (A <= 0.5f)
            R = A > 0.0f ? 1.0f - (1.0f - B) / (2.0f * A) : 0.0f;
        else
            R = A < 1.0f ? B / (2.0f * (1.0f - A)) : 0.0f;
        return std::clamp(int(R * 255.0f), 0, 255);
    } else if constexpr (F == LinearLight) {
        if (s <= 128) {
            const int v = d + 2 * s;
            return v <= 255 ? 0 : std::min(v - 255, 255);
        }
        return std::min(255, d + 2 * s - (channel == 0 ? 256 : 254));
    } else {
        // The colour modes have no per-channel formula; formulaFor() never routes them here.
        return 0;
    }
}

// The mode's result colour (alpha not set) for a layer pixel and a result pixel.
template <Formula F> inline void modeResult(QRgb layer, QRgb result, int out[3])
{
    if constexpr (F == HsvHue || F == HsvSaturation || F == HsvValue || F == HslColor) {
        QRgb c;
        if constexpr (F == HslColor) {
            const Hsx l = rgbToHsl8(qRed(layer), qGreen(layer), qBlue(layer));
            const Hsx r = rgbToHsl8(qRed(result), qGreen(result), qBlue(result));
            c = hslToRgb8(l.h, l.s, r.x);
        } else {
            const Hsx l = rgbToHsv8(qRed(layer), qGreen(layer), qBlue(layer));
            const Hsx r = rgbToHsv8(qRed(result), qGreen(result), qBlue(result));
            if constexpr (F == HsvHue)
                c = hsvToRgb8(l.h, r.s, r.x);
            else if constexpr (F == HsvSaturation)
                c = hsvToRgb8(r.h, l.s, r.x);
            else
                c = hsvToRgb8(r.h, r.s, l.x);
        }
        out[0] = qRed(c);
        out[1] = qGreen(c);
        out[2] = qBlue(c);
    } else {
        out[0] = channelResult<F>(qRed(result), qRed(layer), 0);
        out[1] = channelResult<F>(qGreen(result), qGreen(layer), 1);
        out[2] = channelResult<F>(qBlue(result), qBlue(layer), 2);
    }
}

// The weight of the layer in the mix: its alpha (or the smaller of both alphas), opacity and
// mask value (-1 for none) multiplied in.
inline int layerWeight(int alpha, int opacity, int mask)
{
    int a = mul255(opacity, alpha);
    if (mask >= 0)
        a = mul255(mask, a);
    return a;
}

// Mixes a mode result into the result channel: single precision with the second product fused
// into the sum, then a small bias added in double precision before truncation.
inline int mixChannel(float ratio, int res, int d)
{
    const float x = std::fma(1.0f - ratio, float(d), ratio * float(res));
    return int(double(x) + 0.0001);
}

// The whole of one RGB-over-RGB pixel for a layer pixel whose alpha is not 0, with the mode's
// formula F. Returns the new result pixel.
template <Formula F>
inline QRgb blendRgb(QRgb layer, QRgb result, int opacity, int mask, bool layerAlphaOnly, bool setsAlpha)
{
    int res[3];
    modeResult<F>(layer, result, res);
    const int resultAlpha = qAlpha(result);
    const int alpha = layerAlphaOnly ? qAlpha(layer) : std::min(qAlpha(layer), resultAlpha);
    const int a = layerWeight(alpha, opacity, mask);
    const int u = resultAlpha + mul255(a, 255 - resultAlpha);
    const float ratio = u == 0 ? 1.0f : float(a) / float(u);
    const int r = mixChannel(ratio, res[0], qRed(result));
    const int g = mixChannel(ratio, res[1], qGreen(result));
    const int b = mixChannel(ratio, res[2], qBlue(result));
    return qRgba(r, g, b, setsAlpha ? u : resultAlpha);
}

// The grey of a pixel as the grey-alpha routines see it.
inline int greyOf(QRgb c)
{
    return (11 * qRed(c) + 16 * qGreen(c) + 5 * qBlue(c)) >> 5;
}

// A grey-alpha layer pixel (grey s, alpha layerAlpha, not 0) over an RGB result pixel.
template <Formula F>
inline QRgb blendGreyAlphaOverRgb(
    int s, int layerAlpha, QRgb result, int opacity, int mask, bool layerAlphaOnly, bool setsAlpha)
{
    const int d = greyOf(result);
    const int res = channelResult<F>(d, s, 0);
    const int resultAlpha = qAlpha(result);
    const int alpha = layerAlphaOnly ? layerAlpha : std::min(layerAlpha, resultAlpha);
    const int a = layerWeight(alpha, opacity, mask);
    const int u = resultAlpha + mul255(a, 255 - resultAlpha);
    const float ratio = u == 0 ? 1.0f : float(a) / float(u);
    const int v = mixChannel(ratio, res, d);
    return qRgba(v, v, v, setsAlpha ? u : resultAlpha);
}

// A grey-alpha layer pixel over a grey result level d; returns the new level.
template <Formula F> inline int blendGreyAlphaOverGrey(int s, int layerAlpha, int d, int opacity, int mask)
{
    const int res = channelResult<F>(d, s, 0);
    const int a = layerWeight(layerAlpha, opacity, mask);
    const float f = float(a) / 255.0f;
    const float x = f * float(res) + (1.0f - f) * float(d);
    return int(double(x) + 0.0001);
}

// Calls fn(std::integral_constant<Formula, F>{}) with the formula as a compile-time constant.
template <typename Fn> inline void withFormula(Formula formula, Fn &&fn)
{
#define XCF_FORMULA_CASE(F)                                                                                            \
    case F:                                                                                                            \
        fn(std::integral_constant<Formula, F> {});                                                                     \
        break;
    switch (formula) {
        XCF_FORMULA_CASE(Normal)
        XCF_FORMULA_CASE(Multiply)
        XCF_FORMULA_CASE(Screen)
        XCF_FORMULA_CASE(Overlay)
        XCF_FORMULA_CASE(Difference)
        XCF_FORMULA_CASE(Addition)
        XCF_FORMULA_CASE(Subtract)
        XCF_FORMULA_CASE(DarkenOnly)
        XCF_FORMULA_CASE(LightenOnly)
        XCF_FORMULA_CASE(HsvHue)
        XCF_FORMULA_CASE(HsvSaturation)
        XCF_FORMULA_CASE(HslColor)
        XCF_FORMULA_CASE(HsvValue)
        XCF_FORMULA_CASE(Divide)
        XCF_FORMULA_CASE(Dodge)
        XCF_FORMULA_CASE(Burn)
        XCF_FORMULA_CASE(HardLight)
        XCF_FORMULA_CASE(SoftLight)
        XCF_FORMULA_CASE(GrainExtract)
        XCF_FORMULA_CASE(GrainMerge)
        XCF_FORMULA_CASE(VividLight)
        XCF_FORMULA_CASE(LinearLight)
    case NoFormula:
        break;
    }
#undef XCF_FORMULA_CASE
}

} // namespace XcfBlend
