// SPDX-License-Identifier: MIT
#pragma once

#include "frame/pluginframe.h"
#include "psd/psdhandler.h"
#include "psdkeys.h"

// Connects PSD reading to Qt's image plugin interface. Both overrides pass straight on to shared
// Frame helpers, so the accepted keys, the canRead probe and the handler type are what this class
// contributes.
class PSDPlugin : public QImageIOPlugin
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QImageIOHandlerFactoryInterface_iid FILE "psd.json")

public:
    Capabilities capabilities(QIODevice *device, const QByteArray &format) const override
    {
        return Frame::readOnlyCapabilities(device, format, PsdKeys::accepted, &PSDHandler::canRead);
    }
    QImageIOHandler *create(QIODevice *device, const QByteArray &format = QByteArray()) const override
    {
        return Frame::createHandler<PSDHandler>(device, format);
    }
};
