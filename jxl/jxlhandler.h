// SPDX-License-Identifier: MIT
#pragma once

#include "frame/sequencehandler.h"
#include "jxl/jxlreader.h"
#include "jxl/jxlwriter.h"

#include <QVariant>

class QJpegXLHandler : public Frame::SequenceHandler<JpegXL::Reader>
{
public:
    QJpegXLHandler() = default;

    bool canRead() const override;
    bool write(const QImage &image) override;

    QVariant option(ImageOption option) const override;
    void setOption(ImageOption option, const QVariant &value) override;
    bool supportsOption(ImageOption option) const override;

    static bool canRead(QIODevice *device);

private:
    int m_quality = JpegXL::DefaultQuality;
};
