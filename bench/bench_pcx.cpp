// PCX decode and encode through QImageReader/QImageWriter on an in-memory buffer, 24-bit and
// 256-colour, beside a memcpy of the decoded bytes (the bandwidth floor). No peer library on
// this system reads PCX.
#include "benchcommon.h"

namespace {

struct Input {
    QImage rgb;
    QImage indexed;
    QByteArray trueColor;
    QByteArray palette;
};

const Input &input()
{
    static const Input in = [] {
        Input i;
        i.rgb = BenchCommon::inputImage().convertToFormat(QImage::Format_RGB32);
        i.indexed = i.rgb.convertToFormat(QImage::Format_Indexed8, Qt::ThresholdDither);
        i.trueColor = BenchCommon::encode(i.rgb, "pcx");
        i.palette = BenchCommon::encode(i.indexed, "pcx");
        return i;
    }();
    return in;
}

qint64 pixels()
{
    return qint64(input().rgb.width()) * input().rgb.height();
}

void decode(benchmark::State &state)
{
    const bool indexed = state.range(0);
    const QByteArray &data = indexed ? input().palette : input().trueColor;
    state.SetLabel(indexed ? "256-colour" : "24-bit");
    BenchCommon::decodeLoop(state, data, "pcx", pixels());
}

void decodedBytesMemcpy(benchmark::State &state)
{
    state.SetLabel(state.range(0) ? "256-colour" : "24-bit");
    BenchCommon::memcpyFloor(state, state.range(0) ? input().indexed : input().rgb, pixels());
}

void encode(benchmark::State &state)
{
    const QImage &image = state.range(0) ? input().indexed : input().rgb;
    state.SetLabel(state.range(0) ? "256-colour" : "24-bit");
    for (auto _ : state) {
        QByteArray data = BenchCommon::encode(image, "pcx");
        benchmark::DoNotOptimize(data.constData());
    }
    BenchCommon::setPixelRate(state, pixels());
}

} // namespace

BENCHMARK(decode)->DenseRange(0, 1)->Unit(benchmark::kMillisecond);
BENCHMARK(decodedBytesMemcpy)->DenseRange(0, 1)->Unit(benchmark::kMillisecond);
BENCHMARK(encode)->DenseRange(0, 1)->Unit(benchmark::kMillisecond);

LUMO_BENCH_MAIN()
