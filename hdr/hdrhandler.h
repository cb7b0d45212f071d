// SPDX-License-Identifier: MIT
#pragma once

#include "frame/handlerbase.h"
#include "frame/scaledsize.h"
#include "hdr/hdrformat.h"

#include <QSize>

struct HdrHandlerTraits : Frame::HandlerTraits
{
    // The header's size: invalid (-1 x -1) until a parse gave one.
    using Header = QSize;
    static constexpr const char *canonicalKey = "hdr";
    static constexpr Frame::Truncation truncation = Frame::Truncation::Pads;
    static constexpr const char *noDeviceMessage = "HDRHandler::canRead() called with no device";
    static const QLoggingCategory &logCategory() { return LOG_HDRPLUGIN(); }
    static bool readTest(QIODevice *device);
    // Every image is read as this format, whatever its header says.
    static QVariant fixedOption(QImageIOHandler::ImageOption option);
    static bool holdsHeader(const Header &size) { return size.width() > 0 && size.height() > 0; }
    static bool peekHeader(QIODevice *device, Header *size);
    static QVariant headerOption(const Header &size, QImageIOHandler::ImageOption) { return size; }
};

class HDRHandler : public Frame::WithScaledSize<Frame::HeaderHandler<HdrHandlerTraits>>
{
public:
    HDRHandler() = default;

    bool read(QImage *image) override;
};
