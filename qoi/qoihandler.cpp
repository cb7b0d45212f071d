// SPDX-License-Identifier: MIT
#include "qoi/qoihandler.h"

#include "frame/peek.h"

// Recognises a QOI stream by peeking at its header, and reads or writes whole images through the
// QOI functions. Reading fills the handler's header first, because the pixel decode depends on it.
bool QoiHandlerTraits::readTest(QIODevice *device)
{
    const QByteArray head = Frame::peekHead(device, QOI::HeaderSize);
    if (head.size() < QOI::HeaderSize)
        return false;
    return QOI::parseHeader(head).isValid();
}

bool QoiHandlerTraits::peekHeader(QIODevice *device, Header *header)
{
    // Peek a little more than the header, as a host may ask before reading.
    const QByteArray head = Frame::peekHead(device, QOI::HeaderSize + 2);
    // Sixteen bytes were asked for but 14 are enough, so a file that ends right after its header
    // still passes.
    if (head.size() < QOI::HeaderSize)
        return false;
    *header = QOI::parseHeader(head);
    return header->isValid();
}

bool QOIHandler::read(QImage *image)
{
    QIODevice *dev = device();
    if (!dev || !QOI::readHeader(dev, &header()))
        return false;
    // Decoding goes into a local image, so a failed decode or scaling leaves *image untouched.
    QImage decoded;
    if (!QOI::decodeImage(dev, header(), &decoded, scaledSize()) || !scaledSize().apply(&decoded))
        return false;
    *image = decoded;
    return true;
}

bool QOIHandler::write(const QImage &image)
{
    return device() && QOI::encodeImage(device(), image);
}
