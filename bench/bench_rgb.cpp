// SGI decode and encode through QImageReader/QImageWriter on an in-memory buffer, run-length
// and verbatim, beside a memcpy of the decoded bytes (the bandwidth floor). No SGI decoder on
// this machine is a library to call in-process, so there is no peer row.
#include "benchcommon.h"

#include <QtEndian>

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

} // namespace

BENCHMARK(decodeRunLength)->Unit(benchmark::kMillisecond);
BENCHMARK(decodeVerbatim)->Unit(benchmark::kMillisecond);
BENCHMARK(decodedBytesMemcpy)->Unit(benchmark::kMillisecond);
BENCHMARK(encodeOurs)->Unit(benchmark::kMillisecond);

LUMO_BENCH_MAIN()
