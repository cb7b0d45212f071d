// SPDX-License-Identifier: MIT
#include "avif/avifhandler.h"

bool QAVIFHandler::canRead(QIODevice *device)
{
    return AVIF::hasAvifSignature(device);
}

bool QAVIFHandler::canRead() const
{
    return canReadInState(&QAVIFHandler::canRead, "avif");
}

bool QAVIFHandler::write(const QImage &image)
{
    // Without a device this returns false before writeImage could be given a null one.
    return device() && AVIF::writeImage(device(), image, m_quality);
}

QVariant QAVIFHandler::option(ImageOption option) const
{
    // Answered before the container is touched, so the quality can be asked for with nothing to
    // read.
    if (option == Quality)
        return m_quality;
    // The container is parsed, or the first frame decoded, on demand: a host may ask before
    // reading.
    if (!supportsOption(option) || !reader().openDecoder(device()))
        return QVariant();
    if (option == Animation)
        return reader().isSequence();
    if (option == Size)
        return reader().expectedSize();
    return QVariant();
}

void QAVIFHandler::setOption(ImageOption option, const QVariant &value)
{
    if (option == Quality) {
        // 150 is stored as 100 and -1 as 68, but a value that does not convert to a number counts
        // as 0, not as the default.
        m_quality = AVIF::clampQuality(value.toInt());
        return;
    }
    QImageIOHandler::setOption(option, value);
}

bool QAVIFHandler::supportsOption(ImageOption option) const
{
    // option() opens the decoder only for options listed here, so a new one needs an entry here
    // and a branch there.
    return option == Size || option == Quality || option == Animation;
}
