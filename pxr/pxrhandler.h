// SPDX-License-Identifier: MIT
#pragma once

#include "frame/handlerbase.h"
#include "frame/scaledsize.h"
#include "pxr/pxrformat.h"

// Supplies the PXR-specific answers to the shared handler templates; PXRHandler builds on them and
// adds the decoding in read().
struct PxrHandlerTraits : Frame::HandlerTraits
{
    using Header = PXR::PxrHeaderBlock;
    static constexpr const char *canonicalKey = "pxr";
    // Matches readImage(), which gives up at the first short row.
    static constexpr Frame::Truncation truncation = Frame::Truncation::Fails;
    static constexpr const char *noDeviceMessage = "PXRHandler::canRead() called with no device";
    static const QLoggingCategory &logCategory() { return LOG_PXRPLUGIN(); }
    static bool readTest(QIODevice *device);
    // A default-built header is not valid, so it counts as not held.
    static bool holdsHeader(const Header &header) { return header.isValid(); }
    static bool peekHeader(QIODevice *device, Header *header);
};

class PXRHandler : public Frame::WithScaledSize<Frame::HeaderHandler<PxrHandlerTraits>>
{
public:
    PXRHandler() = default;

    bool read(QImage *image) override;
};
