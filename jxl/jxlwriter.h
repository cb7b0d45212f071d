// SPDX-License-Identifier: MIT
// JPEG XL writing on libjxl's encoder: one QImage becomes a single-frame file, lossless at
// quality 100 and lossy below with a frame distance derived from the quality.
#pragma once

#include <QImage>

class QIODevice;

namespace JpegXL {

constexpr int DefaultQuality = 90;

// Above 100 is 100 (lossless); below 0 is the default.
int clampQuality(int quality);

// The sample depth the writer encodes a source format with.
enum class DepthClass { EightBit, SixteenBit };
DepthClass depthClassOf(const QImage &image);

// Encodes the whole file in memory with the clamped quality (stored back into *quality) and
// writes it to the device in one piece; nothing is written unless encoding finished.
bool writeImage(QIODevice *device, const QImage &image, int *quality);

} // namespace JpegXL
