// SPDX-License-Identifier: MIT
#include "benchcommon.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QFile>
#include <QGuiApplication>
#include <QImageReader>
#include <QImageWriter>
#include <QProcess>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace BenchCommon {

// Supplies the pictures, the timed loops and the start-up that the benchmark programs share. The
// photos all derive from one input image; they are encoded in memory, then decoded through Qt or
// handed to a peer, and each loop finishes in setPixelRate() so that rows compare in megapixels
// per second. Photos and encoded files sit in function-local statics filled on first use without a
// lock, so rows that use them must run on one thread. run() sets the plug-in paths before it
// creates the application and loads the input, and rows have to be registered before it starts
// them.
const QImage &inputImage()
{
    // An input that fails to load stays null through the conversion; run() tests for that before
    // it starts any row.
    static const QImage image = QImage(QStringLiteral(LUMO_BENCH_INPUT)).convertToFormat(QImage::Format_RGBA8888);
    return image;
}

QImage cameraSizedPhoto()
{
    QImage photo = inputImage()
                       .convertToFormat(QImage::Format_RGB32)
                       .scaled(4800, 3000, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    // Only tags the picture as sRGB; the pixel values are not converted.
    photo.setColorSpace(QColorSpace(QColorSpace::SRgb));
    return photo;
}

QSize photoSize(int megapixels)
{
    switch (megapixels) {
    case 1:
        return QSize(1280, 800);
    case 12:
        return QSize(4000, 3000);
    case 48:
        return QSize(8000, 6000);
    default:
        return QSize();
    }
}

qint64 photoPixels(int megapixels)
{
    const QSize size = photoSize(megapixels);
    // The invalid size for an unknown value is -1 x -1, so its product is 1 and not 0: test
    // photoSize() for validity, not this count.
    return qint64(size.width()) * size.height();
}

const char *grainName(Grain grain)
{
    return grain == Grain::Shared ? "shared-grain" : "channel-grain";
}

const QImage &largePhoto(int megapixels, Grain grain)
{
    static std::map<std::pair<int, Grain>, QImage> photos;
    // The first request for a pair inserts a null image, which marks it as not made yet. Entries
    // of a std::map do not move when others are added, so references returned earlier stay valid.
    QImage &photo = photos[{ megapixels, grain }];
    if (photo.isNull()) {
        photo = inputImage()
                    .convertToFormat(QImage::Format_RGB32)
                    .scaled(photoSize(megapixels), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        photo.setColorSpace(QColorSpace(QColorSpace::SRgb));
        // From a fixed sequence: one draw a pixel for a shared grain, one a colour otherwise.
        quint32 state = 2463534242u;
        // A xorshift generator: its state must never be 0, which would stay 0 and give -12 for
        // each draw. The remainder runs from 0 to 24, so the offset runs from -12 to 12.
        const auto draw = [&state] {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            return int(state % 25) - 12;
        };
        for (int y = 0; y < photo.height(); ++y) {
            auto *line = reinterpret_cast<quint32 *>(photo.scanLine(y));
            for (int x = 0; x < photo.width(); ++x) {
                // Separate statements fix the order of the draws as R, G, B. Inside the argument
                // list of qRgb() the order would be unspecified, and the picture could differ
                // between compilers.
                const int r = draw();
                const int g = grain == Grain::Shared ? r : draw();
                const int b = grain == Grain::Shared ? r : draw();
                const QRgb p = line[x];
                // qRgb() keeps only the low 8 bits of each value, so without the clamp 250 + 12 =
                // 262 would wrap to 6 instead of stopping at 255.
                line[x] = qRgb(std::clamp(qRed(p) + r, 0, 255), std::clamp(qGreen(p) + g, 0, 255),
                    std::clamp(qBlue(p) + b, 0, 255));
            }
        }
    }
    return photo;
}

void pillowDecodeLoop(benchmark::State &state, const QByteArray &file, qint64 pixels)
{
    // Hands the file over before the loop, so that no timed call includes it.
    if (!PillowPeer::instance().prepare(file)) {
        state.SkipWithError("Pillow is not available");
        return;
    }
    for (auto _ : state) {
        const double seconds = PillowPeer::instance().decode(file);
        if (seconds < 0) {
            state.SkipWithError("Pillow failed to decode");
            break;
        }
        // The row's time is the one measured around Pillow's call, so the negative failure value
        // has to be caught before it gets here.
        state.SetIterationTime(seconds);
    }
    setPixelRate(state, pixels);
}

void pillowEncodeLoop(benchmark::State &state, const QImage &image, const QByteArray &format)
{
    PillowPeer::instance().encode(image, format); // hands the pixels over
    for (auto _ : state) {
        const double seconds = PillowPeer::instance().encode(image, format);
        if (seconds < 0) {
            state.SkipWithError("Pillow failed to encode");
            break;
        }
        state.SetIterationTime(seconds);
    }
    setPixelRate(state, qint64(image.width()) * image.height());
}

DecodePeer pillowDecodePeer()
{
    // The seconds are reduced to success or failure here, because rows built from a DecodePeer are
    // timed by the benchmark's own clock.
    return { "Pillow", [](const QByteArray &file) { return PillowPeer::instance().decode(file) >= 0; },
        [](const QByteArray &file) { return PillowPeer::instance().prepare(file); } };
}

QByteArray encode(const QImage &image, const QByteArray &format, int quality)
{
    QByteArray data;
    QBuffer buffer(&data);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    // A negative quality leaves the writer's own default in place.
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

void processDecodeLoop(benchmark::State &state, const QString &path, qint64 pixels)
{
    for (auto _ : state) {
        QProcess probe;
        probe.start(QStringLiteral(LUMO_BENCH_MEMPROBE), { path });
        // -1 waits without a time limit, where Qt's default gives up after 30 seconds. A program
        // that did not start, a crash and a non-zero exit code (the probe returns 1 when the image
        // does not read) all end the row.
        if (!probe.waitForFinished(-1) || probe.exitStatus() != QProcess::NormalExit || probe.exitCode() != 0) {
            state.SkipWithError("lumo-memprobe failed");
            break;
        }
    }
    setPixelRate(state, pixels);
}

void setPixelRate(benchmark::State &state, qint64 pixels)
{
    // The counter takes the value of one iteration; the library multiplies it by the iterations
    // and divides by the time. For 12,000,000 pixels, 10 iterations in 0.5 s give 12 * 10 / 0.5 =
    // 240 MP/s.
    state.counters["MP/s"] = benchmark::Counter(double(pixels) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

static void copyLoop(benchmark::State &state, const void *source, size_t bytes, qint64 pixels)
{
    for (auto _ : state) {
        // Allocated and freed inside the loop, so that each iteration pays for its buffer as well
        // as for the copy.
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
    // Filling the source touches its pages before the timing starts.
    const QByteArray source(decodedBytes, 'x');
    copyLoop(state, source.constData(), size_t(decodedBytes), pixels);
}

void floorLoop(benchmark::State &state, QSize size, QImage::Format format)
{
    for (auto _ : state) {
        // This constructor leaves the pixels uninitialised, so the writes below are the first to
        // touch them.
        QImage image(size, format);
        // Also reached when the reader could not decode the file: largeFile() then holds an empty
        // size and Format_Invalid, which make a null image.
        if (image.isNull()) {
            state.SkipWithError("allocation failed");
            break;
        }
        // Line by line, as a reader writes: one memset of the whole image would take glibc's
        // non-temporal stores, slower into fresh pages than the cached ones of a line.
        const size_t lineBytes = size_t(image.bytesPerLine());
        for (int y = 0; y < image.height(); ++y)
            std::memset(image.scanLine(y), 0x5A, lineBytes);
        benchmark::DoNotOptimize(image.bits());
        benchmark::ClobberMemory();
    }
    setPixelRate(state, qint64(size.width()) * size.height());
}

namespace {

struct LargeFile
{
    QByteArray file;
    // Size and format of the image our reader gave, from which the floor row allocates the same
    // kind of image.
    QSize size;
    QImage::Format format = QImage::Format_Invalid;
    bool prepared = false;
};

// Files are kept for the whole run: rows of all of them alternate.
LargeFile &largeFile(const std::string &key, const std::function<QByteArray(const QImage &)> &makeFile, int megapixels,
    Grain grain, const QByteArray &format)
{
    static std::map<std::string, LargeFile> files;
    // The lookup goes by the key alone, so the key must name everything that shapes the file:
    // format, variant, grain and size.
    LargeFile &in = files[key];
    if (in.file.isEmpty()) {
        in.file = makeFile(largePhoto(megapixels, grain));
        // One untimed decode, just to learn the size and format for the floor row.
        const QImage decoded = decode(in.file, format);
        in.size = decoded.size();
        in.format = decoded.format();
    }
    return in;
}

} // namespace

void registerLargeDecodeRows(const char *format, const char *variant,
    std::function<QByteArray(const QImage &photo)> makeFile, std::vector<DecodePeer> peers)
{
    // Nothing is encoded or decoded here. The rows run after this function has returned, so their
    // lambdas capture by value, each with its own copy of the peer and of makeFile.
    for (int megapixels : { 12, 48 }) {
        for (Grain grain : { Grain::Shared, Grain::PerChannel }) {
            // For example "large/png/fast/shared-grain/12MP" for format "png" and variant "fast";
            // each row appends its own last part.
            const std::string key = std::string("large/") + format + "/" + variant + "/" + grainName(grain) + "/"
                + std::to_string(megapixels) + "MP";
            const QByteArray key8(format);
            const qint64 pixels = photoPixels(megapixels);
            // The return type is spelled out because a deduced one would copy the LargeFile. Rows
            // call this ahead of their timed loop, so making the file is not measured, whichever
            // row comes first.
            const auto file = [=]() -> LargeFile & {
                // 48 MP in 32 bits a pixel is past Qt's default allocation limit of 128 MiB.
                QImageReader::setAllocationLimit(4096);
                return largeFile(key, makeFile, megapixels, grain, key8);
            };
            benchmark::RegisterBenchmark((key + "/ours").c_str(),
                [=](benchmark::State &state) {
                    LargeFile &in = file();
                    decodeLoop(state, in.file, key8, pixels);
                })
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
            for (const DecodePeer &peer : peers) {
                benchmark::RegisterBenchmark((key + "/" + peer.name).c_str(),
                    [=](benchmark::State &state) {
                        LargeFile &in = file();
                        // An empty prepare is skipped, since calling an empty std::function
                        // throws.
                        if (peer.prepare && !peer.prepare(in.file)) {
                            state.SkipWithError("the peer is not available");
                            return;
                        }
                        for (auto _ : state) {
                            if (!peer.decode(in.file)) {
                                state.SkipWithError("the peer refused the file");
                                break;
                            }
                        }
                        setPixelRate(state, pixels);
                    })
                    ->Unit(benchmark::kMillisecond)
                    ->UseRealTime();
            }
            benchmark::RegisterBenchmark((key + "/floor").c_str(),
                [=](benchmark::State &state) {
                    LargeFile &in = file();
                    floorLoop(state, in.size, in.format);
                })
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
        }
    }
}

int run(int argc, char **argv)
{
#ifdef __GLIBC__
    // Every large allocation of every row, ours, a peer's or the floor's, gets fresh pages from
    // the kernel, as in a program that reads one file. Left alone, glibc raises its mapping
    // threshold after the first large free, and later rounds reuse pages already faulted in,
    // or not, depending on what ran before: the same row then measured 26 ms in one run and 55
    // in the next. 131072 is glibc's own starting value; setting it only keeps it there.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
    // Must be set before the QGuiApplication exists, because its constructor chooses the platform
    // plug-in; offscreen needs no display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Also set ahead of the constructor, which looks for the platform plug-in in these
    // directories. Ours comes first in the search, Qt's own second.
    QCoreApplication::setLibraryPaths({ QStringLiteral(LUMO_PLUGIN_ROOT), QStringLiteral(LUMO_QT_PLUGIN_DIR) });
    QGuiApplication app(argc, argv);
    if (inputImage().isNull())
        qFatal("no benchmark input at %s", LUMO_BENCH_INPUT);
    // Takes the benchmark library's own flags out of argv and applies them, so it has to come
    // before the rows run.
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

} // namespace BenchCommon
