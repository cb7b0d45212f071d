// SPDX-License-Identifier: MIT
// SGI decode and encode through QImageReader/QImageWriter on an in-memory buffer, run-length
// and verbatim, beside a memcpy of the decoded bytes (the bandwidth floor). No SGI decoder on
// this machine is a library to call in-process; the peer of the 12 and 48 megapixel rows is
// Pillow, timed in a Python process of its own on the same bytes (BenchCommon::PillowPeer).
//
// For rows that alternate: --benchmark_repetitions=5 --benchmark_enable_random_interleaving
#include "benchcommon.h"

#include <QBuffer>
#include <QImageReader>
#include <QImageWriter>
#include <QtEndian>

#include <map>

namespace {

// The SGI writer picks run-length for the photo (smaller); the verbatim file of the same
// pixels is laid out here, as writers without run-length (Pillow's) store it.
struct Input
{
    QImage image; // ARGB32, what the reader produces
    QByteArray runLength;
    QByteArray verbatim;
};

QByteArray verbatimFile(const QImage &image)
{
    const int w = image.width(), h = image.height();
    QByteArray file(512, '\0');
    auto *p = reinterpret_cast<uchar *>(file.data());
    qToBigEndian<quint16>(474, p);
    p[3] = 1; // 1 byte a value
    qToBigEndian<quint16>(3, p + 4);
    qToBigEndian<quint16>(quint16(w), p + 6);
    qToBigEndian<quint16>(quint16(h), p + 8);
    qToBigEndian<quint16>(4, p + 10);
    file.reserve(512 + qsizetype(w) * h * 4);
    for (int shift : { 16, 8, 0, 24 }) {
        for (int y = h - 1; y >= 0; --y) {
            const auto *line = reinterpret_cast<const quint32 *>(image.constScanLine(y));
            for (int x = 0; x < w; ++x)
                file.append(char(line[x] >> shift));
        }
    }
    return file;
}

const Input &input()
{
    static const Input in = [] {
        Input i;
        i.image = BenchCommon::inputImage().convertToFormat(QImage::Format_ARGB32);
        i.runLength = BenchCommon::encode(i.image, "rgb");
        i.verbatim = verbatimFile(i.image);
        if (i.runLength.at(2) != 1 || i.verbatim.at(2) != 0)
            qFatal("benchmark inputs do not have the intended storage forms");
        return i;
    }();
    return in;
}

qint64 pixels()
{
    return qint64(input().image.width()) * input().image.height();
}

void decodeRunLength(benchmark::State &state)
{
    BenchCommon::decodeLoop(state, input().runLength, "rgb", pixels());
}

void decodeVerbatim(benchmark::State &state)
{
    BenchCommon::decodeLoop(state, input().verbatim, "rgb", pixels());
}

void decodedBytesMemcpy(benchmark::State &state)
{
    BenchCommon::memcpyFloor(state, input().image, pixels());
}

void encodeOurs(benchmark::State &state)
{
    for (auto _ : state) {
        QByteArray data = BenchCommon::encode(input().image, "rgb");
        benchmark::DoNotOptimize(data.constData());
    }
    BenchCommon::setPixelRate(state, pixels());
}

// ---- Large photos beside Pillow ------------------------------------------------------------

// The grainy opaque photo, which our writer stores verbatim (run-length would be larger), as
// Pillow's writer does; and the photo without grain, smooth enough for run-length.
struct LargeInput
{
    QImage photo;
    QByteArray verbatim;
    QByteArray runLength;
};

const LargeInput &largeInput(int megapixels)
{
    static std::map<int, LargeInput> inputs;
    LargeInput &in = inputs[megapixels];
    if (in.photo.isNull()) {
        in.photo = BenchCommon::largePhoto(megapixels);
        in.verbatim = BenchCommon::encode(in.photo, "rgb");
        const QImage smooth = BenchCommon::inputImage()
                                  .convertToFormat(QImage::Format_RGB32)
                                  .scaled(in.photo.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        in.runLength = BenchCommon::encode(smooth, "rgb");
        if (in.verbatim.at(2) != 0 || in.runLength.at(2) != 1)
            qFatal("large benchmark inputs do not have the intended storage forms");
    }
    return in;
}

const QByteArray &largeFile(benchmark::State &state)
{
    const LargeInput &in = largeInput(int(state.range(0)));
    state.SetLabel(state.range(1) ? "run-length" : "verbatim");
    return state.range(1) ? in.runLength : in.verbatim;
}

qint64 largePixels(benchmark::State &state)
{
    return BenchCommon::photoPixels(int(state.range(0)));
}

void decodeLarge(benchmark::State &state)
{
    // 48 MP in 32 bits a pixel is past Qt's default allocation limit.
    QImageReader::setAllocationLimit(1024);
    BenchCommon::decodeLoop(state, largeFile(state), "rgb", largePixels(state));
}

void decodeLargePillow(benchmark::State &state)
{
    BenchCommon::pillowDecodeLoop(state, largeFile(state), largePixels(state));
}

// encodeLargeNewBuffer writes into a new buffer every round, as a one-off save does and as
// Pillow's writer does beside it (the peer's memory is fresh every round), and so also times
// the page faults of 36 MB (12 MP) or 144 MB (48 MP) of new memory, which on this machine cost
// about as much as the encode. encodeLarge writes into one buffer kept from round to round: the
// encoder's own time.
void encodeLarge(benchmark::State &state)
{
    const QImage &photo = largeInput(int(state.range(0))).photo;
    QByteArray data = BenchCommon::encode(photo, "rgb");
    for (auto _ : state) {
        QBuffer buffer(&data);
        buffer.open(QIODevice::WriteOnly | QIODevice::Truncate);
        QImageWriter writer(&buffer, "rgb");
        if (!writer.write(photo))
            state.SkipWithError("encode failed");
        benchmark::DoNotOptimize(data.constData());
    }
    BenchCommon::setPixelRate(state, largePixels(state));
}

void encodeLargeNewBuffer(benchmark::State &state)
{
    const QImage &photo = largeInput(int(state.range(0))).photo;
    for (auto _ : state) {
        QByteArray data = BenchCommon::encode(photo, "rgb");
        benchmark::DoNotOptimize(data.constData());
    }
    BenchCommon::setPixelRate(state, largePixels(state));
}

void encodeLargePillow(benchmark::State &state)
{
    BenchCommon::pillowEncodeLoop(state, largeInput(int(state.range(0))).photo, "SGI");
}

// The floor of the smooth run-length rows (the verbatim ones have theirs among the rows below).
void decodeLargeFloor(benchmark::State &state)
{
    BenchCommon::floorLoop(state, BenchCommon::photoSize(int(state.range(0))), QImage::Format_RGB32);
}

const int registered = [] {
    BenchCommon::registerLargeDecodeRows("rgb", "verbatim",
        [](const QImage &photo) { return BenchCommon::encode(photo, "rgb"); }, { BenchCommon::pillowDecodePeer() });
    return 0;
}();

} // namespace

BENCHMARK(decodeRunLength)->Unit(benchmark::kMillisecond);
BENCHMARK(decodeVerbatim)->Unit(benchmark::kMillisecond);
BENCHMARK(decodedBytesMemcpy)->Unit(benchmark::kMillisecond);
BENCHMARK(encodeOurs)->Unit(benchmark::kMillisecond);
BENCHMARK(decodeLarge)->ArgsProduct({ { 12, 48 }, { 0, 1 } })->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(decodeLargePillow)->ArgsProduct({ { 12, 48 }, { 0, 1 } })->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(decodeLargeFloor)->Arg(12)->Arg(48)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(encodeLarge)->Arg(12)->Arg(48)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(encodeLargeNewBuffer)->Arg(12)->Arg(48)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(encodeLargePillow)->Arg(12)->Arg(48)->Unit(benchmark::kMillisecond)->UseManualTime();

LUMO_BENCH_MAIN()
