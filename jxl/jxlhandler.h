// SPDX-License-Identifier: MIT
#pragma once

#include "jxl/jxlreader.h"
#include "jxl/jxlwriter.h"

#include <QImageIOHandler>
#include <QVariant>

class QJpegXLHandler : public QImageIOHandler
{
public:
    QJpegXLHandler() = default;
    ~QJpegXLHandler() override = default;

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
    // The const queries parse the header and survey the frames on demand.
    mutable JpegXL::Reader m_reader;
    int m_quality = JpegXL::DefaultQuality;
};
