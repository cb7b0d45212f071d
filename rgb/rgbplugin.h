// SPDX-License-Identifier: MIT
#pragma once

#include "frame/pluginframe.h"
#include "rgb/rgbhandler.h"
#include "rgbkeys.h"

// Offers the SGI handler to Qt as an image plugin: capabilities() answers what is supported,
// create() builds the handler.
class RGBPlugin : public QImageIOPlugin
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QImageIOHandlerFactoryInterface_iid FILE "rgb.json")

public:
    Capabilities capabilities(QIODevice *device, const QByteArray &format) const override
    {
        // Passes the handler's own canRead, so plugin and handler share one test.
        return Frame::readWriteCapabilities(device, format, RgbKeys::accepted, &RGBHandler::canRead);
    }
    QImageIOHandler *create(QIODevice *device, const QByteArray &format = QByteArray()) const override
    {
        return Frame::createHandler<RGBHandler>(device, format);
    }
};
