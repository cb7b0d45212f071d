// AVIF decode and encode through QImageReader/QImageWriter on an in-memory buffer, beside libavif
// driven directly on the same file and pixels with the same number of worker threads: decoding
// into a freshly allocated RGB buffer, encoding from packed RGB pixels at the same quantizer.
#include "benchcommon.h"

#include "avif/avifformat.h"

#include <avif/avif.h>

#include <vector>

namespace {

struct Input
{
    QImage photo; // 4800 x 3000 (14.4 megapixels), Format_RGB32, sRGB
    QImage packed; // the same pixels as Format_RGB888 (rows are packed: the width is a multiple of 4)
    QByteArray file8; // written by the plug-in at the default quality: 8-bit 4:2:0
    QByteArray file10; // the same from Format_RGBX64: 10-bit 4:2:0
};

const Input &input()
{
    static const Input in = [] {
        Input i;
        i.photo = BenchCommon::cameraSizedPhoto();
        i.packed = i.photo.convertToFormat(QImage::Format_RGB888);
        i.file8 = BenchCommon::encode(i.photo, "avif");
        i.file10 = BenchCommon::encode(i.photo.convertToFormat(QImage::Format_RGBX64), "avif");
        return i;
    }();
    return in;
}

qint64 pixels()
{
    return qint64(input().photo.width()) * input().photo.height();
}

const QByteArray &fileFor(const benchmark::State &state)
{
    return state.range(0) == 10 ? input().file10 : input().file8;
}

void decodeOurs(benchmark::State &state)
{
    const QByteArray &file = fileFor(state);
    BenchCommon::decodeLoop(state, file, "avif", pixels());
}

void decodeLibavif(benchmark::State &state)
{
    const QByteArray &file = fileFor(state);
    for (auto _ : state) {
        AVIF::DecoderPtr decoder(avifDecoderCreate());
        decoder->maxThreads = AVIF::threadCount();
        AVIF::ImagePtr image(avifImageCreateEmpty());
        if (avifDecoderReadMemory(
                decoder.get(), image.get(), reinterpret_cast<const uint8_t *>(file.constData()), size_t(file.size()))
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
    BenchCommon::setPixelRate(state, pixels());
}

void encodeOurs(benchmark::State &state)
{
    for (auto _ : state) {
        QByteArray data = BenchCommon::encode(input().photo, "avif");
        benchmark::DoNotOptimize(data.constData());
    }
    BenchCommon::setPixelRate(state, pixels());
}

void encodeLibavif(benchmark::State &state)
{
    const QImage &packed = input().packed;
    for (auto _ : state) {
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
        if (avifImageRGBToYUV(image.get(), &rgb) != AVIF_RESULT_OK) {
            state.SkipWithError("conversion failed");
            break;
        }
        AVIF::EncoderPtr encoder(avifEncoderCreate());
        encoder->maxThreads = AVIF::threadCount();
        encoder->speed = 6;
#if AVIF_VERSION >= 1000000
        encoder->quality = AVIF::DefaultQuality;
#else
        encoder->minQuantizer = encoder->maxQuantizer = AVIF::quantizerForQuality(AVIF::DefaultQuality);
#endif
        avifRWData output = AVIF_DATA_EMPTY;
        if (avifEncoderWrite(encoder.get(), image.get(), &output) != AVIF_RESULT_OK)
            state.SkipWithError("encode failed");
        benchmark::DoNotOptimize(output.data);
        avifRWDataFree(&output);
    }
    BenchCommon::setPixelRate(state, pixels());
}

} // namespace

BENCHMARK(decodeOurs)->Name("avif/decode/lumo")->Arg(8)->Arg(10)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(decodeLibavif)->Name("avif/decode/libavif")->Arg(8)->Arg(10)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(encodeOurs)->Name("avif/encode/lumo")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(encodeLibavif)->Name("avif/encode/libavif")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

LUMO_BENCH_MAIN()
