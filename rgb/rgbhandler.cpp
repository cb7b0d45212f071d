// SPDX-License-Identifier: MIT
#include "rgb/rgbhandler.h"

#include "frame/peek.h"

bool RgbHandlerTraits::readTest(QIODevice *device)
{
    // The decision rests on the first four bytes; none of them can be a line feed in a file
    // that passes, so reading four bytes decides exactly as reading the first line would.
    const QByteArray head = Frame::peekHead(device, 4);
    return SGI::looksLikeHeader(head);
}

bool RGBHandler::read(QImage *image)
{
    QImage decoded;
    if (!device() || !SGI::readImage(device(), &header(), &decoded, scaledSize()) || !scaledSize().apply(&decoded))
        return false;
    *image = decoded;
    return true;
}

bool RGBHandler::write(const QImage &image)
{
    return device() && SGI::writeImage(device(), image);
}
