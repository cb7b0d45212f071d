#include "benchcommon.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QImageReader>
#include <QImageWriter>

namespace BenchCommon {

const QImage &inputImage()
{
    static const QImage image = QImage(QStringLiteral(LUMO_BENCH_INPUT)).convertToFormat(QImage::Format_RGBA8888);
    return image;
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

void setPixelRate(benchmark::State &state, qint64 pixels)
{
    state.counters["MP/s"] = benchmark::Counter(double(pixels) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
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
