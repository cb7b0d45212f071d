// SPDX-License-Identifier: MIT
// Softimage PIC decode and encode through QImageReader/QImageWriter on an in-memory buffer,
// mixed run-length and uncompressed, beside stb_image decoding the same files and a memcpy of
// the decoded bytes (the bandwidth floor); on the large photos (12 and 48 megapixels, both
// grains) beside stb_image and the floor.
#include "benchcommon.h"

#include <QBuffer>
#include <QImageWriter>

#include <vector>

#ifdef LUMO_HAVE_STB
#include <stb_image.h>
#endif

namespace {

// One photo, encoded once as run-length and once as uncompressed PIC, feeds the small rows:
// input() builds the three members on first use, the decode rows read the two files, and the
// encode and memcpy rows take the image. The large-photo rows skip this struct and encode their
// own photos through encodePic, registered during static initialisation.
struct Input
{
    QImage image; // ARGB32, what the reader produces
    QByteArray runLength;
    QByteArray uncompressed;
};

// Writes straight into the returned array through a QBuffer. A failed write ends the whole process
// through qFatal, so callers get no error value to check.
QByteArray encodePic(const QImage &image, bool compress)
{
    QByteArray data;
    QBuffer buffer(&data);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "pic");
    writer.setCompression(compress ? 1 : 0);
    if (!writer.write(image))
        qFatal("encoding as pic failed: %s", qPrintable(writer.errorString()));
    return data;
}

const Input &input()
{
    // A function-local static is built on the first call and lives until exit, so the pointers to
    // its members that the decode rows pass on stay valid.
    static const Input in = [] {
        Input i;
        i.image = BenchCommon::inputImage().convertToFormat(QImage::Format_ARGB32);
        i.runLength = encodePic(i.image, true);
        i.uncompressed = encodePic(i.image, false);
        return i;
    }();
    return in;
}

qint64 pixels()
{
    // The cast comes before the multiplication: 50000 x 50000 is 2500000000, past the 2147483647 a
    // 32-bit int holds.
    return qint64(input().image.width()) * input().image.height();
}

void decodeOurs(benchmark::State &state, const QByteArray *file)
{
    BenchCommon::decodeLoop(state, *file, "pic", pixels());
}

void decodeRunLength(benchmark::State &state)
{
    decodeOurs(state, &input().runLength);
}

void decodeUncompressed(benchmark::State &state)
{
    decodeOurs(state, &input().uncompressed);
}

#ifdef LUMO_HAVE_STB
void decodeStb(benchmark::State &state, const QByteArray *file)
{
    for (auto _ : state) {
        int w = 0, h = 0, comp = 0;
        // Asking for 4 components makes stb_image return 4 bytes a pixel, the same size as ARGB32.
        // This local hides the function pixels() until the loop body ends.
        stbi_uc *pixels = stbi_load_from_memory(
            reinterpret_cast<const stbi_uc *>(file->constData()), int(file->size()), &w, &h, &comp, 4);
        // SkipWithError does not leave the loop body, so a null pointer still reaches
        // stbi_image_free, which accepts it as free() does.
        if (!pixels)
            state.SkipWithError("stb_image refused the file");
        benchmark::DoNotOptimize(pixels);
        stbi_image_free(pixels);
    }
    BenchCommon::setPixelRate(state, pixels());
}

void decodeRunLengthStb(benchmark::State &state)
{
    decodeStb(state, &input().runLength);
}

void decodeUncompressedStb(benchmark::State &state)
{
    decodeStb(state, &input().uncompressed);
}
#endif

void decodedBytesMemcpy(benchmark::State &state)
{
    BenchCommon::memcpyFloor(state, input().image, pixels());
}

void encodeRunLength(benchmark::State &state)
{
    for (auto _ : state) {
        QByteArray data = encodePic(input().image, true);
        benchmark::DoNotOptimize(data.constData());
    }
    BenchCommon::setPixelRate(state, pixels());
}

void encodeUncompressed(benchmark::State &state)
{
    for (auto _ : state) {
        QByteArray data = encodePic(input().image, false);
        benchmark::DoNotOptimize(data.constData());
    }
    BenchCommon::setPixelRate(state, pixels());
}

// The initialiser runs before main, so these rows are registered by the time the benchmarks start.
// Without stb_image the peer list stays empty.
const int registered = [] {
    std::vector<BenchCommon::DecodePeer> peers;
#ifdef LUMO_HAVE_STB
    peers.push_back(BenchCommon::stbDecodePeer(stbi_load_from_memory, stbi_image_free, 4));
#endif
    BenchCommon::registerLargeDecodeRows(
        "pic", "run-length", [](const QImage &photo) { return encodePic(photo, true); }, peers);
    BenchCommon::registerLargeDecodeRows(
        "pic", "uncompressed", [](const QImage &photo) { return encodePic(photo, false); }, peers);
    return 0;
}();

} // namespace

BENCHMARK(decodeRunLength)->Unit(benchmark::kMillisecond);
#ifdef LUMO_HAVE_STB
BENCHMARK(decodeRunLengthStb)->Unit(benchmark::kMillisecond);
#endif
BENCHMARK(decodeUncompressed)->Unit(benchmark::kMillisecond);
#ifdef LUMO_HAVE_STB
BENCHMARK(decodeUncompressedStb)->Unit(benchmark::kMillisecond);
#endif
BENCHMARK(decodedBytesMemcpy)->Unit(benchmark::kMillisecond);
BENCHMARK(encodeRunLength)->Unit(benchmark::kMillisecond);
BENCHMARK(encodeUncompressed)->Unit(benchmark::kMillisecond);

LUMO_BENCH_MAIN()
