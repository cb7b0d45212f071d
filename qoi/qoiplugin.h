// SPDX-License-Identifier: MIT
#pragma once

#include "frame/pluginframe.h"
#include "qoi/qoihandler.h"
#include "qoikeys.h"

// Offers QOI to Qt's image plugin system: capabilities() answers for a device or format name, and
// create() makes the QOIHandler that does the work.
class QOIPlugin : public QImageIOPlugin
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QImageIOHandlerFactoryInterface_iid FILE "qoi.json")

public:
    Capabilities capabilities(QIODevice *device, const QByteArray &format) const override
    {
        // No handler exists here, so canRead is passed as a function.
        return Frame::readWriteCapabilities(device, format, QoiKeys::accepted, &QOIHandler::canRead);
    }
    QImageIOHandler *create(QIODevice *device, const QByteArray &format = QByteArray()) const override
    {
        return Frame::createHandler<QOIHandler>(device, format);
    }
};
