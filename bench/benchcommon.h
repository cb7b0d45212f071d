// SPDX-License-Identifier: MIT
// What every benchmark program shares: the application set-up with our plug-ins first on the
// library path, the photo-like input image, and in-memory reading and writing through Qt.
#pragma once

#include <QByteArray>
#include <QColorSpace>
#include <QImage>
#include <QSize>

#include <benchmark/benchmark.h>

#include <functional>
#include <vector>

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
// How the grain of a large photo falls on its colours. A camera's sensor leaves noise that is
// independent on R, G and B (PerChannel); the same offset on the three (Shared) keeps the
// colour differences between neighbours small, which suits some encoders more than a photo
// does.
enum class Grain { Shared, PerChannel };
// "shared-grain" or "channel-grain", for row names.
const char *grainName(Grain grain);

// The input image enlarged to photoSize(megapixels) with a fine grain of about +-12 levels
// added to its colours (so that no format finds long runs where a photograph has none):
// opaque, Format_RGB32, sRGB. Made once per size and grain.
const QImage &largePhoto(int megapixels, Grain grain = Grain::Shared);

// Pillow in this process, through an embedded Python interpreter (its C API), for peer rows:
// each call runs one decode or encode in memory and returns the seconds it took by this
// process's clock, or a negative value when Pillow failed or is missing. Inputs are handed
// over once (outside the timed call) and kept until another one is given.
class PillowPeer
{
public:
    static PillowPeer &instance();
    bool available();
    // Image.open on the bytes, then load().
    double decode(const QByteArray &file);
    // image.save to a BytesIO in the Pillow format name ("SGI", "PCX", ...); the image is
    // handed to Pillow as RGBA (or RGB when it has no alpha). The written size goes to *size.
    double encode(const QImage &image, const QByteArray &format, qint64 *size = nullptr);
    // Hands the file over now, so that the next decode of it times the decode alone.
    bool prepare(const QByteArray &file);

private:
    PillowPeer() = default;
    struct Private;
    Private *d = nullptr;
};

// A peer row timed around Pillow's call: register with UseManualTime(). Reports the pixel rate.
void pillowDecodeLoop(benchmark::State &state, const QByteArray &file, qint64 pixels);
void pillowEncodeLoop(benchmark::State &state, const QImage &image, const QByteArray &format);

// Encode / decode through QImageWriter / QImageReader on an in-memory buffer.
QByteArray encode(const QImage &image, const QByteArray &format, int quality = -1);
QImage decode(const QByteArray &data, const QByteArray &format);

// The loop of a decode row: decodes data through QImageReader each iteration (an image that
// does not decode ends the row with an error) and reports the pixel rate for `pixels`.
void decodeLoop(benchmark::State &state, const QByteArray &data, const QByteArray &format, qint64 pixels);

// A whole process that reads the file at path through this build's plug-ins and exits
// (lumo-memprobe), each iteration: our side of a row whose peer is a process too.
void processDecodeLoop(benchmark::State &state, const QString &path, qint64 pixels);

// Reports megapixels per second as the counter "MP/s" for a state that handled `pixels` per
// iteration.
void setPixelRate(benchmark::State &state, qint64 pixels);

// The bandwidth floor beside a decode row: each iteration allocates a buffer of the decoded
// size and copies the decoded bytes into it, as a decoder at least has to. Reports the pixel
// rate for `pixels` as the decode rows do.
void memcpyFloor(benchmark::State &state, const QImage &decoded, qint64 pixels);
// The same for a decoded size only, copied from a buffer of that size.
void memcpyFloor(benchmark::State &state, qsizetype decodedBytes, qint64 pixels);

// The floor of a reader: each iteration allocates an image of this size and format from fresh
// pages, as a reader's output image is, and writes every byte of it, line by line. Nothing that decodes into
// such an image can be faster; a reader's rate divided by this one is its floor ratio.
void floorLoop(benchmark::State &state, QSize size, QImage::Format format);

// Rows of a reader on the large photos, at 12 and 48 megapixels and both grains, beside its
// peers and its floor, all in this process:
//   large/<format>/<variant>/<grain>/<N>MP/ours       QImageReader on the file
//   large/<format>/<variant>/<grain>/<N>MP/<peer>     each peer on the same bytes
//   large/<format>/<variant>/<grain>/<N>MP/floor      floorLoop() for the image ours gives
// makeFile turns the photo into the file both read (made once, on the first row that needs it).
struct DecodePeer
{
    const char *name;
    // One decode of the file into memory of the peer's own; false when the peer refused it.
    std::function<bool(const QByteArray &file)> decode;
    // Work to do once per file before its rows are timed (may be empty).
    std::function<bool(const QByteArray &file)> prepare = {};
};
DecodePeer pillowDecodePeer();
// stb_image's form of peer: load(data, size, &w, &h, &channels, wanted) gives a buffer that
// free() releases, or null.
template <typename Load, typename Free> DecodePeer stbDecodePeer(Load load, Free release, int channels)
{
    return { "stb_image", [load, release, channels](const QByteArray &file) {
                int w = 0, h = 0, comp = 0;
                auto *pixels = load(reinterpret_cast<const unsigned char *>(file.constData()), int(file.size()), &w, &h,
                    &comp, channels);
                benchmark::DoNotOptimize(pixels);
                release(pixels);
                return pixels != nullptr;
            } };
}
void registerLargeDecodeRows(const char *format, const char *variant,
    std::function<QByteArray(const QImage &photo)> makeFile, std::vector<DecodePeer> peers);

int run(int argc, char **argv);

} // namespace BenchCommon

// main() of a benchmark program: sets up Qt, then runs the registered benchmarks.
#define LUMO_BENCH_MAIN()                                                                                              \
    int main(int argc, char **argv)                                                                                    \
    {                                                                                                                  \
        return BenchCommon::run(argc, argv);                                                                           \
    }
