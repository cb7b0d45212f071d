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

// Encode / decode through QImageWriter / QImageReader on an in-memory buffer.
QByteArray encode(const QImage &image, const QByteArray &format, int quality = -1);
QImage decode(const QByteArray &data, const QByteArray &format);

// Reports megapixels per second as the counter "MP/s" for a state that handled `pixels` per
// iteration.
void setPixelRate(benchmark::State &state, qint64 pixels);

int run(int argc, char **argv);

} // namespace BenchCommon

// main() of a benchmark program: sets up Qt, then runs the registered benchmarks.
#define LUMO_BENCH_MAIN()                                                  \
    int main(int argc, char **argv) { return BenchCommon::run(argc, argv); }
