// SPDX-License-Identifier: MIT
#pragma once

#include "psd/psdformat.h"

#include <QImageIOHandler>

class PSDHandler : public QImageIOHandler
{
public:
    PSDHandler() = default;

    bool canRead() const override;
    bool read(QImage *image) override;

    bool supportsOption(ImageOption option) const override;
    QVariant option(ImageOption option) const override;

    static bool canRead(QIODevice *device);

private:
    // The header as parsed last; zero-filled (so not valid) until a header has been parsed.
    mutable PSD::Header m_header;
};
