// SPDX-License-Identifier: MIT
#include "rgb/rgbhandler.h"

#include "frame/peek.h"
#include "frame/pluginframe.h"
#include "rgb/rgbformat.h"

#include <QDebug>

bool RGBHandler::canRead(QIODevice *device)
{
    if (!device) {
        qWarning("RGBHandler::canRead() called with no device");
        return false;
    }
    // The decision rests on the first four bytes; none of them can be a line feed in a file
    // that passes, so reading four bytes decides exactly as reading the first line would.
    const QByteArray head = Frame::readAndRestore(device, 4);
    return SGI::looksLikeHeader(head);
}

bool RGBHandler::canRead() const
{
    return Frame::canReadAs(this, &RGBHandler::canRead, "rgb");
}

bool RGBHandler::read(QImage *image)
{
    return device() && SGI::readImage(device(), image);
}

bool RGBHandler::write(const QImage &image)
{
    return device() && SGI::writeImage(device(), image);
}
