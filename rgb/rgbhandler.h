// SPDX-License-Identifier: MIT
#pragma once

#include "frame/handlerbase.h"
#include "frame/scaledsize.h"

struct RgbHandlerTraits : Frame::HandlerTraits
{
    static constexpr const char *canonicalKey = "rgb";
    static constexpr Frame::Truncation truncation = Frame::Truncation::Fails;
    static constexpr const char *noDeviceMessage = "RGBHandler::canRead() called with no device";
    static bool readTest(QIODevice *device);
};

class RGBHandler : public Frame::WithScaledSize<Frame::TestedHandler<RgbHandlerTraits>>
{
public:
    RGBHandler() = default;

    bool read(QImage *image) override;
    bool write(const QImage &image) override;
};
