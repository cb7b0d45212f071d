// SPDX-License-Identifier: MIT
// Packed true-colour pixels to opaque RGB32, shared by the readers whose lines store three
// colour bytes a pixel.
#pragma once

#include <QtGlobal>

namespace Frame {

// How a line stores its pixels: three bytes in blue-green-red or red-green-blue order, or four
// bytes whose first one is ignored, followed by the three in either order.
enum class PackedLayout { Bgr24, Rgb24, Xbgr32, Xrgb32 };

// Writes width opaque 0xAARRGGBB pixels to out from the width packed pixels at in. Reads no
// byte past the last pixel. Most of the line goes through vector instructions where the
// processor has them (SSSE3 on x86, Advanced SIMD on arm64).
void packedToRgb32(PackedLayout layout, const uchar *in, quint32 *out, int width);

// The same for short pieces of a line, where the scalar end of packedToRgb32 would be most of
// the work: may convert whole groups of four pixels, writing up to packedRoundedPixels(width)
// pixels to out and reading up to packedRoundedBytes(layout, width) bytes from in.
void packedToRgb32Rounded(PackedLayout layout, const uchar *in, quint32 *out, int width);
constexpr qsizetype packedRoundedPixels(int width)
{
    return (qsizetype(width) + 3) / 4 * 4;
}
constexpr qsizetype packedRoundedBytes(PackedLayout layout, int width)
{
    const bool three = layout == PackedLayout::Bgr24 || layout == PackedLayout::Rgb24;
    return packedRoundedPixels(width) * (three ? 3 : 4) + (three ? 4 : 0);
}

// Writes width 0xAARRGGBB pixels to out from planes of one byte a pixel: red, green, blue and
// alpha, or opaque pixels when alpha is null. For the readers whose rows store a colour at a
// time. Sixteen pixels a step go through vector instructions (SSE2 on x86, Advanced SIMD on
// arm64, both always there). The planes must not overlap out.
void planesToRgb32(
    const uchar *red, const uchar *green, const uchar *blue, const uchar *alpha, quint32 *out, int width);

} // namespace Frame
