// Radiance HDR decode through QImageReader on an in-memory buffer, beside stb_image's
// stbi_loadf on the same file (written by stb_image_write, per-channel run-length lines), and
// beside a memcpy of the decoded bytes.
#include "benchcommon.h"

#include <stb_image.h>
#include <stb_image_write.h>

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

const Input &input()
{
    static const Input in = [] {
        Input i;
        const QImage rgb = BenchCommon::inputImage().convertToFormat(QImage::Format_RGB888);
        i.width = rgb.width();
        i.height = rgb.height();
        // Linear values with some head room above 1, as in real renderings.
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
    }();
    return in;
}

qint64 pixels()
{
    return qint64(input().width) * input().height;
}

void decodeOurs(benchmark::State &state)
{
    BenchCommon::decodeLoop(state, input().file, "hdr", pixels());
}

void decodeStbImage(benchmark::State &state)
{
    for (auto _ : state) {
        int w = 0, h = 0, channels = 0;
        float *data = stbi_loadf_from_memory(reinterpret_cast<const stbi_uc *>(input().file.constData()),
            int(input().file.size()), &w, &h, &channels, 0);
        if (!data)
            state.SkipWithError("stb_image failed");
        benchmark::DoNotOptimize(data);
        stbi_image_free(data);
    }
    BenchCommon::setPixelRate(state, pixels());
}

void decodedBytesMemcpy(benchmark::State &state)
{
    BenchCommon::memcpyFloor(state, qsizetype(pixels()) * 16, pixels());
}

} // namespace

BENCHMARK(decodeOurs)->Unit(benchmark::kMillisecond);
BENCHMARK(decodeStbImage)->Unit(benchmark::kMillisecond);
BENCHMARK(decodedBytesMemcpy)->Unit(benchmark::kMillisecond);

LUMO_BENCH_MAIN()
