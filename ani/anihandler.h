// SPDX-License-Identifier: MIT
#pragma once

#include "ani/aniformat.h"
#include "frame/sequencehandler.h"

// Joins the ANI::Reader state to Qt's handler interface; recognition and options are answered
// here, the rest is inherited.
class ANIHandler : public Frame::SequenceHandler<ANI::Reader>
{
public:
    ANIHandler() = default;

    bool canRead() const override;

    bool supportsOption(ImageOption option) const override;
    QVariant option(ImageOption option) const override;

    static bool canRead(QIODevice *device);
};
