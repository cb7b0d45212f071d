// SPDX-License-Identifier: MIT
// AVIF decode and encode through QImageReader/QImageWriter on an in-memory buffer, beside libavif
// driven directly on the same file and pixels with the same number of worker threads, at 12 and
// 48 megapixels: decoding into a freshly allocated RGB buffer, encoding from packed RGB pixels at
// the same quantizer. A single AV1 frame holds at most 35.6 megapixels (the largest AV1 level;
// dav1d refuses larger frames), so the 48-megapixel file is a 2 x 2 grid of 12-megapixel cells,
// as a camera stores it; the encode rows write one frame, as the plug-in does.
#include "benchcommon.h"

#include <QImageReader>

#include "avif/avifformat.h"

#include <avif/avif.h>

#include <map>
#include <string>
#include <vector>

namespace {

struct Input
{
    QImage photo; // BenchCommon::largePhoto: Format_RGB32, sRGB, with grain
    QImage packed; // the same pixels as Format_RGB888 (rows are packed: the widths are multiples of 4)
    QByteArray file8; // 8-bit 4:2:0 at the default quality: the plug-in's file, or a grid at 48 MP
    QByteArray file10; // the plug-in's file from Format_RGBX64: 10-bit 4:2:0 (12 MP only)
};

// The packed pixels of a region as an 8-bit 4:2:0 image with the plug-in's code points.
AVIF::ImagePtr yuvImage(const QImage &packed)
{
    AVIF::ImagePtr image(
        avifImageCreate(uint32_t(packed.width()), uint32_t(packed.height()), 8, AVIF_PIXEL_FORMAT_YUV420));
    image->colorPrimaries = AVIF_COLOR_PRIMARIES_BT709;
    image->transferCharacteristics = AVIF_TRANSFER_CHARACTERISTICS_SRGB;
    image->matrixCoefficients = AVIF_MATRIX_COEFFICIENTS_BT709;
    avifRGBImage rgb;
    avifRGBImageSetDefaults(&rgb, image.get());
    rgb.format = AVIF_RGB_FORMAT_RGB;
    rgb.pixels = const_cast<uint8_t *>(packed.constBits());
    rgb.rowBytes = uint32_t(packed.bytesPerLine());
    if (avifImageRGBToYUV(image.get(), &rgb) != AVIF_RESULT_OK)
        qFatal("avifImageRGBToYUV failed");
    return image;
}

// An encoder with the plug-in's settings for an opaque image at the default quality.
AVIF::EncoderPtr encoder()
{
    AVIF::EncoderPtr encoder(avifEncoderCreate());
    encoder->maxThreads = AVIF::threadCount();
    encoder->speed = 6;
#if AVIF_VERSION >= 1000000
    encoder->quality = AVIF::DefaultQuality;
#else
    encoder->minQuantizer = encoder->maxQuantizer = AVIF::quantizerForQuality(AVIF::DefaultQuality);
#endif
    return encoder;
}

QByteArray gridFile(const QImage &packed, int columns, int rows)
{
    const int cellWidth = packed.width() / columns;
    const int cellHeight = packed.height() / rows;
    std::vector<AVIF::ImagePtr> cells;
    std::vector<const avifImage *> cellPointers;
    for (int row = 0; row < rows; ++row) {
        for (int column = 0; column < columns; ++column) {
            cells.push_back(yuvImage(packed.copy(column * cellWidth, row * cellHeight, cellWidth, cellHeight)));
            cellPointers.push_back(cells.back().get());
        }
    }
    AVIF::EncoderPtr gridEncoder = encoder();
    avifRWData output = AVIF_DATA_EMPTY;
    if (avifEncoderAddImageGrid(
            gridEncoder.get(), uint32_t(columns), uint32_t(rows), cellPointers.data(), AVIF_ADD_IMAGE_FLAG_SINGLE)
            != AVIF_RESULT_OK
        || avifEncoderFinish(gridEncoder.get(), &output) != AVIF_RESULT_OK)
        qFatal("making the grid file failed");
    const QByteArray file(reinterpret_cast<const char *>(output.data), qsizetype(output.size));
    avifRWDataFree(&output);
    return file;
}

// Made on first use, so that a filtered run makes only what its rows need.
Input &input(int megapixels)
{
    static std::map<int, Input> inputs;
    Input &in = inputs[megapixels];
    if (in.photo.isNull()) {
        in.photo = BenchCommon::largePhoto(megapixels);
        in.packed = in.photo.convertToFormat(QImage::Format_RGB888);
    }
    return in;
}

const QByteArray &file(int megapixels, int depth)
{
    Input &in = input(megapixels);
    if (depth == 10) {
        if (in.file10.isEmpty())
            in.file10 = BenchCommon::encode(in.photo.convertToFormat(QImage::Format_RGBX64), "avif");
        return in.file10;
    }
    if (in.file8.isEmpty())
        in.file8 = megapixels > 35 ? gridFile(in.packed, 2, 2) : BenchCommon::encode(in.photo, "avif");
    return in.file8;
}

qint64 pixels(int megapixels)
{
    return qint64(input(megapixels).photo.width()) * input(megapixels).photo.height();
}

void decodeOurs(benchmark::State &state, int megapixels, int depth)
{
    const QByteArray &data = file(megapixels, depth);
    // 48 megapixels are beyond Qt's default allocation limit.
    QImageReader::setAllocationLimit(1024);
    // Load the plug-in before timing.
    BenchCommon::decode(data, "avif");
    BenchCommon::decodeLoop(state, data, "avif", pixels(megapixels));
}

void decodeLibavif(benchmark::State &state, int megapixels, int depth)
{
    const QByteArray &data = file(megapixels, depth);
    for (auto _ : state) {
        AVIF::DecoderPtr decoder(avifDecoderCreate());
        decoder->maxThreads = AVIF::threadCount();
        AVIF::ImagePtr image(avifImageCreateEmpty());
        if (avifDecoderReadMemory(
                decoder.get(), image.get(), reinterpret_cast<const uint8_t *>(data.constData()), size_t(data.size()))
            != AVIF_RESULT_OK) {
            state.SkipWithError("decode failed");
            break;
        }
        avifRGBImage rgb;
        avifRGBImageSetDefaults(&rgb, image.get());
        rgb.depth = image->depth > 8 ? 16 : 8;
        rgb.format = AVIF_RGB_FORMAT_BGRA;
        std::vector<uint8_t> pixels(size_t(rgb.width) * rgb.height * 4 * (rgb.depth / 8));
        rgb.pixels = pixels.data();
        rgb.rowBytes = rgb.width * 4 * (rgb.depth / 8);
        if (avifImageYUVToRGB(image.get(), &rgb) != AVIF_RESULT_OK)
            state.SkipWithError("conversion failed");
        benchmark::DoNotOptimize(pixels.data());
    }
    BenchCommon::setPixelRate(state, pixels(megapixels));
}

void encodeOurs(benchmark::State &state, int megapixels)
{
    const QImage &photo = input(megapixels).photo;
    // Load the plug-in before timing.
    BenchCommon::encode(photo.copy(0, 0, 8, 8), "avif");
    for (auto _ : state) {
        QByteArray data = BenchCommon::encode(photo, "avif");
        benchmark::DoNotOptimize(data.constData());
    }
    BenchCommon::setPixelRate(state, pixels(megapixels));
}

void encodeLibavif(benchmark::State &state, int megapixels)
{
    const QImage &packed = input(megapixels).packed;
    for (auto _ : state) {
        AVIF::ImagePtr image = yuvImage(packed);
        AVIF::EncoderPtr frameEncoder = encoder();
        avifRWData output = AVIF_DATA_EMPTY;
        if (avifEncoderWrite(frameEncoder.get(), image.get(), &output) != AVIF_RESULT_OK)
            state.SkipWithError("encode failed");
        benchmark::DoNotOptimize(output.data);
        avifRWDataFree(&output);
    }
    BenchCommon::setPixelRate(state, pixels(megapixels));
}

std::string rowName(const char *row, int megapixels, const char *settings)
{
    return std::string("avif/") + row + "/" + std::to_string(megapixels) + "MP" + settings
        + "/threads:" + std::to_string(AVIF::threadCount());
}

// Ours and the peer beside each other, per size; the names carry the thread count of both.
[[maybe_unused]] const bool registered = [] {
    const std::pair<int, int> decodes[] = { { 12, 8 }, { 12, 10 }, { 48, 8 } };
    for (const auto &[megapixels, depth] : decodes) {
        const std::string settings = "/" + std::to_string(depth) + "bit" + (megapixels > 35 ? "/grid2x2" : "");
        benchmark::RegisterBenchmark(rowName("decode/lumo", megapixels, settings.c_str()).c_str(),
            [megapixels = megapixels, depth = depth](benchmark::State &state) { decodeOurs(state, megapixels, depth); })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark(rowName("decode/libavif", megapixels, settings.c_str()).c_str(),
            [megapixels = megapixels, depth = depth](
                benchmark::State &state) { decodeLibavif(state, megapixels, depth); })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }
    for (int megapixels : { 12, 48 }) {
        benchmark::RegisterBenchmark(rowName("encode/lumo", megapixels, "/q68").c_str(),
            [megapixels](benchmark::State &state) { encodeOurs(state, megapixels); })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->Iterations(3);
        benchmark::RegisterBenchmark(rowName("encode/libavif", megapixels, "/q68").c_str(),
            [megapixels](benchmark::State &state) { encodeLibavif(state, megapixels); })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->Iterations(3);
    }
    return true;
}();

} // namespace

LUMO_BENCH_MAIN()
