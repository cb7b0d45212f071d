// SPDX-License-Identifier: MIT
#include "avif/avifhandler.h"

#include "frame/pluginframe.h"

bool QAVIFHandler::canRead(QIODevice *device)
{
    return AVIF::hasAvifSignature(device);
}

bool QAVIFHandler::canRead() const
{
    switch (m_reader.state()) {
    case AVIF::Reader::Failed:
        return false;
    case AVIF::Reader::Untouched:
        return Frame::canReadAs(this, &QAVIFHandler::canRead, "avif");
    case AVIF::Reader::AllDecoded:
        // Every frame has been handed out: nothing more to read until a jump or a further read.
        setFormat("avif");
        return false;
    default:
        setFormat("avif");
        return true;
    }
}

bool QAVIFHandler::read(QImage *image)
{
    return m_reader.read(device(), image);
}

bool QAVIFHandler::write(const QImage &image)
{
    return device() && AVIF::writeImage(device(), image, m_quality);
}

QVariant QAVIFHandler::option(ImageOption option) const
{
    if (option == Quality)
        return m_quality;
    if (!supportsOption(option) || !m_reader.openDecoder(device()))
        return QVariant();
    if (option == Animation)
        return m_reader.isSequence();
    if (option == Size)
        return m_reader.expectedSize();
    return QVariant();
}

void QAVIFHandler::setOption(ImageOption option, const QVariant &value)
{
    if (option == Quality) {
        m_quality = AVIF::clampQuality(value.toInt());
        return;
    }
    QImageIOHandler::setOption(option, value);
}

bool QAVIFHandler::supportsOption(ImageOption option) const
{
    return option == Size || option == Quality || option == Animation;
}

bool QAVIFHandler::jumpToNextImage()
{
    return m_reader.jumpToNextImage(device());
}

bool QAVIFHandler::jumpToImage(int imageNumber)
{
    return m_reader.jumpToImage(device(), imageNumber);
}

int QAVIFHandler::loopCount() const
{
    return m_reader.loopCount(device());
}

int QAVIFHandler::imageCount() const
{
    return m_reader.imageCount(device());
}

int QAVIFHandler::nextImageDelay() const
{
    return m_reader.nextImageDelay(device());
}

int QAVIFHandler::currentImageNumber() const
{
    return m_reader.currentImageNumber();
}
