// SPDX-License-Identifier: MIT
#include "pcx/pcxhandler.h"

#include "frame/peek.h"
#include "frame/pluginframe.h"
#include "pcx/pcxformat.h"

#include <QDebug>

bool PCXHandler::canRead(QIODevice *device)
{
    if (!device) {
        qWarning("PCXHandler::canRead() called with no device");
        return false;
    }
    const QByteArray head = Frame::readAndRestore(device, 1);
    return head.size() == 1 && quint8(head.at(0)) == PCX::Manufacturer;
}

bool PCXHandler::canRead() const
{
    return Frame::canReadAs(this, &PCXHandler::canRead, "pcx");
}

bool PCXHandler::read(QImage *image)
{
    QImage decoded;
    if (!PCX::decodeImage(device(), &decoded))
        return false;
    *image = decoded;
    return true;
}

bool PCXHandler::write(const QImage &image)
{
    return PCX::encodeImage(device(), image);
}
