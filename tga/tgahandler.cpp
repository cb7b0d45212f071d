// SPDX-License-Identifier: MIT
#include "tga/tgahandler.h"

#include <QDebug>

// Connects the TGA codec to Qt's image reading and writing. Peeking puts the device back, so the
// decoder starts at the header's first byte. The read test refuses an unsupported header quietly
// but logs one that could not be parsed.
bool TgaHandlerTraits::readTest(QIODevice *device)
{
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

bool TgaHandlerTraits::peekHeader(QIODevice *device, Header *header)
{
    return TGA::peekHeader(device, header) == TGA::PeekResult::Ok && header->isSupported();
}

bool TGAHandler::read(QImage *image)
{
    QIODevice *dev = device();
    if (!dev || TGA::peekHeader(dev, &header()) != TGA::PeekResult::Ok)
        return false;
    // The caller's image is assigned only after decoding and scaling have both succeeded.
    QImage decoded;
    if (!TGA::decodeImage(dev, header(), &decoded, scaledSize()) || !scaledSize().apply(&decoded))
        return false;
    *image = decoded;
    return true;
}

bool TGAHandler::write(const QImage &image)
{
    return TGA::encodeImage(device(), image);
}
