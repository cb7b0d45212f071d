// SPDX-License-Identifier: MIT
#pragma once

#include "frame/pluginframe.h"
#include "pxr/pxrhandler.h"
#include "pxrkeys.h"

// Offers PXR reading through Qt's image plugin interface. It keeps no state: capability queries go
// to a shared helper with the PXR keys and probe, and create requests a PXRHandler for the device.
class PXRPlugin : public QImageIOPlugin
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QImageIOHandlerFactoryInterface_iid FILE "pxr.json")

public:
    Capabilities capabilities(QIODevice *device, const QByteArray &format) const override
    {
        return Frame::readOnlyCapabilities(device, format, PxrKeys::accepted, &PXRHandler::canRead);
    }
    QImageIOHandler *create(QIODevice *device, const QByteArray &format = QByteArray()) const override
    {
        return Frame::createHandler<PXRHandler>(device, format);
    }
};
