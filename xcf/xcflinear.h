// SPDX-License-Identifier: MIT
// Blending and compositing in linear light, as GIMP 2.10 and 3 do for their own layer modes: the
// 8-bit perceptual (sRGB-curve) values of the layer and the result are taken to linear light
// through a table, blended and mixed there in single precision, and the mix is taken back to
// 8 bits through the inverse curve, exactly rounded. The result keeps its colour space.
#pragma once

#include <QRgb>

#include <algorithm>

namespace XcfLinear {

// The GIMP 2.10 modes composited here (the values of XCFImageFormat::LayerModeType).
enum Mode : unsigned {
    Overlay = 23,
    Normal = 28,
    Multiply = 30,
    Screen = 31,
    Difference = 32,
    Addition = 33,
    Subtract = 34,
    DarkenOnly = 35,
    LightenOnly = 36,
    // Any other mode, blended beforehand on perceptual values by the caller.
    Preblended = 1000,
};

// GIMP's composite modes (the values of XCFImageFormat::GimpCompositeMode, auto resolved).
enum class Composite { Union = 1, ClipToBackdrop = 2, ClipToLayer = 3, Intersect = 4 };

bool handlesMode(unsigned mode);

// The 8-bit value of each linear value, rounded to the nearest code as the sRGB curve maps it.
struct Curve
{
    float toLinear[256];
    // The code for each of 4096 equal steps of linear light, from below; fromLinear() corrects it
    // upwards against the exact midpoints between codes.
    unsigned char bucket[4096];
    float midpoint[256]; // linear light halfway between code c and c + 1 (c = 255: above 1)
    float toLinearFine[4097]; // the curve at 4096 equal steps of perceptual value, for blends there

    unsigned char fromLinear(float v) const
    {
        if (!(v > 0.0f))
            return 0;
        if (v >= 1.0f)
            return 255;
        int c = bucket[int(v * 4096.0f)];
        while (v >= midpoint[c])
            ++c;
        return static_cast<unsigned char>(c);
    }

    // A perceptual value of 0 .. 1 in linear light.
    float perceptualToLinear(float p) const
    {
        p = std::clamp(p, 0.0f, 1.0f) * 4096.0f;
        const int i = std::min(int(p), 4095);
        const float f = p - float(i);
        return toLinearFine[i] + f * (toLinearFine[i + 1] - toLinearFine[i]);
    }
};

const Curve &srgbCurve();

// How one layer is composited: its mode, whether its blend runs on perceptual values, and its
// composite mode.
struct Plan
{
    unsigned mode = Normal;
    bool perceptualBlend = false;
    Composite composite = Composite::Union;
};

// Composites `count` layer pixels (8-bit ARGB, not premultiplied) onto the result pixels `d`
// (the same), each weighed by opacity (0 .. 255) and, where `mask` is not null, by its mask value.
// A Preblended plan takes the blend of each pixel from `blended` (8-bit perceptual values).
void compositeSpan(const Plan &plan, const QRgb *layer, QRgb *d, int count, int opacity, const unsigned char *mask,
    const QRgb *blended = nullptr);

// Mixes `count` pixels of `above` into `below` by weight (an opacity of 0 .. 255 times a mask
// value, 255 where there is no mask), in linear light, alpha included.
void mixSpan(const QRgb *above, QRgb *below, int count, int opacity, const unsigned char *mask);

} // namespace XcfLinear
