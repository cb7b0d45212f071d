// SPDX-License-Identifier: MIT
#pragma once

#include "frame/pluginframe.h"
#include "vrnkeys.h"
#include "zipdoc/zipdochandler.h"

// Stateless Qt image plugin that binds VrnHandler and its key check to the shared Frame helpers,
// which answer Qt's capability queries and build the handlers.
class VrnPlugin : public QImageIOPlugin
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QImageIOHandlerFactoryInterface_iid FILE "vrn.json")

public:
    Capabilities capabilities(QIODevice *device, const QByteArray &format) const override
    {
        return Frame::readOnlyCapabilities(device, format, VrnKeys::accepted, &VrnHandler::canRead);
    }
    // The caller owns the returned handler; format may be empty, as its default shows.
    QImageIOHandler *create(QIODevice *device, const QByteArray &format = QByteArray()) const override
    {
        return Frame::createHandler<VrnHandler>(device, format);
    }
};
