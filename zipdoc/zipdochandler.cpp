// SPDX-License-Identifier: MIT
#include "zipdoc/zipdochandler.h"

#include "frame/pluginframe.h"

#include <QDebug>

// Serves the preview of vrn and OpenRaster documents: static canRead() tests a device's signature,
// member canRead() also requires that no image was delivered yet, and read() decodes it.
ZipDocHandler::~ZipDocHandler() = default;

bool ZipDocHandler::read(QImage *image)
{
    // A failed decode leaves the flag unset, so a later call tries again.
    if (m_delivered || !ZipDoc::readMergedImage(device(), image))
        return false;
    m_delivered = true;
    return true;
}

bool VrnHandler::canRead(QIODevice *device)
{
    if (!device) {
        qWarning("VrnHandler::canRead() called with no device");
        return false;
    }
    return ZipDoc::hasMimeType(device, ZipDoc::Vrn);
}

bool VrnHandler::canRead() const
{
    return !imageDelivered() && Frame::canReadAs(this, &VrnHandler::canRead, "vrn");
}

bool OraHandler::canRead(QIODevice *device)
{
    if (!device) {
        qWarning("OraHandler::canRead() called with no device");
        return false;
    }
    return ZipDoc::hasMimeType(device, ZipDoc::OpenRaster);
}

bool OraHandler::canRead() const
{
    // After a successful read() the left operand is false, so the device isn't tested again.
    return !imageDelivered() && Frame::canReadAs(this, &OraHandler::canRead, "ora");
}
