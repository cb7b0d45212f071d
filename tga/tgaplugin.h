// SPDX-License-Identifier: MIT
#pragma once

#include "frame/pluginframe.h"
#include "tga/tgahandler.h"
#include "tgakeys.h"

// Connects the TGA handler to Qt's image plug-in interface: capabilities are worked out from the
// accepted keys and the handler's canRead, and create builds a handler for the given device and
// format.
class TGAPlugin : public QImageIOPlugin
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QImageIOHandlerFactoryInterface_iid FILE "tga.json")

public:
    Capabilities capabilities(QIODevice *device, const QByteArray &format) const override
    {
        return Frame::readWriteCapabilities(device, format, TgaKeys::accepted, &TGAHandler::canRead);
    }
    QImageIOHandler *create(QIODevice *device, const QByteArray &format = QByteArray()) const override
    {
        return Frame::createHandler<TGAHandler>(device, format);
    }
};
