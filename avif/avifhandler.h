// SPDX-License-Identifier: MIT
#pragma once

#include "avif/avifreader.h"

#include <QImageIOHandler>
#include <QVariant>

// Reads AVIF stills and image sequences through one libavif decoder, which takes a file's bytes
// from the device as it needs them, and writes single AVIF images.
class QAVIFHandler : public QImageIOHandler
{
public:
    QAVIFHandler() = default;
    ~QAVIFHandler() override = default;

    bool canRead() const override;
    bool read(QImage *image) override;
    bool write(const QImage &image) override;

    QVariant option(ImageOption option) const override;
    void setOption(ImageOption option, const QVariant &value) override;
    bool supportsOption(ImageOption option) const override;

    bool jumpToNextImage() override;
    bool jumpToImage(int imageNumber) override;
    int loopCount() const override;
    int imageCount() const override;
    int nextImageDelay() const override;
    int currentImageNumber() const override;

    static bool canRead(QIODevice *device);

private:
    // The const queries parse the container, or decode the first frame, on demand: a host may
    // ask them before reading.
    mutable AVIF::Reader m_reader;
    int m_quality = AVIF::DefaultQuality;
};
