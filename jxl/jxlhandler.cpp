// SPDX-License-Identifier: MIT
#include "jxl/jxlhandler.h"

// Answers Qt's image handler calls for JPEG XL by passing them to the reader and writer. Size and
// animation come from the parsed header, while the quality is kept here for write().
bool QJpegXLHandler::canRead(QIODevice *device)
{
    return JpegXL::canRead(device);
}

bool QJpegXLHandler::canRead() const
{
    return canReadInState(&QJpegXLHandler::canRead, "jxl");
}

bool QJpegXLHandler::write(const QImage &image)
{
    // The quality goes by pointer, so the writer can change the stored value.
    return device() && JpegXL::writeImage(device(), image, &m_quality);
}

QVariant QJpegXLHandler::option(ImageOption option) const
{
    // Answered first, so asking for the quality needs no device and parses nothing.
    if (option == Quality)
        return m_quality;
    // The header is parsed, and the frames surveyed, on demand: a host may ask before reading.
    if (!supportsOption(option) || !reader().prepareHeader(device()))
        return QVariant();
    if (option == Animation)
        return reader().hasAnimation();
    if (option == Size)
        return reader().size();
    return QVariant();
}

void QJpegXLHandler::setOption(ImageOption option, const QVariant &value)
{
    if (option == Quality) {
        m_quality = JpegXL::clampQuality(value.toInt());
        return;
    }
    QImageIOHandler::setOption(option, value);
}

bool QJpegXLHandler::supportsOption(ImageOption option) const
{
    return option == Size || option == Quality || option == Animation;
}
