// SPDX-License-Identifier: MIT
// Helpers every test program shares: the application set-up (offscreen platform, our plug-in
// folder first on the library path and Qt's own second), fixture access, reading and writing
// through the real plug-in loader, and image comparison with a stated tolerance.
#pragma once

#include <QBuffer>
#include <QByteArray>
#include <QGuiApplication>
#include <QImage>
#include <QImageIOPlugin>
#include <QString>
#include <QStringList>
#include <QTest>

#include <functional>

namespace TestCommon {

// Sets the platform and library paths; must run before the application object exists.
void prepareApplication();

// <source>/tests/data/<relative>
QString fixturePath(const QString &relative);
QByteArray readFile(const QString &path);
QByteArray readFixture(const QString &relative);

// The built plug-in module <build>/plugins/imageformats/lib<name>.so, loaded through
// QPluginLoader; null (with a test warning) when it cannot be loaded.
QImageIOPlugin *loadPlugin(const QString &name);
QString pluginPath(const QString &name);

// Read through QImageReader from memory; format may be empty (content detection).
QImage readImage(const QByteArray &data, const QByteArray &format = QByteArray(), QString *errorString = nullptr);
// Write through QImageWriter into memory; quality < 0 leaves the default.
QByteArray writeImage(const QImage &image, const QByteArray &format, int quality = -1, bool *ok = nullptr);

// Copies of whole damaged every step bytes: at each such offset one copy with that byte
// flipped (xor 0x5a), then one cut there.
QList<QByteArray> damagedCopies(const QByteArray &whole, qsizetype step);

// Bytes from a list of values 0-255, and from hexadecimal text (spaces allowed).
QByteArray bytes(std::initializer_list<int> values);
QByteArray hex(const char *text);

// A wall-clock bound, in milliseconds, for work our own code does on a hostile input: ms on a
// plain build, times LUMO_TEST_SLOWDOWN where the build runs slower (the build sets it for the
// sanitized build and for the emulated arm64 one). The bounds tell "stopped early" from "did all
// the work the file asks for", which differ by far more than any such factor.
qint64 workBound(qint64 ms);

// What one read through a handler gave: whether read() succeeded, and the image.
struct ReadResult
{
    bool ok = false;
    QImage image;
};

// Reads once through a fresh Handler on the device, bypassing the plug-in loader.
template <typename Handler> ReadResult readWithHandler(QIODevice *device)
{
    Handler handler;
    handler.setDevice(device);
    ReadResult result;
    result.ok = handler.read(&result.image);
    return result;
}

// The same on a read-only buffer over data.
template <typename Handler> ReadResult readWithHandler(const QByteArray &data)
{
    QBuffer buffer;
    buffer.setData(data);
    buffer.open(QIODevice::ReadOnly);
    return readWithHandler<Handler>(&buffer);
}

// A read at a requested size against the full decode: exactly that size and, when its rows went
// into a reduction, within the tolerance of compareImagesOnAverage (1 on average, 3 at most) of
// the full decode scaled with Qt::SmoothTransformation, palette and one-bit images scaled in
// RGB32 (the reduction keeps the averages instead of quantising them back), images with alpha
// compared premultiplied; otherwise the full
// decode scaled, to the bit and in its format. Empty when it holds, else what failed.
QString compareScaledRead(const QImage &image, const QImage &full, const QSize &size, bool reduced);

// The Size and ImageFormat options of the key's reader on file, asked before a read from a
// buffer and from a pipe of 50-byte pieces: those of expected, without moving the device, and
// then the read gives expected and Size still answers; nothing when expected is null. Empty
// when it holds, else what failed.
QString compareHeaderOptions(const QByteArray &file, const QByteArray &key, const QImage &expected);

// The warnings logged while read runs; its image in *image.
QStringList warningsOf(const std::function<QImage()> &read, QImage *image);

// A whole read and a read at size (both by read, which is given no size for the whole) under
// Qt's default allocation limit of 128 MiB, the limit restored afterwards; the whole read is
// expected to be refused, with Qt's warning and the reader's "Failed to allocate image".
struct LimitedReads
{
    QImage full;
    QImage scaled;
};
LimitedReads readUnderDefaultAllocationLimit(const std::function<QImage(const QSize &)> &read, const QSize &size);

// An RGB32 image of size in four quadrants of the given colours, left to right and top to
// bottom: what a reduction of an image so painted comes to where its areas fall inside them.
QImage quadrants(const QSize &size, QRgb topLeft, QRgb topRight, QRgb bottomLeft, QRgb bottomRight);

// Compares sizes and every channel of every pixel (both converted to 16-bit RGBA, or to
// 32-bit float RGBA when either is a float format); tolerance is in the units of the original
// depth (0-255 for 8-bit formats, 0-65535 for 16-bit, absolute for float). Returns an empty
// string when they match, otherwise a description of the first difference.
QString compareImages(const QImage &actual, const QImage &expected, double tolerance = 0);

// What a reduced road to a thumbnail (a stored thumbnail, a coarse decoding stage) is held to
// against the full image scaled: the mean of the absolute differences of all channels of all
// pixels, in 8-bit units (both images converted to 8-bit RGBA), and no channel further off than
// maxTolerance. Returns an empty string when both hold, otherwise what failed. An 8-bit
// `format` of four channels other than RGBA compares in it: premultiplied, where the straight
// colour of a nearly transparent pixel would magnify the rounding of both.
QString compareImagesOnAverage(const QImage &actual, const QImage &expected, double meanTolerance, double maxTolerance,
    QImage::Format format = QImage::Format_RGBA8888);
// compareScaledRead, with the road decided as the line readers decide it: reduced where the
// request is at most half the full size on both sides.
QString compareWithSmoothScaling(const QImage &scaled, const QImage &full, const QSize &size);
#define LUMO_COMPARE_WITH_SMOOTH_SCALING(scaled, full, size)                                                           \
    do {                                                                                                               \
        const QString lumoDiff = TestCommon::compareWithSmoothScaling((scaled), (full), (size));                       \
        QVERIFY2(lumoDiff.isEmpty(), qPrintable(lumoDiff));                                                            \
    } while (false)

#define LUMO_COMPARE_IMAGES_ON_AVERAGE(actual, expected, meanTolerance, maxTolerance)                                  \
    do {                                                                                                               \
        const QString lumoDiff                                                                                         \
            = TestCommon::compareImagesOnAverage((actual), (expected), (meanTolerance), (maxTolerance));               \
        QVERIFY2(lumoDiff.isEmpty(), qPrintable(lumoDiff));                                                            \
    } while (false)

// Checks a committed fixture against its reference PNG (made earlier by an independent
// decoder): the fixture's bytes, read through QImageReader from memory with the format found by
// content, give an image in the QImage format `format` that matches the reference within
// tolerance; with alsoFromFile, reading the file itself gives the same. Failed checks are
// recorded for the running test function (LUMO_CHECK_FIXTURE then returns from it); the image
// read from memory goes to *image.
void checkFixture(const QString &fixture, const QString &referencePng, int format, double tolerance,
    bool alsoFromFile = false, QImage *image = nullptr);

// Checks that an animated fixture reads through the plug-in loader from its file and from a
// pipe (which cannot seek) alike: imageCount() frames, then reading on from the first again,
// each frame matching frames[i] within tolerance. Failed checks are recorded for the running
// test function (LUMO_CHECK_ANIMATION_FROM_FILE_AND_PIPE then returns from it).
void checkAnimationFromFileAndPipe(
    const QString &fixture, const QByteArray &format, const QList<QImage> &frames, double tolerance);

// Runs a program with arguments (never a shell); returns its exit code, -1 when it could not run.
int runTool(const QString &program, const QStringList &arguments, QByteArray *output = nullptr, int timeoutMs = 60000);
bool haveTool(const QString &program);

// Independent decoders, run as child processes: each writes the file as a PNG at png and
// returns that PNG loaded, or a null image when the tool failed (or could not start).
// Pillow through /usr/bin/python3, converting to the Pillow mode given ("RGB", "RGBA").
QImage decodeWithPillow(const QString &file, const QString &png, const QString &mode);
// A command-line decoder given the bytes in a temporary file: <program> <options...> <in> <out>,
// with in named in.<suffix> and out a PNG, which is returned loaded.
QImage decodeBytesWithTool(
    const QByteArray &data, const QString &suffix, const QString &program, const QStringList &options = QStringList());
// ImageMagick's convert: convert <input> <options...> <pngType>:<png>, where input may carry a
// format prefix ("SGI:file") and pngType is for example "PNG24" or "PNG32".
QImage decodeWithMagick(
    const QString &input, const QString &png, const QString &pngType, const QStringList &options = QStringList());

// A pipe-like read-only device over fixed bytes, open on construction: sequential, no seeking,
// so that readers meet what a socket or a process pipe gives them without starting a process.
// With maxChunk > 0 each read hands out at most that many bytes, as a pipe does when the
// writer is slower than the reader.
class SequentialDevice : public QIODevice
{
public:
    explicit SequentialDevice(const QByteArray &data, qint64 maxChunk = 0);
    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override;

protected:
    qint64 readData(char *out, qint64 maxSize) override;
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    QByteArray m_data;
    qsizetype m_pos = 0;
    qint64 m_maxChunk = 0;
};

// A random-access read-only device over fixed bytes, open on construction, that is not a
// QBuffer: readers treat it as they treat a file, reading it piece by piece (and seeking)
// instead of viewing the bytes in place. With maxChunk > 0 each read hands out at most that
// many bytes, so that a reader meets short reads.
class RandomAccessDevice : public QIODevice
{
public:
    explicit RandomAccessDevice(const QByteArray &data, qint64 maxChunk = 0);
    qint64 size() const override { return m_data.size(); }
    bool seek(qint64 pos) override;

protected:
    qint64 readData(char *out, qint64 maxSize) override;
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    QByteArray m_data;
    qint64 m_pos = 0;
    qint64 m_maxChunk = 0;
};

// A write-only device, open on construction, that takes less than it is given, so that
// writers can be checked for noticing a full disk or a short write. Its rules, applied to each
// write in this order:
// - failEveryWrite(): the write fails (-1) and takes nothing;
// - capacity >= 0: a write that would take the total beyond capacity fails and takes nothing;
// - takeHalfOfEachWrite(): half of the bytes given (rounded down) are taken;
// - maxPerWrite >= 0: at most that many bytes are taken (0: none, without failing).
// What was taken is kept in written, the number of writeData calls in calls.
class FailingDevice : public QIODevice
{
public:
    // Fails any write that would go beyond capacity bytes in all; -1 for no such limit.
    explicit FailingDevice(qint64 capacity = -1);

    FailingDevice &failEveryWrite();
    FailingDevice &setMaxPerWrite(qint64 bytes);
    FailingDevice &takeHalfOfEachWrite();

    QByteArray written;
    int calls = 0;

protected:
    qint64 readData(char *, qint64) override { return -1; }
    qint64 writeData(const char *data, qint64 size) override;

private:
    qint64 m_capacity = -1;
    qint64 m_maxPerWrite = -1;
    bool m_failAll = false;
    bool m_half = false;
};

// Child processes do not run under user-mode emulation (the cross-built test leg sets
// LUMO_NO_CHILD_PROCESSES); tests that start one skip there.
bool canStartChildProcesses();
#define LUMO_REQUIRE_CHILD_PROCESSES()                                                                                 \
    do {                                                                                                               \
        if (!TestCommon::canStartChildProcesses())                                                                     \
            QSKIP("child processes cannot be started here (user-mode emulation)");                                     \
    } while (false)

// Collects every message logged while it lives (all categories; enable debug categories
// with QLoggingCategory::setFilterRules first), instead of printing them.
class MessageCapture
{
public:
    MessageCapture();
    ~MessageCapture();
    MessageCapture(const MessageCapture &) = delete;
    MessageCapture &operator=(const MessageCapture &) = delete;

    QStringList messages() const; // of every type, in the order logged
    QStringList messages(QtMsgType type) const;
    bool contains(QtMsgType type, const QString &text) const; // exact text
    bool containsMatch(QtMsgType type, const QString &pattern) const; // regular expression

private:
    QList<QPair<QtMsgType, QString>> m_messages;
    QtMessageHandler m_previous;
    static void handler(QtMsgType type, const QMessageLogContext &context, const QString &text);
    static MessageCapture *s_current;
};

} // namespace TestCommon

#define LUMO_COMPARE_IMAGES(actual, expected, tolerance)                                                               \
    do {                                                                                                               \
        const QString lumoDiff = TestCommon::compareImages((actual), (expected), (tolerance));                         \
        QVERIFY2(lumoDiff.isEmpty(), qPrintable(lumoDiff));                                                            \
    } while (false)

#define LUMO_CHECK_FIXTURE(...)                                                                                        \
    do {                                                                                                               \
        TestCommon::checkFixture(__VA_ARGS__);                                                                         \
        if (QTest::currentTestFailed())                                                                                \
            return;                                                                                                    \
    } while (false)

#define LUMO_CHECK_ANIMATION_FROM_FILE_AND_PIPE(...)                                                                   \
    do {                                                                                                               \
        TestCommon::checkAnimationFromFileAndPipe(__VA_ARGS__);                                                        \
        if (QTest::currentTestFailed())                                                                                \
            return;                                                                                                    \
    } while (false)

#define LUMO_TEST_MAIN(TestObject)                                                                                     \
    int main(int argc, char **argv)                                                                                    \
    {                                                                                                                  \
        TestCommon::prepareApplication();                                                                              \
        QGuiApplication app(argc, argv);                                                                               \
        TestObject tc;                                                                                                 \
        return QTest::qExec(&tc, argc, argv);                                                                          \
    }
