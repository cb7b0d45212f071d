// SPDX-License-Identifier: MIT
#include "avif/avifreader.h"

#include "frame/devicebytes.h"
#include "frame/imagehelpers.h"

#include <QDebug>
#include <QIODevice>
#include <QImageIOHandler>
#include <QRect>
#include <QTransform>

#include <algorithm>
#include <utility>

namespace AVIF {

namespace {

// The format libavif converts a frame into: 16 bits a sample for deep frames, one native
// 32-bit word a pixel otherwise.
QImage::Format allocationFormat(const avifImage *decoded)
{
    const bool hasAlpha = decoded->alphaPlane != nullptr;
    if (decoded->depth > 8)
        return hasAlpha ? QImage::Format_RGBA64 : QImage::Format_RGBX64;
    return hasAlpha ? QImage::Format_ARGB32 : QImage::Format_RGB32;
}

QImage cropToCleanAperture(const avifImage *decoded, QImage image)
{
    if (!hasUsableCleanAperture(decoded->clap)) {
        qWarning("ERROR: Wrong values in avifCleanApertureBox");
        return image;
    }
    const QRect crop = cleanApertureRect(decoded->clap, image.width(), image.height());
    if (!crop.isNull() && crop != image.rect())
        return image.copy(crop);
    return image;
}

QImage rotate(const avifImage *decoded, QImage image)
{
    // The angle counts quarter turns anticlockwise.
    static const qreal degrees[4] = { 0, -90, 180, 90 };
    const int angle = decoded->irot.angle & 3;
    // A half turn is both mirrors at once, the same pixels, done in place instead of in a
    // second image.
    if (angle == 2)
        return std::move(image).mirrored(true, true);
    if (angle != 0)
        return image.transformed(QTransform().rotate(degrees[angle], Qt::ZAxis), Qt::FastTransformation);
    return image;
}

QImage mirror(const avifImage *decoded, QImage image)
{
    const int axis = LUMO_AVIF_MIRROR_AXIS(decoded->imir);
    if (axis != 0 && axis != 1)
        return image;
    const bool leftRight = axis == 1;
#if QT_VERSION >= QT_VERSION_CHECK(6, 9, 0)
    image.flip(leftRight ? Qt::Horizontal : Qt::Vertical);
    return image;
#else
    return std::move(image).mirrored(leftRight, !leftRight);
#endif
}

// The clean-aperture crop, the rotation and the mirror the file declares, in that order.
QImage applyTransforms(const avifImage *decoded, QImage image)
{
    if (decoded->transformFlags & AVIF_TRANSFORM_CLAP)
        image = cropToCleanAperture(decoded, std::move(image));
    if (decoded->transformFlags & AVIF_TRANSFORM_IROT)
        image = rotate(decoded, std::move(image));
    if (decoded->transformFlags & AVIF_TRANSFORM_IMIR)
        image = mirror(decoded, std::move(image));
    return image;
}

} // namespace

// --- Parsing ---------------------------------------------------------------------------------

bool Reader::fail()
{
    m_state = Failed;
    return false;
}

bool Reader::openDecoder(QIODevice *device)
{
    switch (m_state) {
    case HeaderKnown:
    case FrameReady:
    case AllDecoded:
        return true;
    case Failed:
        return false;
    case Untouched:
        break;
    }
    if (m_decoder)
        return true;
    if (!device)
        return fail();
    Input input;
    if (!attachInput(device, &input) || !createDecoder() || !parseContainer(input))
        return fail();
    return acceptHeader();
}

// An in-memory buffer is parsed in place, and a sequential device, which cannot seek, is read
// whole, as is one that cannot tell its size (libavif needs it to check offsets); any other
// device (a file) is read by libavif as it needs the bytes. False when the file's brands are
// not AVIF's.
bool Reader::attachInput(QIODevice *device, Input *input)
{
    qsizetype offset = 0;
    if (Frame::DeviceBytes::viewInPlace(device, &m_fileBytes, &offset)) {
        device->seek(m_fileBytes.size());
    } else if (device->isSequential() || device->size() <= device->pos()) {
        m_fileBytes = device->readAll();
    } else {
        input->fromDevice = true;
        m_deviceIO.open(device);
        return m_deviceIO.hasCompatibleFileType();
    }
    input->data = reinterpret_cast<const uint8_t *>(m_fileBytes.constData()) + offset;
    input->size = size_t(m_fileBytes.size() - offset);
    const avifROData bytes = { input->data, input->size };
    return avifPeekCompatibleFileType(&bytes);
}

bool Reader::createDecoder()
{
    m_decoder.reset(avifDecoderCreate());
    if (!m_decoder) {
        qWarning("Memory cannot be allocated");
        return false;
    }
    m_decoder->ignoreExif = AVIF_TRUE;
    m_decoder->ignoreXMP = AVIF_TRUE;
    m_decoder->maxThreads = threadCount();
    m_decoder->strictFlags = AVIF_STRICT_DISABLED;
    m_decoder->imageDimensionLimit = uint32_t(MaxSide);
    return true;
}

// After a failed parse the decoder is dropped: nothing it holds is of use.
bool Reader::parseContainer(const Input &input)
{
    if (input.fromDevice) {
        avifDecoderSetIO(m_decoder.get(), m_deviceIO.io());
    } else {
        const avifResult result = avifDecoderSetIOMemory(m_decoder.get(), input.data, input.size);
        if (result != AVIF_RESULT_OK) {
            qWarning("ERROR: avifDecoderSetIOMemory failed: %s", avifResultToString(result));
            m_decoder.reset();
            return false;
        }
    }
    const avifResult result = avifDecoderParse(m_decoder.get());
    m_deviceIO.releaseBlock();
    if (result != AVIF_RESULT_OK) {
        qWarning("ERROR: Failed to parse input: %s", avifResultToString(result));
        m_decoder.reset();
        return false;
    }
    return true;
}

bool Reader::acceptHeader()
{
    const avifImage *image = m_decoder->image;
    m_declaredWidth = image->width;
    m_declaredHeight = image->height;
    if (!checkDeclaredSize(m_declaredWidth, m_declaredHeight))
        return fail();
    m_expectedSize = AVIF::expectedSize(image);
    m_state = HeaderKnown;
    return true;
}

bool Reader::decodeFirstImage(QIODevice *device)
{
    switch (m_state) {
    case FrameReady:
    case AllDecoded:
        return true;
    case Failed:
        return false;
    default:
        break;
    }
    if (!openDecoder(device) || m_state != HeaderKnown)
        return fail();
    if (!jumpToNextImage(device))
        return fail();
    m_state = FrameReady;
    return true;
}

// --- Frames ----------------------------------------------------------------------------------

// Every frame must have the primary image's size: the limits were checked on that one.
bool Reader::acceptDecodedFrame(const char *sizeMismatchMessage)
{
    const avifImage *image = m_decoder->image;
    if (image->width != m_declaredWidth || image->height != m_declaredHeight) {
        qWarning(
            sizeMismatchMessage, int(image->width), int(image->height), int(m_declaredWidth), int(m_declaredHeight));
        return fail();
    }
    if (!convertDecodedImage())
        return fail();
    m_state = FrameReady;
    return true;
}

bool Reader::jumpToNextImage(QIODevice *device)
{
    if (!openDecoder(device))
        return false;
    if (m_decoder->imageIndex >= 0) {
        if (m_decoder->imageCount <= 1) {
            m_state = FrameReady;
            return true;
        }
        // After the last frame the sequence starts over.
        if (m_decoder->imageIndex >= m_decoder->imageCount - 1 && avifDecoderReset(m_decoder.get()) != AVIF_RESULT_OK)
            return fail();
    }
    const avifResult result = avifDecoderNextImage(m_decoder.get());
    m_deviceIO.releaseBlock();
    if (result != AVIF_RESULT_OK) {
        qWarning("ERROR: Failed to decode Next image in sequence: %s", avifResultToString(result));
        return fail();
    }
    return acceptDecodedFrame("Decoded image sequence size (%dx%d) do not match first image size (%dx%d)!");
}

bool Reader::jumpToImage(QIODevice *device, int imageNumber)
{
    if (!openDecoder(device))
        return false;
    if (!isSequence()) {
        if (imageNumber != 0 || !decodeFirstImage(device))
            return false;
        m_state = FrameReady;
        return true;
    }
    if (imageNumber < 0 || imageNumber >= m_decoder->imageCount)
        return false;
    if (imageNumber == m_decoder->imageIndex) {
        m_advanceBeforeRead = false;
        m_state = FrameReady;
        return true;
    }
    const avifResult result = avifDecoderNthImage(m_decoder.get(), uint32_t(imageNumber));
    m_deviceIO.releaseBlock();
    if (result != AVIF_RESULT_OK) {
        qWarning("ERROR: Failed to decode %d th Image in sequence: %s", imageNumber, avifResultToString(result));
        return fail();
    }
    return acceptDecodedFrame("Decoded image sequence size (%dx%d) do not match declared container size (%dx%d)!");
}

// --- Pixels ----------------------------------------------------------------------------------

// Runs only on a decoder that has just decoded a frame, so the container is parsed.
bool Reader::convertDecodedImage()
{
    const avifImage *decoded = m_decoder->image;
    QImage result;
    if (!Frame::allocateImage(QSize(int(decoded->width), int(decoded->height)), allocationFormat(decoded), &result)) {
        qWarning("Memory cannot be allocated");
        return false;
    }
    const QColorSpace colorSpace = colorSpaceOf(decoded);
    if (!convertToRgb(decoded, &result))
        return false;
    result = applyTransforms(decoded, std::move(result));
    if (!decoded->alphaPlane && decoded->yuvFormat == AVIF_PIXEL_FORMAT_YUV400) {
        result = greyFromNeutralRgb(result);
        if (result.isNull()) {
            qWarning("Memory cannot be allocated");
            return false;
        }
    }
    // Set last: Qt's rotations do not carry the colour space over.
    result.setColorSpace(colorSpace);
    m_image = result;
    m_expectedSize = m_image.size();
    m_advanceBeforeRead = false;
    return true;
}

// libavif converts straight into the image's memory.
bool Reader::convertToRgb(const avifImage *decoded, QImage *result) const
{
    avifRGBImage rgb;
    avifRGBImageSetDefaults(&rgb, decoded);
#if AVIF_VERSION >= 1000000
    rgb.maxThreads = m_decoder->maxThreads;
#endif
    // Every frame, still or in a sequence, takes libavif's default chroma upsampling, as avifdec
    // does: bilinear on 0.11 and 1.x, by libyuv's filtered conversion or libavif's own code
    // (only a libyuv too old to filter makes it nearest-neighbour, for every frame alike).
    // Nearest-neighbour, quicker, would leave a sequence's colour edges blocky.
    rgb.chromaUpsampling = AVIF_CHROMA_UPSAMPLING_AUTOMATIC;
    if (decoded->depth > 8) {
        rgb.depth = 16;
        rgb.format = AVIF_RGB_FORMAT_RGBA;
    } else {
        rgb.depth = 8;
        // Format_(A)RGB32 is one native 32-bit word per pixel.
        rgb.format = Q_BYTE_ORDER == Q_LITTLE_ENDIAN ? AVIF_RGB_FORMAT_BGRA : AVIF_RGB_FORMAT_ARGB;
    }
    rgb.pixels = result->bits();
    rgb.rowBytes = uint32_t(result->bytesPerLine());
    const avifResult converted = avifImageYUVToRGB(decoded, &rgb);
    if (converted != AVIF_RESULT_OK) {
        qWarning("ERROR in avifImageYUVToRGB: %s", avifResultToString(converted));
        return false;
    }
    return true;
}

// --- Sequence queries ------------------------------------------------------------------------

bool Reader::read(QIODevice *device, QImage *image)
{
    if (!decodeFirstImage(device))
        return false;
    // A failed advance leaves the reader failed; handing out the previous frame again would
    // report a broken sequence as readable.
    if (m_advanceBeforeRead && !jumpToNextImage(device))
        return false;
    QImage frame = m_image;
    // A frame beyond the host's allocation limit at the requested size is not handed out.
    if (!m_scaledSize.apply(&frame))
        return false;
    *image = frame;
    if (imageCount(device) >= 2) {
        m_advanceBeforeRead = true;
        if (m_decoder->imageIndex < m_decoder->imageCount - 1)
            return true;
    }
    m_state = AllDecoded;
    return true;
}

int Reader::imageCount(QIODevice *device)
{
    if (!openDecoder(device))
        return 0;
    return std::max(0, m_decoder->imageCount);
}

int Reader::currentImageNumber(QIODevice *) const
{
    switch (m_state) {
    case Failed:
        return 0;
    case Untouched:
        return -1;
    default:
        break;
    }
    if (!m_decoder)
        return 0;
    if (m_state == HeaderKnown)
        return isSequence() ? -1 : 0;
    return m_decoder->imageIndex;
}

int Reader::nextImageDelay(QIODevice *device)
{
    if (!decodeFirstImage(device) || imageCount(device) < 2)
        return 0;
    return frameDelay(m_decoder->imageTiming);
}

int Reader::loopCount(QIODevice *device)
{
    if (!openDecoder(device) || imageCount(device) < 2)
        return 0;
#if AVIF_VERSION >= 1000000
    return m_decoder->repetitionCount < 0 ? -1 : m_decoder->repetitionCount;
#else
    // libavif before 1.0 does not read the edit list that carries the repetition count.
    return -1;
#endif
}

} // namespace AVIF
