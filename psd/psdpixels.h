// SPDX-License-Identifier: MIT
// How the channel rows of the image data section become pixels: the image format for each colour
// mode and depth, and the two orders of gathering rows (plane by plane, or row by row across all
// channels), with the colours of psdcolour applied on the way.
#pragma once

#include "psd/psdcolour.h"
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
