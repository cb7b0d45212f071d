// SPDX-License-Identifier: MIT
#include "psd/psdhandler.h"

#include "frame/peek.h"
#include "frame/pluginframe.h"

#include <QDataStream>
#include <QDebug>
#include <QVariant>

namespace {

PSD::Header parseHeaderBytes(const QByteArray &bytes, bool *ok)
{
    QDataStream stream(bytes);
    stream.setByteOrder(QDataStream::BigEndian);
    const PSD::Header header = PSD::readHeader(stream);
    *ok = stream.status() == QDataStream::Ok;
    return header;
}

} // namespace

bool PSDHandler::canRead(QIODevice *device)
{
    if (!device) {
        qWarning("PSDHandler::canRead() called with no device");
        return false;
    }
    bool ok = false;
    const PSD::Header header = parseHeaderBytes(Frame::transactionPeek(device, PSD::HeaderSize), &ok);
    if (!ok)
        return false;
    // The modes that gather their rows across channels seek in the file; a sequential device
    // cannot serve them.
    if (device->isSequential()) {
        const quint16 mode = header.color_mode;
        if (mode == PSD::CMYK || mode == PSD::Multichannel || mode == PSD::Lab)
            return false;
        if (mode == PSD::RGB && header.channel_count > 3)
            return false;
    }
    return PSD::isReadableHeader(header);
}

bool PSDHandler::canRead() const
{
    return Frame::canReadAs(this, &PSDHandler::canRead, "psd");
}

bool PSDHandler::read(QImage *image)
{
    QIODevice *dev = device();
    if (!dev)
        return false;
    QDataStream stream(dev);
    stream.setByteOrder(QDataStream::BigEndian);
    m_header = PSD::readHeader(stream);
    if (stream.status() != QDataStream::Ok || stream.atEnd() || !PSD::validateHeader(m_header)
        || !PSD::isReadableHeader(m_header))
        return false;
    QImage decoded;
    if (!PSD::LoadPSD(stream, m_header, decoded))
        return false;
    *image = decoded;
    return true;
}

bool PSDHandler::supportsOption(ImageOption option) const
{
    return option == Size;
}

QVariant PSDHandler::option(ImageOption option) const
{
    if (option != Size)
        return QVariant();
    if (PSD::validateHeader(m_header))
        return QSize(int(m_header.width), int(m_header.height));
    if (!device())
        return QVariant();
    bool ok = false;
    m_header = parseHeaderBytes(Frame::transactionPeek(device(), PSD::HeaderSize + 2), &ok);
    if (ok && PSD::validateHeader(m_header))
        return QSize(int(m_header.width), int(m_header.height));
    return QVariant();
}
