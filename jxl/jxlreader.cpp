// SPDX-License-Identifier: MIT
#include "jxl/jxlreader.h"

#include "frame/imagehelpers.h"
#include "frame/peek.h"
#include "jxl/jxlcompat.h"

#include <QDebug>
#include <QIODevice>
#include <QImageIOHandler>
#include <QThread>

#include <jxl/encode.h>

#include <algorithm>
#include <climits>

namespace JpegXL {

// Signature and read test ---------------------------------------------------------------------

bool hasSignature(const uint8_t *data, size_t size)
{
    const JxlSignature signature = JxlSignatureCheck(data, size);
    return signature == JXL_SIG_CODESTREAM || signature == JXL_SIG_CONTAINER;
}

bool hasSignature(const QByteArray &bytes)
{
    return hasSignature(reinterpret_cast<const uint8_t *>(bytes.constData()), size_t(bytes.size()));
}

bool canRead(QIODevice *device)
{
    if (!device)
        return false;
    const QByteArray head = Frame::peekHead(device, SignaturePeekSize);
    return head.size() >= MinimumSignatureSize && hasSignature(head);
}

// Animation timing ----------------------------------------------------------------------------

int frameDelay(uint32_t duration, uint32_t tpsNumerator, uint32_t tpsDenominator)
{
    if (tpsNumerator == 0 || tpsDenominator == 0)
        return 0;
    // A duration of 2^32 - 1 ticks at the slowest tick rate is far beyond an int of
    // milliseconds; such a frame waits as long as an int allows.
    const double delay = double(duration) * 1000.0 * double(tpsDenominator) / double(tpsNumerator) + 0.5;
    return delay >= double(INT_MAX) ? INT_MAX : int(delay);
}

int loopCountFromPlays(uint32_t numLoops)
{
    return int(std::min<qint64>(qint64(numLoops) - 1, INT_MAX));
}

// Failures ------------------------------------------------------------------------------------

bool Reader::fail(const char *message)
{
    qWarning("%s", message);
    m_state = Failed;
    return false;
}

bool Reader::failWithEvent(const char *message, JxlDecoderStatus status)
{
    qWarning(message, int(status));
    m_state = Failed;
    return false;
}

// Input ---------------------------------------------------------------------------------------

JxlDecoderStatus Reader::processInput()
{
    // The decoder asks for more input while the file is read in chunks; it only reports that
    // it needs more once the whole file has been given and the input closed.
    for (;;) {
        const JxlDecoderStatus status = JxlDecoderProcessInput(m_decoder.get());
        if (status != JXL_DEC_NEED_MORE_INPUT || !m_input.supplyMore(m_decoder.get()))
            return status;
    }
}

// Header --------------------------------------------------------------------------------------

bool Reader::prepareHeader(QIODevice *device)
{
    switch (m_state) {
    case Failed:
        return false;
    case HeaderKnown:
    case FrameReady:
    case AllDecoded:
        return true;
    case Untouched:
        break;
    }
    if (m_decoder)
        return true;
    if (!device)
        return false;

    if (!m_input.open(device))
        return false;
    if (!hasSignature(m_input.headData(), m_input.headSize())) {
        m_state = Failed;
        return false;
    }
    if (!createDecoder() || !readBasicInfo())
        return false;
    m_state = HeaderKnown;
    return true;
}

bool Reader::createDecoder()
{
    m_decoder = JxlDecoderMake(nullptr);
    if (!m_decoder)
        return fail("ERROR: JxlDecoderCreate failed");
    // Qt's ARGB32 and RGBA64 hold straight alpha: files with premultiplied alpha are handed out
    // unpremultiplied. Files with straight alpha are not touched by this.
    JxlDecoderSetUnpremultiplyAlpha(m_decoder.get(), JXL_TRUE);

    // Worker threads only on machines with some to spare: half the ideal count, 2 to 64.
    const int idealThreads = QThread::idealThreadCount();
    if (idealThreads >= 4 && !m_runner) {
        m_runner = JxlThreadParallelRunnerMake(nullptr, size_t(std::clamp(idealThreads / 2, 2, 64)));
        if (!m_runner
            || JxlDecoderSetParallelRunner(m_decoder.get(), JxlThreadParallelRunner, m_runner.get()) != JXL_DEC_SUCCESS)
            return fail("ERROR: JxlDecoderSetParallelRunner failed");
    }

    if (!m_input.start(m_decoder.get()))
        return fail("ERROR: JxlDecoderSetInput failed");
    if (JxlDecoderSubscribeEvents(m_decoder.get(), JXL_DEC_BASIC_INFO | JXL_DEC_COLOR_ENCODING | JXL_DEC_FRAME)
        == JXL_DEC_ERROR)
        return fail("ERROR: JxlDecoderSubscribeEvents failed");
    return true;
}

bool Reader::readBasicInfo()
{
    switch (processInput()) {
    case JXL_DEC_NEED_MORE_INPUT:
        return fail("ERROR: JXL data incomplete");
    case JXL_DEC_ERROR:
        return fail("ERROR: JXL decoding failed");
    default:
        // The only event subscribed to that can come first is the basic info; whether it is
        // there is asked right below.
        break;
    }
    if (JxlDecoderGetBasicInfo(m_decoder.get(), &m_info) != JXL_DEC_SUCCESS)
        return fail("ERROR: JXL basic info not available");
    return validateBasicInfo();
}

bool Reader::validateBasicInfo()
{
    const uint32_t width = m_info.xsize;
    const uint32_t height = m_info.ysize;
    if (width == 0 || height == 0)
        return fail("ERROR: JXL image has zero dimensions");
    if (!Frame::sidesAtMost(width, height, MaxSide)) {
        qWarning("JXL image (%dx%d) is too large", int(width), int(height));
        m_state = Failed;
        return false;
    }
    if (!Frame::checkedProductAtMost(MaxPixels, width, height)) {
        qWarning("JXL image (%dx%d) is bigger than security limit 256 megapixels", int(width), int(height));
        m_state = Failed;
        return false;
    }
    return true;
}

// Frame survey --------------------------------------------------------------------------------

bool Reader::surveyFrames(QIODevice *device)
{
    if (!prepareHeader(device))
        return false;
    if (m_state == FrameReady || m_state == AllDecoded)
        return true;

    const JxlDecoderStatus status = processInput();
    if (status != JXL_DEC_COLOR_ENCODING)
        return failWithEvent("Unexpected event %d instead of JXL_DEC_COLOR_ENCODING", status);

    // Lossy (XYB) files can be decoded to any colour encoding: ask for sRGB.
    if (!m_info.uses_original_profile)
        preferSrgb();
    chooseOutputFormat();
    readColorSpace();

    if (m_info.have_animation && !collectFrames())
        return false;
    if (!m_info.have_animation)
        m_frameDelays = { 0 };

    if (!restartDecoder())
        return false;
    m_currentDelay = m_frameDelays.first();
    m_state = FrameReady;
    return true;
}

void Reader::preferSrgb()
{
    // The preference must match the file's channel count, or libjxl refuses it and a grey
    // lossy file would come out in linear grey.
    JxlColorEncoding encoding {};
    JxlColorEncodingSetToSRGB(&encoding, m_info.num_color_channels == 1 ? JXL_TRUE : JXL_FALSE);
    JxlDecoderSetPreferredColorProfile(m_decoder.get(), &encoding);
}

void Reader::chooseOutputFormat()
{
    // Always four channels: images without alpha are converted in place after decoding.
    const bool deep = m_info.bits_per_sample >= 9;
    const bool alpha = m_info.alpha_bits != 0;
    m_allocationFormat = deep ? QImage::Format_RGBA64 : QImage::Format_RGBA8888;
    if (deep)
        m_targetFormat = alpha ? QImage::Format_RGBA64 : QImage::Format_RGBX64;
    else
        m_targetFormat = alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32;
    m_pixelFormat = JxlPixelFormat { 4, deep ? JXL_TYPE_UINT16 : JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0 };
    m_bufferSize = size_t(m_info.xsize) * size_t(m_info.ysize) * (deep ? 8 : 4);
}

// The grey encodings have no RGB counterpart in Qt's ICC parser; the frames are delivered as RGB,
// where grey under a D65 white is sRGB's primaries with the file's transfer curve.
static QColorSpace greyAsRgbColorSpace(const JxlColorEncoding &encoding)
{
    if (encoding.color_space != JXL_COLOR_SPACE_GRAY || encoding.white_point != JXL_WHITE_POINT_D65)
        return QColorSpace();
    switch (encoding.transfer_function) {
    case JXL_TRANSFER_FUNCTION_SRGB:
        return QColorSpace(QColorSpace::SRgb);
    case JXL_TRANSFER_FUNCTION_LINEAR:
        return QColorSpace(QColorSpace::SRgbLinear);
    case JXL_TRANSFER_FUNCTION_GAMMA:
        if (encoding.gamma > 0 && encoding.gamma <= 1)
            return QColorSpace(QColorSpace::Primaries::SRgb, float(1.0 / encoding.gamma));
        return QColorSpace();
    default:
        return QColorSpace();
    }
}

void Reader::readColorSpace()
{
    JxlColorEncoding encoding {};
    if (colorAsEncodedProfile(m_decoder.get(), JXL_COLOR_PROFILE_TARGET_DATA, &encoding) == JXL_DEC_SUCCESS) {
        if (encoding.color_space == JXL_COLOR_SPACE_RGB && encoding.white_point == JXL_WHITE_POINT_D65
            && encoding.primaries == JXL_PRIMARIES_SRGB && encoding.transfer_function == JXL_TRANSFER_FUNCTION_SRGB) {
            m_colorSpace = QColorSpace(QColorSpace::SRgb);
            return;
        }
        const QColorSpace grey = greyAsRgbColorSpace(encoding);
        if (grey.isValid()) {
            m_colorSpace = grey;
            return;
        }
    }

    size_t iccSize = 0;
    if (iccProfileSize(m_decoder.get(), JXL_COLOR_PROFILE_TARGET_DATA, &iccSize) != JXL_DEC_SUCCESS) {
        qWarning("no ICC, other color profile");
        return;
    }
    if (iccSize == 0) {
        qWarning("Empty ICC data");
        return;
    }
    QByteArray icc(qsizetype(iccSize), Qt::Uninitialized);
    if (colorAsIccProfile(
            m_decoder.get(), JXL_COLOR_PROFILE_TARGET_DATA, reinterpret_cast<uint8_t *>(icc.data()), iccSize)
        != JXL_DEC_SUCCESS) {
        qWarning("Failed to obtain data from JPEG XL decoder");
        return;
    }
    m_colorSpace = QColorSpace::fromIccProfile(icc);
    if (!m_colorSpace.isValid())
        qWarning("JXL image has Qt-unsupported or invalid ICC profile!");
}

bool Reader::collectFrames()
{
    for (;;) {
        const JxlDecoderStatus status = processInput();
        if (status == JXL_DEC_FRAME) {
            JxlFrameHeader header {};
            if (JxlDecoderGetFrameHeader(m_decoder.get(), &header) != JXL_DEC_SUCCESS)
                return fail("ERROR: JxlDecoderGetFrameHeader failed");
            m_frameDelays.append(
                frameDelay(header.duration, m_info.animation.tps_numerator, m_info.animation.tps_denominator));
            continue;
        }
        switch (status) {
        case JXL_DEC_SUCCESS:
            if (m_frameDelays.size() == 1) {
                qWarning("JXL file was marked as animation but it has only one frame.");
                m_info.have_animation = JXL_FALSE;
            } else if (m_frameDelays.isEmpty()) {
                return fail("no frames loaded by the JXL plug-in");
            }
            return true;
        case JXL_DEC_NEED_MORE_INPUT:
            return fail("ERROR: JXL data incomplete");
        case JXL_DEC_ERROR:
            return fail("ERROR: JXL decoding failed");
        default:
            return failWithEvent("Unexpected event %d instead of JXL_DEC_FRAME", status);
        }
    }
}

// Decoding ------------------------------------------------------------------------------------

bool Reader::restartDecoder()
{
    m_currentIndex = 0;
    JxlDecoder *decoder = m_decoder.get();
    JxlDecoderReleaseInput(decoder);
    JxlDecoderRewind(decoder);
    if (m_runner && JxlDecoderSetParallelRunner(decoder, JxlThreadParallelRunner, m_runner.get()) != JXL_DEC_SUCCESS)
        return fail("ERROR: JxlDecoderSetParallelRunner failed");
    if (!m_input.start(decoder))
        return fail("ERROR: JxlDecoderSetInput failed");

    int events = JXL_DEC_FULL_IMAGE;
    m_reducedStageSubscribed = wantsReducedStage();
#if LUMO_JXL_PROGRESSIVE_STAGES
    // Every pass of a progressive file, each with its downsampling ratio, so that the decode
    // stops at the coarsest one that is enough; other files offer their 1:8 stage alone.
    // A library that refuses the finer detail still offers its 1:8 stage.
    if (m_reducedStageSubscribed) {
        events |= JXL_DEC_FRAME_PROGRESSION;
        JxlDecoderSetProgressiveDetail(decoder, kPasses);
    }
#endif
    if (m_info.uses_original_profile) {
        if (JxlDecoderSubscribeEvents(decoder, events) != JXL_DEC_SUCCESS)
            return fail("ERROR: JxlDecoderSubscribeEvents failed");
        return true;
    }
    // The sRGB preference is forgotten by the rewind; it can only be given again right after
    // the colour encoding event.
    if (JxlDecoderSubscribeEvents(decoder, JXL_DEC_COLOR_ENCODING | events) != JXL_DEC_SUCCESS)
        return fail("ERROR: JxlDecoderSubscribeEvents failed");
    const JxlDecoderStatus status = processInput();
    if (status != JXL_DEC_COLOR_ENCODING)
        return failWithEvent("Unexpected event %d instead of JXL_DEC_COLOR_ENCODING", status);
    preferSrgb();
    return true;
}

bool Reader::decodeNextFrame()
{
    JxlDecoder *decoder = m_decoder.get();
    JxlDecoderStatus status = processInput();
    if (status != JXL_DEC_NEED_IMAGE_OUT_BUFFER)
        return failWithEvent("Unexpected event %d instead of JXL_DEC_NEED_IMAGE_OUT_BUFFER", status);

    if (!Frame::allocateImage(size(), m_allocationFormat, &m_image)) {
        m_image = QImage();
        return fail("Memory cannot be allocated");
    }
    m_image.setColorSpace(m_colorSpace);

    // A row of either allocation format is exactly xsize four-sample pixels, so the image's
    // memory is one contiguous buffer of m_bufferSize bytes.
    if (size_t(m_image.sizeInBytes()) < m_bufferSize
        || JxlDecoderSetImageOutBuffer(decoder, &m_pixelFormat, m_image.bits(), m_bufferSize) != JXL_DEC_SUCCESS)
        return fail("ERROR: JxlDecoderSetImageOutBuffer failed");

    status = decodeFrameData();
    const bool reduced = status == JXL_DEC_FRAME_PROGRESSION;
    if (status != JXL_DEC_FULL_IMAGE && !reduced)
        return failWithEvent("Unexpected event %d instead of JXL_DEC_FULL_IMAGE", status);

    if (m_targetFormat != m_allocationFormat)
        convertToTargetFormat();

    if (reduced) {
        // The rest of the frame is not decoded; the decoder starts over, and a further read
        // decodes the image again rather than handing out this reduction at another size.
        if (!restartDecoder())
            return false;
        m_currentDelay = m_frameDelays.value(0);
        m_lastDecodedIndex = -1;
        m_state = AllDecoded;
        return true;
    }

    m_currentDelay = m_frameDelays.value(m_currentIndex);
    m_lastDecodedIndex = m_currentIndex;
    if (frameCount() >= 2) {
        ++m_currentIndex;
        if (m_currentIndex < frameCount()) {
            m_state = FrameReady;
            return true;
        }
        // The last frame: start over, so that a further read gives frame 0 again.
        if (!restartDecoder())
            return false;
    }
    m_state = AllDecoded;
    return true;
}

bool Reader::wantsReducedStage() const
{
#if LUMO_JXL_PROGRESSIVE_STAGES
    // The smallest stage is 1:8.
    return m_scaledSize.isSet() && !m_info.have_animation
        && m_scaledSize.servedBy(QSize(int(m_info.xsize / 8), int(m_info.ysize / 8)));
#else
    return false;
#endif
}

// The frame's pixels into the output buffer: JXL_DEC_FULL_IMAGE when decoded whole, or
// JXL_DEC_FRAME_PROGRESSION when a reduced stage that holds enough for the requested size has
// been flushed into it; any other event is the caller's to report.
JxlDecoderStatus Reader::decodeFrameData()
{
    for (;;) {
        const JxlDecoderStatus status = processInput();
#if LUMO_JXL_PROGRESSIVE_STAGES
        if (status == JXL_DEC_FRAME_PROGRESSION) {
            // A ratio of 1 is a pass short of the last at full resolution: never enough.
            const size_t ratio = JxlDecoderGetIntendedDownsamplingRatio(m_decoder.get());
            const QSize stage(
                int(m_info.xsize / std::max<size_t>(ratio, 1)), int(m_info.ysize / std::max<size_t>(ratio, 1)));
            if (m_reducedStageSubscribed && ratio >= 2 && m_scaledSize.servedBy(stage)
                && JxlDecoderFlushImage(m_decoder.get()) == JXL_DEC_SUCCESS)
                return status;
            // Not enough, or nothing to flush yet: decode on.
            continue;
        }
#endif
        return status;
    }
}

// From what libjxl writes to the format handed out ---------------------------------------------

namespace {

struct Conversion
{
    uchar *bits;
    qsizetype bytesPerLine;
    int width;
    int height;
    int rowsPerBand;
    bool deep;
    quint32 opaque; // or-ed into every Format_RGB32 pixel
};

// RGBA bytes in place to Qt's 0xAARRGGBB words: red and blue change places. Images without
// alpha come out of libjxl opaque; the alpha byte is set all the same, as Qt's conversion does.
void rgbaToRgb32Line(uchar *line, int width, quint32 opaque)
{
    auto *pixels = reinterpret_cast<quint32 *>(line);
    for (int x = 0; x < width; ++x) {
        const quint32 v = pixels[x];
#if Q_BYTE_ORDER == Q_LITTLE_ENDIAN
        pixels[x] = (v & 0xff00ff00u) | ((v & 0xffu) << 16) | ((v >> 16) & 0xffu) | opaque;
#else
        pixels[x] = (v >> 8) | (v << 24) | opaque;
#endif
    }
}

// Format_RGBA64 to Format_RGBX64 in place: every alpha sample opaque.
void opaqueAlpha64Line(uchar *line, int width)
{
    auto *samples = reinterpret_cast<quint16 *>(line);
    for (int x = 0; x < width; ++x)
        samples[4 * x + 3] = 0xffff;
}

JxlParallelRetCode startConversion(void *, size_t)
{
    return 0;
}

void convertBand(void *opaque, uint32_t band, size_t)
{
    const auto *job = static_cast<const Conversion *>(opaque);
    const int first = int(band) * job->rowsPerBand;
    const int last = std::min(job->height, first + job->rowsPerBand);
    for (int y = first; y < last; ++y) {
        uchar *line = job->bits + y * job->bytesPerLine;
        if (job->deep)
            opaqueAlpha64Line(line, job->width);
        else
            rgbaToRgb32Line(line, job->width, job->opaque);
    }
}

} // namespace

void Reader::convertToTargetFormat()
{
    // The same pixels as QImage::convertTo gives, in place, in bands of rows on the decoder's
    // own worker threads when it has them: a pass over the whole image on one thread alone
    // would cost a tenth of the decode.
    Conversion job {};
    job.bits = m_image.bits();
    job.bytesPerLine = m_image.bytesPerLine();
    job.width = m_image.width();
    job.height = m_image.height();
    job.rowsPerBand = int(std::max<qsizetype>(1, (256 * 1024) / job.bytesPerLine));
    job.deep = m_allocationFormat == QImage::Format_RGBA64;
    job.opaque = m_targetFormat == QImage::Format_RGB32 ? 0xff000000u : 0;
    const uint32_t bands = uint32_t((job.height + job.rowsPerBand - 1) / job.rowsPerBand);
    // The runner fails only before it runs anything (the start function cannot fail): then the
    // bands are converted here.
    if (!m_runner || JxlThreadParallelRunner(m_runner.get(), &job, startConversion, convertBand, 0, bands) != 0) {
        for (uint32_t band = 0; band < bands; ++band)
            convertBand(&job, band, 0);
    }
    m_image.reinterpretAsFormat(m_targetFormat);
}

// The operations the handler delegates ----------------------------------------------------------

bool Reader::read(QIODevice *device, QImage *image)
{
    if (!surveyFrames(device))
        return false;
    if (m_currentIndex == m_lastDecodedIndex) {
        // The decoder stands at the frame already held: hand it out again and step past it.
        return handOut(image) && jumpToNextImage(device);
    }
    return decodeNextFrame() && handOut(image);
}

bool Reader::handOut(QImage *image) const
{
    QImage frame = m_image;
    if (!m_scaledSize.apply(&frame))
        return false;
    *image = frame;
    return true;
}

bool Reader::jumpToNextImage(QIODevice *device)
{
    if (!surveyFrames(device))
        return false;
    if (frameCount() >= 2) {
        ++m_currentIndex;
        if (m_currentIndex < frameCount())
            JxlDecoderSkipFrames(m_decoder.get(), 1);
        else if (!restartDecoder())
            return false;
    }
    m_state = FrameReady;
    return true;
}

bool Reader::jumpToImage(QIODevice *device, int imageNumber)
{
    if (imageNumber < 0 || !surveyFrames(device) || imageNumber >= frameCount())
        return false;
    if (imageNumber != m_currentIndex) {
        if (imageNumber > m_currentIndex) {
            JxlDecoderSkipFrames(m_decoder.get(), size_t(imageNumber - m_currentIndex));
        } else {
            if (!restartDecoder())
                return false;
            if (imageNumber != 0)
                JxlDecoderSkipFrames(m_decoder.get(), size_t(imageNumber));
        }
        m_currentIndex = imageNumber;
    }
    m_state = FrameReady;
    return true;
}

int Reader::imageCount(QIODevice *device)
{
    if (!prepareHeader(device))
        return 0;
    if (m_state == HeaderKnown) {
        // A still image has one frame; only animations are surveyed to count theirs.
        if (!m_info.have_animation)
            return 1;
        if (!surveyFrames(device))
            return 0;
    }
    return frameCount();
}

int Reader::currentImageNumber() const
{
    switch (m_state) {
    case Untouched:
        return -1;
    case Failed:
    case HeaderKnown:
        return 0;
    default:
        return m_decoder ? m_currentIndex : 0;
    }
}

int Reader::nextImageDelay(QIODevice *device)
{
    if (surveyFrames(device) && frameCount() > 1)
        return m_currentDelay;
    return 0;
}

int Reader::loopCount(QIODevice *device)
{
    if (prepareHeader(device) && m_info.have_animation)
        return loopCountFromPlays(m_info.animation.num_loops);
    return 0;
}

} // namespace JpegXL
