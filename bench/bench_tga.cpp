// SPDX-License-Identifier: MIT
// TGA decode and encode through QImageReader/QImageWriter on an in-memory buffer: 32-bit with
// alpha and 24-bit, raw and run-length, beside stb_image decoding the same files and a memcpy
// of the decoded bytes (the bandwidth floor). On the large photos (12 and 48 megapixels, both
// grains) the same four kinds run beside Pillow and stb_image in this process, and the floor.
#include "benchcommon.h"

#ifdef LUMO_HAVE_STB
#include <stb_image.h>
#endif

#include <QtEndian>

#include <cstring>
#include <vector>

namespace {

// A run-length version of a raw true-colour file, made here since the writer stores raw data:
// runs of equal pixels become repeat packets, everything else raw packets of up to 128.
QByteArray runLengthCopy(const QByteArray &raw)
{
    // Pixel size, width and height come from the raw file's own header. The pixels must start
    // right after its 18 bytes, with no ID field or colour map between. Rows are taken in file
    // order and the header's orientation bits are copied, so the picture keeps its way up.
    // Anything after the last row is left out.
    const int bpp = uchar(raw.at(16)) / 8;
    const int width = qFromLittleEndian<quint16>(raw.constData() + 12);
    const int height = qFromLittleEndian<quint16>(raw.constData() + 14);
    QByteArray out = raw.left(18);
    out[2] = char(10);
    for (int y = 0; y < height; ++y) {
        const char *row = raw.constData() + 18 + qsizetype(y) * width * bpp;
        int x = 0;
        // Packets start afresh on each row, so none crosses a line end.
        while (x < width) {
            int run = 1;
            while (x + run < width && run < 128 && std::memcmp(row + x * bpp, row + (x + run) * bpp, size_t(bpp)) == 0)
                ++run;
            // A repeat packet is one byte with the top bit set and the run less one, then a single
            // pixel: five equal pixels give 0x84 and the pixel. The limit of 128 gives 0xFF, the
            // most the byte can hold.
            if (run > 1) {
                out.append(char(0x80 | (run - 1)));
                out.append(row + x * bpp, bpp);
                x += run;
                continue;
            }
            int count = 1;
            // The packet grows until two neighbours are equal, and the first of that pair is
            // already in it. The pixels A B B B become 01 A B, then 81 B.
            while (x + count < width && count < 128
                   && std::memcmp(row + (x + count - 1) * bpp, row + (x + count) * bpp, size_t(bpp)) != 0)
                ++count;
            out.append(char(count - 1));
            out.append(row + x * bpp, qsizetype(count) * bpp);
            x += count;
        }
    }
    return out;
}

struct Input {
    QImage argb;
    QImage rgb;
    QByteArray raw32, rle32, raw24, rle24;
};

// Built once, on first use. The run-length files are made from the raw ones, so the two encodes
// must come first.
const Input &input()
{
    static const Input in = [] {
        Input i;
        i.argb = BenchCommon::inputImage().convertToFormat(QImage::Format_ARGB32);
        i.rgb = BenchCommon::inputImage().convertToFormat(QImage::Format_RGB32);
        i.raw32 = BenchCommon::encode(i.argb, "tga");
        i.raw24 = BenchCommon::encode(i.rgb, "tga");
        i.rle32 = runLengthCopy(i.raw32);
        i.rle24 = runLengthCopy(i.raw24);
        return i;
    }();
    return in;
}

qint64 pixels()
{
    return qint64(input().argb.width()) * input().argb.height();
}

// The numbering is shared with fileName and the benchmarks' DenseRange(0, 3): bit 0 picks
// run-length, and 2 and up are 24-bit. The order here and in the names must change together.
const QByteArray &file(int which)
{
    switch (which) {
    case 0:
        return input().raw32;
    case 1:
        return input().rle32;
    case 2:
        return input().raw24;
    default:
        return input().rle24;
    }
}

// which indexes the array unchecked, so it must be 0 to 3.
const char *fileName(int which)
{
    static const char *names[] = {"32-bit raw", "32-bit run-length", "24-bit raw", "24-bit run-length"};
    return names[which];
}

void decodeOurs(benchmark::State &state)
{
    // Fetching the file before the loop keeps the building of the inputs out of the timing.
    const QByteArray &data = file(int(state.range(0)));
    state.SetLabel(fileName(int(state.range(0))));
    BenchCommon::decodeLoop(state, data, "tga", pixels());
}

#ifdef LUMO_HAVE_STB
void decodeStb(benchmark::State &state)
{
    const QByteArray &data = file(int(state.range(0)));
    state.SetLabel(fileName(int(state.range(0))));
    for (auto _ : state) {
        int w = 0, h = 0, comp = 0;
        // The final 4 asks for four channels whatever the file has, so 24-bit files also decode to
        // four bytes a pixel. comp receives the file's own channel count.
        stbi_uc *px = stbi_load_from_memory(reinterpret_cast<const stbi_uc *>(data.constData()), int(data.size()), &w,
                                            &h, &comp, 4);
        if (!px)
            state.SkipWithError("stb_image refused the file");
        benchmark::DoNotOptimize(px);
        stbi_image_free(px);
    }
    BenchCommon::setPixelRate(state, pixels());
}
#endif

void decodedBytesMemcpy(benchmark::State &state)
{
    BenchCommon::memcpyFloor(state, input().argb, pixels());
}

void encodeOurs(benchmark::State &state)
{
    const QImage &image = state.range(0) ? input().argb : input().rgb;
    state.SetLabel(state.range(0) ? "32-bit" : "24-bit");
    // Each round encodes into a new byte array, so allocating its memory is part of the time.
    for (auto _ : state) {
        QByteArray data = BenchCommon::encode(image, "tga");
        benchmark::DoNotOptimize(data.constData());
    }
    BenchCommon::setPixelRate(state, pixels());
}

void registerLargeRows()
{
    std::vector<BenchCommon::DecodePeer> peers { BenchCommon::pillowDecodePeer() };
#ifdef LUMO_HAVE_STB
    peers.push_back(BenchCommon::stbDecodePeer(stbi_load_from_memory, stbi_image_free, 4));
#endif
    for (int n = 0; n < 4; ++n) {
        // n counts through the variants in the order of their names: 0 and 1 have alpha, and odd
        // numbers are run-length, so 3 is 24-bit-rle.
        const bool alpha = n < 2;
        const bool rle = n % 2;
        static const char *variants[] = { "32-bit-raw", "32-bit-rle", "24-bit-raw", "24-bit-rle" };
        BenchCommon::registerLargeDecodeRows(
            "tga", variants[n],
            [alpha, rle](const QImage &photo) {
                const QByteArray raw = BenchCommon::encode(
                    photo.convertToFormat(alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32), "tga");
                return rle ? runLengthCopy(raw) : raw;
            },
            peers);
    }
}

// The comma expression registers the large rows during static initialisation, before main runs.
const int registered = (registerLargeRows(), 0);

} // namespace

BENCHMARK(decodeOurs)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);
#ifdef LUMO_HAVE_STB
BENCHMARK(decodeStb)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);
#endif
BENCHMARK(decodedBytesMemcpy)->Unit(benchmark::kMillisecond);
BENCHMARK(encodeOurs)->DenseRange(0, 1)->Unit(benchmark::kMillisecond);

LUMO_BENCH_MAIN()
