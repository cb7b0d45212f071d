// SPDX-License-Identifier: MIT
#pragma once

#include "frame/pluginframe.h"
#include "hdr/hdrhandler.h"
#include "hdrkeys.h"

// Connects the HDR reader to Qt's image plugin system: Qt asks capabilities() whether a format key
// or a device's content is handled, then has create() make the handler, for reading only.
class HDRPlugin : public QImageIOPlugin
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QImageIOHandlerFactoryInterface_iid FILE "hdr.json")

public:
    Capabilities capabilities(QIODevice *device, const QByteArray &format) const override
    {
        return Frame::readOnlyCapabilities(device, format, HdrKeys::accepted, &HDRHandler::canRead);
    }
    QImageIOHandler *create(QIODevice *device, const QByteArray &format = QByteArray()) const override
    {
        return Frame::createHandler<HDRHandler>(device, format);
    }
};
