// SPDX-License-Identifier: MIT
#pragma once

#include "qoi/qoiformat.h"

#include <QImageIOHandler>

class QOIHandler : public QImageIOHandler
{
public:
    QOIHandler() = default;

    bool canRead() const override;
    bool read(QImage *image) override;
    bool write(const QImage &image) override;

    bool supportsOption(ImageOption option) const override;
    QVariant option(ImageOption option) const override;

    static bool canRead(QIODevice *device);

private:
    // The header as parsed last; not valid until one has been parsed into it.
    mutable QOI::Header m_header;
};
