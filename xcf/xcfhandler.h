// SPDX-License-Identifier: MIT
#pragma once

#include <QImageIOHandler>
#include <QSize>

class XCFHandler : public QImageIOHandler
{
public:
    XCFHandler() = default;

    bool canRead() const override;
    bool read(QImage *image) override;
    bool write(const QImage &image) override;

    bool supportsOption(ImageOption option) const override;
    QVariant option(ImageOption option) const override;

    static bool canRead(QIODevice *device);

private:
    // The size of the last image read; invalid until a read.
    QSize m_imageSize = QSize(-1, -1);
};
