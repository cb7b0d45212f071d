// SPDX-License-Identifier: MIT
#pragma once

#include "frame/sequencehandler.h"
#include "jxl/jxlreader.h"
#include "jxl/jxlwriter.h"

// Binds the JPEG XL reader and writer to the shared sequence handler. The traits keep no state:
// their functions forward to the Reader passed in or to free functions of JpegXL. Preparing a
// reader stops at the basic info, before any pixels are decoded.
struct JxlCodecTraits
{
    static constexpr const char *canonicalKey = "jxl";
    // A file cut short makes the reader fail with incomplete data.
    static constexpr Frame::Truncation truncation = Frame::Truncation::Fails;
    static constexpr int defaultQuality = JpegXL::DefaultQuality;
    static int clampQuality(int quality) { return JpegXL::clampQuality(quality); }
    static bool readTest(QIODevice *device) { return JpegXL::canRead(device); }
    // The basic info is read and validated.
    static bool prepare(JpegXL::Reader &reader, QIODevice *device) { return reader.prepareHeader(device); }
    static QSize size(const JpegXL::Reader &reader) { return reader.size(); }
    static bool isAnimated(const JpegXL::Reader &reader) { return reader.hasAnimation(); }
    // The quality is kept clamped, as written.
    static bool write(QIODevice *device, const QImage &image, int *quality)
    {
        return JpegXL::writeImage(device, image, quality);
    }
};

class QJpegXLHandler : public Frame::CodecHandler<JpegXL::Reader, JxlCodecTraits>
{
};
