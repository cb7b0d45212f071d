// SPDX-License-Identifier: MIT
#include "pcx/pcxhandler.h"

#include "frame/peek.h"

bool PcxHandlerTraits::readTest(QIODevice *device)
{
    const QByteArray head = Frame::peekHead(device, 1);
    // The size test comes first because at(0) needs a byte to be there.
    return head.size() == 1 && quint8(head.at(0)) == PCX::Manufacturer;
}

bool PCXHandler::read(QImage *image)
{
    // A local image takes the decoding and scaling, so a failure in either leaves the caller's
    // *image as it was.
    QImage decoded;
    if (!PCX::decodeImage(device(), &header(), &decoded, scaledSize()) || !scaledSize().apply(&decoded))
        return false;
    *image = decoded;
    return true;
}

bool PCXHandler::write(const QImage &image)
{
    return PCX::encodeImage(device(), image);
}
