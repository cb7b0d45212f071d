#pragma once

#include "frame/pluginframe.h"
#include "ras/rashandler.h"

class RASPlugin : public QImageIOPlugin
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QImageIOHandlerFactoryInterface_iid FILE "ras.json")

public:
    Capabilities capabilities(QIODevice *device, const QByteArray &format) const override
    {
        return Frame::readOnlyCapabilities(
            device, format, { "im1", "im8", "im24", "im32", "ras", "sun" }, &RASHandler::canRead);
    }
    QImageIOHandler *create(QIODevice *device, const QByteArray &format = QByteArray()) const override
    {
        return Frame::createHandler<RASHandler>(device, format);
    }
};
