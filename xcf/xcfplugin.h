// SPDX-License-Identifier: MIT
#pragma once

#include "frame/pluginframe.h"
#include "xcf/xcfhandler.h"
#include "xcfkeys.h"

// Connects the XCF handler to Qt's image plugin system: capabilities are worked out from the
// accepted keys and the handler's static canRead, and each create call makes a handler through the
// shared frame.
class XCFPlugin : public QImageIOPlugin
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QImageIOHandlerFactoryInterface_iid FILE "xcf.json")

public:
    Capabilities capabilities(QIODevice *device, const QByteArray &format) const override
    {
        return Frame::readOnlyCapabilities(device, format, XcfKeys::accepted, &XCFHandler::canRead);
    }
    QImageIOHandler *create(QIODevice *device, const QByteArray &format = QByteArray()) const override
    {
        return Frame::createHandler<XCFHandler>(device, format);
    }
};
