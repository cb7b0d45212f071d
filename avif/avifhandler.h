// SPDX-License-Identifier: MIT
#pragma once

#include "avif/avifformat.h"
#include "avif/avifinput.h"

#include <QByteArray>
#include <QImage>
#include <QImageIOHandler>
#include <QSize>

// Reads AVIF stills and image sequences through one libavif decoder, which takes a file's bytes
// from the device as it needs them, and writes single AVIF images.
class QAVIFHandler : public QImageIOHandler
{
public:
    QAVIFHandler();
    ~QAVIFHandler() override;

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
    enum ParseState { Untouched, HeaderKnown, FrameReady, AllDecoded, Failed };

    // The const queries parse on demand, as a host may ask them before reading.
    bool openDecoder();
    bool openDecoder() const { return const_cast<QAVIFHandler *>(this)->openDecoder(); }
    bool decodeFirstImage();
    bool acceptDecodedFrame(const char *sizeMismatchMessage);
    bool convertDecodedImage();
    bool isSequence() const { return m_decoder && m_decoder->imageCount > 1; }

    ParseState m_state = Untouched;
    int m_quality = AVIF::DefaultQuality;
    quint32 m_declaredWidth = 0;
    quint32 m_declaredHeight = 0;
    QSize m_expectedSize = QSize(-1, -1);
    // The decoder reads from these bytes or through this input: they are declared first so
    // that they outlive it.
    QByteArray m_fileBytes;
    AVIF::DeviceInput m_deviceInput;
    AVIF::DecoderPtr m_decoder;
    QImage m_image;
    bool m_advanceBeforeRead = false;
};
