// SPDX-License-Identifier: MIT
// XCF flattening: a 12-megapixel document of six full-size layers (normal background, multiply
// and screen through QPainter, grain merge, HSV hue and a masked layer pixel by pixel), read by
// this reader in-process and by ImageMagick as a whole process on the same file. The same
// document with zlib tiles, which ImageMagick refuses ("NotEnoughPixelData"), has this reader's
// run-length row as its peer. The same layers in GIMP 2.10's modes (normal, multiply, screen and
// the masked normal layer composited in linear light) have the legacy row as their peer.
#include "benchcommon.h"

#include <QFile>
#include <QImageReader>
#include <QProcess>
#include <QTemporaryDir>

namespace {

QByteArray readDocument(const char *path)
{
    QFile file(QString::fromLocal8Bit(path));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

const QByteArray &document()
{
    static const QByteArray data = readDocument(LUMO_XCF_BENCH_DOCUMENT);
    return data;
}

const QByteArray &zlibDocument()
{
    static const QByteArray data = readDocument(LUMO_XCF_BENCH_ZLIB_DOCUMENT);
    return data;
}

const QByteArray &gimp210Document()
{
    static const QByteArray data = readDocument(LUMO_XCF_BENCH_GIMP210_DOCUMENT);
    return data;
}

void flatten(benchmark::State &state, const QByteArray &data)
{
    // The document's layers need more than Qt's default allocation limit.
    QImageReader::setAllocationLimit(1024);
    if (data.isEmpty()) {
        state.SkipWithError("no benchmark document (made with gimp-console and python3 at build time)");
        return;
    }
    qint64 pixels = 0;
    for (auto _ : state) {
        const QImage image = BenchCommon::decode(data, "xcf");
        if (image.isNull()) {
            state.SkipWithError("the document did not read");
            return;
        }
        pixels = qint64(image.width()) * image.height();
        benchmark::DoNotOptimize(image.constBits());
    }
    BenchCommon::setPixelRate(state, pixels);
}

void flattenWithThisReader(benchmark::State &state)
{
    flatten(state, document());
}
BENCHMARK(flattenWithThisReader)
    ->Name("xcf/flatten 4000x3000, 6 layers/lumo_xcf")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void flattenZlibWithThisReader(benchmark::State &state)
{
    flatten(state, zlibDocument());
}
BENCHMARK(flattenZlibWithThisReader)
    ->Name("xcf/flatten 4000x3000, 6 layers, zlib tiles/lumo_xcf")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(flattenWithThisReader)
    ->Name("xcf/flatten 4000x3000, 6 layers, zlib tiles/lumo_xcf, run-length tiles (peer)")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void flattenGimp210WithThisReader(benchmark::State &state)
{
    flatten(state, gimp210Document());
}
BENCHMARK(flattenGimp210WithThisReader)
    ->Name("xcf/flatten 4000x3000, 6 layers, GIMP 2.10 modes/lumo_xcf")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(flattenWithThisReader)
    ->Name("xcf/flatten 4000x3000, 6 layers, GIMP 2.10 modes/lumo_xcf, legacy modes (peer)")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Process beside process: our reader in a program that reads the document and exits, and
// ImageMagick's, whose flattened image goes to its "null:" output (neither side writes a file).
void flattenInProcess(benchmark::State &state)
{
    if (document().isEmpty()) {
        state.SkipWithError("no benchmark document (made with gimp-console and python3 at build time)");
        return;
    }
    BenchCommon::processDecodeLoop(state, QStringLiteral(LUMO_XCF_BENCH_DOCUMENT), 4000 * 3000);
}
BENCHMARK(flattenInProcess)
    ->Name("xcf/flatten 4000x3000, 6 layers/lumo-memprobe (process)")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void flattenWithImageMagick(benchmark::State &state)
{
    for (auto _ : state) {
        QProcess convert;
        convert.start(QStringLiteral("convert"),
            { QStringLiteral(LUMO_XCF_BENCH_DOCUMENT), QStringLiteral("-flatten"), QStringLiteral("null:") });
        if (!convert.waitForFinished(-1) || convert.exitStatus() != QProcess::NormalExit || convert.exitCode() != 0) {
            state.SkipWithError("convert failed");
            return;
        }
    }
    BenchCommon::setPixelRate(state, 4000 * 3000);
}
BENCHMARK(flattenWithImageMagick)
    ->Name("xcf/flatten 4000x3000, 6 layers/ImageMagick convert (process)")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace

LUMO_BENCH_MAIN()
