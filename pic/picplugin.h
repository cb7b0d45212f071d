// SPDX-License-Identifier: MIT
#pragma once

#include "frame/pluginframe.h"
#include "pic/pichandler.h"
#include "pickeys.h"

// Connects the handler to Qt's image plugin system: capabilities() answers from the accepted keys
// and the handler's canRead() test, and create() makes the handler that does the actual reading
// and writing.
class SoftimagePICPlugin : public QImageIOPlugin
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QImageIOHandlerFactoryInterface_iid FILE "pic.json")

public:
    Capabilities capabilities(QIODevice *device, const QByteArray &format) const override
    {
        return Frame::readWriteCapabilities(device, format, PicKeys::accepted, &SoftimagePICHandler::canRead);
    }
    QImageIOHandler *create(QIODevice *device, const QByteArray &format = QByteArray()) const override
    {
        return Frame::createHandler<SoftimagePICHandler>(device, format);
    }
};
