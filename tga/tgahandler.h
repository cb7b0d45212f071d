// SPDX-License-Identifier: MIT
#pragma once

#include "frame/handlerbase.h"
#include "frame/scaledsize.h"
#include "tga/tgaformat.h"

// Supplies the TGA-specific parts from which a generic header-keeping handler is built, and the
// handler that adds decoding and encoding. A peeked header and a held one count as usable by the
// same test, isSupported().
struct TgaHandlerTraits : Frame::HandlerTraits
{
    // A fresh record (image type 0) is not a supported header.
    using Header = TGA::Header;
    static constexpr const char *canonicalKey = "tga";
    static constexpr Frame::Truncation truncation = Frame::Truncation::Pads;
    static constexpr const char *noDeviceMessage = "TGAHandler::canRead() called with no device";
    static bool readTest(QIODevice *device);
    static bool holdsHeader(const Header &header) { return header.isSupported(); }
    static bool peekHeader(QIODevice *device, Header *header);
};

// read() takes scaledSize() and header() from these two base layers.
class TGAHandler : public Frame::WithScaledSize<Frame::HeaderHandler<TgaHandlerTraits>>
{
public:
    TGAHandler() = default;

    bool read(QImage *image) override;
    bool write(const QImage &image) override;
};
