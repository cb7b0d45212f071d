// SPDX-License-Identifier: MIT
#pragma once

#include "ras/rasformat.h"

#include <QImageIOHandler>

class RASHandler : public QImageIOHandler
{
public:
    RASHandler() = default;

    bool canRead() const override;
    bool read(QImage *image) override;

    bool supportsOption(ImageOption option) const override;
    QVariant option(ImageOption option) const override;

    static bool canRead(QIODevice *device);

private:
    // The header as parsed last, by read() or by an option that peeked it.
    mutable RAS::Header m_header;
};
