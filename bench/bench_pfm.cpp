// SPDX-License-Identifier: MIT
// PFM decode through QImageReader on an in-memory buffer, colour (little-endian) and grey
// (big-endian), beside a memcpy of the decoded colour image's bytes (the bandwidth floor). No
// independent PFM decoder library is at hand as a peer (Pillow reads PFM from version 10.3,
// stb_image not at all): the large photos (12 and 48 megapixels, both grains) have rows beside
// the floor alone, and the grey rows beside the least a read of 4-byte samples into the 2-byte
// image costs (the stream row).
#include "benchcommon.h"

#include <QtEndian>

#include <cstring>
#include <string>

namespace {

QByteArray pfmFile(const QImage &image, bool grey, bool littleEndian)
{
    const int width = image.width();
    const int height = image.height();
    QByteArray out = QByteArray(grey ? "Pf\n" : "PF\n") + QByteArray::number(width) + ' ' + QByteArray::number(height)
        + (littleEndian ? "\n-1.0\n" : "\n1.0\n");
    const int channels = grey ? 1 : 3;
    const qsizetype start = out.size();
    out.resize(start + qsizetype(width) * height * channels * 4);
    char *p = out.data() + start;
    // Rows bottom-up, samples 0..1 with a little head room above 1.
    for (int y = height - 1; y >= 0; --y) {
        const QRgb *line = reinterpret_cast<const QRgb *>(image.constScanLine(y));
        for (int x = 0; x < width; ++x) {
            const float rgb[3] = { qRed(line[x]) / 240.0f, qGreen(line[x]) / 240.0f, qBlue(line[x]) / 240.0f };
            for (int c = 0; c < channels; ++c, p += 4) {
                const float v = grey ? (rgb[0] + rgb[1] + rgb[2]) / 3 : rgb[c];
                quint32 bits;
                std::memcpy(&bits, &v, 4);
                littleEndian ? qToLittleEndian(bits, p) : qToBigEndian(bits, p);
            }
        }
    }
    return out;
}

struct Input
{
    QImage rgb;
    QByteArray colour;
    QByteArray grey;
    qsizetype decodedBytes = 0;
};

const Input &input()
{
    static const Input in = [] {
        Input i;
        i.rgb = BenchCommon::inputImage().convertToFormat(QImage::Format_RGB32);
        i.colour = pfmFile(i.rgb, false, true);
        i.grey = pfmFile(i.rgb, true, false);
        i.decodedBytes = qsizetype(i.rgb.width()) * i.rgb.height() * 16;
        return i;
    }();
    return in;
}

qint64 pixels()
{
    return qint64(input().rgb.width()) * input().rgb.height();
}

void decode(benchmark::State &state, const QByteArray &file)
{
    BenchCommon::decodeLoop(state, file, "pfm", pixels());
}

void decodeColour(benchmark::State &state)
{
    decode(state, input().colour);
}

void decodeGrey(benchmark::State &state)
{
    decode(state, input().grey);
}

void decodedBytesMemcpy(benchmark::State &state)
{
    BenchCommon::memcpyFloor(state, input().decodedBytes, pixels());
}

// The bound of a grey read beside its floor: each iteration allocates the Grayscale16 image
// from fresh pages, as the floor does, and fills it from the file's 4-byte samples, a row at a
// time, taking the top half of each without converting it. A reader of these files cannot be
// faster: where the floor only writes 2 bytes a pixel, it also has 4 to read.
void greyStream(benchmark::State &state, int megapixels)
{
    const QImage &photo = BenchCommon::largePhoto(megapixels, BenchCommon::Grain::Shared);
    const QByteArray file = pfmFile(photo, true, false);
    const int width = photo.width();
    const int height = photo.height();
    const uchar *samples
        = reinterpret_cast<const uchar *>(file.constData()) + (file.size() - qsizetype(width) * height * 4);
    for (auto _ : state) {
        QImage image(photo.size(), QImage::Format_Grayscale16);
        if (image.isNull()) {
            state.SkipWithError("allocation failed");
            break;
        }
        const uchar *in = samples;
        for (int y = height - 1; y >= 0; --y) {
            auto *out = reinterpret_cast<quint16 *>(image.scanLine(y));
            for (int x = 0; x < width; ++x, in += 4)
                out[x] = qFromBigEndian<quint16>(in);
        }
        benchmark::DoNotOptimize(image.bits());
        benchmark::ClobberMemory();
    }
    BenchCommon::setPixelRate(state, BenchCommon::photoPixels(megapixels));
}

const int registered = [] {
    for (int megapixels : { 12, 48 }) {
        benchmark::RegisterBenchmark(
            ("large/pfm/grey-be/shared-grain/" + std::to_string(megapixels) + "MP/stream").c_str(),
            [megapixels](benchmark::State &state) { greyStream(state, megapixels); })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }
    BenchCommon::registerLargeDecodeRows(
        "pfm", "colour-le", [](const QImage &photo) { return pfmFile(photo, false, true); }, {});
    BenchCommon::registerLargeDecodeRows(
        "pfm", "grey-be", [](const QImage &photo) { return pfmFile(photo, true, false); }, {});
    return 0;
}();

} // namespace

BENCHMARK(decodeColour)->Unit(benchmark::kMillisecond);
BENCHMARK(decodeGrey)->Unit(benchmark::kMillisecond);
BENCHMARK(decodedBytesMemcpy)->Unit(benchmark::kMillisecond);

LUMO_BENCH_MAIN()
