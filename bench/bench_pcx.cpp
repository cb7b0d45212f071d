// SPDX-License-Identifier: MIT
// PCX decode and encode through QImageReader/QImageWriter on an in-memory buffer, 24-bit and
// 256-colour, beside a memcpy of the decoded bytes (the bandwidth floor). No C or C++ library
// on this system reads PCX; the peer of the 12 and 48 megapixel 24-bit rows is Pillow, timed
// in a Python process of its own on the same bytes (BenchCommon::PillowPeer).
//
// For rows that alternate: --benchmark_repetitions=5 --benchmark_enable_random_interleaving
#include "benchcommon.h"

#include <QImageReader>

#include <map>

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

// ---- Large photos beside Pillow ------------------------------------------------------------

// The grainy photo of the peer rows and the same photo without grain (longer runs), as 24-bit
// files from our writer; both readers decode the same bytes.
struct LargeInput {
    QByteArray grainy;
    QByteArray smooth;
};

const LargeInput &largeInput(int megapixels)
{
    static std::map<int, LargeInput> inputs;
    LargeInput &in = inputs[megapixels];
    if (in.grainy.isEmpty()) {
        const QImage &photo = BenchCommon::largePhoto(megapixels);
        in.grainy = BenchCommon::encode(photo, "pcx");
        const QImage smooth = BenchCommon::inputImage().convertToFormat(QImage::Format_RGB32).scaled(
            photo.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        in.smooth = BenchCommon::encode(smooth, "pcx");
    }
    return in;
}

const QByteArray &largeFile(benchmark::State &state)
{
    const LargeInput &in = largeInput(int(state.range(0)));
    state.SetLabel(state.range(1) ? "24-bit, smooth" : "24-bit, grainy");
    return state.range(1) ? in.smooth : in.grainy;
}

qint64 largePixels(benchmark::State &state)
{
    return BenchCommon::photoPixels(int(state.range(0)));
}

void decodeLarge(benchmark::State &state)
{
    // 48 MP in 32 bits a pixel is past Qt's default allocation limit of 128 MiB.
    QImageReader::setAllocationLimit(1024);
    BenchCommon::decodeLoop(state, largeFile(state), "pcx", largePixels(state));
}

void decodeLargePillow(benchmark::State &state)
{
    BenchCommon::pillowDecodeLoop(state, largeFile(state), largePixels(state));
}

// The floor of the smooth rows (the grainy ones have theirs among the rows below).
void decodeLargeFloor(benchmark::State &state)
{
    BenchCommon::floorLoop(state, BenchCommon::photoSize(int(state.range(0))), QImage::Format_RGB32);
}

const int registered = [] {
    BenchCommon::registerLargeDecodeRows("pcx", "24-bit-rle",
        [](const QImage &photo) { return BenchCommon::encode(photo, "pcx"); }, { BenchCommon::pillowDecodePeer() });
    return 0;
}();

} // namespace

BENCHMARK(decode)->DenseRange(0, 1)->Unit(benchmark::kMillisecond);
BENCHMARK(decodedBytesMemcpy)->DenseRange(0, 1)->Unit(benchmark::kMillisecond);
BENCHMARK(encode)->DenseRange(0, 1)->Unit(benchmark::kMillisecond);
BENCHMARK(decodeLarge)->ArgsProduct({{12, 48}, {0, 1}})->Unit(benchmark::kMillisecond);
BENCHMARK(decodeLargeFloor)->Arg(12)->Arg(48)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(decodeLargePillow)->ArgsProduct({{12, 48}, {0, 1}})->Unit(benchmark::kMillisecond)->UseManualTime();

LUMO_BENCH_MAIN()
