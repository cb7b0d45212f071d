// SPDX-License-Identifier: MIT
#include "pfm/pfmhandler.h"

// Ties the handler's hooks to the PFM parser; testing peeks at the header, while read() consumes
// header and raster.
bool PfmHandlerTraits::readTest(QIODevice *device)
{
    Header header;
    return PFM::peekHeader(device, &header);
}

bool PfmHandlerTraits::offers(QImageIOHandler::ImageOption option)
{
    return Frame::HandlerTraits::offers(option) || option == QImageIOHandler::Endianness;
}

QVariant PfmHandlerTraits::headerOption(const Header &header, QImageIOHandler::ImageOption option)
{
    // A scale of -1.0 in the file is reported as LittleEndian.
    if (option == QImageIOHandler::Endianness)
        return QVariant::fromValue(header.byteOrder);
    return Frame::HandlerTraits::headerOption(header, option);
}

bool PFMHandler::read(QImage *image)
{
    // Decoded locally, so a failed read or scaling leaves the caller's image unchanged.
    QImage decoded;
    if (!device() || !PFM::readImage(device(), &header(), &decoded, scaledSize()) || !scaledSize().apply(&decoded))
        return false;
    *image = decoded;
    return true;
}
