// SPDX-License-Identifier: MIT
#pragma once

#include "eps/epsformat.h"
#include "frame/handlerbase.h"

#include <QBuffer>

struct EpsHandlerTraits : Frame::HandlerTraits
{
    static constexpr const char *canonicalKey = "eps";
    static constexpr const char *noDeviceMessage = "EPSHandler::canRead() called with no device";
    static const QLoggingCategory &logCategory() { return LOG_EPSPLUGIN(); }
    static bool readTest(QIODevice *device);
};

class EPSHandler : public Frame::TestedHandler<EpsHandlerTraits>
{
public:
    EPSHandler() = default;

    bool read(QImage *image) override;
    bool write(const QImage &image) override;

    // Size is the bounding box's, ImageFormat what Qt's PPM reader makes of the rendering;
    // both come from the header and the box, without starting the interpreter.
    bool supportsOption(ImageOption option) const override;
    QVariant option(ImageOption option) const override;

private:
    QIODevice *randomAccessSource() const;

    // A sequential device's data, taken into memory once (see randomAccessSource).
    mutable QBuffer m_buffered;
};
