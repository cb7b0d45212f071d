// SPDX-License-Identifier: MIT
#pragma once

#include "avif/avifreader.h"
#include "frame/sequencehandler.h"

struct AvifCodecTraits
{
    static constexpr const char *canonicalKey = "avif";
    static constexpr Frame::Truncation truncation = Frame::Truncation::Fails;
    static constexpr int defaultQuality = AVIF::DefaultQuality;
    static int clampQuality(int quality) { return AVIF::clampQuality(quality); }
    static bool readTest(QIODevice *device) { return AVIF::hasAvifSignature(device); }
    // The container is parsed, and the primary image's size validated.
    static bool prepare(AVIF::Reader &reader, QIODevice *device) { return reader.openDecoder(device); }
    static QSize size(const AVIF::Reader &reader) { return reader.expectedSize(); }
    static bool isAnimated(const AVIF::Reader &reader) { return reader.isSequence(); }
    static bool write(QIODevice *device, const QImage &image, int *quality)
    {
        return AVIF::writeImage(device, image, *quality);
    }
};

// Reads AVIF stills and image sequences through one libavif decoder, which takes a file's bytes
// from the device as it needs them, and writes single AVIF images.
class QAVIFHandler : public Frame::CodecHandler<AVIF::Reader, AvifCodecTraits>
{
};
