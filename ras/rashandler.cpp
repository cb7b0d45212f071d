// SPDX-License-Identifier: MIT
#include "ras/rashandler.h"

#include "frame/peek.h"

// Recognises Sun raster files from a peeked header and loads them in one pass over header, colour
// map and rows, followed by any scaling still due.
bool RasHandlerTraits::readTest(QIODevice *device)
{
    // Only this test refuses sequential devices; peekHeader() and read() do not.
    if (device->isSequential())
        return false;
    const QByteArray head = Frame::peekHead(device, RAS::HeaderSize);
    if (head.size() < RAS::HeaderSize)
        return false;
    return RAS::parseHeader(head).isValid();
}

bool RasHandlerTraits::peekHeader(QIODevice *device, Header *header)
{
    *header = RAS::parseHeader(Frame::peekHead(device, RAS::HeaderSize));
    // A short peek yields a record of zeros, which fails here after *header has been overwritten.
    return header->isValid();
}

bool RASHandler::read(QImage *image)
{
    QImage decoded;
    if (!device() || !RAS::readImage(device(), &header(), &decoded, scaledSize()) || !scaledSize().apply(&decoded))
        return false;
    *image = decoded;
    return true;
}
