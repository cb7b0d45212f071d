// SPDX-License-Identifier: MIT
// AVIF reading on libavif's decoder: the container parse with its size limits, the decode of
// each frame into a QImage (colour space, crop, rotation, mirror, grey), and the navigation of
// image sequences. The handler delegates every read-side operation to a Reader, which owns the
// decoder, the file's bytes or the device input it reads them through, and the last frame.
#pragma once

#include "avif/avifformat.h"
#include "avif/avifinput.h"
#include "frame/scaledsize.h"

#include <QByteArray>
#include <QImage>
#include <QSize>

#include <avif/avif.h>

#include <cstddef>
#include <cstdint>

class QIODevice;

namespace AVIF {

class Reader
{
public:
    enum ParseState { Untouched, HeaderKnown, FrameReady, AllDecoded, Failed };

    ParseState state() const { return m_state; }

    // Reads the device (or prepares to read it piece by piece) and parses the container once;
    // validates the primary image's size.
    bool openDecoder(QIODevice *device);

    bool read(QIODevice *device, QImage *image);
    bool jumpToNextImage(QIODevice *device);
    bool jumpToImage(QIODevice *device, int imageNumber);
    int imageCount(QIODevice *device);
    int currentImageNumber(QIODevice *device) const;
    int nextImageDelay(QIODevice *device);
    int loopCount(QIODevice *device);

    // A requested size: each frame is decoded whole, then scaled to it.
    void setScaledSize(const QVariant &value) { m_scaledSize.set(value); }
    QVariant scaledSize() const { return m_scaledSize.value(); }

    // Valid after a successful openDecoder.
    bool isSequence() const { return m_decoder && m_decoder->imageCount > 1; }
    // After parsing, the size once cropped and turned; after each decode, the decoded frame's.
    QSize expectedSize() const { return m_expectedSize; }

private:
    // Where libavif takes the file from: bytes in memory, or the device input.
    struct Input
    {
        const uint8_t *data = nullptr;
        size_t size = 0;
        bool fromDevice = false;
    };

    bool fail();
    bool attachInput(QIODevice *device, Input *input);
    bool createDecoder();
    bool parseContainer(const Input &input);
    bool acceptHeader();
    bool decodeFirstImage(QIODevice *device);
    bool acceptDecodedFrame(const char *sizeMismatchMessage);
    bool convertDecodedImage();
    bool convertToRgb(const avifImage *decoded, QImage *result) const;

    ParseState m_state = Untouched;
    quint32 m_declaredWidth = 0;
    quint32 m_declaredHeight = 0;
    QSize m_expectedSize = QSize(-1, -1);
    // The decoder reads from these bytes or through this input: they are declared first so
    // that they outlive it.
    QByteArray m_fileBytes;
    DeviceIO m_deviceIO;
    DecoderPtr m_decoder;
    QImage m_image;
    bool m_advanceBeforeRead = false;
    Frame::ScaledSize m_scaledSize;
};

} // namespace AVIF
