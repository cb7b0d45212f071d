// SPDX-License-Identifier: MIT
#pragma once

#include "frame/handlerbase.h"
#include "frame/scaledsize.h"
#include "rgb/rgbformat.h"

// Connects the SGI reader and writer to the shared handler base: the traits supply the read test
// and header parsing, and RGBHandler adds decoding and encoding.
struct RgbHandlerTraits : Frame::HandlerTraits
{
    using Header = SGI::Header;
    static constexpr const char *canonicalKey = "rgb";
    static constexpr Frame::Truncation truncation = Frame::Truncation::Fails;
    static constexpr const char *noDeviceMessage = "RGBHandler::canRead() called with no device";
    static bool readTest(QIODevice *device);
    static bool holdsHeader(const Header &header) { return header.isSupported(); }
    static bool peekHeader(QIODevice *device, Header *header) { return SGI::peekHeader(device, header); }
};

class RGBHandler : public Frame::WithScaledSize<Frame::HeaderHandler<RgbHandlerTraits>>
{
public:
    RGBHandler() = default;

    // Decodes into a local image and assigns *image only once scaling has succeeded too, so a
    // failure at either step leaves the caller's image as it was.
    bool read(QImage *image) override;
    bool write(const QImage &image) override;
};
