// SPDX-License-Identifier: MIT
#include "avif/avifhandler.h"

#include "frame/devicebytes.h"
#include "frame/deviceoutput.h"

#include <QDebug>
#include <QTransform>
#include <QVariant>

QAVIFHandler::QAVIFHandler() = default;
QAVIFHandler::~QAVIFHandler() = default;

bool QAVIFHandler::canRead(QIODevice *device)
{
    return AVIF::hasAvifSignature(device);
}

bool QAVIFHandler::canRead() const
{
    if (m_state == Failed)
        return false;
    if (m_state == Untouched && !canRead(device()))
        return false;
    setFormat("avif");
    return m_state != AllDecoded;
}

// --- Parsing ---------------------------------------------------------------------------------

bool QAVIFHandler::openDecoder()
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
    if (!device()) {
        m_state = Failed;
        return false;
    }

    // An in-memory buffer is parsed in place, and a sequential device, which cannot seek, is
    // read whole, as is one that cannot tell its size (libavif needs it to check offsets);
    // any other device (a file) is read by libavif as it needs the bytes.
    QIODevice *dev = device();
    qsizetype offset = 0;
    bool fromDevice = false;
    if (Frame::DeviceBytes::viewInPlace(dev, &m_fileBytes, &offset)) {
        dev->seek(m_fileBytes.size());
    } else if (dev->isSequential() || dev->size() <= dev->pos()) {
        m_fileBytes = dev->readAll();
    } else {
        fromDevice = true;
        m_deviceInput.open(dev);
    }
    const auto *data = reinterpret_cast<const uint8_t *>(m_fileBytes.constData()) + offset;
    const size_t size = size_t(m_fileBytes.size() - offset);
    const avifROData input = { data, size };
    if (fromDevice ? !m_deviceInput.hasCompatibleFileType() : !avifPeekCompatibleFileType(&input)) {
        m_state = Failed;
        return false;
    }

    m_decoder.reset(avifDecoderCreate());
    if (!m_decoder) {
        qWarning("Memory cannot be allocated");
        m_state = Failed;
        return false;
    }
    m_decoder->ignoreExif = AVIF_TRUE;
    m_decoder->ignoreXMP = AVIF_TRUE;
    m_decoder->maxThreads = AVIF::threadCount();
    m_decoder->strictFlags = AVIF_STRICT_DISABLED;
    m_decoder->imageDimensionLimit = uint32_t(AVIF::MaxSide);

    avifResult result = AVIF_RESULT_OK;
    if (fromDevice) {
        avifDecoderSetIO(m_decoder.get(), m_deviceInput.io());
    } else {
        result = avifDecoderSetIOMemory(m_decoder.get(), data, size);
        if (result != AVIF_RESULT_OK) {
            qWarning("ERROR: avifDecoderSetIOMemory failed: %s", avifResultToString(result));
            m_decoder.reset();
            m_state = Failed;
            return false;
        }
    }
    result = avifDecoderParse(m_decoder.get());
    m_deviceInput.releaseBlock();
    if (result != AVIF_RESULT_OK) {
        qWarning("ERROR: Failed to parse input: %s", avifResultToString(result));
        m_decoder.reset();
        m_state = Failed;
        return false;
    }

    const avifImage *image = m_decoder->image;
    m_declaredWidth = image->width;
    m_declaredHeight = image->height;
    if (!AVIF::checkDeclaredSize(m_declaredWidth, m_declaredHeight)) {
        m_state = Failed;
        return false;
    }
    m_expectedSize = AVIF::expectedSize(image);
    m_state = HeaderKnown;
    return true;
}

bool QAVIFHandler::decodeFirstImage()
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
    if (!openDecoder() || m_state != HeaderKnown) {
        m_state = Failed;
        return false;
    }
    if (!jumpToNextImage()) {
        m_state = Failed;
        return false;
    }
    m_state = FrameReady;
    return true;
}

// --- Frames ----------------------------------------------------------------------------------

// Every frame must have the primary image's size: the limits were checked on that one.
bool QAVIFHandler::acceptDecodedFrame(const char *sizeMismatchMessage)
{
    const avifImage *image = m_decoder->image;
    if (image->width != m_declaredWidth || image->height != m_declaredHeight) {
        qWarning(
            sizeMismatchMessage, int(image->width), int(image->height), int(m_declaredWidth), int(m_declaredHeight));
        m_state = Failed;
        return false;
    }
    if (!convertDecodedImage()) {
        m_state = Failed;
        return false;
    }
    m_state = FrameReady;
    return true;
}

bool QAVIFHandler::jumpToNextImage()
{
    if (!openDecoder())
        return false;
    if (m_decoder->imageIndex >= 0) {
        if (m_decoder->imageCount <= 1) {
            m_state = FrameReady;
            return true;
        }
        // After the last frame the sequence starts over.
        if (m_decoder->imageIndex >= m_decoder->imageCount - 1 && avifDecoderReset(m_decoder.get()) != AVIF_RESULT_OK) {
            m_state = Failed;
            return false;
        }
    }
    const avifResult result = avifDecoderNextImage(m_decoder.get());
    m_deviceInput.releaseBlock();
    if (result != AVIF_RESULT_OK) {
        qWarning("ERROR: Failed to decode Next image in sequence: %s", avifResultToString(result));
        m_state = Failed;
        return false;
    }
    return acceptDecodedFrame("Decoded image sequence size (%dx%d) do not match first image size (%dx%d)!");
}

bool QAVIFHandler::jumpToImage(int imageNumber)
{
    if (!openDecoder())
        return false;
    if (!isSequence()) {
        if (imageNumber != 0 || !decodeFirstImage())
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
    m_deviceInput.releaseBlock();
    if (result != AVIF_RESULT_OK) {
        qWarning("ERROR: Failed to decode %d th Image in sequence: %s", imageNumber, avifResultToString(result));
        m_state = Failed;
        return false;
    }
    return acceptDecodedFrame("Decoded image sequence size (%dx%d) do not match declared container size (%dx%d)!");
}

// --- Pixels ----------------------------------------------------------------------------------

bool QAVIFHandler::convertDecodedImage()
{
    if (!openDecoder())
        return false;
    const avifImage *decoded = m_decoder->image;
    const bool hasAlpha = decoded->alphaPlane != nullptr;
    const bool deep = decoded->depth > 8;
    const QImage::Format allocated = deep ? (hasAlpha ? QImage::Format_RGBA64 : QImage::Format_RGBX64)
                                          : (hasAlpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    QImage result;
    if (!QImageIOHandler::allocateImage(QSize(int(decoded->width), int(decoded->height)), allocated, &result)) {
        qWarning("Memory cannot be allocated");
        return false;
    }
    const QColorSpace colorSpace = AVIF::colorSpaceOf(decoded);

    // libavif converts straight into the image's memory.
    avifRGBImage rgb;
    avifRGBImageSetDefaults(&rgb, decoded);
#if AVIF_VERSION >= 1000000
    rgb.maxThreads = m_decoder->maxThreads;
#endif
    if (deep) {
        rgb.depth = 16;
        rgb.format = AVIF_RGB_FORMAT_RGBA;
    } else {
        rgb.depth = 8;
        // Format_(A)RGB32 is one native 32-bit word per pixel.
        rgb.format = Q_BYTE_ORDER == Q_LITTLE_ENDIAN ? AVIF_RGB_FORMAT_BGRA : AVIF_RGB_FORMAT_ARGB;
        if (isSequence())
            rgb.chromaUpsampling = AVIF_CHROMA_UPSAMPLING_FASTEST;
    }
    rgb.pixels = result.bits();
    rgb.rowBytes = uint32_t(result.bytesPerLine());
    const avifResult converted = avifImageYUVToRGB(decoded, &rgb);
    if (converted != AVIF_RESULT_OK) {
        qWarning("ERROR in avifImageYUVToRGB: %s", avifResultToString(converted));
        return false;
    }

    if (decoded->transformFlags & AVIF_TRANSFORM_CLAP) {
        if (!AVIF::hasUsableCleanAperture(decoded->clap)) {
            qWarning("ERROR: Wrong values in avifCleanApertureBox");
        } else {
            const QRect crop = AVIF::cleanApertureRect(decoded->clap, result.width(), result.height());
            if (!crop.isNull() && crop != result.rect())
                result = result.copy(crop);
        }
    }
    if (decoded->transformFlags & AVIF_TRANSFORM_IROT) {
        // The angle counts quarter turns anticlockwise.
        static const qreal degrees[4] = { 0, -90, 180, 90 };
        const int angle = decoded->irot.angle & 3;
        // A half turn is both mirrors at once, the same pixels, done in place instead of in a
        // second image.
        if (angle == 2)
            result = std::move(result).mirrored(true, true);
        else if (angle != 0)
            result = result.transformed(QTransform().rotate(degrees[angle], Qt::ZAxis), Qt::FastTransformation);
    }
    if (decoded->transformFlags & AVIF_TRANSFORM_IMIR) {
        const int axis = LUMO_AVIF_MIRROR_AXIS(decoded->imir);
        if (axis == 0 || axis == 1) {
            const bool leftRight = axis == 1;
#if QT_VERSION >= QT_VERSION_CHECK(6, 9, 0)
            result.flip(leftRight ? Qt::Horizontal : Qt::Vertical);
#else
            result = std::move(result).mirrored(leftRight, !leftRight);
#endif
        }
    }

    if (!hasAlpha && decoded->yuvFormat == AVIF_PIXEL_FORMAT_YUV400) {
        result = AVIF::greyFromNeutralRgb(result);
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

// --- Host interface --------------------------------------------------------------------------

bool QAVIFHandler::read(QImage *image)
{
    if (!decodeFirstImage())
        return false;
    // A failed advance leaves the handler failed; handing out the previous frame again would
    // report a broken sequence as readable.
    if (m_advanceBeforeRead && !jumpToNextImage())
        return false;
    *image = m_image;
    if (imageCount() >= 2) {
        m_advanceBeforeRead = true;
        if (m_decoder->imageIndex < m_decoder->imageCount - 1)
            return true;
    }
    m_state = AllDecoded;
    return true;
}

bool QAVIFHandler::write(const QImage &image)
{
    QIODevice *dev = device();
    if (!dev)
        return false;
    AVIF::EncodedFile encoded;
    if (!AVIF::encodeImage(image, m_quality, &encoded))
        return false;
    const qint64 size = qint64(encoded.data.size);
    const qint64 written = dev->write(reinterpret_cast<const char *>(encoded.data.data), size);
    if (written == -1) {
        qWarning("Write error: %s", qUtf8Printable(dev->errorString()));
        return false;
    }
    // A short write leaves a truncated file behind, and a file device may only have buffered
    // what the disk then refuses: both are failures.
    if (written != size || !Frame::flushDevice(dev)) {
        if (written > 0)
            qWarning("Write error: %s", qUtf8Printable(dev->errorString()));
        return false;
    }
    return true;
}

QVariant QAVIFHandler::option(ImageOption option) const
{
    if (option == Quality)
        return m_quality;
    if (!supportsOption(option) || !openDecoder())
        return QVariant();
    if (option == Animation)
        return isSequence();
    if (option == Size)
        return m_expectedSize;
    return QVariant();
}

void QAVIFHandler::setOption(ImageOption option, const QVariant &value)
{
    if (option == Quality) {
        m_quality = AVIF::clampQuality(value.toInt());
        return;
    }
    QImageIOHandler::setOption(option, value);
}

bool QAVIFHandler::supportsOption(ImageOption option) const
{
    return option == Size || option == Quality || option == Animation;
}

int QAVIFHandler::imageCount() const
{
    if (!openDecoder())
        return 0;
    return std::max(0, m_decoder->imageCount);
}

int QAVIFHandler::currentImageNumber() const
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

int QAVIFHandler::nextImageDelay() const
{
    if (!const_cast<QAVIFHandler *>(this)->decodeFirstImage() || imageCount() < 2)
        return 0;
    return AVIF::frameDelay(m_decoder->imageTiming);
}

int QAVIFHandler::loopCount() const
{
    if (!openDecoder() || imageCount() < 2)
        return 0;
#if AVIF_VERSION >= 1000000
    return m_decoder->repetitionCount < 0 ? -1 : m_decoder->repetitionCount;
#else
    // libavif before 1.0 does not read the edit list that carries the repetition count.
    return -1;
#endif
}
