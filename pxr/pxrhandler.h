// SPDX-License-Identifier: MIT
#pragma once

#include "pxr/pxrformat.h"

#include <QImageIOHandler>

class PXRHandler : public QImageIOHandler
{
public:
    PXRHandler() = default;

    bool canRead() const override;
    bool read(QImage *image) override;

    bool supportsOption(ImageOption option) const override;
    QVariant option(ImageOption option) const override;

    static bool canRead(QIODevice *device);

private:
    // The header as read last, by read() or by an option that peeked it.
    mutable PXR::PxrHeaderBlock m_header;
};
