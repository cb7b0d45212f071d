// SPDX-License-Identifier: MIT
// What every benchmark program shares: the application set-up with our plug-ins first on the
// library path, the photo-like input image, and in-memory reading and writing through Qt.
#pragma once

#include <QByteArray>
#include <QColorSpace>
#include <QImage>
#include <QSize>

#include <benchmark/benchmark.h>

namespace BenchCommon {

// The input image (RGBA, 8 bits a channel), loaded once.
const QImage &inputImage();

// The input image enlarged to a camera-sized picture without alpha: 4800 x 3000 (14.4
// megapixels), Format_RGB32, sRGB.
QImage cameraSizedPhoto();

// The sizes of the rows beside peers: 1, 12 and 48 megapixels (1280 x 800, 4000 x 3000,
// 8000 x 6000); other values give an invalid size.
QSize photoSize(int megapixels);
// Its pixel count, for the rate of a row on that size.
qint64 photoPixels(int megapixels);
// The input image enlarged to photoSize(megapixels) with a fine grain added to its colours, as
// a camera's sensor leaves it (so that no format finds long runs where a photograph has none):
// opaque, Format_RGB32, sRGB. Made once per size.
const QImage &largePhoto(int megapixels);

// Pillow, timed in a Python process of its own (/usr/bin/python3), for peer rows: each call
// runs one decode or encode there, in memory, and returns the seconds it took by Pillow's own
// clock (so that the pipe between the processes is not counted), or a negative value when
// Pillow failed or is missing. The process starts on first use and lives until the program
// ends; inputs are handed over once and kept there until another one is given.
class PillowPeer
{
public:
    static PillowPeer &instance();
    // Image.open on the bytes, then load().
    double decode(const QByteArray &file);
    // image.save to a BytesIO in the Pillow format name ("SGI", "PCX", ...); the image is
    // handed to Pillow as RGBA (or RGB when it has no alpha). The written size goes to *size.
    double encode(const QImage &image, const QByteArray &format, qint64 *size = nullptr);

private:
    PillowPeer() = default;
    QByteArray command(const QByteArray &line);
    struct Private;
    Private *d = nullptr;
};

// A peer row on Pillow's clock: register with UseManualTime(). Reports the pixel rate.
void pillowDecodeLoop(benchmark::State &state, const QByteArray &file, qint64 pixels);
void pillowEncodeLoop(benchmark::State &state, const QImage &image, const QByteArray &format);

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
