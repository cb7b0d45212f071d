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
// The handler class adds its read test, canRead() and options, and the writer if it has one.
#pragma once

#include "frame/pluginframe.h"

#include <QImage>
#include <QImageIOHandler>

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

} // namespace Frame
