// SPDX-License-Identifier: MIT
#include "tga/tgahandler.h"

#include "frame/pluginframe.h"

#include <QDebug>
#include <QVariant>

bool TGAHandler::canRead(QIODevice *device)
{
    if (!device) {
        qWarning("TGAHandler::canRead() called with no device");
        return false;
    }
    TGA::Header header;
    switch (TGA::peekHeader(device, &header)) {
    case TGA::PeekResult::Short:
        return false;
    case TGA::PeekResult::Unparsed:
        qWarning("TGAHandler::canRead() error while reading the header");
        return false;
    case TGA::PeekResult::Ok:
        break;
    }
    return header.isSupported();
}

bool TGAHandler::canRead() const
{
    return Frame::canReadAs(this, &TGAHandler::canRead, "tga");
}

bool TGAHandler::read(QImage *image)
{
    QIODevice *dev = device();
    if (!dev || TGA::peekHeader(dev, &m_header) != TGA::PeekResult::Ok)
        return false;
    QImage decoded;
    if (!TGA::decodeImage(dev, m_header, &decoded))
        return false;
    *image = decoded;
    return true;
}

bool TGAHandler::write(const QImage &image)
{
    return TGA::encodeImage(device(), image);
}

bool TGAHandler::supportsOption(ImageOption option) const
{
    return option == Size || option == ImageFormat;
}

QVariant TGAHandler::option(ImageOption option) const
{
    if (option != Size && option != ImageFormat)
        return QVariant();
    if (!m_header.isSupported()) {
        if (!device() || TGA::peekHeader(device(), &m_header) != TGA::PeekResult::Ok || !m_header.isSupported())
            return QVariant();
    }
    if (option == Size)
        return m_header.size();
    return QVariant::fromValue(m_header.imageFormat());
}
