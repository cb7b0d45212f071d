// SPDX-License-Identifier: MIT
#pragma once

#include "frame/handlerbase.h"
#include "frame/scaledsize.h"
#include "psd/psdformat.h"

// Tells the shared handler template how to recognise a PSD file, peek at its header and answer the
// size option from that header, without decoding pixels. PSDHandler below adds the actual reading
// and the scaled size.
struct PsdHandlerTraits : Frame::HandlerTraits
{
    // Zero-filled, so not valid, until a header has been parsed into it.
    using Header = PSD::Header;
    static constexpr const char *canonicalKey = "psd";
    static constexpr Frame::Truncation truncation = Frame::Truncation::Fails;
    static constexpr const char *noDeviceMessage = "PSDHandler::canRead() called with no device";
    static bool readTest(QIODevice *device);
    // Size is the one option offered here, which is why headerOption ignores its option argument.
    static bool offers(QImageIOHandler::ImageOption option) { return option == QImageIOHandler::Size; }
    static bool holdsHeader(const Header &header) { return PSD::validateHeader(header); }
    static bool peekHeader(QIODevice *device, Header *header);
    static QVariant headerOption(const Header &header, QImageIOHandler::ImageOption)
    {
        return QSize(int(header.width), int(header.height));
    }
};

class PSDHandler : public Frame::WithScaledSize<Frame::HeaderHandler<PsdHandlerTraits>>
{
public:
    PSDHandler() = default;

    bool read(QImage *image) override;
};
