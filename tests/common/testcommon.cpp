// SPDX-License-Identifier: MIT
#include "testcommon.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QFile>
#include <QImageReader>
#include <QImageWriter>
#include <QPluginLoader>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace TestCommon {

// The platform variable is read when the application object is constructed, so a value set after
// that would come too late.
void prepareApplication()
{
    // A platform already chosen in the environment wins; only an unset or empty variable is filled
    // in.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // Ours first, so that no other reader claims our formats by content; Qt's own second, for
    // the sub-decoders some of our readers hand work to (ICO/CUR, PNG is built in).
    QCoreApplication::setLibraryPaths({ QStringLiteral(LUMO_PLUGIN_ROOT), QStringLiteral(LUMO_QT_PLUGIN_DIR) });
}

QString fixturePath(const QString &relative)
{
    return QStringLiteral(LUMO_TEST_DATA_DIR "/") + relative;
}

// An empty result stands for an empty file as well as for one that could not be opened; only the
// warning tells them apart. checkFixture fails on either.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        qWarning("cannot open %s", qPrintable(path));
        return QByteArray();
    }
    return file.readAll();
}

QByteArray readFixture(const QString &relative)
{
    return readFile(fixturePath(relative));
}

QString pluginPath(const QString &name)
{
    return QStringLiteral(LUMO_PLUGIN_ROOT "/imageformats/lib") + name + QStringLiteral(".so");
}

// The loader is a local, but destroying a QPluginLoader does not unload its module, so the
// returned instance stays valid after the return. It belongs to the loaded module, and callers
// must not delete it.
QImageIOPlugin *loadPlugin(const QString &name)
{
    QPluginLoader loader(pluginPath(name));
    QObject *instance = loader.instance();
    if (!instance) {
        qWarning("cannot load %s: %s", qPrintable(name), qPrintable(loader.errorString()));
        return nullptr;
    }
    // A module that loads but whose root object is no QImageIOPlugin gives null here, without a
    // warning.
    return qobject_cast<QImageIOPlugin *>(instance);
}

QImage readImage(const QByteArray &data, const QByteArray &format, QString *errorString)
{
    QBuffer buffer;
    buffer.setData(data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, format);
    QImage image = reader.read();
    // Set after a successful read too, when QImageReader still returns a generic text. Test the
    // image for null, not this string for emptiness.
    if (errorString)
        *errorString = reader.errorString();
    return image;
}

// After a failed write the returned array may still hold the bytes written up to the failure, so
// success has to be taken from ok, not from the size of the result.
QByteArray writeImage(const QImage &image, const QByteArray &format, int quality, bool *ok)
{
    QByteArray data;
    QBuffer buffer(&data);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    if (quality >= 0)
        writer.setQuality(quality);
    const bool written = writer.write(image);
    if (ok)
        *ok = written;
    if (!written)
        qWarning("write as %s failed: %s", format.constData(), qPrintable(writer.errorString()));
    return data;
}

// Five bytes with step 2 give offsets 0, 2 and 4, hence six copies, of which the cut ones are 0, 2
// and 4 bytes long. The step must be positive, or the loop does not advance. Empty input gives an
// empty list.
QList<QByteArray> damagedCopies(const QByteArray &whole, qsizetype step)
{
    QList<QByteArray> copies;
    for (qsizetype at = 0; at < whole.size(); at += step) {
        QByteArray flipped = whole;
        // The xor value is not zero, so the byte is certain to change whatever it held.
        flipped[at] = char(flipped.at(at) ^ 0x5a);
        copies.append(flipped);
        copies.append(whole.left(at));
    }
    return copies;
}

QByteArray bytes(std::initializer_list<int> values)
{
    // Each value is narrowed to one byte, so 255 is stored as the byte 0xff even where char is
    // signed.
    QByteArray out;
    for (int v : values)
        out.append(char(v));
    return out;
}

QByteArray hex(const char *text)
{
    return QByteArray::fromHex(text);
}

qint64 workBound(qint64 ms)
{
    bool ok = false;
    // An unset or non-numeric variable leaves ok false, and a factor of 1 or less is ignored, so
    // the bound is never tightened. With the variable at 3, a bound of 200 becomes 600.
    const int slowdown = qEnvironmentVariableIntValue("LUMO_TEST_SLOWDOWN", &ok);
    return ok && slowdown > 1 ? ms * slowdown : ms;
}

// Selects the float path of compareImages, where the tolerance is an absolute difference rather
// than a number of integer steps.
static bool isFloatFormat(QImage::Format f)
{
    switch (f) {
    case QImage::Format_RGBX16FPx4:
    case QImage::Format_RGBA16FPx4:
    case QImage::Format_RGBA16FPx4_Premultiplied:
    case QImage::Format_RGBX32FPx4:
    case QImage::Format_RGBA32FPx4:
    case QImage::Format_RGBA32FPx4_Premultiplied:
        return true;
    default:
        return false;
    }
}

// Decides the unit of the tolerance in compareImages: 16-bit steps for these formats, 8-bit steps
// for every other format that is not float.
static bool isDeepFormat(QImage::Format f)
{
    return f == QImage::Format_RGBX64 || f == QImage::Format_RGBA64 || f == QImage::Format_RGBA64_Premultiplied
        || f == QImage::Format_Grayscale16;
}

// Why two images cannot be compared pixel by pixel; empty when they can.
static QString nullOrOtherSize(const QImage &actual, const QImage &expected)
{
    // Comes before the size check because two null images have equal sizes and would otherwise
    // pass as a match.
    if (actual.isNull() || expected.isNull())
        return QStringLiteral("null image (actual %1, expected %2)").arg(actual.isNull()).arg(expected.isNull());
    if (actual.size() != expected.size()) {
        return QStringLiteral("size %1x%2, expected %3x%4")
            .arg(actual.width())
            .arg(actual.height())
            .arg(expected.width())
            .arg(expected.height());
    }
    return QString();
}

// Runs the same questions twice, each time with a fresh device and reader, so that nothing cached
// from the buffer can help the pipe. The returned text starts with the device it failed on.
QString compareHeaderOptions(const QByteArray &file, const QByteArray &key, const QImage &expected)
{
    // A null expected image stands for a file whose header must give no answer: the invalid QSize
    // and Format_Invalid. Both options must still be offered for such a file.
    const bool answers = !expected.isNull();
    for (const bool pipe : { false, true }) {
        const QString via = pipe ? QStringLiteral("pipe: ") : QStringLiteral("buffer: ");
        QBuffer buffer;
        buffer.setData(file);
        buffer.open(QIODevice::ReadOnly);
        SequentialDevice sequential(file, 50);
        QIODevice *device = pipe ? static_cast<QIODevice *>(&sequential) : &buffer;
        QImageReader reader(device, key);
        if (!reader.supportsOption(QImageIOHandler::Size) || !reader.supportsOption(QImageIOHandler::ImageFormat))
            return via + QStringLiteral("Size or ImageFormat not offered");
        const QSize size = reader.size();
        const QImage::Format format = reader.imageFormat();
        if (size != (answers ? expected.size() : QSize())
            || format != (answers ? expected.format() : QImage::Format_Invalid))
            return via + QStringLiteral("answered %1x%2, format %3").arg(size.width()).arg(size.height()).arg(format);
        if (device->pos() != 0)
            return via + QStringLiteral("the device moved to %1").arg(device->pos());
        // With no expected image there is nothing to compare a read with, so the check ends at the
        // unanswered options.
        if (!answers)
            continue;
        // On the pipe this also proves that answering the options lost no data: bytes consumed
        // there cannot be sought back, so the reader must have peeked at them or kept them.
        if (reader.read() != expected)
            return via + QStringLiteral("the read differs from a read without the options");
        // The size must come from what the reader remembers, since the device has moved past the
        // header by now.
        if (reader.size() != expected.size())
            return via + QStringLiteral("no size after the read");
    }
    return QString();
}

QString compareScaledRead(const QImage &image, const QImage &full, const QSize &size, bool reduced)
{
    if (image.size() != size)
        return QStringLiteral("size %1x%2, requested %3x%4")
            .arg(image.width())
            .arg(image.height())
            .arg(size.width())
            .arg(size.height());
    // colorCount() is above zero for palette and one-bit images, which are scaled as RGB32 here;
    // direct-colour images are scaled as they are.
    const QImage source = reduced && full.colorCount() > 0 ? full.convertToFormat(QImage::Format_RGB32) : full;
    const QImage expected = source.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    // Checked separately because the comparisons below convert both images to a common format and
    // would hide a difference.
    if (image.format() != expected.format())
        return QStringLiteral("format %1, expected %2").arg(image.format()).arg(expected.format());
    // Images with alpha compare premultiplied, as they are averaged.
    if (reduced) {
        return compareImagesOnAverage(image, expected, 1, 3,
            expected.hasAlphaChannel() ? QImage::Format_RGBA8888_Premultiplied : QImage::Format_RGBA8888);
    }
    // The suffix keeps the result from being empty: images can differ under == and yet show no
    // difference once compareImages has converted them, and an empty string would then report
    // success.
    return image == expected ? QString() : compareImages(image, expected).append(QStringLiteral(" (not equal)"));
}

// The image pointer is written without a check, so it must not be null. Messages of other types
// logged during the read are swallowed by the capture and not returned.
QStringList warningsOf(const std::function<QImage()> &read, QImage *image)
{
    MessageCapture capture;
    *image = read();
    return capture.messages(QtWarningMsg);
}

LimitedReads readUnderDefaultAllocationLimit(const std::function<QImage(const QSize &)> &read, const QSize &size)
{
    // The limit is global to the process, so it is saved here and put back after both reads.
    const int old = QImageReader::allocationLimit();
    QImageReader::setAllocationLimit(128);
    // Both expectations must be registered before the reads. Each one absorbs a single matching
    // warning, and QTest fails the test function if that warning does not come, which is how the
    // refusal of the whole read gets checked.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("exceeds the current allocation limit"));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Failed to allocate image"));
    LimitedReads reads;
    reads.full = read(QSize());
    reads.scaled = read(size);
    QImageReader::setAllocationLimit(old);
    return reads;
}

QImage quadrants(const QSize &size, QRgb topLeft, QRgb topRight, QRgb bottomLeft, QRgb bottomRight)
{
    QImage image(size, QImage::Format_RGB32);
    // Halves round down, so on an odd side the right or bottom part is the larger: a width of 5
    // gives 2 columns on the left and 3 on the right.
    const int midX = size.width() / 2;
    const int midY = size.height() / 2;
    for (int y = 0; y < size.height(); ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        std::fill(line, line + midX, y < midY ? topLeft : bottomLeft);
        std::fill(line + midX, line + size.width(), y < midY ? topRight : bottomRight);
    }
    return image;
}

QString compareImages(const QImage &actual, const QImage &expected, double tolerance)
{
    const QString unlike = nullOrOtherSize(actual, expected);
    if (!unlike.isEmpty())
        return unlike;
    // One float image is enough to take this path; the other is converted to float as well.
    if (isFloatFormat(actual.format()) || isFloatFormat(expected.format())) {
        const QImage a = actual.convertToFormat(QImage::Format_RGBA32FPx4);
        const QImage e = expected.convertToFormat(QImage::Format_RGBA32FPx4);
        for (int y = 0; y < a.height(); ++y) {
            const float *pa = reinterpret_cast<const float *>(a.constScanLine(y));
            const float *pe = reinterpret_cast<const float *>(e.constScanLine(y));
            for (int i = 0; i < a.width() * 4; ++i) {
                // Written as a negated <= so that a NaN on either side counts as a difference.
                // Comparisons with NaN are false, so a plain > would let it pass.
                if (!(std::fabs(double(pa[i]) - double(pe[i])) <= tolerance)) {
                    return QStringLiteral("pixel (%1, %2) channel %3: %4, expected %5 (tolerance %6)")
                        .arg(i / 4)
                        .arg(y)
                        .arg(i % 4)
                        .arg(double(pa[i]))
                        .arg(double(pe[i]))
                        .arg(tolerance);
                }
            }
        }
        return QString();
    }
    const bool deep = isDeepFormat(actual.format()) || isDeepFormat(expected.format());
    const QImage a = actual.convertToFormat(QImage::Format_RGBA64);
    const QImage e = expected.convertToFormat(QImage::Format_RGBA64);
    // Widening an 8-bit value to 16 bits multiplies it by 257, so dividing by 257 brings
    // differences back to 8-bit units. 200 and 203 become 51400 and 52171; their difference of 771
    // gives 3. If either image is deep, the tolerance counts 16-bit steps.
    const double scale = deep ? 1.0 : 257.0;
    for (int y = 0; y < a.height(); ++y) {
        const quint16 *pa = reinterpret_cast<const quint16 *>(a.constScanLine(y));
        const quint16 *pe = reinterpret_cast<const quint16 *>(e.constScanLine(y));
        for (int i = 0; i < a.width() * 4; ++i) {
            const double diff = std::abs(int(pa[i]) - int(pe[i])) / scale;
            if (diff > tolerance) {
                return QStringLiteral("pixel (%1, %2) channel %3: %4, expected %5 (tolerance %6, in %7-bit units)")
                    .arg(i / 4)
                    .arg(y)
                    .arg(i % 4)
                    .arg(pa[i] / scale)
                    .arg(pe[i] / scale)
                    .arg(tolerance)
                    .arg(deep ? 16 : 8);
            }
        }
    }
    return QString();
}

QString compareWithSmoothScaling(const QImage &scaled, const QImage &full, const QSize &size)
{
    // compareScaledRead does not check the full image itself, so a failed full decode has to be
    // reported here.
    if (full.isNull())
        return QStringLiteral("no full image");
    // For a full image of 100x60, a request of 50x30 counts as reduced, while 51x30 does not (102
    // > 100) and must match exactly. The 64-bit products keep the doubling from overflowing.
    const bool reduced = qint64(size.width()) * 2 <= full.width() && qint64(size.height()) * 2 <= full.height();
    return compareScaledRead(scaled, full, size, reduced);
}

QString compareImagesOnAverage(
    const QImage &actual, const QImage &expected, double meanTolerance, double maxTolerance, QImage::Format format)
{
    const QString unlike = nullOrOtherSize(actual, expected);
    if (!unlike.isEmpty())
        return unlike;
    const QImage a = actual.convertToFormat(format);
    const QImage e = expected.convertToFormat(format);
    // The loop below steps through four bytes per pixel, so any other depth would make it misread
    // the rows.
    if (a.depth() != 32 || e.depth() != 32)
        return QStringLiteral("no 8-bit form of four channels to compare in");
    double sum = 0;
    int worst = 0;
    for (int y = 0; y < a.height(); ++y) {
        const uchar *pa = a.constScanLine(y);
        const uchar *pe = e.constScanLine(y);
        for (int i = 0; i < a.width() * 4; ++i) {
            const int diff = std::abs(int(pa[i]) - int(pe[i]));
            sum += diff;
            worst = std::max(worst, diff);
        }
    }
    // Alpha counts as a channel even where both images are opaque: a difference of 4 in each of
    // the three colours gives a mean of 12 / 4 = 3. The product is formed in double so that large
    // images do not overflow an int.
    const double mean = sum / (double(a.width()) * a.height() * 4);
    // The two limits complement each other: the mean catches a slight shift of the whole image,
    // the largest difference a small spot that the mean would dilute.
    if (mean > meanTolerance || worst > maxTolerance) {
        return QStringLiteral("mean difference %1 (tolerance %2), largest %3 (tolerance %4), in 8-bit units")
            .arg(mean)
            .arg(meanTolerance)
            .arg(worst)
            .arg(maxTolerance);
    }
    return QString();
}

// The QVERIFY and QCOMPARE macros return only from this function, so a direct caller goes on after
// a failure unless it asks QTest::currentTestFailed().
void checkFixture(
    const QString &fixture, const QString &referencePng, int format, double tolerance, bool alsoFromFile, QImage *image)
{
    const QByteArray data = readFixture(fixture);
    QVERIFY2(!data.isEmpty(), qPrintable(fixture));
    QString error;
    const QImage read = readImage(data, QByteArray(), &error);
    // Stored before the image is checked, so after a failed read the caller gets the null image.
    // If the fixture itself is missing or empty, *image is left untouched.
    if (image)
        *image = read;
    QVERIFY2(!read.isNull(), qPrintable(fixture + QStringLiteral(": ") + error));
    // The format has to be checked on its own, as the image comparison converts both sides and
    // would accept any format.
    QCOMPARE(int(read.format()), format);
    const QImage reference(fixturePath(referencePng));
    QVERIFY2(!reference.isNull(), qPrintable(referencePng));
    LUMO_COMPARE_IMAGES(read, reference, tolerance);
    if (alsoFromFile) {
        // From a file, readers that look at the bytes in place read them in pieces instead.
        const QImage fromFile = QImageReader(fixturePath(fixture)).read();
        LUMO_COMPARE_IMAGES(fromFile, reference, tolerance);
    }
}

// The list of frames must not be empty, because the frame index is taken modulo its size.
void checkAnimationFromFileAndPipe(
    const QString &fixture, const QByteArray &format, const QList<QImage> &frames, double tolerance)
{
    const QString path = fixturePath(fixture);
    QImageReader fromFile(path);
    // Short reads, as a pipe gives them when its writer is slower than the reader.
    SequentialDevice pipe(readFile(path), 9);
    QImageReader fromPipe(&pipe, format);
    for (QImageReader *reader : { &fromFile, &fromPipe }) {
        // Asked before any frame is read, so on the pipe the reader must find the count without
        // losing the data it needs for the reads below.
        QCOMPARE(reader->imageCount(), int(frames.size()));
        // Runs one step past the last frame to check the wrap-around: with 3 frames, the read at i
        // = 3 is compared with frames.at(0).
        for (int i = 0; i <= frames.size(); ++i) {
            const QImage frame = reader->read();
            QVERIFY2(!frame.isNull(), qPrintable(reader->errorString()));
            LUMO_COMPARE_IMAGES(frame, frames.at(i % frames.size()), tolerance);
        }
    }
}

// The result -1 covers child processes being disabled, a failed start, a time-out and a crash. The
// time-out applies to starting and to finishing separately, so a call can take about twice as
// long. The output is filled once the process has ended, even by a crash, and otherwise left as it
// was.
int runTool(const QString &program, const QStringList &arguments, QByteArray *output, int timeoutMs)
{
    if (!canStartChildProcesses())
        return -1;
    QProcess process;
    // Error text goes into the same output, which the decoders below print when a tool fails.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    if (!process.waitForStarted(timeoutMs))
        return -1;
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        // Waits for the killed process to end, so that the QProcess is not destroyed while its
        // child still runs.
        process.waitForFinished();
        return -1;
    }
    if (output)
        *output = process.readAll();
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

// Only searches the PATH. It does not ask canStartChildProcesses, so runTool can still return -1
// for a tool found here.
bool haveTool(const QString &program)
{
    return !QStandardPaths::findExecutable(program).isEmpty();
}

QImage decodeWithPillow(const QString &file, const QString &png, const QString &mode)
{
    // The paths reach the script as arguments and need no quoting, whereas the mode is pasted into
    // the Python source and must be a plain mode name.
    const QString script = QStringLiteral("import sys\nfrom PIL import Image\n"
                                          "Image.open(sys.argv[1]).convert('%1').save(sys.argv[2])\n")
                               .arg(mode);
    QByteArray output;
    if (runTool(QStringLiteral("/usr/bin/python3"), { QStringLiteral("-c"), script, file, png }, &output) != 0) {
        qWarning("Pillow could not decode %s: %s", qPrintable(file), output.constData());
        return QImage();
    }
    return QImage(png);
}

QImage decodeBytesWithTool(
    const QByteArray &data, const QString &suffix, const QString &program, const QStringList &options)
{
    // Removes the directory with both files on return. The result is unaffected, since QImage
    // loads the PNG fully into memory.
    QTemporaryDir dir;
    const QString in = dir.filePath(QStringLiteral("in.") + suffix);
    const QString out = dir.filePath(QStringLiteral("out.png"));
    QFile file(in);
    if (!file.open(QIODevice::WriteOnly) || file.write(data) != data.size())
        return QImage();
    // Flushes the buffered bytes to disk; the tool, being another process, could otherwise find a
    // truncated input.
    file.close();
    QByteArray output;
    if (runTool(program, options + QStringList { in, out }, &output) != 0) {
        qWarning("%s failed: %s", qPrintable(program), output.constData());
        return QImage();
    }
    return QImage(out, "png");
}

QImage decodeWithMagick(const QString &input, const QString &png, const QString &pngType, const QStringList &options)
{
    QByteArray output;
    // The options stand between input and output, so convert applies them to the image already
    // loaded.
    if (runTool(QStringLiteral("convert"),
            QStringList { input } + options + QStringList { pngType + QLatin1Char(':') + png }, &output)
        != 0) {
        qWarning("convert could not decode %s: %s", qPrintable(input), output.constData());
        return QImage();
    }
    return QImage(png);
}

SequentialDevice::SequentialDevice(const QByteArray &data, qint64 maxChunk)
    : m_data(data)
    , m_maxChunk(maxChunk)
{
    open(QIODevice::ReadOnly);
}

qint64 SequentialDevice::bytesAvailable() const
{
    // The base class counts the bytes QIODevice has buffered but not yet handed out. With 100
    // bytes, 60 fetched by readData and 50 of them consumed, this gives 40 + 10 = 50.
    return m_data.size() - m_pos + QIODevice::bytesAvailable();
}

qint64 SequentialDevice::readData(char *out, qint64 maxSize)
{
    qint64 n = qMin(maxSize, qint64(m_data.size() - m_pos));
    if (m_maxChunk > 0)
        n = qMin(n, m_maxChunk);
    // At the end of the data -1 tells QIODevice that nothing more will come, while 0 answers a
    // request for no bytes. Twenty bytes in chunks of 9 come as 9, 9, 2 and then -1.
    if (n <= 0)
        return m_pos >= m_data.size() ? -1 : 0;
    memcpy(out, m_data.constData() + m_pos, size_t(n));
    m_pos += n;
    return n;
}

RandomAccessDevice::RandomAccessDevice(const QByteArray &data, qint64 maxChunk)
    : m_data(data)
    , m_maxChunk(maxChunk)
{
    // Unbuffered, so that every read reaches readData and short reads stay short.
    open(QIODevice::ReadOnly | QIODevice::Unbuffered);
}

bool RandomAccessDevice::seek(qint64 pos)
{
    // Seeking to exactly the end is allowed. The base class must accept the move before m_pos
    // changes, so that its position and ours stay in step after a refusal.
    if (pos < 0 || pos > m_data.size() || !QIODevice::seek(pos))
        return false;
    m_pos = pos;
    return true;
}

qint64 RandomAccessDevice::readData(char *out, qint64 maxSize)
{
    qint64 n = qMin(maxSize, qint64(m_data.size()) - m_pos);
    if (m_maxChunk > 0)
        n = qMin(n, m_maxChunk);
    // The end is reported as 0 rather than the -1 of SequentialDevice; size() already tells
    // readers where this device ends.
    if (n <= 0)
        return 0;
    memcpy(out, m_data.constData() + m_pos, size_t(n));
    m_pos += n;
    return n;
}

FailingDevice::FailingDevice(qint64 capacity)
    : m_capacity(capacity)
{
    open(QIODevice::WriteOnly);
}

// Like the two setters below, returns the device itself so that rules can be chained; they add up
// and do not replace one another.
FailingDevice &FailingDevice::failEveryWrite()
{
    m_failAll = true;
    return *this;
}

FailingDevice &FailingDevice::setMaxPerWrite(qint64 bytes)
{
    m_maxPerWrite = bytes;
    return *this;
}

FailingDevice &FailingDevice::takeHalfOfEachWrite()
{
    m_half = true;
    return *this;
}

qint64 FailingDevice::writeData(const char *data, qint64 size)
{
    // Counted before any rule applies, so refused writes are included.
    ++calls;
    if (m_failAll)
        return -1;
    // The whole write is refused, not cut to fit: with capacity 10 and 8 bytes held, 3 more fail
    // and leave 8, while 2 more are accepted.
    if (m_capacity >= 0 && written.size() + size > m_capacity)
        return -1;
    // Halving comes before the cap: 9 bytes become 4, and a maximum of 3 then leaves 3. A one-byte
    // write is halved to 0, which is returned as a short write and not as an error.
    qint64 taken = m_half ? size / 2 : size;
    if (m_maxPerWrite >= 0)
        taken = qMin(taken, m_maxPerWrite);
    written.append(data, taken);
    return taken;
}

bool canStartChildProcesses()
{
    // Any non-empty value turns child processes off, even "0".
    return qEnvironmentVariableIsEmpty("LUMO_NO_CHILD_PROCESSES");
}

// A Qt message handler is a plain function without a context argument, so this pointer is how it
// finds the capture to fill. There is only one, so captures must not be nested.
MessageCapture *MessageCapture::s_current = nullptr;

// While installed, this handler stands in place of QTest's own, so messages collected here do not
// satisfy QTest::ignoreMessage.
MessageCapture::MessageCapture()
    : m_previous(qInstallMessageHandler(&MessageCapture::handler))
{
    s_current = this;
}

MessageCapture::~MessageCapture()
{
    // The previous handler goes back before the pointer is cleared, so that later messages are
    // printed again.
    qInstallMessageHandler(m_previous);
    s_current = nullptr;
}

void MessageCapture::handler(QtMsgType type, const QMessageLogContext &, const QString &text)
{
    // The pointer is still null between installing the handler and the constructor's body; a
    // message logged then is dropped.
    if (s_current)
        s_current->m_messages.append({ type, text });
}

QStringList MessageCapture::messages() const
{
    QStringList list;
    for (const auto &m : m_messages)
        list << m.second;
    return list;
}

QStringList MessageCapture::messages(QtMsgType type) const
{
    QStringList list;
    for (const auto &m : m_messages) {
        if (m.first == type)
            list << m.second;
    }
    return list;
}

bool MessageCapture::contains(QtMsgType type, const QString &text) const
{
    // This is the list's contains, which compares whole messages; part of a message does not
    // match. Use containsMatch for that.
    return messages(type).contains(text);
}

bool MessageCapture::containsMatch(QtMsgType type, const QString &pattern) const
{
    const QRegularExpression re(pattern);
    for (const QString &m : messages(type)) {
        // The pattern may match anywhere in a message; anchor it with ^ and $ to cover the whole
        // text.
        if (re.match(m).hasMatch())
            return true;
    }
    return false;
}

} // namespace TestCommon
