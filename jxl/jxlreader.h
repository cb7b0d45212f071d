// SPDX-License-Identifier: MIT
// JPEG XL reading on libjxl's decoder: the signature test, the header, the survey of frames and
// their delays, and the frame-by-frame decode with restarts and skips. The handler delegates
// every read-side operation to a Reader, which owns the decoder, its thread runner, the feed of
// the file's bytes and the last decoded frame.
#pragma once

#include "frame/limits.h"
#include "frame/scaledsize.h"
#include "jxl/jxlinput.h"

#include <QByteArray>
#include <QColorSpace>
#include <QImage>
#include <QList>
#include <QSize>

#include <jxl/decode.h>
#include <jxl/decode_cxx.h>
#include <jxl/thread_parallel_runner_cxx.h>

#include <cstddef>
#include <cstdint>

class QIODevice;

namespace JpegXL {

// Bytes the read test looks at, and the fewest it needs.
constexpr qint64 SignaturePeekSize = 32;
constexpr qint64 MinimumSignatureSize = 12;

// The largest image read or written: sides below 65536, at most 256 megapixels.
constexpr qint64 MaxSide = Frame::MaxSide16Bit;
constexpr qint64 MaxPixels = Frame::MaxPixels256M;

// True when the bytes start a bare codestream or an ISO BMFF container.
bool hasSignature(const uint8_t *data, size_t size);
bool hasSignature(const QByteArray &bytes);
// The static read test: peeks at the first bytes without consuming them.
bool canRead(QIODevice *device);

// Milliseconds of a frame lasting `duration` ticks at numerator / denominator ticks a second,
// rounded; 0 when either tick value is 0, and saturated at INT_MAX.
int frameDelay(uint32_t duration, uint32_t tpsNumerator, uint32_t tpsDenominator);
// Qt's loop count from the stored number of plays: 0 (for ever) gives -1, n gives n - 1.
int loopCountFromPlays(uint32_t numLoops);

class Reader
{
public:
    enum ParseState { Untouched, HeaderKnown, FrameReady, AllDecoded, Failed };

    ParseState state() const { return m_state; }

    // Starts reading the device and parses the basic info; validates the size.
    bool prepareHeader(QIODevice *device);
    // Reads the colour information and collects the frames with their delays, once; leaves the
    // decoder at frame 0.
    bool surveyFrames(QIODevice *device);

    bool read(QIODevice *device, QImage *image);
    bool jumpToNextImage(QIODevice *device);
    bool jumpToImage(QIODevice *device, int imageNumber);
    int imageCount(QIODevice *device);
    int currentImageNumber() const;
    // The same in the shape Frame::SequenceHandler calls: the number needs no parse.
    int currentImageNumber(QIODevice *) const { return currentImageNumber(); }
    int nextImageDelay(QIODevice *device);
    int loopCount(QIODevice *device);

    // The host's requested size: frames are handed out at it. A still image stops decoding at
    // the first progressive stage that holds enough for it, where the file and the library
    // offer one; animation frames, which later frames may be drawn on, are decoded whole.
    void setScaledSize(const QVariant &value) { m_scaledSize.set(value); }
    QVariant scaledSize() const { return m_scaledSize.value(); }

    // Valid after a successful prepareHeader.
    bool hasAnimation() const { return m_info.have_animation; }
    // libjxl reports the size of the upright picture, which is what it decodes.
    QSize size() const { return QSize(int(m_info.xsize), int(m_info.ysize)); }

private:
    // JxlDecoderProcessInput, with more of the file whenever the decoder asks for it.
    JxlDecoderStatus processInput();
    bool fail(const char *message);
    bool failWithEvent(const char *message, JxlDecoderStatus status);
    bool validateBasicInfo();
    // The steps of prepareHeader after the signature: the decoder with its workers, input and
    // events, then the basic info.
    bool createDecoder();
    bool readBasicInfo();
    bool collectFrames();
    void chooseOutputFormat();
    void readColorSpace();
    void preferSrgb();
    bool restartDecoder();
    bool decodeNextFrame();
    bool wantsReducedStage() const;
    JxlDecoderStatus decodeFrameData();
    bool handOut(QImage *image) const;
    void convertToTargetFormat();
    int frameCount() const { return int(m_frameDelays.size()); }

    ParseState m_state = Untouched;
    int m_currentIndex = 0;
    int m_lastDecodedIndex = -1;
    InputFeed m_input;
    // Declared before the runner, so that the runner goes first when the reader is destroyed.
    JxlDecoderPtr m_decoder;
    JxlThreadParallelRunnerPtr m_runner;
    JxlBasicInfo m_info {};
    QList<int> m_frameDelays;
    int m_currentDelay = 0;
    QImage m_image;
    // Whether the decoder was set up, at its last restart, to stop at a reduced stage.
    bool m_reducedStageSubscribed = false;
    Frame::ScaledSize m_scaledSize;
    QColorSpace m_colorSpace;
    QImage::Format m_allocationFormat = QImage::Format_RGBA8888;
    QImage::Format m_targetFormat = QImage::Format_RGB32;
    JxlPixelFormat m_pixelFormat { 4, JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0 };
    size_t m_bufferSize = 0;
};

} // namespace JpegXL
