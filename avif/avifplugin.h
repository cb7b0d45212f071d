// SPDX-License-Identifier: MIT
#pragma once

#include "avif/avifhandler.h"
#include "avifkeys.h"
#include "frame/pluginframe.h"

class QAVIFPlugin : public QImageIOPlugin
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QImageIOHandlerFactoryInterface_iid FILE "avif.json")

public:
    Capabilities capabilities(QIODevice *device, const QByteArray &format) const override
    {
        // The metadata's keys decide which keys are served at all; the format code tells what
        // each one gives with the codecs at hand ("avifs" is never written).
        if (!format.isEmpty() && !Frame::isAcceptedKey(format, AvifKeys::accepted))
            return {};
        return AVIF::capabilities(device, format, AVIF::availableCodecs());
    }
    QImageIOHandler *create(QIODevice *device, const QByteArray &format = QByteArray()) const override
    {
        return Frame::createHandler<QAVIFHandler>(device, format);
    }
};
