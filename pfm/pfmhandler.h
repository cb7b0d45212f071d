// SPDX-License-Identifier: MIT
#pragma once

#include "frame/handlerbase.h"
#include "frame/scaledsize.h"
#include "pfm/pfmformat.h"

// Describes PFM to the generic handler templates at compile time: the traits supply the header
// type, its test and peek, and the option answers, while PFMHandler adds the decoding itself. Both
// work on the same Header record.
struct PfmHandlerTraits : Frame::HandlerTraits
{
    using Header = PFM::Header;
    static constexpr const char *canonicalKey = "pfm";
    // readImage() returns false at the first short row and hands out no partial image.
    static constexpr Frame::Truncation truncation = Frame::Truncation::Fails;
    static constexpr const char *noDeviceMessage = "PFMHandler::canRead() called with no device";
    static const QLoggingCategory &logCategory() { return LOG_PFMPLUGIN(); }
    static bool readTest(QIODevice *device);
    static bool offers(QImageIOHandler::ImageOption option);
    // A record whose width or height is below 1 has not been parsed (or was refused).
    static bool holdsHeader(const Header &header) { return header.width >= 1 && header.height >= 1; }
    static bool peekHeader(QIODevice *device, Header *header) { return PFM::peekHeader(device, header); }
    static QVariant headerOption(const Header &header, QImageIOHandler::ImageOption option);
};

class PFMHandler : public Frame::WithScaledSize<Frame::HeaderHandler<PfmHandlerTraits>>
{
public:
    PFMHandler() = default;

    bool read(QImage *image) override;
};
