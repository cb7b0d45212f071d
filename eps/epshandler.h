// SPDX-License-Identifier: MIT
#pragma once

#include <QBuffer>
#include <QImageIOHandler>

class EPSHandler : public QImageIOHandler
{
public:
    EPSHandler() = default;

    bool canRead() const override;
    bool read(QImage *image) override;
    bool write(const QImage &image) override;

    // Size is the bounding box's, ImageFormat what Qt's PPM reader makes of the rendering;
    // both come from the header and the box, without starting the interpreter.
    bool supportsOption(ImageOption option) const override;
    QVariant option(ImageOption option) const override;

    static bool canRead(QIODevice *device);

private:
    QIODevice *randomAccessSource() const;

    // A sequential device's data, taken into memory once (see randomAccessSource).
    mutable QBuffer m_buffered;
};
