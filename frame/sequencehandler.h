// SPDX-License-Identifier: MIT
// The shape of a handler for a file of several images (ANI, JPEG XL, AVIF): the decoding state
// lives in the format's Reader, and the handler only hands it the device. The reader offers
//
//     bool read(QIODevice *, QImage *);
//     bool jumpToNextImage(QIODevice *);
//     bool jumpToImage(QIODevice *, int imageNumber);
//     int loopCount(QIODevice *);          // these four may parse or survey on demand, as a
//     int imageCount(QIODevice *);         // host may ask them before reading; a missing
//     int nextImageDelay(QIODevice *);     // device is the reader's to answer
//     int currentImageNumber(QIODevice *);
//
// The handler class adds its read test, canRead() and options, the writer if it has one, and
// its `static constexpr Frame::Truncation truncation` (truncation.h).
//
// CodecHandler is that handler for a codec library's still-or-animated format that also writes
// (JPEG XL, AVIF): Size, Animation, Quality and ScaledSize, a writer taking the quality, and
// canRead() from the reader's parse state. The reader keeps the requested size and hands out
// each frame at it:
//
//     void setScaledSize(const QVariant &);
//     QVariant scaledSize() const;
//
// Its Codec traits say:
//
//     static constexpr const char *canonicalKey;
//     static constexpr int defaultQuality;
//     static int clampQuality(int quality);
//     static bool readTest(QIODevice *device);               // also the plug-in's capability test
//     static constexpr Frame::Truncation truncation;         // what a file cut in its data gives
//     static bool prepare(Reader &, QIODevice *device);      // parse enough for Size and Animation
//     static QSize size(const Reader &);
//     static bool isAnimated(const Reader &);
//     static bool write(QIODevice *device, const QImage &image, int *quality);  // may clamp it
#pragma once

#include "frame/pluginframe.h"
#include "frame/scaledsize.h"
#include "frame/truncation.h"

#include <QImage>
#include <QImageIOHandler>
#include <QSize>
#include <QVariant>

namespace Frame {

template <typename Reader>
class SequenceHandler : public QImageIOHandler
{
public:
    bool read(QImage *image) override { return m_reader.read(device(), image); }
    bool jumpToNextImage() override { return m_reader.jumpToNextImage(device()); }
    bool jumpToImage(int imageNumber) override { return m_reader.jumpToImage(device(), imageNumber); }
    int loopCount() const override { return m_reader.loopCount(device()); }
    int imageCount() const override { return m_reader.imageCount(device()); }
    int nextImageDelay() const override { return m_reader.nextImageDelay(device()); }
    int currentImageNumber() const override { return m_reader.currentImageNumber(device()); }

protected:
    // Mutable: the const queries parse on demand.
    Reader &reader() const { return m_reader; }

    // canRead() for a reader that keeps a parse state (Untouched, Failed, AllDecoded and states
    // with a frame to come): before parsing the read test decides; after a failure nothing can
    // be read; once every frame has been handed out nothing more until a jump or a further read.
    bool canReadInState(ReadTest test, const char *canonicalKey) const
    {
        switch (m_reader.state()) {
        case Reader::Failed:
            return false;
        case Reader::Untouched:
            return canReadAs(this, test, canonicalKey);
        case Reader::AllDecoded:
            setFormat(canonicalKey);
            return false;
        default:
            setFormat(canonicalKey);
            return true;
        }
    }

private:
    mutable Reader m_reader;
};

template <typename Reader, typename Codec> class CodecHandler : public SequenceHandler<Reader>
{
public:
    using ImageOption = QImageIOHandler::ImageOption;

    static bool canRead(QIODevice *device) { return Codec::readTest(device); }
    bool canRead() const override { return this->canReadInState(&CodecHandler::canRead, Codec::canonicalKey); }

    static constexpr Truncation truncation = Codec::truncation;

    bool write(const QImage &image) override
    {
        return this->device() && Codec::write(this->device(), image, &m_quality);
    }

    bool supportsOption(ImageOption option) const override
    {
        return option == QImageIOHandler::Size || option == QImageIOHandler::Quality
            || option == QImageIOHandler::Animation || ScaledSize::isOption(option);
    }

    QVariant option(ImageOption option) const override
    {
        if (option == QImageIOHandler::Quality)
            return m_quality;
        if (ScaledSize::isOption(option))
            return this->reader().scaledSize();
        // A host may ask before reading: the reader parses on demand.
        if (!supportsOption(option) || !Codec::prepare(this->reader(), this->device()))
            return QVariant();
        if (option == QImageIOHandler::Animation)
            return Codec::isAnimated(this->reader());
        if (option == QImageIOHandler::Size)
            return Codec::size(this->reader());
        return QVariant();
    }

    void setOption(ImageOption option, const QVariant &value) override
    {
        if (option == QImageIOHandler::Quality) {
            m_quality = Codec::clampQuality(value.toInt());
            return;
        }
        if (ScaledSize::isOption(option)) {
            this->reader().setScaledSize(value);
            return;
        }
        QImageIOHandler::setOption(option, value);
    }

private:
    int m_quality = Codec::defaultQuality;
};

} // namespace Frame
