// SPDX-License-Identifier: MIT
#include "xcf/xcfhandler.h"

#include "frame/peek.h"

#include <QDataStream>
#include <QDebug>
#include <QVariant>

// Recognises XCF data by its file header and decodes it into a QImage. The read test parses the
// header and refuses precisions the reader cannot handle, then restores the device position so
// that a later read starts from the same place. The size peek needs only the first 22 bytes.
bool XcfHandlerTraits::readTest(QIODevice *device)
{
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

bool XcfHandlerTraits::peekHeader(QIODevice *device, Header *size)
{
    // The tag and the two size fields that follow it.
    const QByteArray head = Frame::transactionPeek(device, 22);
    // Width and height start at byte 14; a head of 14 to 21 bytes passes here but fails the stream
    // status check below.
    if (!head.startsWith("gimp xcf ") || head.size() < 14)
        return false;
    QDataStream stream(head.mid(14));
    stream.setByteOrder(QDataStream::BigEndian);
    qint32 width = 0, height = 0;
    stream >> width >> height;
    if (stream.status() != QDataStream::Ok)
        return false;
    *size = QSize(width, height);
    return true;
}

bool XCFHandler::read(QImage *image)
{
    bool ok = false;
    if (device()) {
        XCFImageFormat reader;
        ok = reader.readXCF(device(), image);
    }
    // Set after a failed read too; holdsHeader() rejects the size of an empty image.
    header() = image->size();
    return ok;
}

bool XCFHandler::write(const QImage &)
{
    return false;
}
