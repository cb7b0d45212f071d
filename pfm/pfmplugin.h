// SPDX-License-Identifier: MIT
#pragma once

#include "frame/pluginframe.h"
#include "pfm/pfmhandler.h"
#include "pfmkeys.h"

// Connects PFMHandler to Qt's image plugin interface, with capabilities and creation both
// delegated to shared Frame helpers.
class PFMPlugin : public QImageIOPlugin
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QImageIOHandlerFactoryInterface_iid FILE "pfm.json")

public:
    Capabilities capabilities(QIODevice *device, const QByteArray &format) const override
    {
        // PFMHandler declares read() but no write(), so the read-only helper matches it.
        return Frame::readOnlyCapabilities(device, format, PfmKeys::accepted, &PFMHandler::canRead);
    }
    QImageIOHandler *create(QIODevice *device, const QByteArray &format = QByteArray()) const override
    {
        return Frame::createHandler<PFMHandler>(device, format);
    }
};
