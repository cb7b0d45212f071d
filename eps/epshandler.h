// SPDX-License-Identifier: MIT
#pragma once

#include "eps/epsformat.h"
#include "frame/handlerbase.h"
#include "frame/scaledsize.h"

#include "eps/epssandbox.h"

#include <QFile>

#include <memory>

struct EpsHandlerTraits : Frame::HandlerTraits
{
    static constexpr const char *canonicalKey = "eps";
    static constexpr Frame::Truncation truncation = Frame::Truncation::Renders;
    static constexpr const char *noDeviceMessage = "EPSHandler::canRead() called with no device";
    static const QLoggingCategory &logCategory() { return LOG_EPSPLUGIN(); }
    static bool readTest(QIODevice *device);
};

class EPSHandler : public Frame::WithScaledSize<Frame::TestedHandler<EpsHandlerTraits>>
{
public:
    EPSHandler() = default;

    bool read(QImage *image) override;
    bool write(const QImage &image) override;

    // Size is the bounding box's, ImageFormat what Qt's PPM reader makes of the rendering;
    // both come from the header and the box, without starting the interpreter. A requested
    // size (the base's ScaledSize) is rendered at, the resolution following from the box.
    bool supportsOption(ImageOption option) const override;
    QVariant option(ImageOption option) const override;

private:
    QIODevice *randomAccessSource() const;
    bool spool(QIODevice *source, qint64 limit) const;

    // A sequential device's data, copied once into a file of a private folder as it is read,
    // no more than the document's box allows (see randomAccessSource).
    mutable std::unique_ptr<EPS::PrivateFolder> m_spoolFolder;
    mutable QFile m_spool;
    mutable bool m_spoolFailed = false;
};
