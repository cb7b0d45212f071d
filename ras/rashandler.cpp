// SPDX-License-Identifier: MIT
#include "ras/rashandler.h"

#include "frame/peek.h"
#include "frame/pluginframe.h"

#include <QDebug>
#include <QVariant>

bool RASHandler::canRead(QIODevice *device)
{
    if (!device) {
        qWarning("RASHandler::canRead() called with no device");
        return false;
    }
    if (device->isSequential())
        return false;
    const QByteArray head = Frame::readAndRestore(device, RAS::HeaderSize);
    if (head.size() < RAS::HeaderSize)
        return false;
    return RAS::parseHeader(head).isValid();
}

bool RASHandler::canRead() const
{
    return Frame::canReadAs(this, &RASHandler::canRead, "ras");
}

bool RASHandler::read(QImage *image)
{
    return device() && RAS::readImage(device(), &m_header, image);
}

bool RASHandler::supportsOption(ImageOption option) const
{
    return option == Size || option == ImageFormat;
}

QVariant RASHandler::option(ImageOption option) const
{
    if (option != Size && option != ImageFormat)
        return QVariant();
    if (!m_header.isValid()) {
        if (!device())
            return QVariant();
        m_header = RAS::parseHeader(Frame::transactionPeek(device(), RAS::HeaderSize));
        if (!m_header.isValid())
            return QVariant();
    }
    if (option == Size)
        return m_header.size();
    return QVariant::fromValue(m_header.imageFormat());
}
