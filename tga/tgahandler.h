// SPDX-License-Identifier: MIT
#pragma once

#include "tga/tgaformat.h"

#include <QImageIOHandler>

class TGAHandler : public QImageIOHandler
{
public:
    TGAHandler() = default;

    bool canRead() const override;
    bool read(QImage *image) override;
    bool write(const QImage &image) override;

    bool supportsOption(ImageOption option) const override;
    QVariant option(ImageOption option) const override;

    static bool canRead(QIODevice *device);

private:
    // The header as parsed last; a fresh record (image type 0) is not a supported header.
    mutable TGA::Header m_header;
};
