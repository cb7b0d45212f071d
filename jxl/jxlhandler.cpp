// SPDX-License-Identifier: MIT
#include "jxl/jxlhandler.h"

#include "frame/pluginframe.h"

bool QJpegXLHandler::canRead(QIODevice *device)
{
    return JpegXL::canRead(device);
}

bool QJpegXLHandler::canRead() const
{
    switch (m_reader.state()) {
    case JpegXL::Reader::Failed:
        return false;
    case JpegXL::Reader::Untouched:
        return Frame::canReadAs(this, &QJpegXLHandler::canRead, "jxl");
    case JpegXL::Reader::AllDecoded:
        // Every frame has been handed out: nothing more to read until a jump or a further read.
        setFormat("jxl");
        return false;
    default:
        setFormat("jxl");
        return true;
    }
}

bool QJpegXLHandler::read(QImage *image)
{
    return m_reader.read(device(), image);
}

bool QJpegXLHandler::write(const QImage &image)
{
    return device() && JpegXL::writeImage(device(), image, &m_quality);
}

QVariant QJpegXLHandler::option(ImageOption option) const
{
    if (option == Quality)
        return m_quality;
    if (!supportsOption(option) || !m_reader.prepareHeader(device()))
        return QVariant();
    if (option == Animation)
        return m_reader.hasAnimation();
    if (option == Size)
        return m_reader.size();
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

bool QJpegXLHandler::jumpToNextImage()
{
    return m_reader.jumpToNextImage(device());
}

bool QJpegXLHandler::jumpToImage(int imageNumber)
{
    return m_reader.jumpToImage(device(), imageNumber);
}

int QJpegXLHandler::loopCount() const
{
    return m_reader.loopCount(device());
}

int QJpegXLHandler::imageCount() const
{
    return m_reader.imageCount(device());
}

int QJpegXLHandler::nextImageDelay() const
{
    return m_reader.nextImageDelay(device());
}

int QJpegXLHandler::currentImageNumber() const
{
    return m_reader.currentImageNumber();
}
