// SPDX-License-Identifier: MIT
#pragma once

#include "frame/handlerbase.h"
#include "frame/scaledsize.h"
#include "pcx/pcxformat.h"

struct PcxHandlerTraits : Frame::HandlerTraits
{
    using Header = PCX::Header;
    static constexpr const char *canonicalKey = "pcx";
    static constexpr Frame::Truncation truncation = Frame::Truncation::Fails;
    static constexpr const char *noDeviceMessage = "PCXHandler::canRead() called with no device";
    // Looks at one byte only, so a match promises less than peekHeader(), which needs all 128
    // bytes and a layout the reader takes.
    static bool readTest(QIODevice *device);
    // A Header still at its defaults has manufacturer 0, not 10, so it does not count as held.
    static bool holdsHeader(const Header &header) { return header.isSupported(); }
    static bool peekHeader(QIODevice *device, Header *header) { return PCX::peekHeader(device, header); }
};

class PCXHandler : public Frame::WithScaledSize<Frame::HeaderHandler<PcxHandlerTraits>>
{
public:
    PCXHandler() = default;

    bool read(QImage *image) override;
    bool write(const QImage &image) override;
};
