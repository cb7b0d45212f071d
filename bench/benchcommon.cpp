// SPDX-License-Identifier: MIT
#include "benchcommon.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QFile>
#include <QGuiApplication>
#include <QImageReader>
#include <QImageWriter>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>

namespace BenchCommon {

// Holds what the benchmark programs share: test pictures derived from one input image, timing
// loops over Qt's image reader and writer, and a peer that has Pillow do the same work in a
// separate Python process. run prepares Qt and loads the input before the registered benchmarks
// start. A Pillow row goes from pillowDecodeLoop or pillowEncodeLoop to the single PillowPeer,
// which passes the input through a temporary file and exchanges one command line for one answer
// line over pipes. The loops shown here end in setPixelRate, so that their rows report comparable
// rates.
const QImage &inputImage()
{
    // The plug-in search happens on the first call, so the library paths must be set before it;
    // later calls return the same image, even a null one after a failed load.
    static const QImage image = QImage(QStringLiteral(LUMO_BENCH_INPUT)).convertToFormat(QImage::Format_RGBA8888);
    return image;
}

QImage cameraSizedPhoto()
{
    QImage photo = inputImage()
                       .convertToFormat(QImage::Format_RGB32)
                       .scaled(4800, 3000, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    // This only tags the pixels as sRGB; their values stay as the scaling left them.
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
    // The rate uses the exact count, not the nominal one: for 1 it is 1280 * 800 = 1,024,000
    // pixels.
    return qint64(size.width()) * size.height();
}

const QImage &largePhoto(int megapixels)
{
    static std::map<int, QImage> photos;
    // Map entries stay put when others are added, so a reference handed out for one size remains
    // valid after another size is made. A new entry starts as a null image, which is what triggers
    // the work below.
    QImage &photo = photos[megapixels];
    if (photo.isNull()) {
        photo = inputImage()
                    .convertToFormat(QImage::Format_RGB32)
                    .scaled(photoSize(megapixels), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        photo.setColorSpace(QColorSpace(QColorSpace::SRgb));
        // Grain of about +-12 levels, the same on the three colours, from a fixed sequence.
        quint32 state = 2463534242u;
        for (int y = 0; y < photo.height(); ++y) {
            auto *line = reinterpret_cast<quint32 *>(photo.scanLine(y));
            for (int x = 0; x < photo.width(); ++x) {
                // One xorshift step per pixel. The state carries on across rows and starts from
                // the same value for each size, so every run measures the same picture.
                state ^= state << 13;
                state ^= state >> 17;
                state ^= state << 5;
                // The remainder is 0 to 24, so the grain is -12 to 12. A channel at 250 with grain
                // 9 would reach 259 and is clamped to 255 instead of spilling into its neighbour.
                const int grain = int(state % 25) - 12;
                const QRgb p = line[x];
                line[x] = qRgb(std::clamp(qRed(p) + grain, 0, 255), std::clamp(qGreen(p) + grain, 0, 255),
                    std::clamp(qBlue(p) + grain, 0, 255));
            }
        }
    }
    return photo;
}

// ---- Pillow -------------------------------------------------------------------------------

// Commands, one a line: "data PATH" (the bytes to decode), "image PATH W H MODE" (raw pixels
// to encode), "decode", "encode FORMAT". Each answers one line: "ok", the seconds taken
// (encode: and the written size), or "error ...".
static const char PillowServer[] = R"(
import io, sys, time
from PIL import Image
data = image = None
for line in sys.stdin:
    words = line.split()
    try:
        if words[0] == "data":
            data = open(words[1], "rb").read()
            answer = "ok"
        elif words[0] == "image":
            image = Image.frombytes(words[4], (int(words[2]), int(words[3])), open(words[1], "rb").read())
            answer = "ok"
        elif words[0] == "decode":
            start = time.perf_counter()
            decoded = Image.open(io.BytesIO(data))
            decoded.load()
            answer = "%.9f" % (time.perf_counter() - start)
            del decoded
        elif words[0] == "encode":
            out = io.BytesIO()
            start = time.perf_counter()
            image.save(out, words[1])
            answer = "%.9f %d" % (time.perf_counter() - start, out.tell())
            del out
        else:
            answer = "error unknown command"
    except Exception as e:
        answer = "error " + str(e).replace("\n", " ")
    sys.stdout.write(answer + "\n")
    sys.stdout.flush()
)";

struct PillowPeer::Private
{
    QProcess python;
    QTemporaryDir dir;
    const void *dataKey = nullptr; // what was last handed over
    // No array has this size, so the first decode hands its data over whatever the address is.
    qint64 dataSize = -1;
    qint64 imageKey = 0;
};

PillowPeer &PillowPeer::instance()
{
    static PillowPeer peer;
    if (!peer.d) {
        peer.d = new Private;
        // Every round of Pillow's gets its image memory fresh from the kernel, as in a process
        // that reads one file and as every round of ours does (glibc maps an image above 32 MiB
        // anew each time). Left alone, glibc raises its mapping threshold after the first large
        // free, and later rounds reuse pages already faulted in, or not, depending on what ran
        // before in the same process: the same row then measured 26 ms in one run and 55 in the
        // next. 131072 is glibc's own starting value; setting it only keeps it there.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("MALLOC_MMAP_THRESHOLD_"), QStringLiteral("131072"));
        peer.d->python.setProcessEnvironment(environment);
        peer.d->python.start(QStringLiteral("/usr/bin/python3"), { QStringLiteral("-c"), QLatin1String(PillowServer) });
        // The result is not needed here: if Python did not start, command finds the process not
        // running and answers with an error, which decode and encode turn into -1.
        peer.d->python.waitForStarted();
    }
    return peer;
}

// Sends one request and waits for its single answer line, so requests never overlap. Failures come
// back as text beginning with "error", in the same form as the server's own, and callers need only
// one check.
QByteArray PillowPeer::command(const QByteArray &line)
{
    if (d->python.state() != QProcess::Running)
        return QByteArray("error python3 is not running");
    d->python.write(line + '\n');
    QByteArray answer;
    while (!answer.endsWith('\n')) {
        // The wait is up to five minutes for each arrival of data. A line that comes in pieces is
        // gathered until its newline is there.
        if (!d->python.canReadLine() && !d->python.waitForReadyRead(300000))
            return QByteArray("error no answer");
        answer += d->python.readLine();
    }
    return answer.trimmed();
}

static bool writeFile(const QString &path, const char *data, qint64 size)
{
    QFile file(path);
    // QFile buffers writes, so a full disk may show only at the flush; its result therefore counts
    // too.
    return file.open(QIODevice::WriteOnly) && file.write(data, size) == size && file.flush();
}

double PillowPeer::decode(const QByteArray &file)
{
    // The input is recognised by address and size, without comparing contents, so repeated
    // iterations on one array skip the file and the "data" command. The caller has to keep that
    // array alive and unchanged between calls.
    if (d->dataKey != file.constData() || d->dataSize != file.size()) {
        const QString path = d->dir.filePath(QStringLiteral("data"));
        if (!writeFile(path, file.constData(), file.size()) || command("data " + QFile::encodeName(path)) != "ok")
            return -1;
        // Remembered only after the server has said "ok", so a failed handover is tried again on
        // the next call.
        d->dataKey = file.constData();
        d->dataSize = file.size();
    }
    bool ok = false;
    const double seconds = command("decode").toDouble(&ok);
    return ok ? seconds : -1;
}

double PillowPeer::encode(const QImage &image, const QByteArray &format, qint64 *size)
{
    // The cache key changes when an image's pixels are modified and is shared by plain copies, so
    // a copy is not sent twice. Data and image have separate keys, and alternating decode and
    // encode calls does not resend either.
    if (d->imageKey != image.cacheKey()) {
        const bool alpha = image.hasAlphaChannel();
        const QImage pixels = image.convertToFormat(alpha ? QImage::Format_RGBA8888 : QImage::Format_RGB888);
        const QString path = d->dir.filePath(QStringLiteral("pixels"));
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly))
            return -1;
        // QImage pads rows to a multiple of four bytes, while Image.frombytes expects them packed.
        // An RGB row 5 pixels wide holds 15 bytes in a 16-byte line, and only the 15 are written.
        const qsizetype rowBytes = qsizetype(pixels.width()) * (alpha ? 4 : 3);
        for (int y = 0; y < pixels.height(); ++y) {
            if (file.write(reinterpret_cast<const char *>(pixels.constScanLine(y)), rowBytes) != rowBytes)
                return -1;
        }
        // Must come before the command: the server opens the file at once, and buffered bytes
        // would otherwise be absent from it.
        file.close();
        const QByteArray line = "image " + QFile::encodeName(path) + ' ' + QByteArray::number(pixels.width()) + ' '
            + QByteArray::number(pixels.height()) + (alpha ? " RGBA" : " RGB");
        if (command(line) != "ok")
            return -1;
        d->imageKey = image.cacheKey();
    }
    // A good answer has two parts, such as "0.012000000 34567". An "error ..." answer fails the
    // number conversion and gives -1, with *size set to 0.
    const QList<QByteArray> answer = command("encode " + format).split(' ');
    bool ok = false;
    const double seconds = answer.value(0).toDouble(&ok);
    if (size)
        *size = answer.value(1).toLongLong();
    return ok && answer.size() == 2 ? seconds : -1;
}

void pillowDecodeLoop(benchmark::State &state, const QByteArray &file, qint64 pixels)
{
    for (auto _ : state) {
        const double seconds = PillowPeer::instance().decode(file);
        if (seconds < 0) {
            state.SkipWithError("Pillow failed to decode");
            break;
        }
        // The server starts its clock after the input is loaded, so the handover in the first
        // iteration does not enter the result.
        state.SetIterationTime(seconds);
    }
    setPixelRate(state, pixels);
}

void pillowEncodeLoop(benchmark::State &state, const QImage &image, const QByteArray &format)
{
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

QByteArray encode(const QImage &image, const QByteArray &format, int quality)
{
    QByteArray data;
    QBuffer buffer(&data);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    // With a negative quality the writer keeps the format handler's own default.
    if (quality >= 0)
        writer.setQuality(quality);
    // A benchmark on missing data would be meaningless, so a failed encode ends the program.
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
    // A failed read gives a null image; checking it is left to the caller.
    return reader.read();
}

void decodeLoop(benchmark::State &state, const QByteArray &data, const QByteArray &format, qint64 pixels)
{
    for (auto _ : state) {
        QImage image = decode(data, format);
        if (image.isNull())
            state.SkipWithError("decode failed");
        // Makes the compiler treat the pixels as used; constBits avoids the deep copy that bits
        // could cause.
        benchmark::DoNotOptimize(image.constBits());
    }
    setPixelRate(state, pixels);
}

void setPixelRate(benchmark::State &state, qint64 pixels)
{
    // The library multiplies the value by the iterations and divides by the measured time:
    // 12,000,000 pixels give 12, and 10 iterations in 2 seconds show as 60 MP/s.
    state.counters["MP/s"] = benchmark::Counter(double(pixels) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

static void copyLoop(benchmark::State &state, const void *source, size_t bytes, qint64 pixels)
{
    for (auto _ : state) {
        // Allocation and release belong to the measured work, since a decoder also has to obtain
        // memory for each image.
        void *copy = std::malloc(bytes);
        std::memcpy(copy, source, bytes);
        benchmark::DoNotOptimize(copy);
        std::free(copy);
    }
    setPixelRate(state, pixels);
}

void memcpyFloor(benchmark::State &state, const QImage &decoded, qint64 pixels)
{
    // The size includes row padding, so the copy covers the whole pixel buffer.
    copyLoop(state, decoded.constBits(), size_t(decoded.sizeInBytes()), pixels);
}

void memcpyFloor(benchmark::State &state, qsizetype decodedBytes, qint64 pixels)
{
    // Filling the source once before the loop keeps that cost out of the timing.
    const QByteArray source(decodedBytes, 'x');
    copyLoop(state, source.constData(), size_t(decodedBytes), pixels);
}

int run(int argc, char **argv)
{
    // Both this variable and the library paths must be set before the application object exists,
    // because it loads the platform plug-in while being constructed. The offscreen platform needs
    // no display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QCoreApplication::setLibraryPaths({QStringLiteral(LUMO_PLUGIN_ROOT), QStringLiteral(LUMO_QT_PLUGIN_DIR)});
    QGuiApplication app(argc, argv);
    // Also loads the input now, so that no benchmark pays for it in its timing.
    if (inputImage().isNull())
        qFatal("no benchmark input at %s", LUMO_BENCH_INPUT);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

} // namespace BenchCommon
