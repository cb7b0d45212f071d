#include "benchcommon.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QImageReader>
#include <QImageWriter>

#include <cstdlib>
#include <cstring>

namespace BenchCommon {

const QImage &inputImage()
{
    static const QImage image = QImage(QStringLiteral(LUMO_BENCH_INPUT)).convertToFormat(QImage::Format_RGBA8888);
    return image;
}

QImage cameraSizedPhoto()
{
    QImage photo = inputImage()
                       .convertToFormat(QImage::Format_RGB32)
                       .scaled(4800, 3000, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    photo.setColorSpace(QColorSpace(QColorSpace::SRgb));
    return photo;
}

QByteArray encode(const QImage &image, const QByteArray &format, int quality)
{
    QByteArray data;
    QBuffer buffer(&data);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    if (quality >= 0)
        writer.setQuality(quality);
    if (!writer.write(image))
        qFatal("encoding as %s failed: %s", format.constData(), qPrintable(writer.errorString()));
    return data;
}

QImage decode(const QByteArray &data, const QByteArray &format)
{
    QBuffer buffer;
    buffer.setData(data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, format);
    return reader.read();
}

void decodeLoop(benchmark::State &state, const QByteArray &data, const QByteArray &format, qint64 pixels)
{
    for (auto _ : state) {
        QImage image = decode(data, format);
        if (image.isNull())
            state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(image.constBits());
    }
    setPixelRate(state, pixels);
}

void setPixelRate(benchmark::State &state, qint64 pixels)
{
    state.counters["MP/s"] = benchmark::Counter(double(pixels) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

static void copyLoop(benchmark::State &state, const void *source, size_t bytes, qint64 pixels)
{
    for (auto _ : state) {
        void *copy = std::malloc(bytes);
        std::memcpy(copy, source, bytes);
        benchmark::DoNotOptimize(copy);
        std::free(copy);
    }
    setPixelRate(state, pixels);
}

void memcpyFloor(benchmark::State &state, const QImage &decoded, qint64 pixels)
{
    copyLoop(state, decoded.constBits(), size_t(decoded.sizeInBytes()), pixels);
}

void memcpyFloor(benchmark::State &state, qsizetype decodedBytes, qint64 pixels)
{
    const QByteArray source(decodedBytes, 'x');
    copyLoop(state, source.constData(), size_t(decodedBytes), pixels);
}

int run(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QCoreApplication::setLibraryPaths({QStringLiteral(LUMO_PLUGIN_ROOT), QStringLiteral(LUMO_QT_PLUGIN_DIR)});
    QGuiApplication app(argc, argv);
    if (inputImage().isNull())
        qFatal("no benchmark input at %s", LUMO_BENCH_INPUT);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

} // namespace BenchCommon
