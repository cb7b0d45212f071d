// SPDX-License-Identifier: MIT
// The sample depth a writer keeps from a source image: formats with more than 8 bits a channel
// (the 10-bit, 16-bit and floating-point ones) are written with 16-bit samples, all others with
// 8-bit ones. Grayscale8, Indexed8, Mono and BGR888 go the 8-bit way.
#pragma once

#include <QImage>

namespace Frame {

inline bool hasSixteenBitSamples(const QImage &image)
{
    switch (image.format()) {
    case QImage::Format_BGR30:
    case QImage::Format_A2BGR30_Premultiplied:
    case QImage::Format_RGB30:
    case QImage::Format_A2RGB30_Premultiplied:
    case QImage::Format_RGBX64:
    case QImage::Format_RGBA64:
    case QImage::Format_RGBA64_Premultiplied:
    case QImage::Format_Grayscale16:
        return true;
    default:
        // The 8-bit formats all have a depth of 32 bits or less, the floating-point ones more.
        return image.depth() > 32;
    }
}

} // namespace Frame
