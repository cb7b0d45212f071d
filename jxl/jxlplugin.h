// SPDX-License-Identifier: MIT
#pragma once

#include "frame/pluginframe.h"
#include "jxl/jxlhandler.h"
#include "jxlkeys.h"

// Connects the JPEG XL handler to Qt's image plugin system: Qt asks capabilities() what can be
// done with a format key or a device, reading and writing alike, then create() makes the handler.
class QJpegXLPlugin : public QImageIOPlugin
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QImageIOHandlerFactoryInterface_iid FILE "jxl.json")

public:
    Capabilities capabilities(QIODevice *device, const QByteArray &format) const override
    {
        return Frame::readWriteCapabilities(device, format, JxlKeys::accepted, &QJpegXLHandler::canRead);
    }
    QImageIOHandler *create(QIODevice *device, const QByteArray &format = QByteArray()) const override
    {
        return Frame::createHandler<QJpegXLHandler>(device, format);
    }
};
