// SPDX-License-Identifier: MIT
#include "xcf/xcfhandler.h"

#include "frame/peek.h"

#include <QDataStream>
#include <QDebug>
#include <QVariant>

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
        ok = XcfRecordReader::readFileHeader(stream, &header);
        stream.setDevice(nullptr);
    }
    device->seek(position);
    if (!ok)
        return false;

    if (XCFImageFormat::isReadablePrecision(header.precision))
        return true;
    lumoDebug(XCFPLUGIN) << "unsupported precision" << header.precision;
    return false;
}

bool XcfHandlerTraits::peekHeader(QIODevice *device, Header *size)
{
    // The tag and the two size fields that follow it.
    const QByteArray head = Frame::peekHead(device, 22);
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
    // A failed read leaves the size to be peeked from the header again, never the caller's image's.
    header() = QSize();
    if (!device())
        return false;
    // A requested size the reader cannot reduce to (by less than 2, or a result it does not
    // average) comes as the whole composite, scaled here.
    QSize canvas;
    if (!XcfHandlerTraits::peekHeader(device(), &canvas))
        canvas = QSize();
    QImage composite;
    XcfReader reader;
    if (!reader.readXCF(device(), &composite, scaledSize().size()))
        return false;
    header() = composite.size() == scaledSize().size() && canvas.isValid() ? canvas : composite.size();
    if (!scaledSize().apply(&composite))
        return false;
    *image = composite;
    return true;
}

bool XCFHandler::write(const QImage &)
{
    return false;
}
