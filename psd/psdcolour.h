// SPDX-License-Identifier: MIT
// The colours of the merged image: the white matte taken off a transparent merged image, and the
// CMYK and Lab conversions to RGB, on the samples of one row of all channels. The conversions
// are fixed to the last rounding step in double precision.
#pragma once

#include <QtGlobal>

#include <vector>

namespace PSD {

// The samples of one row of all channels the conversions use, channel after channel, in native
// order: channel c of pixel x is at c * width + x.
template <typename Sample> struct ChannelRow
{
    std::vector<Sample> samples;
    int width = 0;
    Sample *channel(int c) { return samples.data() + size_t(c) * size_t(width); }
    const Sample *channel(int c) const { return samples.data() + size_t(c) * size_t(width); }
};

// Takes the matte off one row of CMYK (alpha in channel 4) or Lab (alpha in channel 3) samples.
template <typename Sample> void unmatteCmykRow(ChannelRow<Sample> &row);
template <typename Sample> void unmatteLabRow(ChannelRow<Sample> &row);
// Takes the matte off one scan line of premultiplied RGBA of 8, 16 or 32 bits a component.
void unmatteRgbScanLine(uchar *line, int width, int depth);

// One row of CMYK (or Multichannel) or Lab samples into a scan line of m components of the
// samples' size; the fourth is the alpha channel where alphaFormat, else opaque.
template <typename Sample>
void cmykToRgb(const ChannelRow<Sample> &row, int channelCount, bool alphaFormat, int m, uchar *line);
template <typename Sample>
void labToRgb(const ChannelRow<Sample> &row, int channelCount, bool alphaFormat, int m, uchar *line);

// One red, green or blue component of a CMYK pixel, as the merged reader converts it: the
// stored (inverted) ink sample and black sample, both from 0 to N.
int cmykToRgbComponent(int sample, int black, int N);

// c raised to 1/2.4, approximated on the bits of the IEEE-754 double.
double approxPow(double c);

} // namespace PSD
