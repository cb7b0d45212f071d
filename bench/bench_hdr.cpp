// SPDX-License-Identifier: MIT
// Radiance HDR decode through QImageReader on an in-memory buffer, beside stb_image's
// stbi_loadf on the same file (written by stb_image_write, per-channel run-length lines), and
// beside a memcpy of the decoded bytes; at the benchmark input's size and at 12 and 48
// megapixels. stbi_loadf is asked for four channels, as our reader delivers RGBA floats
// (Format_RGBA32FPx4): like with like. The large photos of both grains also have rows beside
// the floor (an RGBA32FPx4 image allocated and filled).
//
// For rows that alternate: --benchmark_repetitions=5 --benchmark_enable_random_interleaving
#include "benchcommon.h"

#include <QImageReader>

#include <stb_image.h>
#include <stb_image_write.h>

#include <map>
#include <vector>

namespace {

struct Input
{
    int width = 0;
    int height = 0;
    QByteArray file;
};

void append(void *context, void *data, int size)
{
    static_cast<QByteArray *>(context)->append(static_cast<const char *>(data), size);
}

// Linear values with some head room above 1, as in real renderings.
Input hdrFile(const QImage &image)
{
    const QImage rgb = image.convertToFormat(QImage::Format_RGB888);
    Input i;
    i.width = rgb.width();
    i.height = rgb.height();
    std::vector<float> samples(size_t(i.width) * i.height * 3);
    for (int y = 0; y < i.height; ++y) {
        const uchar *line = rgb.constScanLine(y);
        for (int x = 0; x < i.width * 3; ++x) {
            const float v = line[x] / 255.0f;
            samples[size_t(y) * i.width * 3 + x] = v * v * 2.0f;
        }
    }
    stbi_write_hdr_to_func(append, &i.file, i.width, i.height, 3, samples.data());
    return i;
}

const Input &input()
{
    static const Input in = hdrFile(BenchCommon::inputImage());
    return in;
}

// The 12 and 48 MP photo; state.range(0) is the megapixels, 0 for the benchmark input.
const Input &inputFor(benchmark::State &state)
{
    static std::map<int, Input> inputs;
    const int megapixels = int(state.range(0));
    if (megapixels == 0)
        return input();
    Input &in = inputs[megapixels];
    if (in.file.isEmpty())
        in = hdrFile(BenchCommon::largePhoto(megapixels));
    return in;
}

qint64 pixels()
{
    return qint64(input().width) * input().height;
}

void decodeOurs(benchmark::State &state)
{
    const Input &in = inputFor(state);
    // 48 MP of four floats a pixel is far past Qt's default allocation limit.
    QImageReader::setAllocationLimit(4096);
    BenchCommon::decodeLoop(state, in.file, "hdr", qint64(in.width) * in.height);
}

void decodeStbImage(benchmark::State &state)
{
    const Input &in = inputFor(state);
    for (auto _ : state) {
        int w = 0, h = 0, channels = 0;
        float *data = stbi_loadf_from_memory(
            reinterpret_cast<const stbi_uc *>(in.file.constData()), int(in.file.size()), &w, &h, &channels, 4);
        if (!data)
            state.SkipWithError("stb_image failed");
        benchmark::DoNotOptimize(data);
        stbi_image_free(data);
    }
    BenchCommon::setPixelRate(state, qint64(in.width) * in.height);
}

void decodedBytesMemcpy(benchmark::State &state)
{
    BenchCommon::memcpyFloor(state, qsizetype(pixels()) * 16, pixels());
}

const int registered = [] {
    BenchCommon::registerLargeDecodeRows("hdr", "run-length", [](const QImage &photo) { return hdrFile(photo).file; },
        { BenchCommon::stbDecodePeer(stbi_loadf_from_memory, stbi_image_free, 4) });
    return 0;
}();

} // namespace

BENCHMARK(decodeOurs)->Arg(0)->Arg(12)->Arg(48)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(decodeStbImage)->Arg(0)->Arg(12)->Arg(48)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(decodedBytesMemcpy)->Unit(benchmark::kMillisecond);

LUMO_BENCH_MAIN()
