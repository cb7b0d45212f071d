// SPDX-License-Identifier: MIT
#pragma once

#include <QImageIOHandler>

// Keeps no state of its own: every read parses the file from its start.
class PCXHandler : public QImageIOHandler
{
public:
    PCXHandler() = default;

    bool canRead() const override;
    bool read(QImage *image) override;
    bool write(const QImage &image) override;

    static bool canRead(QIODevice *device);
};
