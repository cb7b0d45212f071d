// SPDX-License-Identifier: MIT
#include "pfm/pfmhandler.h"

#include "frame/pluginframe.h"

#include <QVariant>

bool PFMHandler::canRead(QIODevice *device)
{
    if (!device) {
        qCWarning(LOG_PFMPLUGIN) << "PFMHandler::canRead() called with no device";
        return false;
    }
    PFM::Header header;
    return PFM::peekHeader(device, &header);
}

bool PFMHandler::canRead() const
{
    return Frame::canReadAs(this, &PFMHandler::canRead, "pfm");
}

bool PFMHandler::read(QImage *image)
{
    return device() && PFM::readImage(device(), &m_header, image);
}

bool PFMHandler::supportsOption(ImageOption option) const
{
    return option == Size || option == ImageFormat || option == Endianness;
}

QVariant PFMHandler::option(ImageOption option) const
{
    if (option != Size && option != ImageFormat && option != Endianness)
        return QVariant();
    if (m_header.width < 1 || m_header.height < 1) {
        if (!device() || !PFM::peekHeader(device(), &m_header))
            return QVariant();
    }
    switch (option) {
    case Size:
        return m_header.size();
    case ImageFormat:
        return QVariant::fromValue(m_header.imageFormat());
    default:
        return QVariant::fromValue(m_header.byteOrder);
    }
}
