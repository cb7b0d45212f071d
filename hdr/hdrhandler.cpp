// SPDX-License-Identifier: MIT
#include "hdr/hdrhandler.h"

#include "frame/peek.h"
#include "frame/pluginframe.h"

#include <QColorSpace>
#include <QDebug>
#include <QVariant>

bool HDRHandler::canRead(QIODevice *device)
{
    if (!device) {
        qWarning("HDRHandler::canRead() called with no device");
        return false;
    }
    if (Frame::peekBytes(device, 11) == "#?RADIANCE\n" || Frame::peekBytes(device, 7) == "#?RGBE\n")
        return true;
    const QSize size = HDR::probeHdrHeader(device);
    return size.width() >= 0 && size.height() >= 0;
}

bool HDRHandler::canRead() const
{
    return Frame::canReadAs(this, &HDRHandler::canRead, "hdr");
}

bool HDRHandler::read(QImage *outImage)
{
    if (!device())
        return false;
    const QSize size = HDR::parseHdrHeader(device());
    m_width = size.width();
    m_height = size.height();
    if (m_width < 0 || m_height < 0)
        return false;
    QImage image;
    if (!QImageIOHandler::allocateImage(size, QImage::Format_RGBX32FPx4, &image)) {
        qCDebug(LOG_HDRPLUGIN) << "Couldn't create image with size" << m_width << m_height << "and format RGB32";
        return false;
    }
    if (!HDR::decodePixels(device(), &image))
        return false;
    image.setColorSpace(QColorSpace(QColorSpace::SRgbLinear));
    *outImage = image;
    return true;
}

bool HDRHandler::supportsOption(ImageOption option) const
{
    return option == Size || option == ImageFormat;
}

QVariant HDRHandler::option(ImageOption option) const
{
    if (option == ImageFormat)
        return QVariant::fromValue(QImage::Format_RGBX32FPx4);
    if (option != Size)
        return QVariant();
    if (m_width > 0 && m_height > 0)
        return QSize(m_width, m_height);
    if (!device())
        return QVariant();
    const QSize size = HDR::probeHdrHeader(device());
    if (size.width() < 0 || size.height() < 0)
        return QVariant();
    return size;
}
