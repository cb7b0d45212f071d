// SPDX-License-Identifier: MIT
#pragma once

#include "frame/pluginframe.h"
#include "orakeys.h"
#include "zipdoc/zipdochandler.h"

// Lets Qt's image plugin loader reach OraHandler: the capability query and handler creation both
// go straight to shared Frame helpers, and the class keeps no state of its own.
class OraPlugin : public QImageIOPlugin
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QImageIOHandlerFactoryInterface_iid FILE "ora.json")

public:
    Capabilities capabilities(QIODevice *device, const QByteArray &format) const override
    {
        // Qt can ask with an empty format, so a content probe goes along with the key check.
        return Frame::readOnlyCapabilities(device, format, OraKeys::accepted, &OraHandler::canRead);
    }
    QImageIOHandler *create(QIODevice *device, const QByteArray &format = QByteArray()) const override
    {
        return Frame::createHandler<OraHandler>(device, format);
    }
};
