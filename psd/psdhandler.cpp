// SPDX-License-Identifier: MIT
#include "psd/psdhandler.h"

#include "frame/peek.h"

#include <QDataStream>

namespace {

// Turns the first bytes of a file into a header for both probing calls, which peek and so leave
// the device where it was. Input that is too short puts the stream into an error state; *ok is
// then false and the returned header must not be used.
PSD::Header parseHeaderBytes(const QByteArray &bytes, bool *ok)
{
    QDataStream stream(bytes);
    stream.setByteOrder(QDataStream::BigEndian);
    const PSD::Header header = PSD::readHeader(stream);
    *ok = stream.status() == QDataStream::Ok;
    return header;
}

} // namespace

bool PsdHandlerTraits::readTest(QIODevice *device)
{
    bool ok = false;
    const PSD::Header header = parseHeaderBytes(Frame::peekHead(device, PSD::HeaderSize), &ok);
    if (!ok)
        return false;
    // The modes that gather their rows across channels seek in the file; a sequential device
    // cannot serve them.
    if (device->isSequential()) {
        // An RGB file with 4 channels is refused on a pipe, while one with 3 goes on to the
        // ordinary check.
        const quint16 mode = header.color_mode;
        if (mode == PSD::CMYK || mode == PSD::Multichannel || mode == PSD::Lab)
            return false;
        if (mode == PSD::RGB && header.channel_count > 3)
            return false;
    }
    return PSD::isReadableHeader(header);
}

bool PsdHandlerTraits::peekHeader(QIODevice *device, Header *header)
{
    bool ok = false;
    *header = parseHeaderBytes(Frame::peekHead(device, PSD::HeaderSize + 2), &ok);
    return ok && PSD::validateHeader(*header);
}

bool PSDHandler::read(QImage *image)
{
    QIODevice *dev = device();
    if (!dev)
        return false;
    QDataStream stream(dev);
    stream.setByteOrder(QDataStream::BigEndian);
    header() = PSD::readHeader(stream);
    // A file that ends right after its header is refused here as well.
    if (stream.status() != QDataStream::Ok || stream.atEnd() || !PSD::validateHeader(header())
        || !PSD::isReadableHeader(header()))
        return false;
    // Decoding into a local image keeps the caller's image untouched on failure.
    QImage decoded;
    if (!PSD::LoadPSD(stream, header(), decoded, scaledSize()) || !scaledSize().apply(&decoded))
        return false;
    *image = decoded;
    return true;
}
