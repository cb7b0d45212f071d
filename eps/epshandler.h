#pragma once

#include <QImageIOHandler>

class EPSHandler : public QImageIOHandler
{
public:
    EPSHandler() = default;

    bool canRead() const override;
    bool read(QImage *image) override;
    bool write(const QImage &image) override;

    static bool canRead(QIODevice *device);
};
