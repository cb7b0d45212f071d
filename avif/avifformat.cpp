// SPDX-License-Identifier: MIT
#include "avif/avifformat.h"

#include "frame/deviceoutput.h"
#include "frame/imagehelpers.h"
#include "frame/peek.h"
#include "frame/pluginframe.h"
#include "frame/sampledepth.h"

#include <QDebug>
#include <QImageIOHandler>
#include <QThread>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace AVIF {

// --- Codec probe and capabilities ------------------------------------------------------------

const Codecs &availableCodecs()
{
    // A function-local static: initialised once, thread-safely, on the first capability query.
    static const Codecs codecs = [] {
        // A null name from libavif means that no built-in codec can do the job, so each flag
        // records whether a decoder or an encoder exists.
        Codecs c;
        c.canDecode = avifCodecName(AVIF_CODEC_CHOICE_AUTO, AVIF_CODEC_FLAG_CAN_DECODE) != nullptr;
        c.canEncode = avifCodecName(AVIF_CODEC_CHOICE_AUTO, AVIF_CODEC_FLAG_CAN_ENCODE) != nullptr;
        return c;
    }();
    return codecs;
}

// A format name, when given, decides alone, and the codecs then say what is possible. The device's
// content is consulted only for an empty name; any name other than "avif" and "avifs" yields no
// capabilities.
QImageIOPlugin::Capabilities capabilities(QIODevice *device, const QByteArray &format, const Codecs &codecs)
{
    QImageIOPlugin::Capabilities caps;
    if (format == "avif") {
        if (codecs.canDecode)
            caps |= QImageIOPlugin::CanRead;
        if (codecs.canEncode)
            caps |= QImageIOPlugin::CanWrite;
        return caps;
    }
    // Image sequences are offered for reading only, whatever encoder is present.
    if (format == "avifs")
        return codecs.canDecode ? QImageIOPlugin::CanRead : caps;
    if (!format.isEmpty())
        return caps;
    return Frame::deviceCapabilities(device, &hasAvifSignature, codecs.canDecode, codecs.canEncode);
}

// Peeks at the head of the device, so the read position stays, and lets libavif judge the brands
// in the file type box. A missing device or a head below MinSignatureBytes counts as no match.
bool hasAvifSignature(QIODevice *device)
{
    if (!device)
        return false;
    const QByteArray head = Frame::peekHead(device, SignaturePeekBytes);
    if (head.size() < MinSignatureBytes)
        return false;
    // This struct borrows the bytes of head without copying them, so head has to live until the
    // check returns.
    const avifROData data = { reinterpret_cast<const uint8_t *>(head.constData()), size_t(head.size()) };
    return avifPeekCompatibleFileType(&data);
}

// --- Decoding helpers ------------------------------------------------------------------------

int threadCount()
{
    // Qt reports 1 when it cannot tell the number of cores. Both the encoder and the RGB to YUV
    // conversion take their thread limit from here.
    return std::clamp(QThread::idealThreadCount(), 1, 64);
}

bool checkDeclaredSize(quint32 width, quint32 height)
{
    if (!Frame::sidesAtMost(width, height, MaxSide)) {
        qWarning("AVIF image (%dx%d) is too large!", int(width), int(height));
        return false;
    }
    if (width == 0 || height == 0) {
        qWarning("Empty image, nothing to decode");
        return false;
    }
    if (!Frame::checkedProductAtMost(MaxPixels, width, height)) {
        qWarning("AVIF image (%dx%d) has more than 256 megapixels!", int(width), int(height));
        return false;
    }
    return true;
}

// Must hold before the fractions are evaluated: 0/0 gives NaN, which passes through a clamp
// unchanged and has no defined conversion to int. The numerators are not judged here; the callers
// deal with crops that are empty or too large.
bool hasUsableCleanAperture(const avifCleanApertureBox &clap)
{
    return clap.widthD != 0 && clap.heightD != 0 && clap.horizOffD != 0 && clap.vertOffD != 0;
}

// A rounded fraction as an int. The file's numerators reach 2^32, beyond int: the value is
// limited in double precision before the conversion, which would be undefined otherwise.
static int roundedFraction(double numerator, quint32 denominator, double addend, double low, double high)
{
    // Adding 0.5 and truncating rounds to the nearest integer as long as the result is not
    // negative, which a low bound of 0 ensures. For example 2997/2 is 1498.5, becomes 1499.0 and
    // returns 1499.
    const double value = numerator / double(denominator) + addend + 0.5;
    return int(std::clamp(value, low, high));
}

// The size is worked out first because both the centring and the largest allowed offset depend on
// it. With width 100, a crop width of 80/1 and an offset of 5/1, x is 5 + 10 + 0.5 = 15.5, cut to
// 15, within the allowed 0 to 20. A crop that rounds to less than one pixel gives an empty
// rectangle. Call it only when hasUsableCleanAperture() holds.
QRect cleanApertureRect(const avifCleanApertureBox &clap, int width, int height)
{
    const int cropWidth = roundedFraction(clap.widthN, clap.widthD, 0, 0, width);
    const int cropHeight = roundedFraction(clap.heightN, clap.heightD, 0, 0, height);
    if (cropWidth < 1 || cropHeight < 1)
        return QRect();
    // The offsets are signed and move the centred rectangle; it stays inside the image.
    const int x
        = roundedFraction(qint32(clap.horizOffN), clap.horizOffD, (width - cropWidth) * 0.5, 0, width - cropWidth);
    // The numerator field is unsigned but holds a signed value: 4294967291 stands for -5. Without
    // the cast a small shift upwards would be clamped to the bottom edge instead. The denominator
    // stays unsigned.
    const int y
        = roundedFraction(qint32(clap.vertOffN), clap.vertOffD, (height - cropHeight) * 0.5, 0, height - cropHeight);
    return QRect(x, y, cropWidth, cropHeight);
}

// Predicts the size after cropping and rotating, in that order, since the aperture is measured on
// the unrotated picture. A 4000x3000 image with a 3000x2000 crop and a quarter turn gives
// 2000x3000.
QSize expectedSize(const avifImage *image)
{
    int width = int(image->width);
    int height = int(image->height);
    if ((image->transformFlags & AVIF_TRANSFORM_CLAP) && hasUsableCleanAperture(image->clap)) {
        // The range of int is limit enough here: the comparisons below ignore a crop that is zero
        // or not smaller than the image, so the stored side then stays.
        const double limit = std::numeric_limits<int>::max();
        const int cropWidth = roundedFraction(image->clap.widthN, image->clap.widthD, 0, 0, limit);
        const int cropHeight = roundedFraction(image->clap.heightN, image->clap.heightD, 0, 0, limit);
        if (cropWidth > 0 && cropWidth < width)
            width = cropWidth;
        if (cropHeight > 0 && cropHeight < height)
            height = cropHeight;
    }
    // The angle counts quarter turns, so 1 and 3 exchange the sides while 0 and 2 keep them.
    if ((image->transformFlags & AVIF_TRANSFORM_IROT) && (image->irot.angle == 1 || image->irot.angle == 3))
        std::swap(width, height);
    return QSize(width, height);
}

// Works in two independent steps: the transfer code selects the curve, then the primaries code
// selects the gamut that is combined with it. For the sRGB and P3 gamuts and the curves listed
// here it is the reverse of primariesCode() and transferCode().
QColorSpace colorSpaceFromCicp(int primaries, int transfer)
{
    QColorSpace::TransferFunction function = QColorSpace::TransferFunction::SRgb;
    float gamma = 0.0f;
    switch (transfer) {
    case 0:
    // Code 2 means unspecified and 13 is sRGB itself; with 0 they keep the sRGB curve set above,
    // without a warning.
    case 2:
    case 13:
        break;
    case 4:
        function = QColorSpace::TransferFunction::Gamma;
        gamma = 2.2f;
        break;
    case 5:
        function = QColorSpace::TransferFunction::Gamma;
        gamma = 2.8f;
        break;
    case 8:
        function = QColorSpace::TransferFunction::Linear;
        break;
    // An unlisted curve, BT.709's own code 1 among them, is reported but not refused: function and
    // gamma keep their initial values, so the image is treated as having the sRGB curve.
    default:
        qWarning("CICP colorPrimaries: %d, transferCharacteristics: %d\nThe colorspace is unsupported by this "
                 "plug-in yet.",
            primaries, transfer);
        break;
    }

    QColorSpace colorSpace;
    switch (primaries) {
    case 0:
    case 1:
    case 2:
        colorSpace = QColorSpace(QColorSpace::Primaries::SRgb, function, gamma);
        break;
    case 12:
        colorSpace = QColorSpace(QColorSpace::Primaries::DciP3D65, function, gamma);
        break;
    default: {
        // Red, green, blue and white as x, y pairs; libavif fills in those of known code points.
        float values[8] = { 0.64f, 0.33f, 0.30f, 0.60f, 0.15f, 0.06f, 0.3127f, 0.329f };
        // The array starts out as the BT.709 primaries with a D65 white point, the same gamut as
        // sRGB.
        avifColorPrimariesGetValues(avifColorPrimaries(primaries), values);
        QPointF points[4];
        for (int i = 0; i < 4; ++i) {
            // Keeps each point a possible chromaticity. y must stay above zero because the
            // conversion to XYZ divides by it; numeric_limits<double>::min() is the smallest
            // positive normal value, not a negative one. x + y may not exceed 1, so x 0.8 with y
            // 0.3 becomes x 0.7.
            const double x = std::clamp(double(values[2 * i]), 0.0, 1.0);
            const double y = std::clamp(double(values[2 * i + 1]), std::numeric_limits<double>::min(), 1.0);
            points[i] = QPointF(x + y > 1.0 ? 1.0 - y : x, y);
        }
        // The constructor wants white first, while the array holds it last, hence points[3] in
        // front.
        colorSpace = QColorSpace(points[3], points[0], points[1], points[2], function, gamma);
        break;
    }
    }
    // An invalid colour space is still returned after the warning, so callers have to be ready for
    // one.
    if (!colorSpace.isValid())
        qWarning("AVIF plugin created invalid QColorSpace from NCLX/CICP!");
    return colorSpace;
}

// An embedded ICC profile takes precedence over the CICP codes. If Qt cannot use the profile, the
// result is an invalid colour space; there is no fallback to the codes.
QColorSpace colorSpaceOf(const avifImage *image)
{
    if (image->icc.data && image->icc.size) {
        const QColorSpace colorSpace = QColorSpace::fromIccProfile(
            QByteArray::fromRawData(reinterpret_cast<const char *>(image->icc.data), qsizetype(image->icc.size)));
        if (!colorSpace.isValid())
            qWarning("AVIF image has Qt-unsupported or invalid ICC profile!");
        return colorSpace;
    }
    return colorSpaceFromCicp(image->colorPrimaries, image->transferCharacteristics);
}

// Copies the red channel alone, which is correct only where red, green and blue are equal; that is
// the caller's promise and is not checked. RGBX64 input gives 16-bit grey, and any other format is
// read as 32-bit QRgb words. Returns a null image when the allocation fails.
QImage greyFromNeutralRgb(const QImage &rgb)
{
    const bool deep = rgb.format() == QImage::Format_RGBX64;
    QImage grey;
    if (!Frame::allocateImage(rgb.size(), deep ? QImage::Format_Grayscale16 : QImage::Format_Grayscale8, &grey)) {
        return QImage();
    }
    const int width = rgb.width();
    for (int y = 0; y < rgb.height(); ++y) {
        if (deep) {
            const quint16 *in = reinterpret_cast<const quint16 *>(rgb.constScanLine(y));
            quint16 *out = reinterpret_cast<quint16 *>(grey.scanLine(y));
            // A 64-bit pixel is four 16-bit samples with red first, so pixel 2 has its red at
            // index 8.
            for (int x = 0; x < width; ++x)
                out[x] = in[4 * x];
        } else {
            const QRgb *in = reinterpret_cast<const QRgb *>(rgb.constScanLine(y));
            uchar *out = grey.scanLine(y);
            for (int x = 0; x < width; ++x)
                out[x] = uchar(qRed(in[x]));
        }
    }
    return grey;
}

// Returns whole milliseconds from 1 up to the largest int, so a frame with zero duration still
// gets a delay of 1.
int frameDelay(const avifImageTiming &timing)
{
    // Computed from the integer duration and timescale where the file gives them: the double
    // quotient libavif also offers would make 2.01 s into 2009 ms.
    qint64 milliseconds;
    if (timing.timescale > 0) {
        const quint64 limit = quint64(std::numeric_limits<int>::max());
        // Splitting off the whole seconds avoids multiplying the full duration by 1000, which
        // could overflow. A duration of 2010 at timescale 1000 gives whole 2 and rest 10, hence
        // 2000 + 10 = 2010 ms.
        const quint64 whole = timing.durationInTimescales / timing.timescale;
        const quint64 rest = timing.durationInTimescales % timing.timescale;
        // limit / 1000 is 2147483. From that many seconds on the delay saturates; one second less
        // gives at most 2147482999 ms, which still fits an int.
        milliseconds = whole >= limit / 1000 ? qint64(limit) : qint64(whole * 1000 + (rest * 1000) / timing.timescale);
    } else {
        const double value = timing.duration * 1000.0;
        // The comparison is false for NaN as well as for negative values, so both become 0 here
        // and 1 after the final clamp.
        milliseconds = value > 0 ? qint64(std::min(value, double(std::numeric_limits<int>::max()))) : 0;
    }
    return int(std::clamp<qint64>(milliseconds, 1, std::numeric_limits<int>::max()));
}

// --- Writing ---------------------------------------------------------------------------------

int clampQuality(int quality)
{
    // A negative value, such as the -1 Qt uses when no quality was requested, selects the default
    // instead of being raised to 0.
    if (quality > 100)
        return 100;
    return quality < 0 ? DefaultQuality : quality;
}

// 79 gives 4:2:0, 80 to 89 give 4:2:2 and 90 upwards gives 4:4:4. Lossless encoding depends on
// that last step: its identity matrix is valid only with unsubsampled chroma, so quality 100 must
// keep mapping to 4:4:4.
avifPixelFormat subsamplingForQuality(int quality)
{
    if (quality < 80)
        return AVIF_PIXEL_FORMAT_YUV420;
    return quality < 90 ? AVIF_PIXEL_FORMAT_YUV422 : AVIF_PIXEL_FORMAT_YUV444;
}

// Alpha degrades at half the pace of colour, because its errors show as fringes at edges. The
// integer division makes 50 still give 100; 49 gives 99 and 0 gives 75.
int qualityAlphaForQuality(int quality)
{
    return quality >= 51 ? 100 : 100 - (51 - quality) / 2;
}

// Maps quality 100..0 onto quantizer 0..63, where 0 is the best; the added 50 rounds to the
// nearest step. Quality 50 gives (3150 + 50) / 100 = 32, and quality 100 gives 50 / 100 = 0.
int quantizerForQuality(int quality)
{
    return ((100 - std::clamp(quality, 0, 100)) * 63 + 50) / 100;
}

// Unspecified is more than a label here: chooseColourSignal() takes it as the sign that the pixels
// need converting or, for lossless, an ICC profile.
int primariesCode(const QColorSpace &colorSpace)
{
    switch (colorSpace.primaries()) {
    case QColorSpace::Primaries::SRgb:
        return AVIF_COLOR_PRIMARIES_BT709;
    case QColorSpace::Primaries::DciP3D65:
        return AVIF_COLOR_PRIMARIES_SMPTE432;
    default:
        return AVIF_COLOR_PRIMARIES_UNSPECIFIED;
    }
}

int transferCode(const QColorSpace &colorSpace)
{
    switch (colorSpace.transferFunction()) {
    case QColorSpace::TransferFunction::Linear:
        return AVIF_TRANSFER_CHARACTERISTICS_LINEAR;
    case QColorSpace::TransferFunction::SRgb:
        return AVIF_TRANSFER_CHARACTERISTICS_SRGB;
    case QColorSpace::TransferFunction::Gamma:
        // The tolerance accepts gammas that profiles store as rounded fractions, such as Adobe
        // RGB's 2.19921875 for 2.2. A gamma of 1.8 matches neither value and ends up unspecified.
        if (std::fabs(colorSpace.gamma() - 2.2f) < 0.1f)
            return AVIF_TRANSFER_CHARACTERISTICS_BT470M;
        if (std::fabs(colorSpace.gamma() - 2.8f) < 0.1f)
            return AVIF_TRANSFER_CHARACTERISTICS_BT470BG;
        return AVIF_TRANSFER_CHARACTERISTICS_UNSPECIFIED;
    default:
        return AVIF_TRANSFER_CHARACTERISTICS_UNSPECIFIED;
    }
}

bool isHighDepthFormat(const QImage &image)
{
    // The deep formats (10 and 16 bits, floating point) are written with 10 bits.
    return Frame::hasSixteenBitSamples(image);
}

// Goes by the pixel format, and by the palette for Indexed8, without looking at the pixels: an
// RGB32 picture that happens to be grey is encoded as colour. Alpha is not considered here;
// encodeImage() tests it separately.
bool isGrayscaleSource(const QImage &image)
{
    switch (image.format()) {
    case QImage::Format_Mono:
    case QImage::Format_MonoLSB:
    case QImage::Format_Grayscale8:
    case QImage::Format_Grayscale16:
        return true;
    case QImage::Format_Indexed8:
        return image.isGrayscale();
    default:
        return false;
    }
}

namespace {

// The code points and optional ICC profile an encoded image declares.
struct ColourSignal
{
    // The unspecified defaults carry meaning: the tests in chooseColourSignal() and
    // representableColorSpace() compare against them, and an empty icc means that no profile is
    // embedded.
    int primaries = AVIF_COLOR_PRIMARIES_UNSPECIFIED;
    int transfer = AVIF_TRANSFER_CHARACTERISTICS_UNSPECIFIED;
    int matrix = AVIF_MATRIX_COEFFICIENTS_UNSPECIFIED;
    QByteArray icc;
};

// Has to run before convertRgbToYuv(), because libavif picks the conversion formula from the
// matrix stored in the image. The profile is left to embedProfile(), which can fail.
void applySignal(avifImage *image, const ColourSignal &signal)
{
    image->colorPrimaries = avifColorPrimaries(signal.primaries);
    image->transferCharacteristics = avifTransferCharacteristics(signal.transfer);
    image->matrixCoefficients = avifMatrixCoefficients(signal.matrix);
}

// A grey source without alpha: one Y plane, 8 bits copied, 16 bits scaled to 10.
ImagePtr makeGreyImage(const QImage &source, bool high)
{
    const QImage grey = source.convertToFormat(high ? QImage::Format_Grayscale16 : QImage::Format_Grayscale8);
    if (grey.isNull()) {
        qWarning("Memory cannot be allocated");
        return nullptr;
    }
    ImagePtr image(
        avifImageCreate(uint32_t(grey.width()), uint32_t(grey.height()), high ? 10 : 8, AVIF_PIXEL_FORMAT_YUV400));
    if (!image || avifImageAllocatePlanes(image.get(), AVIF_PLANES_YUV) != AVIF_RESULT_OK) {
        qWarning("Memory cannot be allocated");
        return nullptr;
    }
    // Grey has no primaries of its own, so the BT.709 codes are used whatever gamut the source
    // names. A curve other than linear or sRGB leaves the transfer code as libavif created it.
    if (grey.colorSpace().isValid()) {
        image->colorPrimaries = AVIF_COLOR_PRIMARIES_BT709;
        image->matrixCoefficients = AVIF_MATRIX_COEFFICIENTS_BT709;
        const auto function = grey.colorSpace().transferFunction();
        if (function == QColorSpace::TransferFunction::Linear)
            image->transferCharacteristics = AVIF_TRANSFER_CHARACTERISTICS_LINEAR;
        else if (function == QColorSpace::TransferFunction::SRgb)
            image->transferCharacteristics = AVIF_TRANSFER_CHARACTERISTICS_SRGB;
    }

    uint8_t *plane = image->yuvPlanes[AVIF_CHAN_Y];
    // Rows in both buffers may be padded, and by different amounts, so the picture is copied row
    // by row with each side's own stride.
    const size_t stride = image->yuvRowBytes[AVIF_CHAN_Y];
    const int width = grey.width();
    for (int y = 0; y < grey.height(); ++y) {
        uint8_t *row = plane + size_t(y) * stride;
        if (!high) {
            std::memcpy(row, grey.constScanLine(y), size_t(width));
            continue;
        }
        // libavif stores samples deeper than 8 bits in 16-bit words, so the row is addressed as
        // quint16 although yuvRowBytes counts bytes.
        const quint16 *in = reinterpret_cast<const quint16 *>(grey.constScanLine(y));
        quint16 *out = reinterpret_cast<quint16 *>(row);
        for (int x = 0; x < width; ++x) {
            // Scales the full 16-bit range to the full 10-bit range with rounding: 65535 becomes
            // 1023, and 32768 becomes about 511.51 + 0.5, cut to 512.
            const int v = int(float(in[x]) / 65535.0f * 1023.0f + 0.5f);
            out[x] = quint16(std::clamp(v, 0, 1023));
        }
    }
    return image;
}

// The target colour space for pixels whose primaries or transfer function CICP cannot express,
// and the code points that then describe them.
QColorSpace representableColorSpace(const QColorSpace &colorSpace, ColourSignal *signal)
{
    // Builds a space with sRGB primaries and the curve of the given code; a code not listed gets
    // the sRGB curve.
    auto transferFor = [](int code) {
        switch (code) {
        case AVIF_TRANSFER_CHARACTERISTICS_BT470M:
            return QColorSpace(QColorSpace::Primaries::SRgb, QColorSpace::TransferFunction::Gamma, 2.2f);
        case AVIF_TRANSFER_CHARACTERISTICS_BT470BG:
            return QColorSpace(QColorSpace::Primaries::SRgb, QColorSpace::TransferFunction::Gamma, 2.8f);
        case AVIF_TRANSFER_CHARACTERISTICS_LINEAR:
            return QColorSpace(QColorSpace::Primaries::SRgb, QColorSpace::TransferFunction::Linear);
        default:
            return QColorSpace(QColorSpace::Primaries::SRgb, QColorSpace::TransferFunction::SRgb);
        }
    };
    // Keeps whichever half CICP can express and replaces the other; the caller has already handled
    // the case where both are known. Adobe RGB, for example, has unlisted primaries but a gamma
    // near 2.2, so it becomes BT.709 primaries with gamma 2.2. When neither half is known,
    // everything becomes sRGB.
    const bool primariesKnown = signal->primaries != AVIF_COLOR_PRIMARIES_UNSPECIFIED;
    const bool transferKnown = signal->transfer != AVIF_TRANSFER_CHARACTERISTICS_UNSPECIFIED;
    if (!primariesKnown && transferKnown) {
        signal->primaries = AVIF_COLOR_PRIMARIES_BT709;
        signal->matrix = AVIF_MATRIX_COEFFICIENTS_BT709;
        return transferFor(signal->transfer);
    }
    // The matrix needs no change in this case: chooseColourSignal() has already set it from the
    // known primaries.
    if (primariesKnown && !transferKnown) {
        signal->transfer = AVIF_TRANSFER_CHARACTERISTICS_SRGB;
        return colorSpace.withTransferFunction(QColorSpace::TransferFunction::SRgb);
    }
    *signal = ColourSignal { AVIF_COLOR_PRIMARIES_BT709, AVIF_TRANSFER_CHARACTERISTICS_SRGB,
        AVIF_MATRIX_COEFFICIENTS_BT709, QByteArray() };
    return transferFor(AVIF_TRANSFER_CHARACTERISTICS_SRGB);
}

// 8-bit layouts libavif reads as they are, which spares converting the whole image first.
bool directEightBitLayout(QImage::Format format, avifRGBFormat *layout)
{
    // *layout is written only when the result is true, so the caller's preset value survives for
    // the formats it has to convert. Premultiplied ARGB is absent from the list and therefore goes
    // through convertToFormat(), which undoes the premultiplication.
    switch (format) {
    case QImage::Format_RGB32:
    case QImage::Format_ARGB32:
        // One native 32-bit word per pixel.
        *layout = Q_BYTE_ORDER == Q_LITTLE_ENDIAN ? AVIF_RGB_FORMAT_BGRA : AVIF_RGB_FORMAT_ARGB;
        return true;
    case QImage::Format_RGBX8888:
    case QImage::Format_RGBA8888:
        *layout = AVIF_RGB_FORMAT_RGBA;
        return true;
    case QImage::Format_RGB888:
        *layout = AVIF_RGB_FORMAT_RGB;
        return true;
    default:
        return false;
    }
}

// The code points (and profile) that describe a colour source, with the pixels converted to a
// representable colour space where CICP cannot express theirs and lossless does not keep them.
// Converted 8-bit pixels move to 16 bits, which raises *depth to 10.
bool chooseColourSignal(QImage *pixels, bool high, bool lossless, int *depth, ColourSignal *signal)
{
    const QColorSpace colorSpace = pixels->colorSpace();
    // An invalid colour space can still carry an ICC profile that Qt could not interpret. Those
    // bytes are passed on unchanged, while primaries and transfer stay unspecified.
    if (!colorSpace.isValid()) {
        signal->icc = colorSpace.iccProfile();
        signal->matrix = lossless
            ? AVIF_MATRIX_COEFFICIENTS_IDENTITY
            : (signal->icc.isEmpty() ? AVIF_MATRIX_COEFFICIENTS_BT709 : AVIF_MATRIX_COEFFICIENTS_BT601);
        return true;
    }
    signal->primaries = primariesCode(colorSpace);
    signal->transfer = transferCode(colorSpace);
    // The primaries value can serve as the matrix because the code points coincide: 1 is BT.709 in
    // both lists, 2 is unspecified in both, and matrix 12 derives its coefficients from the
    // primaries, which suits the P3 gamut of code 12.
    signal->matrix = lossless ? AVIF_MATRIX_COEFFICIENTS_IDENTITY : signal->primaries;
    const bool representable = signal->primaries != AVIF_COLOR_PRIMARIES_UNSPECIFIED
        && signal->transfer != AVIF_TRANSFER_CHARACTERISTICS_UNSPECIFIED;
    if (representable)
        return true;
    if (lossless) {
        // Lossless keeps the pixels as they are and lets the profile describe them.
        signal->icc = colorSpace.iccProfile();
        return true;
    }
    // Converting 8-bit pixels would band; they move to 16 bits and are written with 10.
    if (!high) {
        // Read before the conversion so that an opaque image goes to RGBX64 and does not gain an
        // alpha channel.
        const bool alpha = pixels->hasAlphaChannel();
        *pixels = pixels->convertToFormat(alpha ? QImage::Format_RGBA64 : QImage::Format_RGBX64);
        *depth = 10;
    }
    // The call inside the argument also rewrites *signal, so that the codes describe the converted
    // pixels and not the original ones.
    pixels->convertToColorSpace(representableColorSpace(colorSpace, signal));
    if (pixels->isNull()) {
        qWarning("Memory cannot be allocated");
        return false;
    }
    return true;
}

// Having no profile counts as success. The two branches exist because the libavif setter returns a
// result only from 1.0 on.
bool embedProfile(avifImage *image, const QByteArray &profile)
{
    if (profile.isEmpty())
        return true;
    const auto *icc = reinterpret_cast<const uint8_t *>(profile.constData());
#if AVIF_VERSION >= 1000000
    const avifResult result = avifImageSetProfileICC(image, icc, size_t(profile.size()));
    if (result != AVIF_RESULT_OK) {
        qWarning("ERROR in avifImageSetProfileICC: %s", avifResultToString(result));
        return false;
    }
#else
    avifImageSetProfileICC(image, icc, size_t(profile.size()));
#endif
    return true;
}

// 10-bit images are read from 16-bit RGBA(X) pixels, 8-bit ones from the given layout.
bool convertRgbToYuv(avifImage *image, const QImage &pixels, avifRGBFormat layout8, bool alpha)
{
    avifRGBImage rgb;
    // The defaults take width and height from the image; the pointer, stride, depth and format set
    // below must then match the actual layout of pixels.
    avifRGBImageSetDefaults(&rgb, image);
    // libavif only reads the pixels here; constBits() spares a copy of a shared image.
    rgb.pixels = const_cast<uint8_t *>(pixels.constBits());
    rgb.rowBytes = uint32_t(pixels.bytesPerLine());
    // Tests the depth of the image, not that of the source: chooseColourSignal() may have moved an
    // 8-bit source to 16-bit pixels, and layout8 no longer describes them.
    if (image->depth == 10) {
        rgb.depth = 16;
        rgb.format = AVIF_RGB_FORMAT_RGBA;
        // RGBX64 has four channels too, but its fourth is padding and must not be encoded as an
        // alpha plane.
        rgb.ignoreAlpha = pixels.hasAlphaChannel() ? AVIF_FALSE : AVIF_TRUE;
    } else {
        rgb.depth = 8;
        rgb.format = layout8;
        rgb.ignoreAlpha = alpha ? AVIF_FALSE : AVIF_TRUE;
    }
#if AVIF_VERSION >= 1000000
    rgb.maxThreads = threadCount();
#endif
    const avifResult result = avifImageRGBToYUV(image, &rgb);
    if (result != AVIF_RESULT_OK) {
        qWarning("ERROR in avifImageRGBToYUV: %s", avifResultToString(result));
        return false;
    }
    return true;
}

// A colour source (or a grey one with alpha): RGB converted to YUV at the subsampling of the
// quality, with CICP code points, or converted pixels, or an ICC profile.
ImagePtr makeColourImage(const QImage &source, bool high, bool lossless, int quality)
{
    const bool alpha = source.hasAlphaChannel();
    // These presets match the formats that the conversion below falls back to, RGBA8888 and
    // RGB888, so layout8 is right whether or not the source is used directly.
    avifRGBFormat layout8 = alpha ? AVIF_RGB_FORMAT_RGBA : AVIF_RGB_FORMAT_RGB;
    QImage pixels = !high && directEightBitLayout(source.format(), &layout8)
        ? source
        : source.convertToFormat(high ? (alpha ? QImage::Format_RGBA64 : QImage::Format_RGBX64)
                                      : (alpha ? QImage::Format_RGBA8888 : QImage::Format_RGB888));
    if (pixels.isNull()) {
        qWarning("Memory cannot be allocated");
        return nullptr;
    }
    int depth = high ? 10 : 8;
    ColourSignal signal;
    if (!chooseColourSignal(&pixels, high, lossless, &depth, &signal))
        return nullptr;

    // Created only now because choosing the colour signal may have raised the depth and replaced
    // the pixels.
    ImagePtr image(avifImageCreate(
        uint32_t(pixels.width()), uint32_t(pixels.height()), uint32_t(depth), subsamplingForQuality(quality)));
    if (!image) {
        qWarning("Memory cannot be allocated");
        return nullptr;
    }
    applySignal(image.get(), signal);
    if (!embedProfile(image.get(), signal.icc) || !convertRgbToYuv(image.get(), pixels, layout8, alpha))
        return nullptr;
    return image;
}

} // namespace

// Expects the quality as requested, before clamping. Without libaom the result is false even at
// 100: the image is still saved, at the highest quality but with the ordinary matrix instead of
// the identity one.
bool chooseLossless(int quality, bool haveAomEncoder, const char *encoderName)
{
    if (quality < 100)
        return false;
    if (haveAomEncoder)
        return true;
    qWarning("You are using %s encoder. It is recommended to enable libAOM encoder in libavif to use lossless "
             "compression.",
        encoderName);
    return false;
}

namespace {

// Refuses what cannot be written, with the message for each; warns about sides other software
// may not take.
bool checkWritable(const QImage &source)
{
    if (!Frame::writableSize(source, MaxSide, MaxPixels,
            { "No image data to save!", "Image (%1x%2) will not be saved because it has more than 256 megapixels!" }))
        return false;
    const int width = source.width();
    const int height = source.height();
    // This is a warning only; the image is still written.
    if (width > 32768 || height > 32768) {
        qWarning("Image (%dx%d) has a dimension above 32768 pixels, saved AVIF may not work in other software!", width,
            height);
    }
    return true;
}

// quality has to be within 0..100 already, as clampQuality() leaves it. The alpha settings are
// touched only for a source with alpha; otherwise libavif's defaults remain.
EncoderPtr makeEncoder(int quality, bool hasAlpha)
{
    EncoderPtr encoder(avifEncoderCreate());
    if (!encoder) {
        qWarning("Memory cannot be allocated");
        return nullptr;
    }
    encoder->maxThreads = threadCount();
    const int qualityAlpha = qualityAlphaForQuality(quality);
#if AVIF_VERSION >= 1000000
    encoder->quality = quality;
    if (hasAlpha)
        encoder->qualityAlpha = qualityAlpha;
#else
    // Before 1.0 libavif takes quantizers only: the quality becomes the fixed quantizer that
    // 1.0 derives from it, so quality 100 with libaom is lossless there too.
    encoder->minQuantizer = encoder->maxQuantizer = quantizerForQuality(quality);
    if (hasAlpha)
        encoder->minQuantizerAlpha = encoder->maxQuantizerAlpha = quantizerForQuality(qualityAlpha);
#endif
    // libavif's scale runs from 0, slowest with the smallest files, to 10, fastest.
    encoder->speed = 6;
    return encoder;
}

} // namespace

bool encodeImage(const QImage &source, int requestedQuality, EncodedFile *output)
{
    // Drops the result of an earlier call first, so that output is empty, not stale, after any
    // refusal below.
    avifRWDataFree(&output->data);
    if (!checkWritable(source))
        return false;
    const char *encoderName = avifCodecName(AVIF_CODEC_CHOICE_AUTO, AVIF_CODEC_FLAG_CAN_ENCODE);
    if (!encoderName) {
        qWarning("Cannot save AVIF images because libavif was built without AV1 encoders!");
        return false;
    }
    // Uses the requested quality while the encoder gets the clamped one: 120 asks for lossless and
    // encodes at 100, whereas -1 is not lossless and encodes at the default.
    const bool lossless = chooseLossless(
        requestedQuality, avifCodecName(AVIF_CODEC_CHOICE_AOM, AVIF_CODEC_FLAG_CAN_ENCODE) != nullptr, encoderName);
    const int quality = clampQuality(requestedQuality);

    const bool high = isHighDepthFormat(source);
    // A grey image has neither chroma to subsample nor a colour matrix to choose, so that path
    // takes no quality or lossless flag. Grey with alpha goes through the colour path.
    ImagePtr image = isGrayscaleSource(source) && !source.hasAlphaChannel()
        ? makeGreyImage(source, high)
        : makeColourImage(source, high, lossless, quality);
    if (!image)
        return false;
    EncoderPtr encoder = makeEncoder(quality, source.hasAlphaChannel());
    if (!encoder)
        return false;

    // The file stays in libavif's buffer until it is written: copying it would only cost time.
    const avifResult result = avifEncoderWrite(encoder.get(), image.get(), &output->data);
    // The encoded bytes stand on their own in output, so the encoder and the pixel planes are
    // released here instead of being held while the caller writes the file.
    encoder.reset();
    image.reset();
    if (result != AVIF_RESULT_OK) {
        // A failed encode may have left partial data behind; freeing it keeps output empty on
        // every failure.
        avifRWDataFree(&output->data);
        qWarning("ERROR: Failed to encode: %s", avifResultToString(result));
        return false;
    }
    return true;
}

// The whole file is encoded in memory before the device is touched, so an image that is refused or
// fails to encode writes nothing.
bool writeImage(QIODevice *device, const QImage &image, int quality)
{
    EncodedFile encoded;
    if (!encodeImage(image, quality, &encoded))
        return false;
    const qint64 size = qint64(encoded.data.size);
    const qint64 written = device->write(reinterpret_cast<const char *>(encoded.data.data), size);
    if (written == -1) {
        qWarning("Write error: %s", qUtf8Printable(device->errorString()));
        return false;
    }
    // A short write leaves a truncated file behind, and a file device may only have buffered
    // what the disk then refuses: both are failures.
    if (written != size || !Frame::flushDevice(device)) {
        if (written > 0)
            qWarning("Write error: %s", qUtf8Printable(device->errorString()));
        return false;
    }
    return true;
}

} // namespace AVIF
