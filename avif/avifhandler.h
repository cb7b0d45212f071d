// SPDX-License-Identifier: MIT
#pragma once

#include "avif/avifreader.h"
#include "frame/sequencehandler.h"

#include <QVariant>

// Reads AVIF stills and image sequences through one libavif decoder, which takes a file's bytes
// from the device as it needs them, and writes single AVIF images.
class QAVIFHandler : public Frame::SequenceHandler<AVIF::Reader>
{
public:
    QAVIFHandler() = default;

    bool canRead() const override;
    bool write(const QImage &image) override;

    QVariant option(ImageOption option) const override;
    void setOption(ImageOption option, const QVariant &value) override;
    bool supportsOption(ImageOption option) const override;

    static bool canRead(QIODevice *device);

private:
    int m_quality = AVIF::DefaultQuality;
};
