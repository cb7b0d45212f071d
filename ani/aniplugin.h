// SPDX-License-Identifier: MIT
#pragma once

#include "ani/anihandler.h"
#include "anikeys.h"
#include "frame/pluginframe.h"

// Makes ANIHandler available through Qt's image plugin interface: capabilities() hands on the
// handler's static signature test, so a device can be judged before create() makes a handler for
// it.
class ANIPlugin : public QImageIOPlugin
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QImageIOHandlerFactoryInterface_iid FILE "ani.json")

public:
    Capabilities capabilities(QIODevice *device, const QByteArray &format) const override
    {
        return Frame::readOnlyCapabilities(device, format, AniKeys::accepted, &ANIHandler::canRead);
    }
    QImageIOHandler *create(QIODevice *device, const QByteArray &format = QByteArray()) const override
    {
        return Frame::createHandler<ANIHandler>(device, format);
    }
};
