#include "frame/imagehelpers.h"

#include <QDebug>
#include <QImageIOHandler>

#include <algorithm>
#include <cstring>

QImage allocateImageOrWarn(const QSize &size, QImage::Format format)
{
    QImage image;
    if (!QImageIOHandler::allocateImage(size, format, &image)) {
        qWarning() << "Failed to allocate image, invalid dimensions?" << size;
        return QImage();
    }
    return image;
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

const uchar *LineFormatConverter::convertedScanLine(const QImage &source, int y)
{
    const bool convertColors = isColorSpaceConversionNeeded(source, m_targetColorSpace, m_defaultSourceColorSpace);
    if (!convertColors && source.format() == m_targetFormat)
        return source.constScanLine(y);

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
