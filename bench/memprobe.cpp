// SPDX-License-Identifier: MIT
// The decoding process of bench/memory.sh: reads the first image of one file through
// QImageReader, with the build's plug-ins first on the library path and Qt's own behind them,
// and prints what it decoded and the peak resident size of the process.
//
//   lumo-memprobe FILE [FORMAT]     decode FILE (format found by content unless given)
//   lumo-memprobe --baseline        start Qt the same way and read nothing
//
// It stays as small as a Qt program that reads an image can be: a QCoreApplication (no
// platform plug-in), no threads of its own, nothing allocated besides what the read needs.
// The baseline run measures what is left, so that memory.sh can subtract it.
//
// Output, one line: decoded=<bytes> peak_kib=<KiB> child_peak_kib=<KiB> size=<w>x<h> format=<n>
#include <QCoreApplication>
#include <QImage>
#include <QImageReader>

#include <sys/resource.h>

#include <cstdio>
#include <cstring>

namespace {

long peakKib(int who)
{
    rusage usage {};
    getrusage(who, &usage);
    return usage.ru_maxrss; // KiB on Linux
}

void report(qint64 decoded, const QImage &image)
{
    std::printf("decoded=%lld peak_kib=%ld child_peak_kib=%ld size=%dx%d format=%d\n", static_cast<long long>(decoded),
        peakKib(RUSAGE_SELF), peakKib(RUSAGE_CHILDREN), image.width(), image.height(), int(image.format()));
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: lumo-memprobe FILE [FORMAT] | --baseline\n");
        return 2;
    }
    QCoreApplication::setLibraryPaths({ QStringLiteral(LUMO_PLUGIN_ROOT), QStringLiteral(LUMO_QT_PLUGIN_DIR) });
    QCoreApplication app(argc, argv);
    // The inputs are far larger than Qt's default limit of 256 MiB allows for float images.
    QImageReader::setAllocationLimit(8192);

    if (std::strcmp(argv[1], "--baseline") == 0) {
        report(0, QImage());
        return 0;
    }
    QImageReader reader(QString::fromLocal8Bit(argv[1]), argc > 2 ? QByteArray(argv[2]) : QByteArray());
    const QImage image = reader.read();
    if (image.isNull()) {
        std::fprintf(stderr, "lumo-memprobe: %s: %s\n", argv[1], qPrintable(reader.errorString()));
        return 1;
    }
    report(image.sizeInBytes(), image);
    return 0;
}
