// SPDX-License-Identifier: MIT
#include "frame/imagehelpers.h"

#include <QDebug>
#include <QImageIOHandler>
#include <QPixelFormat>

#include <algorithm>
#include <cstring>

namespace Frame {

namespace {

// Sets the bytes after each line's last pixel to zero.
void clearLinePadding(QImage &image)
{
    const qsizetype used = (qsizetype(image.width()) * image.depth() + 7) / 8;
    const qsizetype padding = image.bytesPerLine() - used;
    if (padding <= 0 || image.isNull())
        return;
    for (int y = 0; y < image.height(); ++y)
        std::memset(image.scanLine(y) + used, 0, size_t(padding));
}

} // namespace

bool allocateImage(const QSize &size, QImage::Format format, QImage *image)
{
    if (!QImageIOHandler::allocateImage(size, format, image))
        return false;
    clearLinePadding(*image);
    return true;
}

QImage allocateImageOrWarn(const QSize &size, QImage::Format format)
{
    QImage image;
    if (!allocateImage(size, format, &image)) {
        warnAllocationFailed(size);
        return QImage();
    }
    return image;
}

void warnAllocationFailed(const QSize &size)
{
    qWarning() << "Failed to allocate image, invalid dimensions?" << size;
}

LineFormatConverter::LineFormatConverter(QImage::Format targetFormat)
    : m_targetFormat(targetFormat)
{
}

void LineFormatConverter::setTargetColorSpace(const QColorSpace &colorSpace)
{
    m_targetColorSpace = colorSpace;
}

void LineFormatConverter::setDefaultSourceColorSpace(const QColorSpace &colorSpace)
{
    m_defaultSourceColorSpace = colorSpace;
}

bool LineFormatConverter::isColorSpaceConversionNeeded(const QImage &image, const QColorSpace &target,
                                                       const QColorSpace &defaultSource)
{
    QColorSpace source = image.colorSpace();
    if (!source.isValid())
        source = defaultSource;
    if (!source.isValid() || !target.isValid())
        return false;
    // Custom curves or primaries (ICC profiles) cannot be compared cheaply: count them as
    // different, so that such images are always converted.
    const auto custom = QColorSpace::TransferFunction::Custom;
    const auto customPrimaries = QColorSpace::Primaries::Custom;
    if (source.transferFunction() == custom || target.transferFunction() == custom)
        return true;
    if (source.primaries() == customPrimaries || target.primaries() == customPrimaries)
        return true;
    return source.transferFunction() != target.transferFunction() || source.primaries() != target.primaries();
}

// Lines are converted this many pixels at a time; Qt converts an image of fewer than 2^17
// pixels on the calling thread.
constexpr qsizetype StripPixels = 65536;

// Whether converting a block of lines gives each line exactly what converting it alone gives:
// true for targets of 8 bits a colour channel, which Qt converts pixel by pixel. (Conversions
// into narrower formats may dither, and dithering carries from line to line.)
static bool convertsPixelByPixel(QImage::Format target)
{
    const QPixelFormat format = QImage::toPixelFormat(target);
    return format.colorModel() == QPixelFormat::RGB && format.redSize() == 8 && format.greenSize() == 8
        && format.blueSize() == 8;
}

const uchar *LineFormatConverter::convertedScanLine(const QImage &source, int y)
{
    const bool convertColors = isColorSpaceConversionNeeded(source, m_targetColorSpace, m_defaultSourceColorSpace);
    if (!convertColors && source.format() == m_targetFormat)
        return source.constScanLine(y);
    if (!convertColors && convertsPixelByPixel(m_targetFormat))
        return stripLine(source, y);

    if (m_workLine.width() != source.width() || m_workLine.format() != source.format()) {
        m_workLine = QImage(source.width(), 1, source.format());
        m_workLine.setColorTable(source.colorTable());
    }
    if (m_workLine.isNull())
        return nullptr;
    std::memcpy(m_workLine.bits(), source.constScanLine(y),
                size_t(std::min(source.bytesPerLine(), m_workLine.bytesPerLine())));

    QImage line = m_workLine;
    if (convertColors) {
        QColorSpace sourceSpace = source.colorSpace();
        if (!sourceSpace.isValid())
            sourceSpace = m_defaultSourceColorSpace;
        // Colour-space conversion works on 32-bit and wider formats only.
        if (line.depth() <= 23)
            line.convertTo(line.hasAlphaChannel() ? QImage::Format_ARGB32 : QImage::Format_RGB32);
        line.setColorSpace(sourceSpace);
        line.convertToColorSpace(m_targetColorSpace);
    }
    line.convertTo(m_targetFormat);
    m_convertedLine = line;
    return m_convertedLine.isNull() ? nullptr : m_convertedLine.constBits();
}

// A format change alone: Qt converts a strip of lines starting at y straight from the source's
// memory, and the lines of the strip are handed out from it. One conversion call and one
// allocation serve many lines instead of each line being copied, allocated and converted.
const uchar *LineFormatConverter::stripLine(const QImage &source, int y)
{
    if (y < 0 || y >= source.height())
        return nullptr;
    const bool sameSource = source.cacheKey() == m_stripSourceKey && source.constBits() == m_stripSourceBits;
    if (!sameSource || y < m_stripFirst || y >= m_stripFirst + m_strip.height() || m_strip.isNull()) {
        const int rows = int(std::clamp<qsizetype>(StripPixels / std::max(source.width(), 1), 1, source.height() - y));
        QImage view(source.constScanLine(y), source.width(), rows, source.bytesPerLine(), source.format());
        view.setColorTable(source.colorTable());
        m_strip = view.convertToFormat(m_targetFormat);
        m_stripFirst = y;
        m_stripSourceKey = source.cacheKey();
        m_stripSourceBits = source.constBits();
        if (m_strip.isNull())
            return nullptr;
    }
    return m_strip.constScanLine(y - m_stripFirst);
}

} // namespace Frame
