// SPDX-License-Identifier: MIT
// How the channel rows of the image data section become pixels: the image format for each colour
// mode and depth, the two orders of gathering rows (plane by plane, or row by row across all
// channels), the removal of the white matte from transparent merged images, and the CMYK and
// Lab conversions.
#pragma once

#include "psd/psdrecords.h"

#include "frame/scaledrows.h"

#include <QByteArray>
#include <QIODevice>
#include <QImage>

#include <vector>

namespace PSD {

// The framing of the image data section, built before any pixel is decoded.
struct ImageData
{
    quint16 compression = Raw;
    quint32 rowBytes = 0; // (width * depth + 7) / 8
    quint32 width = 0; // samples per row, for undoing ZIP prediction
    quint16 depth = 0;
    std::vector<quint32> byteCounts; // PackBits only: channel c, row y at c * height + y
    qint64 firstRowOffset = 0; // device position of the first byte of the first row

    quint32 byteCount(quint32 index) const { return compression == PackBits ? byteCounts[index] : rowBytes; }
};

// The format for a colour mode and depth, or Format_Invalid when the combination is not supported.
// hasMergedTransparency tells whether an extra channel of the merged image is its alpha.
QImage::Format chooseImageFormat(const Header &header, bool hasMergedTransparency);

// One red, green or blue component of a CMYK pixel, as the merged reader converts it: the
// stored (inverted) ink sample and black sample, both from 0 to N.
int cmykToRgbComponent(int sample, int black, int N);

// c raised to 1/2.4, approximated on the bits of the IEEE-754 double.
double approxPow(double c);

// Fills image (already allocated, filled and given its palette) from the channel rows that start
// at the device's current position. Logs and returns false when a row cannot be read or sought.
bool decodeChannelRows(QIODevice *device, const Header &header, const ImageData &data, QImage &image);

// Whether the channel rows of an image of this format can be decoded a scan line at a time on
// this device, for a reduction.
bool canDecodeIntoReduction(QIODevice *device, const Header &header, QImage::Format format);
// Decodes the channel rows a scan line at a time into rows (started for the document's size in
// format), holding one scan line of the document; the same rows and checks as decodeChannelRows.
bool decodeChannelRowsReduced(
    QIODevice *device, const Header &header, const ImageData &data, QImage::Format format, Frame::ScaledRows &rows);

} // namespace PSD
