// SPDX-License-Identifier: MIT
#pragma once

#include "hdr/hdrformat.h"

#include <QImageIOHandler>

class HDRHandler : public QImageIOHandler
{
public:
    HDRHandler() = default;

    bool canRead() const override;
    bool read(QImage *image) override;

    bool supportsOption(ImageOption option) const override;
    QVariant option(ImageOption option) const override;

    static bool canRead(QIODevice *device);

private:
    // The size from the last header parse; -1 until one succeeded.
    int m_width = -1;
    int m_height = -1;
};
