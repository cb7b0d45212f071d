// PSD decode through QImageReader on an in-memory buffer, beside stb_image (which reads the merged
// image of 8- and 16-bit RGB PSD files) on the same files: 12-megapixel RGB documents with
// PackBits rows, at 8 and at 16 bits per channel. Like with like: stb_image gives what we give,
// three 8-bit components at 8 bits (RGB888), four 16-bit ones at 16 bits (RGBX64, through
// stbi_load_16 asked for four channels).
#include "benchcommon.h"

#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PSD
#define STBI_NO_STDIO
#include <stb/stb_image.h>

#include <QtEndian>

#include <vector>

namespace {

constexpr int Width = 4000;
constexpr int Height = 3000;

void put16(QByteArray &b, quint16 v)
{
    b.append(char(v >> 8)).append(char(v));
}
void put32(QByteArray &b, quint32 v)
{
    put16(b, quint16(v >> 16));
    put16(b, quint16(v));
}

// PackBits: runs of three or more equal bytes, literals of up to 128 for the rest.
void packBits(const uchar *row, int size, QByteArray &out)
{
    int i = 0;
    while (i < size) {
        int run = 1;
        while (i + run < size && run < 128 && row[i + run] == row[i])
            ++run;
        if (run >= 3) {
            out.append(char(1 - run)).append(char(row[i]));
            i += run;
            continue;
        }
        const int start = i;
        int length = 0;
        while (i < size && length < 128 && !(i + 2 < size && row[i] == row[i + 1] && row[i] == row[i + 2])) {
            ++i;
            ++length;
        }
        out.append(char(length - 1)).append(reinterpret_cast<const char *>(row + start), length);
    }
}

// A three-channel RGB document with PackBits rows, from an RGB888 or RGBX64 image.
QByteArray makePsd(const QImage &image, int depth)
{
    QByteArray psd("8BPS");
    put16(psd, 1);
    psd.append(6, char(0));
    put16(psd, 3);
    put32(psd, quint32(image.height()));
    put32(psd, quint32(image.width()));
    put16(psd, quint16(depth));
    put16(psd, 3);
    put32(psd, 0); // colour-mode data
    put32(psd, 0); // image resources
    put32(psd, 0); // layer and mask information
    put16(psd, 1);

    const int rowBytes = image.width() * depth / 8;
    QByteArray counts;
    QByteArray rows;
    std::vector<uchar> plane(static_cast<size_t>(rowBytes));
    for (int c = 0; c < 3; ++c) {
        for (int y = 0; y < image.height(); ++y) {
            const uchar *line = image.constScanLine(y);
            for (int x = 0; x < image.width(); ++x) {
                if (depth == 8)
                    plane[size_t(x)] = line[x * 3 + c];
                else
                    qToBigEndian(reinterpret_cast<const quint16 *>(line)[x * 4 + c], &plane[size_t(x) * 2]);
            }
            const qsizetype before = rows.size();
            packBits(plane.data(), rowBytes, rows);
            put16(counts, quint16(rows.size() - before));
        }
    }
    return psd + counts + rows;
}

const QImage &source()
{
    static const QImage image
        = BenchCommon::inputImage().scaled(Width, Height, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    return image;
}

const QByteArray &document(int depth)
{
    static const QByteArray rgb8 = makePsd(source().convertToFormat(QImage::Format_RGB888), 8);
    static const QByteArray rgb16 = makePsd(source().convertToFormat(QImage::Format_RGBX64), 16);
    return depth == 8 ? rgb8 : rgb16;
}

void decodeOurs(benchmark::State &state)
{
    const QByteArray &data = document(int(state.range(0)));
    BenchCommon::decodeLoop(state, data, "psd", qint64(Width) * Height);
}

void decodeStb(benchmark::State &state)
{
    const int depth = int(state.range(0));
    const QByteArray &data = document(depth);
    for (auto _ : state) {
        int w = 0;
        int h = 0;
        int channels = 0;
        const auto *bytes = reinterpret_cast<const stbi_uc *>(data.constData());
        void *pixels = depth == 8
            ? static_cast<void *>(stbi_load_from_memory(bytes, int(data.size()), &w, &h, &channels, 0))
            : static_cast<void *>(stbi_load_16_from_memory(bytes, int(data.size()), &w, &h, &channels, 4));
        if (!pixels)
            state.SkipWithError("stb_image failed");
        benchmark::DoNotOptimize(pixels);
        stbi_image_free(pixels);
    }
    BenchCommon::setPixelRate(state, qint64(Width) * Height);
}

} // namespace

BENCHMARK(decodeOurs)->Name("psd/decode/rle_rgb8/lumo")->Arg(8)->Unit(benchmark::kMillisecond);
BENCHMARK(decodeStb)->Name("psd/decode/rle_rgb8/stb_image")->Arg(8)->Unit(benchmark::kMillisecond);
BENCHMARK(decodeOurs)->Name("psd/decode/rle_rgb16/lumo")->Arg(16)->Unit(benchmark::kMillisecond);
BENCHMARK(decodeStb)->Name("psd/decode/rle_rgb16/stb_image")->Arg(16)->Unit(benchmark::kMillisecond);

LUMO_BENCH_MAIN()
