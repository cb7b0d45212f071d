// SPDX-License-Identifier: MIT
#pragma once

#include "frame/handlerbase.h"
#include "frame/scaledsize.h"

struct PcxHandlerTraits : Frame::HandlerTraits
{
    static constexpr const char *canonicalKey = "pcx";
    static constexpr Frame::Truncation truncation = Frame::Truncation::Fails;
    static constexpr const char *noDeviceMessage = "PCXHandler::canRead() called with no device";
    static bool readTest(QIODevice *device);
};

class PCXHandler : public Frame::WithScaledSize<Frame::TestedHandler<PcxHandlerTraits>>
{
public:
    PCXHandler() = default;

    bool read(QImage *image) override;
    bool write(const QImage &image) override;
};
