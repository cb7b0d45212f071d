// SPDX-License-Identifier: MIT
#include "pxr/pxrhandler.h"

#include "frame/peek.h"

// Recognises PXR data from its header and decodes it on request. The test also wants a supported
// layout, while peekHeader() settles for the magic.
bool PxrHandlerTraits::readTest(QIODevice *device)
{
    const PXR::PxrHeaderBlock block(Frame::peekHead(device, PXR::HeaderSize));
    return block.isValid() && block.imageFormat() != QImage::Format_Invalid;
}

bool PxrHandlerTraits::peekHeader(QIODevice *device, Header *header)
{
    *header = PXR::PxrHeaderBlock(Frame::peekHead(device, PXR::HeaderSize));
    return header->isValid();
}

bool PXRHandler::read(QImage *image)
{
    QImage decoded;
    // Works on a local image, so the caller's stays as it was if decoding or scaling fails.
    if (!device() || !PXR::readImage(device(), &header(), &decoded, scaledSize()) || !scaledSize().apply(&decoded))
        return false;
    *image = decoded;
    return true;
}
