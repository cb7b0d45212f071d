// SPDX-License-Identifier: MIT
#include "qoi/qoihandler.h"

#include "frame/peek.h"
#include "frame/pluginframe.h"

#include <QDebug>
#include <QVariant>

bool QOIHandler::canRead(QIODevice *device)
{
    if (!device) {
        qWarning("QOIHandler::canRead() called with no device");
        return false;
    }
    const QByteArray head = Frame::transactionPeek(device, QOI::HeaderSize);
    if (head.size() < QOI::HeaderSize)
        return false;
    return QOI::parseHeader(head).isValid();
}

bool QOIHandler::canRead() const
{
    return Frame::canReadAs(this, &QOIHandler::canRead, "qoi");
}

bool QOIHandler::read(QImage *image)
{
    QIODevice *dev = device();
    if (!dev || !QOI::readHeader(dev, &m_header))
        return false;
    QImage decoded;
    if (!QOI::decodeImage(dev, m_header, &decoded))
        return false;
    *image = decoded;
    return true;
}

bool QOIHandler::write(const QImage &image)
{
    return device() && QOI::encodeImage(device(), image);
}

bool QOIHandler::supportsOption(ImageOption option) const
{
    return option == Size || option == ImageFormat;
}

QVariant QOIHandler::option(ImageOption option) const
{
    if (option != Size && option != ImageFormat)
        return QVariant();
    if (!m_header.isValid()) {
        if (!device())
            return QVariant();
        // Peek a little more than the header, as a host may ask before reading.
        const QByteArray head = Frame::transactionPeek(device(), QOI::HeaderSize + 2);
        if (head.size() < QOI::HeaderSize)
            return QVariant();
        m_header = QOI::parseHeader(head);
        if (!m_header.isValid())
            return QVariant();
    }
    if (option == Size)
        return QSize(int(m_header.width), int(m_header.height));
    return QVariant::fromValue(m_header.imageFormat());
}
