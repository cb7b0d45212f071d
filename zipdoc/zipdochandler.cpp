#include "zipdoc/zipdochandler.h"

#include "frame/pluginframe.h"

#include <QDebug>

ZipDocHandler::~ZipDocHandler() = default;

bool ZipDocHandler::read(QImage *image)
{
    return ZipDoc::readMergedImage(device(), image);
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
    return Frame::canReadAs(this, &VrnHandler::canRead, "vrn");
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
    return Frame::canReadAs(this, &OraHandler::canRead, "ora");
}
