// SPDX-License-Identifier: MIT
#include "xcf/xcflinear.h"

#include <cmath>

namespace XcfLinear {

namespace {

// The sRGB curve from a perceptual value of 0 .. 1 to linear light: a straight piece up to
// 0.04045, a power curve above it. For example, 0.5 gives about 0.214.
double decode(double p)
{
    return p <= 0.04045 ? p / 12.92 : std::pow((p + 0.055) / 1.055, 2.4);
}

Curve makeCurve()
{
    Curve curve;
    for (int c = 0; c < 256; ++c) {
        curve.toLinear[c] = float(decode(c / 255.0));
        // The halfway point is taken between the codes and then decoded, so fromLinear() rounds to
        // the nearest code, not to the nearest linear value. The 2.0 at 255 is a stop that no
        // value below 1 reaches, which keeps the upward searches inside the table.
        curve.midpoint[c] = c == 255 ? 2.0f : float(decode((c + 0.5) / 255.0));
    }
    // The entry at 4096 is needed because perceptualToLinear() reads i + 1 with i up to 4095.
    for (int i = 0; i <= 4096; ++i)
        curve.toLinearFine[i] = float(decode(i / 4096.0));
    // Steps and midpoints both rise, so c carries on from one step to the next instead of starting
    // again at 0.
    int c = 0;
    for (int i = 0; i < 4096; ++i) {
        const float v = float(i) / 4096.0f;
        while (v >= curve.midpoint[c])
            ++c;
        // Each bucket holds the code of its step's lower edge, so a value within the step needs
        // that code or a higher one. For example, 0.0002 falls in bucket 0, passes midpoint[0]
        // (about 0.00015) and becomes code 1.
        curve.bucket[i] = static_cast<unsigned char>(c);
    }
    return curve;
}

// The blend of result value d and layer value s, both in the blend's own space.
template <unsigned M> inline float blend(float d, float s)
{
    // Results may leave 0 .. 1 (Addition of 0.7 and 0.6 gives 1.3); the callers' conversions clamp
    // them. The final branch stands for LightenOnly, so a new mode without a branch of its own
    // would silently take the maximum.
    if constexpr (M == Normal)
        return s;
    else if constexpr (M == Multiply)
        return d * s;
    else if constexpr (M == Screen)
        return d + s - d * s;
    else if constexpr (M == Overlay)
        return d < 0.5f ? 2.0f * d * s : 1.0f - 2.0f * (1.0f - d) * (1.0f - s);
    else if constexpr (M == Difference)
        return std::fabs(d - s);
    else if constexpr (M == Addition)
        return d + s;
    else if constexpr (M == Subtract)
        return d - s;
    else if constexpr (M == DarkenOnly)
        return std::min(d, s);
    else
        return std::max(d, s);
}

// The alpha of the composite of layer alpha a over result alpha da.
template <Composite C> Q_ALWAYS_INLINE float compositeAlpha(float a, float da)
{
    // With a = 0.5 and da = 0.4, Union gives 0.7, ClipToBackdrop 0.4, ClipToLayer 0.5 and
    // Intersect 0.2.
    if constexpr (C == Composite::Union)
        return a + da - a * da;
    else if constexpr (C == Composite::ClipToBackdrop)
        return da;
    else if constexpr (C == Composite::ClipToLayer)
        return a;
    else
        return a * da;
}

// One channel of the composite: layer code l over result code d (b: the preblended code), with
// alphas a, da and the composite's alpha oa, back to an 8-bit code.
template <unsigned M, bool PerceptualBlend, Composite C>
Q_ALWAYS_INLINE int compositeChannel(const Curve &curve, int l, int d, int b, float a, float da, float oa)
{
    const float L = curve.toLinear[l];
    const float D = curve.toLinear[d];
    float B;
    // A perceptual blend is clamped to 0 .. 1 on its way to linear light; a linear one goes into
    // the mix unclamped, and only the mixed value is limited.
    if constexpr (M == Normal)
        B = L;
    else if constexpr (M == Preblended)
        B = curve.toLinear[b];
    else if constexpr (PerceptualBlend)
        B = curve.perceptualToLinear(blend<M>(float(d) / 255.0f, float(l) / 255.0f));
    else
        B = blend<M>(D, L);
    // Colours are not premultiplied, so the weights must sum to 1. Union's parts (layer alone,
    // result alone, both) sum to oa, hence the division: a = da = 0.5 gives three parts of 0.25
    // and oa = 0.75. The other composites' weights sum to 1 already. Normal needs no separate
    // overlap term, as its blend is the layer's own colour.
    float v;
    if constexpr (M == Normal && C == Composite::Union)
        v = (L * a + D * da * (1.0f - a)) / oa;
    else if constexpr (C == Composite::Union)
        v = (L * a * (1.0f - da) + D * da * (1.0f - a) + B * a * da) / oa;
    else if constexpr (C == Composite::ClipToBackdrop)
        v = D * (1.0f - a) + B * a;
    else if constexpr (C == Composite::ClipToLayer)
        v = L * (1.0f - da) + B * da;
    else
        v = B;
    return curve.fromLinear(v);
}

template <unsigned M, bool PerceptualBlend, Composite C>
void compositeSpanOf(
    const QRgb *layer, QRgb *out, int count, int opacity, const unsigned char *mask, const QRgb *blended)
{
    const Curve &curve = srgbCurve();
    // Brings alpha times opacity, each 0 .. 255, to 0 .. 1 in one multiplication: 128 and 128 give
    // about 0.25.
    const float weight = float(opacity) / (255.0f * 255.0f);
    for (int i = 0; i < count; ++i) {
        const QRgb l = layer[i];
        float a = float(qAlpha(l)) * weight;
        if (mask)
            a *= float(mask[i]) / 255.0f;
        if (!(a > 0.0f))
            continue;
        const QRgb d = out[i];
        const float da = float(qAlpha(d)) / 255.0f;
        const float oa = compositeAlpha<C>(a, da);
        // With a above 0, this happens where the result pixel is transparent under ClipToBackdrop
        // or Intersect. Union cannot get here, so its division by oa is never by zero.
        if (!(oa > 0.0f)) {
            // Nothing is left to see; the colour of the transparent pixel stays.
            out[i] = d & 0x00ffffffu;
            continue;
        }
        // Other modes must not touch `blended`, which is null by default.
        const QRgb b = M == Preblended ? blended[i] : 0;
        const int r = compositeChannel<M, PerceptualBlend, C>(curve, qRed(l), qRed(d), qRed(b), a, da, oa);
        const int g = compositeChannel<M, PerceptualBlend, C>(curve, qGreen(l), qGreen(d), qGreen(b), a, da, oa);
        const int bl = compositeChannel<M, PerceptualBlend, C>(curve, qBlue(l), qBlue(d), qBlue(b), a, da, oa);
        out[i] = qRgba(r, g, bl, int(oa * 255.0f + 0.5f));
    }
}

using SpanFn = void (*)(const QRgb *, QRgb *, int, int, const unsigned char *, const QRgb *);

// Turns the run-time composite into a compile-time instance, so the pixel loop tests neither mode
// nor composite.
template <unsigned M, bool P> SpanFn pickComposite(Composite composite)
{
    switch (composite) {
    case Composite::ClipToBackdrop:
        return &compositeSpanOf<M, P, Composite::ClipToBackdrop>;
    case Composite::ClipToLayer:
        return &compositeSpanOf<M, P, Composite::ClipToLayer>;
    case Composite::Intersect:
        return &compositeSpanOf<M, P, Composite::Intersect>;
    case Composite::Union:
        break;
    }
    return &compositeSpanOf<M, P, Composite::Union>;
}

template <unsigned M> SpanFn pickBlend(const Plan &plan)
{
    return plan.perceptualBlend ? pickComposite<M, true>(plan.composite) : pickComposite<M, false>(plan.composite);
}

} // namespace

// Must agree with the switch in compositeSpan(): a mode refused here has to be blended by the
// caller and passed as Preblended, since an unlisted mode is composited there as Normal.
bool handlesMode(unsigned mode)
{
    switch (mode) {
    case Overlay:
    case Normal:
    case Multiply:
    case Screen:
    case Difference:
    case Addition:
    case Subtract:
    case DarkenOnly:
    case LightenOnly:
        return true;
    default:
        return false;
    }
}

const Curve &srgbCurve()
{
    // Built once, on the first call; the language makes that initialisation thread-safe, and the
    // reference stays valid afterwards.
    static const Curve curve = makeCurve();
    return curve;
}

// A cross-fade rather than a layer placed on top: `below` loses the share m that `above` gains.
// With m = 0.5, an opaque pixel over a transparent one gives alpha 0.5 in the opaque pixel's
// colour.
void mixSpan(const QRgb *above, QRgb *below, int count, int opacity, const unsigned char *mask)
{
    const Curve &curve = srgbCurve();
    for (int i = 0; i < count; ++i) {
        const float m = float(opacity) * float(mask ? mask[i] : 255) / (255.0f * 255.0f);
        const QRgb a = above[i];
        const QRgb b = below[i];
        const float aa = float(qAlpha(a)) / 255.0f * m;
        const float ba = float(qAlpha(b)) / 255.0f * (1.0f - m);
        const float oa = aa + ba;
        // Both shares are zero, so there is no colour to average and no weight to divide by;
        // unlike in compositeSpan(), the pixel's colour is cleared too.
        if (!(oa > 0.0f)) {
            below[i] = 0;
            continue;
        }
        const int as[3] = { qRed(a), qGreen(a), qBlue(a) };
        const int bs[3] = { qRed(b), qGreen(b), qBlue(b) };
        int rgb[3];
        for (int k = 0; k < 3; ++k)
            rgb[k] = curve.fromLinear((curve.toLinear[as[k]] * aa + curve.toLinear[bs[k]] * ba) / oa);
        below[i] = qRgba(rgb[0], rgb[1], rgb[2], int(oa * 255.0f + 0.5f));
    }
}

void compositeSpan(const Plan &plan, const QRgb *layer, QRgb *d, int count, int opacity, const unsigned char *mask,
    const QRgb *blended)
{
    // The routine is chosen once per span. A Preblended plan needs `blended` to hold `count`
    // pixels, as each pixel the layer contributes to reads its own entry.
    SpanFn fn = nullptr;
    switch (plan.mode) {
    case Preblended:
        fn = pickBlend<Preblended>(plan);
        break;
    case Overlay:
        fn = pickBlend<Overlay>(plan);
        break;
    case Multiply:
        fn = pickBlend<Multiply>(plan);
        break;
    case Screen:
        fn = pickBlend<Screen>(plan);
        break;
    case Difference:
        fn = pickBlend<Difference>(plan);
        break;
    case Addition:
        fn = pickBlend<Addition>(plan);
        break;
    case Subtract:
        fn = pickBlend<Subtract>(plan);
        break;
    case DarkenOnly:
        fn = pickBlend<DarkenOnly>(plan);
        break;
    case LightenOnly:
        fn = pickBlend<LightenOnly>(plan);
        break;
    default:
        fn = pickBlend<Normal>(plan);
        break;
    }
    fn(layer, d, count, opacity, mask, blended);
}

} // namespace XcfLinear
