// SPDX-License-Identifier: MIT
#pragma once

#include "frame/pluginframe.h"
#include "ras/rashandler.h"
#include "raskeys.h"

// Offers the reader to Qt's image plugin loader, answering both of its queries through Frame
// helpers given the RAS handler.
class RASPlugin : public QImageIOPlugin
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QImageIOHandlerFactoryInterface_iid FILE "ras.json")

public:
    Capabilities capabilities(QIODevice *device, const QByteArray &format) const override
    {
        // The content test goes along as a function, for the helper to call.
        return Frame::readOnlyCapabilities(device, format, RasKeys::accepted, &RASHandler::canRead);
    }
    QImageIOHandler *create(QIODevice *device, const QByteArray &format = QByteArray()) const override
    {
        // By Qt's plugin contract the caller owns the returned handler.
        return Frame::createHandler<RASHandler>(device, format);
    }
};
