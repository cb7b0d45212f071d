// SPDX-License-Identifier: MIT
#include "pxr/pxrhandler.h"

#include "frame/peek.h"
#include "frame/pluginframe.h"

#include <QVariant>

bool PXRHandler::canRead(QIODevice *device)
{
    if (!device) {
        qCWarning(LOG_PXRPLUGIN) << "PXRHandler::canRead() called with no device";
        return false;
    }
    const PXR::PxrHeaderBlock block(Frame::transactionPeek(device, PXR::HeaderSize));
    return block.isValid() && block.imageFormat() != QImage::Format_Invalid;
}

bool PXRHandler::canRead() const
{
    return Frame::canReadAs(this, &PXRHandler::canRead, "pxr");
}

bool PXRHandler::read(QImage *image)
{
    return device() && PXR::readImage(device(), &m_header, image);
}

bool PXRHandler::supportsOption(ImageOption option) const
{
    return option == Size || option == ImageFormat;
}

QVariant PXRHandler::option(ImageOption option) const
{
    if (option != Size && option != ImageFormat)
        return QVariant();
    if (!m_header.isValid()) {
        if (!device())
            return QVariant();
        m_header = PXR::PxrHeaderBlock(Frame::transactionPeek(device(), PXR::HeaderSize));
        if (!m_header.isValid())
            return QVariant();
    }
    if (option == Size)
        return m_header.size();
    return QVariant::fromValue(m_header.imageFormat());
}
