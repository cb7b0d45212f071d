// What every benchmark program shares: the application set-up with our plug-ins first on the
// library path, the photo-like input image, and in-memory reading and writing through Qt.
#pragma once

#include <QByteArray>
#include <QColorSpace>
#include <QImage>

#include <benchmark/benchmark.h>

namespace BenchCommon {

// The input image (RGBA, 8 bits a channel), loaded once.
const QImage &inputImage();

// The input image enlarged to a camera-sized picture without alpha: 4800 x 3000 (14.4
// megapixels), Format_RGB32, sRGB.
QImage cameraSizedPhoto();

// Encode / decode through QImageWriter / QImageReader on an in-memory buffer.
QByteArray encode(const QImage &image, const QByteArray &format, int quality = -1);
QImage decode(const QByteArray &data, const QByteArray &format);

// The loop of a decode row: decodes data through QImageReader each iteration (an image that
// does not decode ends the row with an error) and reports the pixel rate for `pixels`.
void decodeLoop(benchmark::State &state, const QByteArray &data, const QByteArray &format, qint64 pixels);

// Reports megapixels per second as the counter "MP/s" for a state that handled `pixels` per
// iteration.
void setPixelRate(benchmark::State &state, qint64 pixels);

// The bandwidth floor beside a decode row: each iteration allocates a buffer of the decoded
// size and copies the decoded bytes into it, as a decoder at least has to. Reports the pixel
// rate for `pixels` as the decode rows do.
void memcpyFloor(benchmark::State &state, const QImage &decoded, qint64 pixels);
// The same for a decoded size only, copied from a buffer of that size.
void memcpyFloor(benchmark::State &state, qsizetype decodedBytes, qint64 pixels);

int run(int argc, char **argv);

} // namespace BenchCommon

// main() of a benchmark program: sets up Qt, then runs the registered benchmarks.
#define LUMO_BENCH_MAIN()                                                  \
    int main(int argc, char **argv) { return BenchCommon::run(argc, argv); }
