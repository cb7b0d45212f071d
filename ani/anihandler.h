// SPDX-License-Identifier: MIT
#pragma once

#include "ani/aniformat.h"

#include <QImageIOHandler>

class ANIHandler : public QImageIOHandler
{
public:
    ANIHandler() = default;

    bool canRead() const override;
    bool read(QImage *image) override;

    bool supportsOption(ImageOption option) const override;
    QVariant option(ImageOption option) const override;

    bool jumpToNextImage() override;
    bool jumpToImage(int imageNumber) override;
    int loopCount() const override;
    int imageCount() const override;
    int nextImageDelay() const override;
    int currentImageNumber() const override;

    static bool canRead(QIODevice *device);

private:
    // The scan is run on first use by const operations too.
    bool scan() const { return ANI::scanFile(device(), &m_animation); }

    mutable ANI::Animation m_animation;
};
