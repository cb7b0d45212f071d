// SPDX-License-Identifier: MIT
#include "jxl/jxlwriter.h"

#include "frame/deviceoutput.h"
#include "frame/sampledepth.h"
#include "jxl/jxlreader.h"

#include <QByteArray>
#include <QColorSpace>
#include <QDebug>
#include <QIODevice>
#include <QThread>

#include <jxl/encode.h>
#include <jxl/encode_cxx.h>
#include <jxl/thread_parallel_runner_cxx.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

namespace JpegXL {

int clampQuality(int quality)
{
    if (quality > 100)
        return 100;
    if (quality < 0)
        return DefaultQuality;
    return quality;
}

DepthClass depthClassOf(const QImage &image)
{
    return Frame::hasSixteenBitSamples(image) ? DepthClass::SixteenBit : DepthClass::EightBit;
}

namespace {

// How the pixels go to the encoder, from the depth class and the alpha channel.
struct Layout
{
    QImage::Format format;
    uint32_t channels;
    JxlDataType dataType;
    uint32_t bitsPerSample;
    uint32_t alphaBits;
};

Layout layoutFor(DepthClass depth, bool alpha)
{
    if (depth == DepthClass::EightBit) {
        return alpha ? Layout { QImage::Format_RGBA8888, 4, JXL_TYPE_UINT8, 8, 8 }
                     : Layout { QImage::Format_RGB888, 3, JXL_TYPE_UINT8, 8, 0 };
    }
    return alpha ? Layout { QImage::Format_RGBA64, 4, JXL_TYPE_UINT16, 16, 16 }
                 : Layout { QImage::Format_RGBX64, 3, JXL_TYPE_UINT16, 16, 0 };
}

bool isPlainSrgb(const QColorSpace &colorSpace)
{
    return colorSpace.primaries() == QColorSpace::Primaries::SRgb
        && colorSpace.transferFunction() == QColorSpace::TransferFunction::SRgb;
}

// The pixels of an image without alpha, packed tightly: the fill sample of Format_RGBX64 and the
// row alignment of Format_RGB888 are dropped. False when the copy cannot be allocated.
bool packWithoutAlpha(const QImage &image, const Layout &layout, std::vector<uchar> *packed)
{
    const size_t sampleBytes = layout.dataType == JXL_TYPE_UINT16 ? 2 : 1;
    const size_t rowBytes = size_t(image.width()) * layout.channels * sampleBytes;
    try {
        packed->resize(rowBytes * size_t(image.height()));
    } catch (const std::bad_alloc &) {
        return false;
    }
    uchar *out = packed->data();
    for (int y = 0; y < image.height(); ++y, out += rowBytes) {
        const uchar *line = image.constScanLine(y);
        if (layout.dataType == JXL_TYPE_UINT8) {
            std::memcpy(out, line, rowBytes);
            continue;
        }
        const auto *in = reinterpret_cast<const quint16 *>(line);
        auto *dst = reinterpret_cast<quint16 *>(out);
        for (int x = 0; x < image.width(); ++x, in += 4, dst += 3) {
            dst[0] = in[0];
            dst[1] = in[1];
            dst[2] = in[2];
        }
    }
    return true;
}

bool checkWritable(const QImage &image)
{
    return Frame::writableSize(image, MaxSide, MaxPixels,
        { "No image data to save", "Image (%1x%2) will not be saved because it has more than 256 megapixels" });
}

// Runs the encoder's output loop into a buffer that doubles whenever it is full.
bool collectOutput(JxlEncoder *encoder, QByteArray *output)
{
    QByteArray buffer(4096, Qt::Uninitialized);
    size_t produced = 0;
    for (;;) {
        auto *next = reinterpret_cast<uint8_t *>(buffer.data()) + produced;
        size_t available = size_t(buffer.size()) - produced;
        const JxlEncoderStatus status = JxlEncoderProcessOutput(encoder, &next, &available);
        produced = size_t(next - reinterpret_cast<uint8_t *>(buffer.data()));
        if (status == JXL_ENC_SUCCESS)
            break;
        if (status != JXL_ENC_NEED_MORE_OUTPUT) {
            qWarning("JxlEncoderProcessOutput failed!");
            return false;
        }
        buffer.resize(buffer.size() * 2);
    }
    buffer.resize(qsizetype(produced));
    *output = buffer;
    return true;
}

// What the file says about colour: lossy files are stored as sRGB, lossless ones keep the
// image's own profile.
struct ColourPlan
{
    bool convertToSrgb = false;
    QByteArray iccProfile;
};

ColourPlan planColour(const QImage &image, int quality, JxlBasicInfo *info)
{
    ColourPlan plan;
    const QColorSpace colorSpace = image.colorSpace();
    if (colorSpace.isValid() && quality < 100) {
        plan.convertToSrgb = !isPlainSrgb(colorSpace);
    } else {
        plan.iccProfile = colorSpace.iccProfile();
        info->uses_original_profile = (!plan.iccProfile.isEmpty() || quality == 100) ? JXL_TRUE : JXL_FALSE;
    }
    return plan;
}

// libjxl's workers, when the machine has more than one core. False when they cannot be set up.
bool attachRunner(JxlEncoder *encoder, JxlThreadParallelRunnerPtr *runner)
{
    const int threads = std::min(QThread::idealThreadCount(), 64);
    if (threads < 2)
        return true;
    *runner = JxlThreadParallelRunnerMake(nullptr, size_t(threads));
    if (!*runner || JxlEncoderSetParallelRunner(encoder, JxlThreadParallelRunner, runner->get()) != JXL_ENC_SUCCESS) {
        qWarning("JxlEncoderSetParallelRunner failed");
        return false;
    }
    return true;
}

// The image in the layout's format (and in sRGB when the plan says so); null when it cannot
// be made.
QImage convertedPixels(const QImage &image, const Layout &layout, bool convertToSrgb)
{
    QImage converted = image.convertToFormat(layout.format);
    if (convertToSrgb) {
        converted = converted.convertedToColorSpace(QColorSpace(QColorSpace::SRgb));
        // The memory goes to the encoder in the layout's format, whatever format the colour
        // transform of this Qt version hands back.
        if (!converted.isNull() && converted.format() != layout.format)
            converted.convertTo(layout.format);
    }
    if (converted.isNull() || converted.width() == 0 || converted.height() == 0) {
        qWarning("Unable to allocate memory for output image");
        return QImage();
    }
    return converted;
}

bool setBasicInfo(JxlEncoder *encoder, JxlBasicInfo *info, const QImage &converted, const Layout &layout)
{
    info->xsize = uint32_t(converted.width());
    info->ysize = uint32_t(converted.height());
    info->bits_per_sample = layout.bitsPerSample;
    info->orientation = JXL_ORIENT_IDENTITY;
    info->num_color_channels = 3;
    info->num_extra_channels = layout.alphaBits ? 1 : 0;
    info->alpha_bits = layout.alphaBits;
    info->animation.tps_numerator = 10;
    info->animation.tps_denominator = 1;
    if (JxlEncoderSetBasicInfo(encoder, info) != JXL_ENC_SUCCESS) {
        qWarning("JxlEncoderSetBasicInfo failed!");
        return false;
    }
    return true;
}

bool setColour(JxlEncoder *encoder, const ColourPlan &plan)
{
    if (plan.convertToSrgb || plan.iccProfile.isEmpty()) {
        JxlColorEncoding encoding {};
        JxlColorEncodingSetToSRGB(&encoding, JXL_FALSE);
        if (JxlEncoderSetColorEncoding(encoder, &encoding) != JXL_ENC_SUCCESS) {
            qWarning("JxlEncoderSetColorEncoding failed!");
            return false;
        }
        return true;
    }
    const auto *profile = reinterpret_cast<const uint8_t *>(plan.iccProfile.constData());
    if (JxlEncoderSetICCProfile(encoder, profile, size_t(plan.iccProfile.size())) != JXL_ENC_SUCCESS) {
        qWarning("JxlEncoderSetICCProfile failed!");
        return false;
    }
    return true;
}

// The one frame, at the quality's distance. The converted image's memory goes in as it is when
// its rows carry no fill: four-sample pixels always, three-byte pixels when the width is a
// multiple of 4.
bool addFrame(
    JxlEncoder *encoder, int quality, const QImage &converted, const Layout &layout, bool alpha, DepthClass depth)
{
    JxlEncoderFrameSettings *settings = JxlEncoderFrameSettingsCreate(encoder, nullptr);
    JxlEncoderSetFrameDistance(settings, (100.0f - float(quality)) / 10.0f);
    JxlEncoderSetFrameLossless(settings, quality == 100 ? JXL_TRUE : JXL_FALSE);

    const JxlPixelFormat pixelFormat { layout.channels, layout.dataType, JXL_NATIVE_ENDIAN, 0 };
    const size_t sampleBytes = layout.dataType == JXL_TYPE_UINT16 ? 2 : 1;
    const size_t length = size_t(converted.width()) * size_t(converted.height()) * layout.channels * sampleBytes;
    JxlEncoderStatus added;
    if (alpha || (depth == DepthClass::EightBit && converted.width() % 4 == 0)) {
        added = JxlEncoderAddImageFrame(settings, &pixelFormat, converted.constBits(), length);
    } else {
        std::vector<uchar> packed;
        if (!packWithoutAlpha(converted, layout, &packed)) {
            qWarning("Memory allocation error");
            return false;
        }
        added = JxlEncoderAddImageFrame(settings, &pixelFormat, packed.data(), length);
    }
    if (added == JXL_ENC_ERROR) {
        qWarning("JxlEncoderAddImageFrame failed!");
        return false;
    }
    return true;
}

// Encodes the image into a complete file in memory. The encoder and its runner live for this
// call only.
bool encode(const QImage &image, int quality, QByteArray *output)
{
    JxlEncoderPtr encoder = JxlEncoderMake(nullptr);
    if (!encoder) {
        qWarning("Failed to create Jxl encoder");
        return false;
    }

    const DepthClass depth = depthClassOf(image);
    const bool alpha = image.hasAlphaChannel();
    const Layout layout = layoutFor(depth, alpha);
    JxlBasicInfo info;
    JxlEncoderInitBasicInfo(&info);
    const ColourPlan colour = planColour(image, quality, &info);

    if (depth == DepthClass::SixteenBit && (alpha || info.uses_original_profile)) {
        info.have_container = JXL_TRUE;
        JxlEncoderUseContainer(encoder.get(), JXL_TRUE);
        JxlEncoderSetCodestreamLevel(encoder.get(), 10);
    }

    JxlThreadParallelRunnerPtr runner;
    if (!attachRunner(encoder.get(), &runner))
        return false;
    const QImage converted = convertedPixels(image, layout, colour.convertToSrgb);
    if (converted.isNull() || !setBasicInfo(encoder.get(), &info, converted, layout)
        || !setColour(encoder.get(), colour) || !addFrame(encoder.get(), quality, converted, layout, alpha, depth))
        return false;
    JxlEncoderCloseInput(encoder.get());

    if (!collectOutput(encoder.get(), output))
        return false;
    // The runner goes before the encoder, as soon as the file is complete.
    runner.reset();
    encoder.reset();
    return !output->isEmpty();
}

} // namespace

bool writeImage(QIODevice *device, const QImage &image, int *quality)
{
    if (!checkWritable(image))
        return false;
    *quality = clampQuality(*quality);
    QByteArray file;
    if (!encode(image, *quality, &file))
        return false;

    const qint64 written = device->write(file);
    if (written == -1) {
        qWarning("Write error: %s\n", device->errorString().toUtf8().constData());
        return false;
    }
    // A short write leaves a truncated file behind; that is a failure, not a success. So is a
    // write that a file device only buffered and the disk then refused.
    if (written != file.size() || !Frame::flushDevice(device)) {
        if (written > 0)
            qWarning("Write error: %s\n", device->errorString().toUtf8().constData());
        return false;
    }
    return true;
}

} // namespace JpegXL
