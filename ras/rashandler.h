// SPDX-License-Identifier: MIT
#pragma once

#include "frame/handlerbase.h"
#include "frame/scaledsize.h"
#include "ras/rasformat.h"

// Ties RAS header parsing to the shared handler templates; the handler itself adds only reading.
struct RasHandlerTraits : Frame::HandlerTraits
{
    using Header = RAS::Header;
    static constexpr const char *canonicalKey = "ras";
    static constexpr Frame::Truncation truncation = Frame::Truncation::Fails;
    static constexpr const char *noDeviceMessage = "RASHandler::canRead() called with no device";
    static bool readTest(QIODevice *device);
    // A record of zeros fails on its magic, so a default header counts as not held.
    static bool holdsHeader(const Header &header) { return header.isValid(); }
    static bool peekHeader(QIODevice *device, Header *header);
};

class RASHandler : public Frame::WithScaledSize<Frame::HeaderHandler<RasHandlerTraits>>
{
public:
    RASHandler() = default;

    // A file with truncated rows fails yet leaves a valid header() behind, since the header is
    // stored before the rows are read.
    bool read(QImage *image) override;
};
