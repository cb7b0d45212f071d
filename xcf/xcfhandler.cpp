// SPDX-License-Identifier: MIT
#include "xcf/xcfhandler.h"

#include "frame/peek.h"
#include "frame/pluginframe.h"
#include "xcf/xcfformat.h"

#include <QDataStream>
#include <QDebug>
#include <QVariant>

bool XCFHandler::canRead(QIODevice *device)
{
    if (!device) {
        qCDebug(XCFPLUGIN) << "XCFHandler::canRead() called with no device";
        return false;
    }
    if (device->isSequential())
        return false;

    const qint64 position = device->pos();
    XCFImageFormat::Header header;
    bool ok;
    {
        QDataStream stream(device);
        stream.setByteOrder(QDataStream::BigEndian);
        ok = XCFImageFormat::readFileHeader(stream, &header);
        stream.setDevice(nullptr);
    }
    device->seek(position);
    if (!ok)
        return false;

    if (XCFImageFormat::isReadablePrecision(header.precision))
        return true;
    qCDebug(XCFPLUGIN) << "unsupported precision" << header.precision;
    return false;
}

bool XCFHandler::canRead() const
{
    return Frame::canReadAs(this, &XCFHandler::canRead, "xcf");
}

bool XCFHandler::read(QImage *image)
{
    bool ok = false;
    if (device()) {
        XCFImageFormat reader;
        ok = reader.readXCF(device(), image);
    }
    m_imageSize = image->size();
    return ok;
}

bool XCFHandler::write(const QImage &)
{
    return false;
}

bool XCFHandler::supportsOption(ImageOption option) const
{
    return option == Size;
}

QVariant XCFHandler::option(ImageOption option) const
{
    if (option != Size)
        return QVariant();
    if (m_imageSize.width() > 0 && m_imageSize.height() > 0)
        return m_imageSize;
    QIODevice *dev = device();
    if (!dev)
        return QVariant();
    // Peek the tag and the two size fields that follow it without moving the device.
    const QByteArray head = Frame::transactionPeek(dev, 22);
    if (!head.startsWith("gimp xcf ") || head.size() < 14)
        return QVariant();
    QDataStream stream(head.mid(14));
    stream.setByteOrder(QDataStream::BigEndian);
    qint32 width = 0, height = 0;
    stream >> width >> height;
    if (stream.status() != QDataStream::Ok)
        return QVariant();
    return QSize(width, height);
}
