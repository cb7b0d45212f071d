// SPDX-License-Identifier: MIT
#pragma once

#include "eps/epshandler.h"
#include "epskeys.h"
#include "frame/pluginframe.h"

#include <QCoreApplication>

// Registers the EPS handler with Qt's image plugin system: Qt asks which operations a device or
// format offers, and create() builds the handler that does the work.
class EPSPlugin : public QImageIOPlugin
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QImageIOHandlerFactoryInterface_iid FILE "eps.json")

public:
    Capabilities capabilities(QIODevice *device, const QByteArray &format) const override
    {
        // Rendering and printing need the application's objects: nothing without one.
        if (!QCoreApplication::instance())
            return {};
        // The key list and the content test go to the shared frame code.
        return Frame::readWriteCapabilities(device, format, EpsKeys::accepted, &EPSHandler::canRead);
    }
    QImageIOHandler *create(QIODevice *device, const QByteArray &format = QByteArray()) const override
    {
        return Frame::createHandler<EPSHandler>(device, format);
    }
};
