// SPDX-License-Identifier: MIT
#pragma once

#include "frame/handlerbase.h"
#include "frame/scaledsize.h"
#include "qoi/qoiformat.h"

// Binds the QOI header functions to the shared handler templates: the traits supply the header
// type and its tests, and the handler adds reading and writing of pixels.
struct QoiHandlerTraits : Frame::HandlerTraits
{
    using Header = QOI::Header;
    static constexpr const char *canonicalKey = "qoi";
    static constexpr Frame::Truncation truncation = Frame::Truncation::Fails;
    static constexpr const char *noDeviceMessage = "QOIHandler::canRead() called with no device";
    static bool readTest(QIODevice *device);
    // Validity doubles as the mark that a header is present, so a fresh record counts as none.
    static bool holdsHeader(const Header &header) { return header.isValid(); }
    static bool peekHeader(QIODevice *device, Header *header);
};

class QOIHandler : public Frame::WithScaledSize<Frame::HeaderHandler<QoiHandlerTraits>>
{
public:
    QOIHandler() = default;

    bool read(QImage *image) override;
    bool write(const QImage &image) override;
};
