// SPDX-License-Identifier: MIT
#pragma once

#include "pfm/pfmformat.h"

#include <QImageIOHandler>

class PFMHandler : public QImageIOHandler
{
public:
    PFMHandler() = default;

    bool canRead() const override;
    bool read(QImage *image) override;

    bool supportsOption(ImageOption option) const override;
    QVariant option(ImageOption option) const override;

    static bool canRead(QIODevice *device);

private:
    // The header as parsed last, by read() or by an option that peeked it.
    mutable PFM::Header m_header;
};
