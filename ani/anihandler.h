// SPDX-License-Identifier: MIT
#pragma once

#include "ani/aniformat.h"
#include "frame/scaledsize.h"
#include "frame/sequencehandler.h"

class ANIHandler : public Frame::WithScaledSize<Frame::SequenceHandler<ANI::Reader>>
{
public:
    ANIHandler() = default;
    static constexpr Frame::Truncation truncation = Frame::Truncation::Fails;

    bool canRead() const override;
    // Each frame is decoded whole by Qt's cursor reader, then scaled to a requested size.
    bool read(QImage *image) override;

    bool supportsOption(ImageOption option) const override;
    QVariant option(ImageOption option) const override;

    static bool canRead(QIODevice *device);

private:
    // The options the animation's header answers; the requested size is the base's.
    static bool isOwnOption(ImageOption option);
};
