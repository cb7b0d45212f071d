// SPDX-License-Identifier: MIT
#pragma once

#include <QImageIOHandler>

class RGBHandler : public QImageIOHandler
{
public:
    RGBHandler() = default;

    bool canRead() const override;
    bool read(QImage *image) override;
    bool write(const QImage &image) override;

    static bool canRead(QIODevice *device);
};
