// SPDX-License-Identifier: MIT
// The arithmetic of Photoshop's blend modes, on values and on scan lines: the mode formulas (b the
// backdrop, s the layer), the 8-bit tables made from them, and the compositing of one row of a
// layer onto one row of a canvas. No records, no input: what a row holds is the caller's.
#pragma once

#include "psd/psdrecords.h"

#include <algorithm>

namespace PSD {

// The separable modes on values from 0 to 1 (b the backdrop, s the layer).
template <typename F> F blendChannel(BlendMode mode, F b, F s);
// The same on 8-bit values: the formula in double precision, rounded.
quint8 blendChannel8(BlendMode mode, quint8 b, quint8 s);
// Whether a mode works on whole colours (hue, saturation, colour, luminosity, darker and
// lighter colour) rather than channel by channel.
bool isNonSeparable(BlendMode mode);
// The non-separable modes on RGB colours from 0 to 1.
template <typename F> void blendColor(BlendMode mode, const F b[3], const F s[3], F out[3]);

// a * b / 255, rounded.
inline int mul255(int a, int b)
{
    const int t = a * b + 128;
    return (t + (t >> 8)) >> 8;
}

// The two sample types of a canvas, 8-bit values and floats from 0 to 1: the full value, the
// product of two values and the inverse of one.
template <typename T> struct SampleScale;
template <> struct SampleScale<quint8>
{
    static constexpr int Max = 255;
    static quint8 scale(quint8 a, quint8 b) { return quint8(mul255(a, b)); }
    static quint8 invert(quint8 a) { return quint8(255 - a); }
};
template <> struct SampleScale<float>
{
    static constexpr float Max = 1.0f;
    static float scale(float a, float b) { return a * b; }
    static float invert(float a) { return 1.0f - a; }
};

// The colours of a non-separable mode for any number of channels: grey has neither hue nor
// saturation (so those modes keep the backdrop and luminosity takes the layer); CMYK blends its
// first three channels as a colour and takes black from the backdrop, or from the layer for
// luminosity.
template <typename F> void blendWholeColor(BlendMode mode, int colours, const F *b, const F *s, F *out)
{
    if (colours == 1) {
        if (mode == BlendMode::DarkerColor)
            out[0] = std::min(b[0], s[0]);
        else if (mode == BlendMode::LighterColor)
            out[0] = std::max(b[0], s[0]);
        else
            out[0] = mode == BlendMode::Luminosity ? s[0] : b[0];
        return;
    }
    if (colours == 4 && (mode == BlendMode::DarkerColor || mode == BlendMode::LighterColor)) {
        const F sumB = b[0] + b[1] + b[2] + b[3];
        const F sumS = s[0] + s[1] + s[2] + s[3];
        const bool takeS = mode == BlendMode::DarkerColor ? sumS < sumB : sumS > sumB;
        std::copy(takeS ? s : b, (takeS ? s : b) + 4, out);
        return;
    }
    blendColor(mode, b, s, out);
    if (colours == 4)
        out[3] = mode == BlendMode::Luminosity ? s[3] : b[3];
}

// One row of a layer onto one row of a canvas whose pixels hold their colours and then their
// alpha, not premultiplied: src[c] the layer's colour rows, alpha its effective alpha (opacity,
// masks and clipping applied), n pixels.
void blendRow(BlendMode mode, uchar *dst, int colours, const uchar *const *src, const uchar *alpha, qint64 n);
void blendRow(BlendMode mode, float *dst, int colours, const float *const *src, const float *alpha, qint64 n);

// Dissolve draws each pixel fully or not at all, with the alpha as its chance; the pattern is
// a hash of the position, so a document always looks the same.
template <typename T> void dissolveRow(T *alpha, qint64 n, qint64 x0, qint64 y)
{
    for (qint64 x = 0; x < n; ++x) {
        quint32 h = quint32(x0 + x) * 0x9E3779B1u ^ quint32(y) * 0x85EBCA77u;
        h ^= h >> 15;
        h *= 0x2C1B3C6Du;
        h ^= h >> 12;
        const float chance = float(alpha[x]) / float(SampleScale<T>::Max);
        alpha[x] = (h & 0xFFFF) < quint32(chance * 65536.0f) ? T(SampleScale<T>::Max) : T(0);
    }
}

} // namespace PSD
