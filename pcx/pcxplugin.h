// SPDX-License-Identifier: MIT
#pragma once

#include "frame/pluginframe.h"
#include "pcx/pcxhandler.h"
#include "pcxkeys.h"

// Connects PCXHandler to Qt's image plugin interface: both overrides delegate to shared Frame
// helpers, and the capability query also hands over the accepted keys and the handler's canRead as
// the content test.
class PCXPlugin : public QImageIOPlugin
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QImageIOHandlerFactoryInterface_iid FILE "pcx.json")

public:
    Capabilities capabilities(QIODevice *device, const QByteArray &format) const override
    {
        return Frame::readWriteCapabilities(device, format, PcxKeys::accepted, &PCXHandler::canRead);
    }
    QImageIOHandler *create(QIODevice *device, const QByteArray &format = QByteArray()) const override
    {
        return Frame::createHandler<PCXHandler>(device, format);
    }
};
