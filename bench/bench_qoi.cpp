// QOI decode and encode through QImageReader/QImageWriter on an in-memory buffer, beside the
// reference library on the same pixels and a memcpy of the decoded bytes (the bandwidth floor).
#include "benchcommon.h"

#define QOI_IMPLEMENTATION
#define QOI_NO_STDIO
#include <qoi.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

struct Input {
    QImage rgba; // tightly packed RGBA8888
    QByteArray ours;
    QByteArray reference;
    qoi_desc desc;
};

const Input &input()
{
    static const Input in = [] {
        Input i;
        i.rgba = BenchCommon::inputImage();
        i.desc = {quint32(i.rgba.width()), quint32(i.rgba.height()), 4, QOI_SRGB};
        int length = 0;
        void *encoded = qoi_encode(i.rgba.constBits(), &i.desc, &length);
        i.reference = QByteArray(static_cast<const char *>(encoded), length);
        std::free(encoded);
        QImage plain = i.rgba;
        plain.setColorSpace(QColorSpace());
        i.ours = BenchCommon::encode(plain, "qoi");
        return i;
    }();
    return in;
}

qint64 pixels()
{
    return qint64(input().rgba.width()) * input().rgba.height();
}

void decodeOurs(benchmark::State &state)
{
    BenchCommon::decodeLoop(state, input().ours, "qoi", pixels());
}

void decodeReference(benchmark::State &state)
{
    for (auto _ : state) {
        qoi_desc desc;
        void *pixels = qoi_decode(input().reference.constData(), int(input().reference.size()), &desc, 4);
        benchmark::DoNotOptimize(pixels);
        std::free(pixels);
    }
    BenchCommon::setPixelRate(state, pixels());
}

void decodedBytesMemcpy(benchmark::State &state)
{
    BenchCommon::memcpyFloor(state, input().rgba, pixels());
}

void encodeOurs(benchmark::State &state)
{
    QImage image = input().rgba;
    image.setColorSpace(QColorSpace());
    for (auto _ : state) {
        QByteArray data = BenchCommon::encode(image, "qoi");
        benchmark::DoNotOptimize(data.constData());
    }
    BenchCommon::setPixelRate(state, pixels());
}

void encodeReference(benchmark::State &state)
{
    for (auto _ : state) {
        int length = 0;
        void *data = qoi_encode(input().rgba.constBits(), &input().desc, &length);
        benchmark::DoNotOptimize(data);
        std::free(data);
    }
    BenchCommon::setPixelRate(state, pixels());
}

} // namespace

BENCHMARK(decodeOurs)->Unit(benchmark::kMillisecond);
BENCHMARK(decodeReference)->Unit(benchmark::kMillisecond);
BENCHMARK(decodedBytesMemcpy)->Unit(benchmark::kMillisecond);
BENCHMARK(encodeOurs)->Unit(benchmark::kMillisecond);
BENCHMARK(encodeReference)->Unit(benchmark::kMillisecond);

LUMO_BENCH_MAIN()
