#pragma once

#include "avif/avifhandler.h"
#include "frame/pluginframe.h"

class QAVIFPlugin : public QImageIOPlugin
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QImageIOHandlerFactoryInterface_iid FILE "avif.json")

public:
    Capabilities capabilities(QIODevice *device, const QByteArray &format) const override
    {
        return AVIF::capabilities(device, format, AVIF::availableCodecs());
    }
    QImageIOHandler *create(QIODevice *device, const QByteArray &format = QByteArray()) const override
    {
        return Frame::createHandler<QAVIFHandler>(device, format);
    }
};
