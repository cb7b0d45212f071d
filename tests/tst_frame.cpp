// SPDX-License-Identifier: MIT
// The shared plug-in frame: the read-test conventions, the peek, the logging category and macros,
// allocateImageOrWarn, LineFormatConverter, the requested-size scaling, the packed-pixel conversion, zlib inflation,
// the size limits, the bounded device reads and the input window. The capability rules are checked for every
// plug-in by tst_plugins.
#include "testcommon.h"

#include "frame/bytereader.h"
#include "frame/deviceoutput.h"
#include "frame/deviceread.h"
#include "frame/imagehelpers.h"
#include "frame/inflate.h"
#include "frame/inputwindow.h"
#include "frame/limits.h"
#include "frame/logging.h"
#include "frame/packedpixels.h"
#include "frame/peek.h"
#include "frame/rowtarget.h"
#include "frame/scaledrows.h"
#include "frame/scaledsize.h"

#include <QBuffer>
#include <QColorSpace>
#include <QDataStream>
#include <QFile>
#include <QImageReader>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <climits>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace {

// The declaration only introduces the LOG_FRAMETEST() function. The macro after it supplies the
// category itself, whose full name and enabled levels loggingCategory() checks.
Q_DECLARE_LOGGING_CATEGORY(LOG_FRAMETEST)
LUMO_LOGGING_CATEGORY(LOG_FRAMETEST, "frametest")

// What a message handler received: the level, the category name and the text.
struct LoggedMessage
{
    QtMsgType type;
    QByteArray category;
    QString text;
};
QList<LoggedMessage> loggedMessages;

void recordMessage(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    loggedMessages.append({ type, QByteArray(context.category), text });
}

// Messages sent while it lives are recorded, not printed; the logging rules are Qt's own again afterwards.
struct MessageRecorder
{
    explicit MessageRecorder(const QString &rules = QString())
    {
        loggedMessages.clear();
        QLoggingCategory::setFilterRules(rules);
        previous = qInstallMessageHandler(recordMessage);
    }
    ~MessageRecorder()
    {
        qInstallMessageHandler(previous);
        QLoggingCategory::setFilterRules(QString());
    }
    QtMessageHandler previous = nullptr;
};

QImage indexedImage(bool withAlpha)
{
    QImage image(5, 3, QImage::Format_Indexed8);
    // Only entry 0 can be translucent; qRgb() gives the other two an alpha of 255.
    image.setColorTable({qRgba(255, 0, 0, withAlpha ? 128 : 255), qRgb(0, 128, 255), qRgb(10, 200, 30)});
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 5; ++x)
            image.setPixel(x, y, uint((x + y) % 3));
    // The tag gives the converter a source space to convert from. An image without one is left
    // untouched unless a default source space is set, as converterDefaultSourceColorSpace() shows.
    image.setColorSpace(QColorSpace::SRgb);
    return image;
}

// The same 5000 bytes as a QBuffer, as a random-access device and as a pipe, the last two
// handing out at most 777 bytes a read.
struct ThreeDevices
{
    // Byte i is i * 7 modulo 256. As 7 is odd, any 256 bytes in a row are all different, so a
    // position that is off by less than 256 shows up in the value read. Byte 4321, for example, is
    // 30247 % 256 = 39. skipExactly() works out the byte it expects with the same formula, so the
    // two have to change together.
    static QByteArray pattern()
    {
        QByteArray bytes(5000, Qt::Uninitialized);
        for (int i = 0; i < bytes.size(); ++i)
            bytes[i] = char(i * 7);
        return bytes;
    }
    // The members below are initialised before this body runs, so the buffer already refers to the
    // filled data when it is opened.
    ThreeDevices() { buffer.open(QIODevice::ReadOnly); }
    // Index 0 is the buffer, 1 the random-access device, and any other value the pipe. The cast
    // gives the two arms of the inner conditional a common type, since pointers to the two test
    // devices do not convert to each other. The device stays owned by this struct and must not
    // outlive it.
    QIODevice *at(int index) { return index == 0 ? &buffer : index == 1 ? static_cast<QIODevice *>(&random) : &pipe; }

    // This has to stay the first member: members are initialised in the order they are declared,
    // and the three devices below are built from it. The QBuffer keeps a pointer to this very
    // array, not a copy.
    QByteArray data = pattern();
    QBuffer buffer{&data};
    // With pieces of 777 bytes, reading all 5000 takes at least seven reads, six full ones and one
    // of 338 bytes. Code that takes a single short read for the end of the data fails here.
    TestCommon::RandomAccessDevice random{data, 777};
    TestCommon::SequentialDevice pipe{data, 777};
};

// The devices the peek is tried on.
enum PeekDevice {
    Buffer,
    BufferInTransaction,
    ShortReads,
    ShortReadsInTransaction,
    Pipe,
    PipeInPieces,
    UnbufferedPipeInPieces,
    PipeInTransaction,
    PipeAfterUngetChar,
    StalledPipe,
    QuietPipeInPieces,
};

// A pipe opened unbuffered, handing out at most maxChunk bytes a read.
class UnbufferedPipe : public TestCommon::SequentialDevice
{
public:
    UnbufferedPipe(const QByteArray &data, qint64 maxChunk)
        : SequentialDevice(data, maxChunk)
    {
        close();
        open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    }
};

// A pipe that hands out at most maxChunk bytes a read (0: any number) and has delivered its first
// `ready` bytes, reads giving nothing more until release(). One that tells what is to come counts
// the rest of what it delivered as available; otherwise only its buffer counts, as with a file
// on a pipe.
class TestPipe : public QIODevice
{
public:
    TestPipe(const QByteArray &data, qint64 maxChunk, qint64 ready, bool tellsAhead)
        : m_data(data)
        , m_maxChunk(maxChunk > 0 ? maxChunk : data.size())
        , m_ready(ready)
        , m_tellsAhead(tellsAhead)
    {
        open(QIODevice::ReadOnly);
    }
    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override
    {
        return (m_tellsAhead ? m_ready - m_pos : 0) + QIODevice::bytesAvailable();
    }
    void release() { m_ready = m_data.size(); }

protected:
    qint64 readData(char *out, qint64 maxSize) override
    {
        const qint64 n = std::min({ maxSize, m_maxChunk, m_ready - m_pos });
        if (n <= 0)
            return m_pos >= m_data.size() ? -1 : 0;
        std::memcpy(out, m_data.constData() + m_pos, size_t(n));
        m_pos += n;
        return n;
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    QByteArray m_data;
    qint64 m_maxChunk;
    qint64 m_ready;
    bool m_tellsAhead;
    qint64 m_pos = 0;
};

// A pipe whose every read fails.
class BrokenPipe : public QIODevice
{
public:
    BrokenPipe() { open(QIODevice::ReadOnly); }
    bool isSequential() const override { return true; }

protected:
    qint64 readData(char *, qint64) override { return -1; }
    qint64 writeData(const char *, qint64) override { return -1; }
};

} // namespace

class TestFrame : public QObject
{
    Q_OBJECT

private slots:
    void deviceOutputReason_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("reason");
        QTest::newRow("full device") << "full"
                                     << "No space left on device";
        QTest::newRow("device that fails") << "fails"
                                           << "the device refused the data";
        QTest::newRow("read-only device") << "read-only"
                                          << "the device is not open for writing";
    }
    void deviceOutputReason()
    {
        // A failed write keeps the device's reason, the system's own for a file; a device
        // without one gets a text of ours, never Qt's "Unknown error".
        QFETCH(QString, kind);
        QFETCH(QString, reason);
        QTemporaryDir dir;
        QFile full(dir.filePath("full"));
        TestCommon::FailingDevice failing;
        failing.failEveryWrite();
        QBuffer readOnly;
        readOnly.open(QIODevice::ReadOnly);
        QIODevice *device = &failing;
        if (kind == "full") {
            // A node like /dev/full (1, 7) of the test's own.
            if (::mknod(QFile::encodeName(full.fileName()).constData(), S_IFCHR | 0600, makedev(1, 7)) != 0
                || !full.open(QIODevice::WriteOnly))
                QSKIP("no device node can be made here (mknod refused)");
            device = &full;
        } else if (kind == "read-only") {
            device = &readOnly;
        }
        Frame::DeviceOutput output(device, 16);
        QVERIFY(output.errorString().isEmpty() || kind == "read-only");
        output.write(QByteArray(100, 'x'));
        QVERIFY(!output.finish());
        QCOMPARE(output.errorString(), reason);
    }

    void peekHead_data()
    {
        // Each device over the same 64 bytes, standing at byte `at`; the caller asks for `asked`.
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("at");
        QTest::addColumn<int>("asked");
        QTest::addColumn<bool>("all"); // PeekNeed::All
        QTest::addColumn<int>("expected"); // bytes shown
        QTest::newRow("buffer") << int(Buffer) << 2 << 4 << false << 4;
        QTest::newRow("buffer, more than there is") << int(Buffer) << 2 << 100 << false << 62;
        QTest::newRow("buffer in the caller's transaction") << int(BufferInTransaction) << 2 << 5 << false << 5;
        QTest::newRow("random access, 7-byte reads, unbuffered") << int(ShortReads) << 3 << 20 << false << 20;
        QTest::newRow("random access in the caller's transaction")
            << int(ShortReadsInTransaction) << 3 << 20 << false << 20;
        QTest::newRow("pipe") << int(Pipe) << 0 << 6 << false << 6;
        QTest::newRow("pipe, more than there is") << int(Pipe) << 0 << 100 << false << 64;
        QTest::newRow("pipe, 7-byte reads") << int(PipeInPieces) << 3 << 20 << false << 20;
        QTest::newRow("pipe, 7-byte reads, unbuffered") << int(UnbufferedPipeInPieces) << 3 << 20 << false << 20;
        QTest::newRow("pipe in the caller's transaction") << int(PipeInTransaction) << 3 << 20 << false << 20;
        QTest::newRow("pipe after ungetChar") << int(PipeAfterUngetChar) << 0 << 20 << false << 20;
        QTest::newRow("pipe that has delivered part") << int(StalledPipe) << 0 << 20 << false << 10;
        QTest::newRow("pipe that has delivered part, all needed") << int(StalledPipe) << 0 << 20 << true << 10;
        // A pipe that counts only what its buffer holds as arrived, as a file on a pipe does:
        // what one read gave, unless the caller needs every byte.
        QTest::newRow("pipe telling its buffer only") << int(QuietPipeInPieces) << 3 << 20 << false << 11;
        QTest::newRow("pipe telling its buffer only, all needed") << int(QuietPipeInPieces) << 3 << 20 << true << 20;
        QTest::newRow("pipe, 7-byte reads, all needed") << int(PipeInPieces) << 3 << 20 << true << 20;
        QTest::newRow("random access, all needed") << int(ShortReads) << 3 << 20 << true << 20;
    }
    void peekHead()
    {
        QFETCH(int, kind);
        QFETCH(int, at);
        QFETCH(int, asked);
        QFETCH(bool, all);
        QFETCH(int, expected);
        QByteArray data(64, Qt::Uninitialized);
        for (int i = 0; i < data.size(); ++i)
            data[i] = char('A' + i % 26);
        QBuffer buffer;
        buffer.setData(data);
        TestCommon::RandomAccessDevice random(data, 7);
        TestCommon::SequentialDevice pipe(data, kind == Pipe ? 0 : 7);
        UnbufferedPipe unbuffered(data, 7);
        TestPipe stalled(data, 0, 10, true);
        TestPipe quiet(data, 7, data.size(), false);
        QIODevice *device = kind <= BufferInTransaction ? static_cast<QIODevice *>(&buffer)
            : kind <= ShortReadsInTransaction           ? static_cast<QIODevice *>(&random)
            : kind == UnbufferedPipeInPieces            ? static_cast<QIODevice *>(&unbuffered)
            : kind == StalledPipe                       ? static_cast<QIODevice *>(&stalled)
            : kind == QuietPipeInPieces                 ? static_cast<QIODevice *>(&quiet)
                                                        : static_cast<QIODevice *>(&pipe);
        if (device == &buffer)
            QVERIFY(buffer.open(QIODevice::ReadOnly));
        const bool inTransaction
            = kind == BufferInTransaction || kind == ShortReadsInTransaction || kind == PipeInTransaction;
        if (inTransaction)
            device->startTransaction();
        if (kind == PipeAfterUngetChar) {
            char c = 0;
            QVERIFY(device->getChar(&c));
            device->ungetChar(c);
        }
        QCOMPARE(device->read(at), data.left(at));
        const qint64 pos = device->pos();

        QCOMPARE(Frame::peekHead(device, asked, all ? Frame::PeekNeed::All : Frame::PeekNeed::Arrived),
            data.mid(at, expected));
        QCOMPARE(device->pos(), pos);
        QCOMPARE(device->isTransactionStarted(), inTransaction);
        // Nothing is lost: the next reads give the bytes from the same place on.
        stalled.release();
        QCOMPARE(readToEnd(device), data.mid(at));
        if (inTransaction) {
            device->rollbackTransaction();
            QCOMPARE(readToEnd(device), data);
        }
        if (kind == StalledPipe) {
            // What arrives later is shown to a later look.
            TestPipe late(data, 0, 10, true);
            QCOMPARE(Frame::peekHead(&late, asked), data.left(10));
            late.release();
            QCOMPARE(Frame::peekHead(&late, asked), data.left(asked));
        }
    }

    void peekHeadWithoutData()
    {
        QCOMPARE(Frame::peekHead(nullptr, 4), QByteArray());
        QBuffer buffer;
        buffer.setData("abc");
        QVERIFY(buffer.open(QIODevice::ReadOnly));
        QCOMPARE(Frame::peekHead(&buffer, 0), QByteArray());
        QCOMPARE(Frame::peekHead(&buffer, -1), QByteArray());
        TestCommon::SequentialDevice empty { QByteArray() };
        QCOMPARE(Frame::peekHead(&empty, 4), QByteArray());
    }

    void loggingCategory()
    {
        // LUMO_LOGGING_CATEGORY puts the common prefix in front of the short name it is given.
        // Warnings and above are on by default, debug and info are off. Qt's logging rules, such
        // as QT_LOGGING_RULES in the environment, can override these defaults and so change the
        // outcome of this test.
        QCOMPARE(QByteArray(LOG_FRAMETEST().categoryName()), QByteArray("ox.imageformats.plugins.frametest"));
        QVERIFY(!LOG_FRAMETEST().isDebugEnabled());
        QVERIFY(!LOG_FRAMETEST().isInfoEnabled());
        QVERIFY(LOG_FRAMETEST().isWarningEnabled());
        QVERIFY(LOG_FRAMETEST().isCriticalEnabled());
    }

    void loggingMacros_data()
    {
        QTest::addColumn<int>("level");
        QTest::addColumn<QString>("rules");
        QTest::addColumn<bool>("enabled");
        const QString debugOn = QStringLiteral("ox.imageformats.plugins.frametest.debug=true");
        const QString warningOff = QStringLiteral("ox.imageformats.plugins.frametest.warning=false");
        QTest::newRow("debug, off by default") << int(QtDebugMsg) << QString() << false;
        QTest::newRow("debug, enabled by a rule") << int(QtDebugMsg) << debugOn << true;
        QTest::newRow("warning, on by default") << int(QtWarningMsg) << QString() << true;
        QTest::newRow("warning, disabled by a rule") << int(QtWarningMsg) << warningOff << false;
    }
    void loggingMacros()
    {
        // lumoDebug and lumoWarning give what Qt's message logger gives for the category (the
        // stream qCDebug(category) << ... opens), and evaluate nothing after the macro while
        // the level is off.
        QFETCH(int, level);
        QFETCH(QString, rules);
        QFETCH(bool, enabled);
        int evaluations = 0;
        const auto counted = [&evaluations] {
            ++evaluations;
            return 42;
        };
        const QMessageLogger reference(nullptr, 0, nullptr, LOG_FRAMETEST().categoryName());
        QList<LoggedMessage> logged, expected;
        {
            MessageRecorder recorder(rules);
            if (level == QtDebugMsg)
                lumoDebug(LOG_FRAMETEST) << "text" << QStringLiteral("q\"s") << counted();
            else
                lumoWarning(LOG_FRAMETEST) << "text" << QStringLiteral("q\"s") << counted();
            logged = loggedMessages;
            loggedMessages.clear();
            (level == QtDebugMsg ? reference.debug() : reference.warning()) << "text" << QStringLiteral("q\"s") << 42;
            expected = loggedMessages;
        }
        QCOMPARE(evaluations, enabled ? 1 : 0);
        QCOMPARE(logged.size(), enabled ? 1 : 0);
        QCOMPARE(expected.size(), 1);
        if (!enabled)
            return;
        QCOMPARE(int(logged[0].type), level);
        QCOMPARE(logged[0].category, QByteArray("ox.imageformats.plugins.frametest"));
        QCOMPARE(logged[0].text, QStringLiteral("text \"q\\\"s\" 42"));
        QCOMPARE(int(expected[0].type), level);
        QCOMPARE(expected[0].category, logged[0].category);
        QCOMPARE(expected[0].text, logged[0].text);
    }

    void loggingMacroStreamSettings()
    {
        // The macros give the QDebug itself, so its spacing and quoting settings apply as on qCWarning's.
        MessageRecorder recorder(QStringLiteral("ox.imageformats.plugins.frametest.debug=true"));
        lumoWarning(LOG_FRAMETEST).nospace().noquote() << "a" << QStringLiteral("b") << 1;
        lumoDebug(LOG_FRAMETEST).nospace() << "c" << QStringLiteral("d");
        QCOMPARE(loggedMessages.size(), 2);
        QCOMPARE(loggedMessages[0].text, QStringLiteral("ab1"));
        QCOMPARE(loggedMessages[1].text, QStringLiteral("c\"d\""));
    }

    void byteReader()
    {
        const QByteArray bytes("\x01\x02\x03\x04\x05", 5);
        Frame::ByteReader reader(bytes);
        // The first two reads take 01 02 as 0x0102 and 03 04 as 0x0403, which leaves the reader at
        // position 4 of 5.
        QCOMPARE(reader.be<quint16>(), quint16(0x0102));
        QCOMPARE(reader.le<quint16>(), quint16(0x0403));
        // A read that does not fit returns 0, marks the reader as not ok and leaves the position
        // where it was. It consumes no part of the value, so the byte at 4 can still be read
        // afterwards.
        QCOMPARE(reader.be<quint32>(), quint32(0)); // only one byte left
        QVERIFY(!reader.ok());
        QCOMPARE(reader.pos(), qsizetype(4));
        QCOMPARE(reader.u8(), quint8(5));
        // The reader now stands at the end, position 5. Going further is refused, and so is a
        // negative skip, although there would be room to go back; going back is done with seek().
        QVERIFY(!reader.skip(1));
        QVERIFY(!reader.skip(-1));
        QVERIFY(!reader.take(1));
        QVERIFY(reader.seek(0));
        QVERIFY(!reader.seek(6));
    }

    void allocateImageOrWarn()
    {
        // The expected message has to be announced before the call that logs it. Qt Test also
        // fails the test if an announced message never arrives, so this checks that the warning is
        // really given.
        QTest::ignoreMessage(QtWarningMsg, "Failed to allocate image, invalid dimensions? QSize(0, 10)");
        QVERIFY(Frame::allocateImageOrWarn(QSize(0, 10), QImage::Format_RGB32).isNull());
        const QImage image = Frame::allocateImageOrWarn(QSize(3, 2), QImage::Format_ARGB32);
        QCOMPARE(image.size(), QSize(3, 2));
        QCOMPARE(image.format(), QImage::Format_ARGB32);

        const int old = QImageReader::allocationLimit();
        // The limit is in megabytes. 1000 x 1000 pixels of 4 bytes are 4000000 bytes, well above
        // 1048576, so the allocation is refused. Two warnings are expected: one about the limit,
        // matched only by part of its text, and the one already seen above for invalid dimensions.
        QImageReader::setAllocationLimit(1);
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("exceeds the current allocation limit"));
        QTest::ignoreMessage(QtWarningMsg, "Failed to allocate image, invalid dimensions? QSize(1000, 1000)");
        const QImage refused = Frame::allocateImageOrWarn(QSize(1000, 1000), QImage::Format_ARGB32);
        // The limit applies to the whole process, so it is put back before the check below, which
        // leaves the function at once if it fails.
        QImageReader::setAllocationLimit(old);
        QVERIFY(refused.isNull());
    }

    // A requested size: the result has exactly that size, Qt's smooth scaling's pixels, and the
    // source's format, colour space, resolution and texts, whichever way it is scaled.
    void scaledExactly_data()
    {
        QTest::addColumn<int>("format");
        QTest::addColumn<QSize>("to");
        QTest::newRow("ARGB32, down") << int(QImage::Format_ARGB32) << QSize(7, 5);
        QTest::newRow("RGB32, up") << int(QImage::Format_RGB32) << QSize(61, 47);
        QTest::newRow("RGBA64, other proportions") << int(QImage::Format_RGBA64) << QSize(3, 20);
        QTest::newRow("RGBX64, one pixel") << int(QImage::Format_RGBX64) << QSize(1, 1);
        QTest::newRow("RGBA8888, down") << int(QImage::Format_RGBA8888) << QSize(10, 9);
        QTest::newRow("Grayscale8, down") << int(QImage::Format_Grayscale8) << QSize(11, 3);
        QTest::newRow("Indexed8, down") << int(QImage::Format_Indexed8) << QSize(9, 8);
    }
    void scaledExactly()
    {
        QFETCH(int, format);
        QFETCH(QSize, to);
        QImage source(31, 23, QImage::Format_ARGB32);
        for (int y = 0; y < source.height(); ++y)
            for (int x = 0; x < source.width(); ++x)
                source.setPixel(x, y, qRgba(x * 8, y * 11, (x * y) % 256, 255 - x * 3));
        source.convertTo(QImage::Format(format));
        source.setColorSpace(QColorSpace(QColorSpace::DisplayP3));
        source.setDotsPerMeterX(3780);
        source.setDotsPerMeterY(2000);
        source.setText(QStringLiteral("Title"), QStringLiteral("gradient"));

        const QImage scaled = Frame::scaledExactly(source, to);
        const QImage expected = source.scaled(to, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        QCOMPARE(scaled.size(), to);
        // A palette image as Qt's scaling gives it.
        QCOMPARE(scaled.format(), source.colorCount() ? expected.format() : source.format());
        QCOMPARE(scaled.colorSpace(), source.colorSpace());
        QCOMPARE(scaled.dotsPerMeterX(), 3780);
        QCOMPARE(scaled.dotsPerMeterY(), 2000);
        QCOMPARE(scaled.text(QStringLiteral("Title")), QStringLiteral("gradient"));
        LUMO_COMPARE_IMAGES(scaled, expected, 0);
        // Already at the size: the image itself.
        QCOMPARE(Frame::scaledExactly(source, source.size()).constBits(), source.constBits());
    }

    // The result is held to the host's allocation limit, as the reader's own images are: one
    // of exactly the limit is made, a larger one is refused and apply() then leaves the image.
    void scaledExactlyWithinLimit_data()
    {
        QTest::addColumn<QSize>("to");
        QTest::addColumn<bool>("made");
        QTest::newRow("1 MiB, at the limit") << QSize(512, 512) << true;
        QTest::newRow("a line more") << QSize(512, 513) << false;
        QTest::newRow("sides whose product overflows") << QSize(INT_MAX, INT_MAX) << false;
    }
    void scaledExactlyWithinLimit()
    {
        QFETCH(QSize, to);
        QFETCH(bool, made);
        QImage source(4, 4, QImage::Format_ARGB32);
        source.fill(Qt::blue);
        const int old = QImageReader::allocationLimit();
        QImageReader::setAllocationLimit(1);
        const QImage scaled = Frame::scaledExactly(source, to);
        Frame::ScaledSize request;
        request.set(to);
        QImage image = source;
        const bool applied = request.apply(&image);
        QImageReader::setAllocationLimit(old);
        QCOMPARE(!scaled.isNull(), made);
        QCOMPARE(applied, made);
        QCOMPARE(image.size(), made ? to : source.size());
    }

    // A reduction made a row at a time by 2 or more looks like Qt's smooth scaling of the whole
    // image: both average areas, and differ by rounding only, under 1 on average and at most 3
    // in 8-bit units (Qt's fixed point is furthest off at a reduction by exactly 2).
    void scaledRows_data()
    {
        QTest::addColumn<int>("format");
        QTest::addColumn<QSize>("source");
        QTest::addColumn<QSize>("target");
        QTest::addColumn<int>("maxDifference");
        QTest::newRow("RGB888, by 5.3") << int(QImage::Format_RGB888) << QSize(320, 240) << QSize(60, 45) << 2;
        QTest::newRow("RGB888, other proportions") << int(QImage::Format_RGB888) << QSize(97, 61) << QSize(13, 30) << 2;
        QTest::newRow("Grayscale8, one row") << int(QImage::Format_Grayscale8) << QSize(200, 150) << QSize(7, 1) << 2;
        QTest::newRow("RGBA8888 premultiplied")
            << int(QImage::Format_RGBA8888_Premultiplied) << QSize(150, 100) << QSize(31, 17) << 3;
        QTest::newRow("ARGB32 premultiplied, by 2 across")
            << int(QImage::Format_ARGB32_Premultiplied) << QSize(40, 90) << QSize(20, 11) << 3;
        QTest::newRow("Grayscale16") << int(QImage::Format_Grayscale16) << QSize(123, 77) << QSize(20, 19) << 2;
        QTest::newRow("RGBX64") << int(QImage::Format_RGBX64) << QSize(100, 100) << QSize(33, 33) << 2;
        QTest::newRow("RGBA64 premultiplied")
            << int(QImage::Format_RGBA64_Premultiplied) << QSize(64, 48) << QSize(10, 9) << 2;
        QTest::newRow("RGBX32FPx4") << int(QImage::Format_RGBX32FPx4) << QSize(90, 70) << QSize(16, 12) << 2;
    }
    void scaledRows()
    {
        QFETCH(int, format);
        QFETCH(QSize, source);
        QFETCH(QSize, target);
        QFETCH(int, maxDifference);
        QVERIFY(Frame::ScaledRows::likeSmoothScaling(source, target));
        // Ramps with sharp edges and grain, alpha from half to full.
        QImage image(source, QImage::Format_ARGB32);
        QRandomGenerator random(7);
        for (int y = 0; y < source.height(); ++y) {
            for (int x = 0; x < source.width(); ++x) {
                const int grain = int(random.bounded(40));
                image.setPixel(x, y,
                    qRgba((x * 255 / source.width() + grain) % 256, ((x / 9 + y / 7) % 2) * 200 + grain,
                        y * 255 / source.height(), 128 + (x + y) % 128));
            }
        }
        image.convertTo(QImage::Format(format));
        Frame::ScaledRows rows;
        QVERIFY(rows.start(source, target, image.format()));
        for (int y = 0; y < source.height(); ++y) {
            QVERIFY(rows.result().isNull());
            QCOMPARE(rows.rowsTaken(), y);
            rows.addRow(image.constScanLine(y));
        }
        const QImage result = rows.result();
        QCOMPARE(result.size(), target);
        QCOMPARE(result.format(), image.format());
        const QImage expected = image.scaled(target, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        LUMO_COMPARE_IMAGES_ON_AVERAGE(result, expected, 1, maxDifference);
    }

    // Below a reduction by 2 on either side Qt's smooth scaling interpolates: the box filter's
    // result is not what it would give.
    void scaledRowsLikeSmoothScaling_data()
    {
        QTest::addColumn<QSize>("source");
        QTest::addColumn<QSize>("target");
        QTest::addColumn<bool>("alike");
        QTest::newRow("by 2") << QSize(40, 30) << QSize(20, 15) << true;
        QTest::newRow("by 20") << QSize(4000, 3000) << QSize(200, 150) << true;
        QTest::newRow("a column more than half") << QSize(40, 30) << QSize(21, 15) << false;
        QTest::newRow("a row more than half") << QSize(40, 30) << QSize(20, 16) << false;
        QTest::newRow("unchanged") << QSize(40, 30) << QSize(40, 30) << false;
        QTest::newRow("empty") << QSize(40, 30) << QSize(0, 15) << false;
    }
    void scaledRowsLikeSmoothScaling()
    {
        QFETCH(QSize, source);
        QFETCH(QSize, target);
        QFETCH(bool, alike);
        QCOMPARE(Frame::ScaledRows::likeSmoothScaling(source, target), alike);
    }

    // The weights are the exact shares of area: three columns into two give (2a + b) / 3 and
    // (b + 2c) / 3, rounded; whole blocks give their means.
    void scaledRowsExactWeights()
    {
        // The reducer itself takes any reduction, also by less than 2.
        QImage three(3, 2, QImage::Format_Grayscale8);
        const uchar values[2][3] = { { 0, 90, 255 }, { 30, 0, 9 } };
        for (int y = 0; y < 2; ++y)
            std::memcpy(three.scanLine(y), values[y], 3);
        Frame::ScaledRows rows;
        QVERIFY(rows.start(three.size(), QSize(2, 1), three.format()));
        rows.addRow(three.constScanLine(0));
        rows.addRow(three.constScanLine(1));
        const QImage reduced = rows.result();
        QCOMPARE(reduced.size(), QSize(2, 1));
        // (2 * 0 + 90 + 2 * 30 + 0) / 6 = 25; (90 + 2 * 255 + 0 + 2 * 9) / 6 = 103.
        QCOMPARE(int(reduced.constScanLine(0)[0]), 25);
        QCOMPARE(int(reduced.constScanLine(0)[1]), 103);

        QImage blocks(4, 2, QImage::Format_RGBX64);
        const quint16 samples[2][4] = { { 1, 3, 65535, 65533 }, { 5, 7, 65531, 65529 } };
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < 4; ++x)
                blocks.setPixelColor(x, y, QColor::fromRgba64(samples[y][x], 0, samples[y][x], 65535));
        QVERIFY(rows.start(blocks.size(), QSize(2, 1), blocks.format()));
        rows.addRow(blocks.constScanLine(0));
        rows.addRow(blocks.constScanLine(1));
        const auto *p = reinterpret_cast<const quint16 *>(rows.result().constScanLine(0));
        QCOMPARE(int(p[0]), 4);
        QCOMPARE(int(p[4]), 65532);
        QCOMPARE(int(p[6]), 65532);
        QCOMPARE(int(p[7]), 65535);
    }

    // Every result pixel is the mean of the source by the exact shares of area, whatever the
    // proportions: where result columns end inside a source column, on a column's edge, or take
    // the whole row. The samples (multiples of 1/256 in float) make every sum exact in any order,
    // so the result is compared to the bit with a plain box filter written out here. RGBX
    // formats come back opaque.
    void scaledRowsAreaShares_data()
    {
        QTest::addColumn<int>("format");
        QTest::addColumn<QSize>("source");
        QTest::addColumn<QSize>("target");
        const std::pair<QImage::Format, const char *> formats[] = { { QImage::Format_Grayscale8, "Grayscale8" },
            { QImage::Format_RGB888, "RGB888" }, { QImage::Format_RGB32, "RGB32" }, { QImage::Format_RGBX64, "RGBX64" },
            { QImage::Format_Grayscale16, "Grayscale16" }, { QImage::Format_RGBX32FPx4, "RGBX32FPx4" },
            { QImage::Format_RGBA32FPx4_Premultiplied, "RGBA32FPx4 premultiplied" } };
        for (const auto &[format, name] : formats) {
            QTest::addRow("%s, 997 to 13 across", name) << int(format) << QSize(997, 9) << QSize(13, 2);
            QTest::addRow("%s, 1000 to 10, on the edges", name) << int(format) << QSize(1000, 8) << QSize(10, 4);
            QTest::addRow("%s, 2 to 1", name) << int(format) << QSize(62, 6) << QSize(31, 3);
            QTest::addRow("%s, a row to one pixel", name) << int(format) << QSize(301, 5) << QSize(1, 1);
        }
    }
    void scaledRowsAreaShares()
    {
        QFETCH(int, format);
        QFETCH(QSize, source);
        QFETCH(QSize, target);
        const QImage::Format imageFormat = QImage::Format(format);
        QImage image(source, QImage::Format_RGBA64);
        QRandomGenerator random(11);
        for (int y = 0; y < source.height(); ++y)
            for (int x = 0; x < source.width(); ++x)
                image.setPixelColor(x, y,
                    QColor::fromRgba64(quint16(random.bounded(256) * 257), quint16(random.bounded(256) * 257),
                        quint16(random.bounded(256) * 257), 65535));
        image.convertTo(imageFormat);
        const bool floats
            = imageFormat == QImage::Format_RGBX32FPx4 || imageFormat == QImage::Format_RGBA32FPx4_Premultiplied;
        if (imageFormat == QImage::Format_RGBA32FPx4_Premultiplied) {
            // Premultiplied by alphas of k / 8, still exact.
            for (int y = 0; y < source.height(); ++y) {
                auto *p = reinterpret_cast<float *>(image.scanLine(y));
                for (int x = 0; x < source.width(); ++x, p += 4) {
                    const float a = float(1 + (x + y) % 8) / 8;
                    for (int k = 0; k < 3; ++k)
                        p[k] = float(std::round(p[k] * 256)) / 256 * a;
                    p[3] = a;
                }
            }
        }
        // The components of a pixel as stored, and how many a pixel has.
        const int bytes = image.depth() / 8;
        const int components = imageFormat == QImage::Format_Grayscale8 || imageFormat == QImage::Format_Grayscale16 ? 1
            : imageFormat == QImage::Format_RGB888                                                                   ? 3
                                                   : 4;
        const int componentBytes = bytes / components;
        const auto component = [&](const QImage &from, int x, int y, int k) -> double {
            const uchar *p = from.constScanLine(y) + size_t(x) * bytes + size_t(k) * componentBytes;
            if (componentBytes == 1)
                return *p;
            if (componentBytes == 2)
                return *reinterpret_cast<const quint16 *>(p);
            return *reinterpret_cast<const float *>(p);
        };
        Frame::ScaledRows rows;
        QVERIFY(rows.start(source, target, imageFormat));
        for (int y = 0; y < source.height(); ++y)
            rows.addRow(image.constScanLine(y));
        const QImage result = rows.result();
        QCOMPARE(result.size(), target);
        // Source pixel (x, y) covers [x * tw, (x + 1) * tw) x [y * th, (y + 1) * th) where result
        // pixel (X, Y) covers [X * sw, (X + 1) * sw) x [Y * sh, (Y + 1) * sh).
        const qint64 sw = source.width(), sh = source.height(), tw = target.width(), th = target.height();
        const auto overlap = [](qint64 a0, qint64 a1, qint64 b0, qint64 b1) {
            return std::max<qint64>(0, std::min(a1, b1) - std::max(a0, b0));
        };
        const int opaqueComponent = imageFormat == QImage::Format_RGB32 ? (Q_BYTE_ORDER == Q_LITTLE_ENDIAN ? 3 : 0)
            : imageFormat == QImage::Format_RGBX64 || imageFormat == QImage::Format_RGBX32FPx4 ? 3
                                                                                               : -1;
        for (int ty = 0; ty < target.height(); ++ty) {
            for (int tx = 0; tx < target.width(); ++tx) {
                for (int k = 0; k < components; ++k) {
                    double sum = 0;
                    for (int y = 0; y < source.height(); ++y) {
                        const qint64 wy = overlap(y * th, (y + 1) * th, ty * sh, (ty + 1) * sh);
                        for (int x = 0; wy && x < source.width(); ++x) {
                            const qint64 wx = overlap(x * tw, (x + 1) * tw, tx * sw, (tx + 1) * sw);
                            sum += component(image, x, y, k) * double(wx * wy);
                        }
                    }
                    const double total = double(sw * sh);
                    double expected
                        = floats ? double(float(sum / total)) : std::floor((sum + std::floor(total / 2)) / total);
                    if (k == opaqueComponent)
                        expected = floats ? 1.0 : componentBytes == 1 ? 255 : 65535;
                    if (component(result, tx, ty, k) != expected)
                        QFAIL(qPrintable(QStringLiteral("pixel %1,%2 component %3: %4, expected %5")
                                             .arg(tx)
                                             .arg(ty)
                                             .arg(k)
                                             .arg(component(result, tx, ty, k))
                                             .arg(expected)));
                }
            }
        }
    }

    // What the reducer refuses: formats whose components cannot be averaged as stored, a target
    // larger than the source or empty, and a result beyond the host's allocation limit.
    void scaledRowsRefusals_data()
    {
        QTest::addColumn<int>("format");
        QTest::addColumn<QSize>("source");
        QTest::addColumn<QSize>("target");
        QTest::addColumn<int>("limitMegabytes");
        QTest::newRow("straight alpha") << int(QImage::Format_ARGB32) << QSize(10, 10) << QSize(5, 5) << 0;
        QTest::newRow("straight 16-bit alpha") << int(QImage::Format_RGBA64) << QSize(10, 10) << QSize(5, 5) << 0;
        QTest::newRow("palette") << int(QImage::Format_Indexed8) << QSize(10, 10) << QSize(5, 5) << 0;
        QTest::newRow("one bit") << int(QImage::Format_Mono) << QSize(10, 10) << QSize(5, 5) << 0;
        QTest::newRow("wider") << int(QImage::Format_RGB888) << QSize(10, 10) << QSize(11, 5) << 0;
        QTest::newRow("taller") << int(QImage::Format_RGB888) << QSize(10, 10) << QSize(5, 11) << 0;
        QTest::newRow("empty target") << int(QImage::Format_RGB888) << QSize(10, 10) << QSize(0, 5) << 0;
        QTest::newRow("empty source") << int(QImage::Format_RGB888) << QSize(0, 10) << QSize(0, 5) << 0;
        QTest::newRow("beyond the limit")
            << int(QImage::Format_RGBX64) << QSize(20000, 20000) << QSize(1000, 1000) << 4;
        // A reduction holds no source image; its work is bounded by the limit all the same.
        QTest::newRow("source over sixteen times the limit")
            << int(QImage::Format_RGB32) << QSize(65535, 65535) << QSize(100, 100) << 128;
        QTest::newRow("source just over sixteen times the limit")
            << int(QImage::Format_RGB32) << QSize(32768, 16385) << QSize(100, 100) << 128;
    }

    // Within sixteen times the limit a source reduces, whatever it would take whole.
    void scaledRowsWithinWorkBound()
    {
        const int old = QImageReader::allocationLimit();
        QImageReader::setAllocationLimit(128);
        Frame::ScaledRows rows;
        const bool started = rows.start(QSize(32768, 16384), QSize(64, 32), QImage::Format_RGB32);
        QImageReader::setAllocationLimit(old);
        QVERIFY(started);
    }
    void scaledRowsRefusals()
    {
        QFETCH(int, format);
        QFETCH(QSize, source);
        QFETCH(QSize, target);
        QFETCH(int, limitMegabytes);
        QVERIFY(!Frame::ScaledRows::supports(QImage::Format_ARGB32));
        const int old = QImageReader::allocationLimit();
        QImageReader::setAllocationLimit(limitMegabytes);
        Frame::ScaledRows rows;
        QtMessageHandler oldHandler
            = qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
        const bool started = rows.start(source, target, QImage::Format(format));
        qInstallMessageHandler(oldHandler);
        QImageReader::setAllocationLimit(old);
        QVERIFY(!started);
        const uchar row[64] = {};
        rows.addRow(row);
        QVERIFY(rows.result().isNull());
    }

    // What a handler keeps of the host's request, and when a smaller image serves it.
    void scaledSizeRequest_data()
    {
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<QSize>("kept");
        QTest::addColumn<QSize>("available");
        QTest::addColumn<bool>("served");
        QTest::newRow("a size") << QVariant(QSize(40, 30)) << QSize(40, 30) << QSize(40, 30) << true;
        QTest::newRow("larger on both sides") << QVariant(QSize(40, 30)) << QSize(40, 30) << QSize(41, 31) << true;
        QTest::newRow("a column short") << QVariant(QSize(40, 30)) << QSize(40, 30) << QSize(39, 300) << false;
        QTest::newRow("a row short") << QVariant(QSize(40, 30)) << QSize(40, 30) << QSize(400, 29) << false;
        QTest::newRow("empty width") << QVariant(QSize(0, 30)) << QSize() << QSize(400, 300) << false;
        QTest::newRow("invalid size") << QVariant(QSize()) << QSize() << QSize(400, 300) << false;
        QTest::newRow("negative height") << QVariant(QSize(10, -1)) << QSize() << QSize(400, 300) << false;
        QTest::newRow("not a size") << QVariant(QStringLiteral("40x30")) << QSize() << QSize(400, 300) << false;
    }
    void scaledSizeRequest()
    {
        QFETCH(QVariant, value);
        QFETCH(QSize, kept);
        QFETCH(QSize, available);
        QFETCH(bool, served);
        QVERIFY(Frame::ScaledSize::isOption(QImageIOHandler::ScaledSize));
        QVERIFY(!Frame::ScaledSize::isOption(QImageIOHandler::ScaledClipRect));
        Frame::ScaledSize request;
        request.set(QSize(7, 7)); // a later value replaces it, or clears it
        request.set(value);
        QCOMPARE(request.isSet(), kept.isValid());
        QCOMPARE(request.size(), kept);
        QCOMPARE(request.value(), kept.isValid() ? QVariant(kept) : QVariant());
        QCOMPARE(request.servedBy(available), served);
        QImage image(5, 4, QImage::Format_RGB32);
        image.fill(Qt::red);
        QVERIFY(request.apply(&image));
        QCOMPARE(image.size(), kept.isValid() ? kept : QSize(5, 4));
    }

    // Rows handed to a row target a line at a time give what a full decode scaled smoothly would:
    // the reduction's differences (under 1 on average, at most 3 in 8-bit units; 4 with straight
    // alpha, where un-premultiplying a quarter alpha magnifies a rounding step) where it reduces
    // by 2 or more. Qt scales a palette or one-bit image in RGB32 and quantises the result back;
    // the reduction keeps the averages, so it is held to Qt's scaling of the image in RGB32.
    // Nearer the full size, or in a format the reduction does not take, the full image is
    // decoded and scaled: the same bits, in Qt's format.
    void rowTarget_data()
    {
        QTest::addColumn<int>("format");
        QTest::addColumn<bool>("bottomUp");
        QTest::addColumn<QSize>("source");
        QTest::addColumn<QSize>("target");
        QTest::addColumn<bool>("reduces");
        QTest::addColumn<double>("meanDifference");
        QTest::addColumn<int>("maxDifference");
        const QSize source(301, 203);
        const QSize small(70, 45);
        QTest::newRow("RGB32") << int(QImage::Format_RGB32) << false << source << small << true << 1.0 << 3;
        QTest::newRow("RGB888 from the bottom up")
            << int(QImage::Format_RGB888) << true << source << small << true << 1.0 << 3;
        QTest::newRow("Grayscale8") << int(QImage::Format_Grayscale8) << false << source << small << true << 1.0 << 3;
        QTest::newRow("ARGB32, straight alpha")
            << int(QImage::Format_ARGB32) << true << source << small << true << 1.0 << 4;
        QTest::newRow("Indexed8") << int(QImage::Format_Indexed8) << false << source << small << true << 1.0 << 3;
        QTest::newRow("Indexed8 with alpha in the table")
            << int(QImage::Format_Indexed8) << true << source << small << true << 1.0 << 3;
        QTest::newRow("Mono") << int(QImage::Format_Mono) << false << source << small << true << 1.0 << 3;
        QTest::newRow("MonoLSB") << int(QImage::Format_MonoLSB) << true << source << small << true << 1.0 << 3;
        QTest::newRow("Mono without a colour table")
            << int(QImage::Format_Mono) << false << source << small << true << 1.0 << 3;
        QTest::newRow("by less than 2") << int(QImage::Format_RGB32) << false << source << QSize(160, 100) << false
                                        << 0.0 << 0;
        QTest::newRow("palette by less than 2")
            << int(QImage::Format_Indexed8) << true << source << QSize(100, 120) << false << 0.0 << 0;
        QTest::newRow("a format not reduced")
            << int(QImage::Format_RGB16) << false << source << small << false << 0.0 << 0;
    }
    void rowTarget()
    {
        QFETCH(int, format);
        QFETCH(bool, bottomUp);
        QFETCH(QSize, source);
        QFETCH(QSize, target);
        QFETCH(bool, reduces);
        QFETCH(double, meanDifference);
        QFETCH(int, maxDifference);
        // Gradients, hard edges and grain; alpha from a quarter to full.
        QImage image(source, QImage::Format_ARGB32);
        QRandomGenerator random(11);
        for (int y = 0; y < source.height(); ++y) {
            for (int x = 0; x < source.width(); ++x) {
                const int grain = int(random.bounded(30));
                image.setPixel(x, y,
                    qRgba((x * 255 / source.width() + grain) % 256, ((x / 7 + y / 5) % 2) * 180 + grain,
                        (y * 255 / source.height() + grain) % 256, 64 + (x * 3 + y) % 192));
            }
        }
        const bool alphaTable = QByteArray(QTest::currentDataTag()).contains("alpha");
        if (format == int(QImage::Format_Indexed8)) {
            QList<QRgb> table;
            for (int i = 0; i < 64; ++i)
                table.append(qRgba((i * 37) % 256, (i * 91) % 256, (i * 13) % 256, alphaTable ? 128 + i : 255));
            image = image.convertToFormat(QImage::Format_Indexed8, table, Qt::ThresholdDither);
        } else if (format != int(QImage::Format_ARGB32)) {
            image.convertTo(QImage::Format(format));
        }
        // Without a table of its own a one-bit image is black and white, as a new one of Qt's.
        const bool noTable = QByteArray(QTest::currentDataTag()).contains("without");
        if (noTable)
            image.setColorTable({ qRgb(0, 0, 0), qRgb(255, 255, 255) });
        const QList<QRgb> table = noTable ? QList<QRgb>() : image.colorTable();
        QCOMPARE(int(image.format()), format);

        Frame::ScaledSize request;
        request.set(target);
        Frame::RowTarget rows;
        QVERIFY(rows.start(source, image.format(), table, request,
            bottomUp ? Frame::RowTarget::Order::BottomUp : Frame::RowTarget::Order::TopDown));
        QCOMPARE(rows.reducing(), reduces);
        QCOMPARE(rows.bytesPerLine(), image.bytesPerLine());
        for (int i = 0; i < source.height(); ++i) {
            const int y = bottomUp ? source.height() - 1 - i : i;
            std::memcpy(rows.row(y), image.constScanLine(y), size_t(image.bytesPerLine()));
            rows.rowDone();
        }
        QImage result = rows.take();
        QVERIFY(request.apply(&result));
        const bool palette = image.colorCount() > 0 && reduces;
        const QImage averaged = !palette ? image
            : image.hasAlphaChannel()    ? image.convertToFormat(QImage::Format_ARGB32_Premultiplied)
                                         : image.convertToFormat(QImage::Format_RGB32);
        const QImage expected = averaged.scaled(target, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        QCOMPARE(result.size(), target);
        QCOMPARE(result.format(), expected.format());
        if (maxDifference == 0)
            QCOMPARE(result, expected);
        else
            LUMO_COMPARE_IMAGES_ON_AVERAGE(result, expected, meanDifference, maxDifference);
    }

    // A reduction holds the result and a row, so it starts where the host's allocation limit
    // refuses the full image; a reduction that is never completed gives nothing.
    void rowTargetUnderLimit()
    {
        const int old = QImageReader::allocationLimit();
        QImageReader::setAllocationLimit(16);
        const QSize large(8000, 6000); // within sixteen times the limit, as a reduction must be
        Frame::ScaledSize request;
        request.set(QSize(100, 100));
        Frame::RowTarget rows;
        const bool reduced = rows.start(large, QImage::Format_RGB32, {}, request);
        const bool reducing = rows.reducing();
        QtMessageHandler oldHandler
            = qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
        Frame::RowTarget whole;
        const bool full = whole.start(large, QImage::Format_RGB32, {}, Frame::ScaledSize());
        qInstallMessageHandler(oldHandler);
        QImageReader::setAllocationLimit(old);
        QVERIFY(reduced);
        QVERIFY(reducing);
        QVERIFY(!full);
        std::memset(rows.row(0), 0x40, size_t(rows.bytesPerLine()));
        rows.rowDone();
        QVERIFY(rows.take().isNull());
    }

    // The bytes after each line's last pixel are zero whatever the memory held before, in the
    // formats whose lines have them.
    void allocatedLinePadding_data()
    {
        // QImage pads each line to a multiple of 4 bytes, and the widths are chosen to leave some
        // padding. Mono at 1001 pixels uses 126 of 128 bytes, MonoLSB at 33 uses 5 of 8, and
        // RGB888 at 1001 uses 3003 of 3004.
        QTest::addColumn<int>("format");
        QTest::addColumn<int>("width");
        QTest::newRow("Mono") << int(QImage::Format_Mono) << 1001;
        QTest::newRow("MonoLSB") << int(QImage::Format_MonoLSB) << 33;
        QTest::newRow("Indexed8") << int(QImage::Format_Indexed8) << 1001;
        QTest::newRow("Grayscale8") << int(QImage::Format_Grayscale8) << 1002;
        QTest::newRow("Grayscale16") << int(QImage::Format_Grayscale16) << 1001;
        QTest::newRow("RGB888") << int(QImage::Format_RGB888) << 1001;
    }

    void allocatedLinePadding()
    {
        QFETCH(int, format);
        QFETCH(int, width);
        const QSize size(width, 64);
        // Whether an allocation gets the memory just freed is up to the allocator, so several
        // rounds raise the chance that it does.
        for (int round = 0; round < 4; ++round) {
            // Memory of the image's size left dirty, where the next allocation is likely to land.
            {
                // The inner scope matters: the dirty image must be freed before the next
                // allocation, or its memory could not be reused.
                QImage dirty(size, QImage::Format(format));
                std::memset(dirty.bits(), 0xA5, size_t(dirty.sizeInBytes()));
            }
            QImage image;
            QVERIFY(Frame::allocateImage(size, QImage::Format(format), &image));
            // Pixel bits are rounded up to whole bytes, so a partly used last byte of a mono line
            // counts as used and only the bytes after it are checked.
            const qsizetype used = (qsizetype(width) * image.depth() + 7) / 8;
            // Without this check, a format and width that leave no padding would make the inner
            // loop empty and the test pass without testing anything.
            QVERIFY(used < image.bytesPerLine());
            for (int y = 0; y < image.height(); ++y) {
                for (qsizetype i = used; i < image.bytesPerLine(); ++i)
                    QCOMPARE(int(image.constScanLine(y)[i]), 0);
            }
        }
    }

    void converterFastPath_data()
    {
        QTest::addColumn<QColorSpace>("source");
        QTest::addColumn<QColorSpace>("target");
        QTest::newRow("no colour space, no target") << QColorSpace() << QColorSpace();
        QTest::newRow("no colour space, sRGB target") << QColorSpace() << QColorSpace(QColorSpace::SRgb);
        QTest::newRow("sRGB to sRGB") << QColorSpace(QColorSpace::SRgb) << QColorSpace(QColorSpace::SRgb);
    }
    void converterFastPath()
    {
        QFETCH(QColorSpace, source);
        QFETCH(QColorSpace, target);
        QImage image(7, 4, QImage::Format_RGBA8888);
        image.fill(qRgba(1, 2, 3, 4));
        image.setColorSpace(source);
        Frame::LineFormatConverter converter(QImage::Format_RGBA8888);
        converter.setTargetColorSpace(target);
        // This compares the pointers, not the bytes: when neither format nor colour space needs a
        // change, the converter must hand back the image's own line without copying it.
        for (int y = 0; y < image.height(); ++y)
            QCOMPARE(converter.convertedScanLine(image, y), image.constScanLine(y));
    }

    void converterFormatChange()
    {
        QImage image(6, 3, QImage::Format_ARGB32);
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < 6; ++x)
                image.setPixel(x, y, qRgba(x * 40, y * 80, 7, 255 - x * 10));
        // Source and target are both 32 bits deep but order their bytes differently, and the
        // pixels vary in red, green and alpha, so swapped channels would show.
        Frame::LineFormatConverter converter(QImage::Format_RGBA8888);
        const QImage expected = image.convertToFormat(QImage::Format_RGBA8888);
        for (int y = 0; y < 3; ++y) {
            const uchar *line = converter.convertedScanLine(image, y);
            QVERIFY(line);
            // The formats differ, so the line must come from the converter's own memory and the
            // source image must stay as it was.
            QVERIFY(line != image.constScanLine(y));
            QCOMPARE(QByteArray(reinterpret_cast<const char *>(line), 6 * 4),
                     QByteArray(reinterpret_cast<const char *>(expected.constScanLine(y)), 6 * 4));
        }
    }

    void converterMatchesWholeImageConversion_data()
    {
        QTest::addColumn<int>("source");
        QTest::addColumn<int>("target");
        // Sources of every depth; 300 lines of 997 pixels span several converted strips.
        QTest::newRow("RGB32 to RGB888") << int(QImage::Format_RGB32) << int(QImage::Format_RGB888);
        QTest::newRow("ARGB32 premultiplied to RGBA8888")
            << int(QImage::Format_ARGB32_Premultiplied) << int(QImage::Format_RGBA8888);
        QTest::newRow("RGBA64 to RGBA8888") << int(QImage::Format_RGBA64) << int(QImage::Format_RGBA8888);
        QTest::newRow("indexed to RGB888") << int(QImage::Format_Indexed8) << int(QImage::Format_RGB888);
        QTest::newRow("mono to RGBA8888") << int(QImage::Format_Mono) << int(QImage::Format_RGBA8888);
        QTest::newRow("RGB16 to RGB888") << int(QImage::Format_RGB16) << int(QImage::Format_RGB888);
        QTest::newRow("float to RGBA8888") << int(QImage::Format_RGBA32FPx4) << int(QImage::Format_RGBA8888);
        // A target that dithers when converted as a whole keeps the line-by-line path.
        QTest::newRow("ARGB32 to RGB16") << int(QImage::Format_ARGB32) << int(QImage::Format_RGB16);
    }
    void converterMatchesWholeImageConversion()
    {
        QFETCH(int, source);
        QFETCH(int, target);
        QImage noise(997, 300, QImage::Format_ARGB32);
        // A fixed seed gives the same noise in every run, so a failure can be repeated. The low
        // bits of such a generator repeat after short cycles; mixing in the higher bits with the
        // shift hides that.
        quint32 seed = 99;
        for (int y = 0; y < noise.height(); ++y) {
            auto *line = reinterpret_cast<quint32 *>(noise.scanLine(y));
            for (int x = 0; x < noise.width(); ++x) {
                seed = seed * 1103515245u + 12345u;
                line[x] = seed ^ (seed >> 13);
            }
        }
        const QImage image = noise.convertToFormat(QImage::Format(source));
        // The reference is built from one-line copies, each converted alone. Converting the whole
        // image at once could give other pixels for a target that dithers, because the result
        // would then depend on the line's position.
        QImage expected(image.width(), image.height(), QImage::Format(target));
        for (int y = 0; y < image.height(); ++y) {
            const QImage line = image.copy(0, y, image.width(), 1).convertToFormat(QImage::Format(target));
            // Both images have the same width and format, hence the same line length, so a whole
            // line with its padding can be copied.
            std::memcpy(expected.scanLine(y), line.constBits(), size_t(line.bytesPerLine()));
        }
        // Only pixel bytes are compared, not padding: an RGB888 line of 997 pixels has 2991 bytes
        // of pixels in a line of 2992.
        const int lineBytes = image.width() * expected.depth() / 8;
        Frame::LineFormatConverter converter { QImage::Format(target) };
        // Lines in an order that leaves and re-enters strips, and a second image of the same
        // size in between, which must not be served from the first one's strip.
        QImage other = image.copy();
        other.fill(0);
        const QImage otherExpected = other.convertToFormat(QImage::Format(target));
        for (int y : { 0, 1, 299, 2, 150, 149, 298, 0 }) {
            const uchar *line = converter.convertedScanLine(image, y);
            QVERIFY(line);
            QCOMPARE(QByteArray(reinterpret_cast<const char *>(line), lineBytes),
                QByteArray(reinterpret_cast<const char *>(expected.constScanLine(y)), lineBytes));
            const uchar *otherLine = converter.convertedScanLine(other, y);
            QVERIFY(otherLine);
            QCOMPARE(QByteArray(reinterpret_cast<const char *>(otherLine), lineBytes),
                QByteArray(reinterpret_cast<const char *>(otherExpected.constScanLine(y)), lineBytes));
        }
        // After the jumps, the same converter goes through the image from top to bottom, which
        // crosses every border between strips in order. The message names the first line that
        // differs.
        for (int y = 0; y < image.height(); ++y) {
            const uchar *line = converter.convertedScanLine(image, y);
            QVERIFY(line);
            QVERIFY2(
                std::memcmp(line, expected.constScanLine(y), size_t(lineBytes)) == 0, qPrintable(QString::number(y)));
        }
    }

    void converterIndexedToLinear_data()
    {
        QTest::addColumn<bool>("withAlpha");
        QTest::newRow("opaque table") << false;
        QTest::newRow("table with alpha") << true;
    }
    void converterIndexedToLinear()
    {
        QFETCH(bool, withAlpha);
        const QImage image = indexedImage(withAlpha);
        Frame::LineFormatConverter converter(QImage::Format_RGBA8888);
        converter.setTargetColorSpace(QColorSpace::SRgbLinear);
        // The reference turns the indices into 32-bit pixels first, then changes the colour space,
        // then the byte order. ARGB32 is needed to keep the alpha of 128; for the opaque table
        // RGB32 loses nothing.
        QImage expected = image.convertToFormat(withAlpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
        expected.convertToColorSpace(QColorSpace::SRgbLinear);
        expected.convertTo(QImage::Format_RGBA8888);
        for (int y = 0; y < image.height(); ++y) {
            const uchar *line = converter.convertedScanLine(image, y);
            QVERIFY(line);
            QCOMPARE(QByteArray(reinterpret_cast<const char *>(line), image.width() * 4),
                     QByteArray(reinterpret_cast<const char *>(expected.constScanLine(y)), image.width() * 4));
        }
        // The red entry really went through the linear curve: 255 stays, 0/128 channels change.
        const uchar *first = converter.convertedScanLine(image, 0);
        QCOMPARE(int(first[0]), 255);
        // The colour curve applies to the colour channels only, so alpha comes through unchanged.
        QCOMPARE(int(first[3]), withAlpha ? 128 : 255);
        const uchar *second = converter.convertedScanLine(image, 1);
        QVERIFY(int(second[1]) < 100); // 128 in sRGB is about 55 in linear
    }

    void converterDefaultSourceColorSpace()
    {
        QImage image(4, 1, QImage::Format_RGBA8888);
        image.fill(qRgba(128, 128, 128, 255));
        Frame::LineFormatConverter converter(QImage::Format_RGBA8888);
        converter.setTargetColorSpace(QColorSpace::SRgbLinear);
        QCOMPARE(converter.convertedScanLine(image, 0), image.constScanLine(0)); // no source space: untouched
        // The default stands in for the space the image lacks. It is set after a line has already
        // been converted, so a change of settings must take effect on a converter in use.
        converter.setDefaultSourceColorSpace(QColorSpace::SRgb);
        const uchar *line = converter.convertedScanLine(image, 0);
        // The format is the same on both sides, so only the colour space can have caused this
        // copy.
        QVERIFY(line != image.constScanLine(0));
        QVERIFY(int(line[0]) < 100);
    }

    void customColorSpacesAlwaysConvert()
    {
        // Two identical spaces from ICC profiles with custom curves count as different.
        const QColorSpace p3(QColorSpace::DisplayP3);
        const QColorSpace custom = QColorSpace::fromIccProfile(
            QColorSpace(QColorSpace::Primaries::DciP3D65, 2.2f).iccProfile());
        QVERIFY(custom.isValid());
        QImage image(2, 1, QImage::Format_RGBA8888);
        image.setColorSpace(custom);
        // A transfer curve given as a table of points has no named form that two spaces could be
        // matched by.
        const QColorSpace withCustomCurve(QColorSpace::Primaries::DciP3D65, QList<uint16_t>{0, 1000, 40000, 65535});
        image.setColorSpace(withCustomCurve);
        // The image is tagged with the very space asked for, and a conversion is still reported as
        // needed. Named spaces, as in the checks below, do compare as equal, and an invalid target
        // asks for no conversion at all.
        QVERIFY(Frame::LineFormatConverter::isColorSpaceConversionNeeded(image, withCustomCurve));
        image.setColorSpace(p3);
        QVERIFY(!Frame::LineFormatConverter::isColorSpaceConversionNeeded(image, p3));
        QVERIFY(Frame::LineFormatConverter::isColorSpaceConversionNeeded(image, QColorSpace::SRgb));
        QVERIFY(!Frame::LineFormatConverter::isColorSpaceConversionNeeded(image, QColorSpace()));
    }

    void packedPixels_data()
    {
        // The row names give the order of the bytes in memory. The step is the number of bytes per
        // pixel, and rgbOrder tells whether red comes before blue.
        QTest::addColumn<int>("layout");
        QTest::addColumn<int>("step");
        QTest::addColumn<bool>("rgbOrder");
        QTest::newRow("B G R") << int(Frame::PackedLayout::Bgr24) << 3 << false;
        QTest::newRow("R G B") << int(Frame::PackedLayout::Rgb24) << 3 << true;
        QTest::newRow("x B G R") << int(Frame::PackedLayout::Xbgr32) << 4 << false;
        QTest::newRow("x R G B") << int(Frame::PackedLayout::Xrgb32) << 4 << true;
    }
    void packedPixels()
    {
        // Every width around the vector steps (4 and 16 pixels), each from a buffer exactly as
        // long as its pixels, so that a read past the last one shows under AddressSanitizer.
        QFETCH(int, layout);
        QFETCH(int, step);
        QFETCH(bool, rgbOrder);
        // Width 0 is included and must write nothing. A width such as 39 goes through two steps of
        // 16, one of 4 and three single pixels.
        for (int width = 0; width <= 40; ++width) {
            std::vector<uchar> in(size_t(width) * step);
            for (size_t i = 0; i < in.size(); ++i)
                in[i] = uchar(i * 37 + 11);
            // One element more than the pixels need, filled with a marker. The check after the
            // inner loop finds it unchanged unless the conversion writes past its width.
            std::vector<quint32> out(size_t(width) + 1, 0x12345678u);
            Frame::packedToRgb32(Frame::PackedLayout(layout), in.data(), out.data(), width);
            for (int x = 0; x < width; ++x) {
                // The offset step - 3 passes over the unused leading byte of the 32-bit layouts
                // and is 0 for the 24-bit ones: pixel 2 of a 4-byte layout has its colours at 2 *
                // 4 + 1 = 9. The expected value comes from qRgb(), so alpha must be 255 whatever
                // the unused byte holds.
                const uchar *p = in.data() + qsizetype(x) * step + (step - 3);
                const quint32 expected = rgbOrder ? qRgb(p[0], p[1], p[2]) : qRgb(p[2], p[1], p[0]);
                QVERIFY2(out[size_t(x)] == expected, qPrintable(QStringLiteral("width %1 pixel %2").arg(width).arg(x)));
            }
            QCOMPARE(out[size_t(width)], 0x12345678u);
        }
    }

    void inflateExactly_data()
    {
        // A zlib stream of 100000 patterned bytes, inflated into buffers of other sizes, cut,
        // damaged or followed by padding.
        QTest::addColumn<int>("streamBytes"); // how much of the compressed stream is given (-1: all)
        QTest::addColumn<int>("extraBytes");  // padding after it
        QTest::addColumn<int>("corruptAt");   // a byte flipped there (-1: none)
        QTest::addColumn<int>("outSize");
        QTest::addColumn<int>("expected");
        // This must equal the size of the plain data built in inflateExactly(), since the rows
        // with one byte more or less depend on it.
        const int n = 100000;
        QTest::newRow("exact") << -1 << 0 << -1 << n << int(Frame::InflateResult::Ok);
        QTest::newRow("padding after the stream") << -1 << 7 << -1 << n << int(Frame::InflateResult::Ok);
        QTest::newRow("more room than the stream fills") << -1 << 0 << -1 << n + 1 << int(Frame::InflateResult::Short);
        QTest::newRow("less room than the stream fills") << -1 << 0 << -1 << n - 1 << int(Frame::InflateResult::Long);
        QTest::newRow("no room at all") << -1 << 0 << -1 << 0 << int(Frame::InflateResult::Long);
        QTest::newRow("cut in the middle") << 200 << 0 << -1 << n << int(Frame::InflateResult::Short);
        // -3 removes the last two bytes, half of the four-byte checksum. All the data can be
        // inflated by then, yet the result is Short, because a stream counts as complete only with
        // its whole checksum.
        QTest::newRow("cut before the checksum") << -3 << 0 << -1 << n << int(Frame::InflateResult::Short);
        QTest::newRow("no input") << 0 << 0 << -1 << n << int(Frame::InflateResult::Short);
        // The first byte of a zlib header names the compression method in its low four bits. The
        // flip turns 0x78 into 0x22, so method 8, the only one zlib knows, becomes 2.
        QTest::newRow("bad header") << -1 << 0 << 0 << n << int(Frame::InflateResult::Corrupt);
        // -2 is the second byte from the end, inside the checksum. The data itself inflates
        // without error, so only comparing the checksum can find this.
        QTest::newRow("bad checksum") << -1 << 0 << -2 << n << int(Frame::InflateResult::Corrupt);
    }
    void inflateExactly()
    {
        QFETCH(int, streamBytes);
        QFETCH(int, extraBytes);
        QFETCH(int, corruptAt);
        QFETCH(int, outSize);
        QFETCH(int, expected);
        QByteArray plain(100000, Qt::Uninitialized);
        for (int i = 0; i < plain.size(); ++i)
            plain[i] = char((i * 7) % 251 + (i / 1000));
        QByteArray stream = qCompress(plain).mid(4); // qCompress puts a length before the zlib stream
        // The damage is done first, while negative positions still count from the end of the whole
        // stream; cutting and padding follow. As -1 means none or all, a negative streamBytes
        // removes one byte less than its size, while a negative corruptAt counts from the end
        // directly.
        if (corruptAt != -1)
            stream[corruptAt < 0 ? stream.size() + corruptAt : corruptAt] ^= 0x5a;
        if (streamBytes >= 0)
            stream.truncate(streamBytes);
        else if (streamBytes < -1)
            stream.chop(-streamBytes - 1);
        stream.append(QByteArray(extraBytes, '\x33'));
        // Exactly sized, so that a write past the end shows under AddressSanitizer.
        std::vector<uchar> out(static_cast<size_t>(outSize));
        const auto result = Frame::inflateExactly(reinterpret_cast<const uchar *>(stream.constData()), stream.size(),
                                                  out.data(), qsizetype(out.size()));
        QCOMPARE(int(result), expected);
        // The contents are compared only for Ok. For the other results the test makes no claim
        // about what the output holds.
        if (result == Frame::InflateResult::Ok)
            QVERIFY(std::equal(out.begin(), out.end(), plain.constBegin(), [](uchar a, char b) { return a == uchar(b); }));
    }

    void inflateBomb()
    {
        // 64 MiB of zeros deflate to about 64 KiB; inflating them into a 4 KiB tile must stop at
        // the tile's end rather than inflate the rest.
        const QByteArray stream = qCompress(QByteArray(64 << 20, '\0'), 9).mid(4);
        std::vector<uchar> out(4096);
        QCOMPARE(int(Frame::inflateExactly(reinterpret_cast<const uchar *>(stream.constData()), stream.size(),
                                           out.data(), qsizetype(out.size()))),
                 int(Frame::InflateResult::Long));
    }


    void checkedProduct_data()
    {
        QTest::addColumn<qint64>("a");
        QTest::addColumn<qint64>("b");
        QTest::addColumn<qint64>("c");
        QTest::addColumn<bool>("fits");
        QTest::addColumn<qint64>("product");
        QTest::newRow("small") << qint64(300000) << qint64(300000) << qint64(16) << true << qint64(1440000000000);
        QTest::newRow("zero side") << qint64(0) << qint64(1) << qint64(4) << true << qint64(0);
        // The largest qint64 is itself a valid product, so the overflow check must not refuse it.
        QTest::newRow("largest") << qint64(1) << qint64(1) << std::numeric_limits<qint64>::max() << true
                                 << std::numeric_limits<qint64>::max();
        // 2^32 * 2^31 is 2^63, one more than a qint64 can hold. In the next row the first product,
        // 2^62, still fits, and only the third factor takes it to 2^63, so each multiplication
        // needs its own check.
        QTest::newRow("overflow in a x b") << (qint64(1) << 32) << (qint64(1) << 31) << qint64(1) << false << qint64(0);
        QTest::newRow("overflow in x c") << (qint64(1) << 31) << (qint64(1) << 31) << qint64(2) << false << qint64(0);
        QTest::newRow("negative") << qint64(-1) << qint64(1) << qint64(1) << false << qint64(0);
        // The true product is 4, but a negative factor is refused whatever the sign of the result.
        QTest::newRow("negative pair") << qint64(-2) << qint64(-2) << qint64(1) << false << qint64(0);
    }
    void checkedProduct()
    {
        QFETCH(qint64, a);
        QFETCH(qint64, b);
        QFETCH(qint64, c);
        QFETCH(bool, fits);
        QFETCH(qint64, product);
        const std::optional<qint64> got = Frame::checkedProduct(a, b, c);
        QCOMPARE(got.has_value(), fits);
        if (fits)
            QCOMPARE(*got, product);
        // The bounded form refuses what does not fit and what lies above its limit.
        QCOMPARE(Frame::checkedProductAtMost(Frame::MaxBlockBytes, a, b, c).has_value(),
                 fits && product <= Frame::MaxBlockBytes);
    }

    void limits()
    {
        // The limit is inclusive, and each side is checked alone, so a small side does not make up
        // for a large one.
        QVERIFY(Frame::sidesAtMost(65535, 65535, Frame::MaxSide16Bit));
        QVERIFY(!Frame::sidesAtMost(65536, 1, Frame::MaxSide16Bit));
        QVERIFY(!Frame::sidesAtMost(1, 65536, Frame::MaxSide16Bit));
        // The argument is in megabytes and the result in bytes: 256 gives 268435456. Zero and
        // negative values both give 0.
        QCOMPARE(Frame::allocationBudgetOf(0), qint64(0));
        QCOMPARE(Frame::allocationBudgetOf(-5), qint64(0));
        QCOMPARE(Frame::allocationBudgetOf(256), qint64(256) << 20);
        // The shift has to be done in 64 bits; in an int, anything from 2048 megabytes up would
        // overflow.
        QCOMPARE(Frame::allocationBudgetOf(std::numeric_limits<int>::max()), qint64(std::numeric_limits<int>::max()) << 20);
        // A budget of 0 means no limit, not no room, so even 2^40 bytes pass. Any other budget is
        // inclusive.
        QVERIFY(Frame::withinBudget(qint64(1) << 40, 0));
        QVERIFY(Frame::withinBudget(1024, 1024));
        QVERIFY(!Frame::withinBudget(1025, 1024));

        const int saved = QImageReader::allocationLimit();
        QImageReader::setAllocationLimit(3);
        // The budget follows the current limit of QImageReader at each call. A limit of 0, with
        // which Qt turns its own check off, becomes the budget that withinBudget() takes as
        // unlimited.
        QCOMPARE(Frame::allocationBudget(), qint64(3) << 20);
        QImageReader::setAllocationLimit(0);
        QCOMPARE(Frame::allocationBudget(), qint64(0));
        QImageReader::setAllocationLimit(saved);
    }

    void readExactly_data()
    {
        QTest::addColumn<int>("device"); // 0 QBuffer, 1 random access in pieces, 2 pipe in pieces
        QTest::addColumn<qint64>("count");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<int>("received");
        for (int device = 0; device < 3; ++device) {
            const QByteArray name = QByteArrayList{"buffer", "random access", "pipe"}.at(device);
            QTest::newRow(name + ", all") << device << qint64(5000) << true << 5000;
            QTest::newRow(name + ", part") << device << qint64(1234) << true << 1234;
            QTest::newRow(name + ", none") << device << qint64(0) << true << 0;
            // A random-access device refuses a count past its end before reading anything; a
            // pipe gives what it has.
            QTest::newRow(name + ", one too many") << device << qint64(5001) << false << (device == 2 ? 5000 : 0);
            QTest::newRow(name + ", lying length") << device << Frame::MaxBlockBytes << false << (device == 2 ? 5000 : 0);
            // A count above the cap is refused before the device is touched, so even the pipe
            // gives nothing here, unlike in the row before, where the count is exactly the cap. A
            // negative count is refused in the same way.
            QTest::newRow(name + ", above the block cap") << device << Frame::MaxBlockBytes + 1 << false << 0;
            QTest::newRow(name + ", negative") << device << qint64(-1) << false << 0;
        }
    }
    void readExactly()
    {
        QFETCH(int, device);
        QFETCH(qint64, count);
        QFETCH(bool, ok);
        QFETCH(int, received);
        // Fresh devices for each row, because reading moves their positions.
        ThreeDevices devices;
        const QByteArray &data = devices.data;
        // Whatever the array held must be gone even when the call fails: the refused rows expect a
        // size of 0, not 5.
        QByteArray out("stale");
        QCOMPARE(Frame::readExactly(devices.at(device), count, &out), ok);
        QCOMPARE(out.size(), received);
        QCOMPARE(out, data.left(received));
        // A lying length never makes the buffer much larger than the data (one piece of a
        // pipe's read at most), let alone the length.
        QVERIFY(out.capacity() <= qsizetype(4) << 20);
    }

    void skipExactly_data()
    {
        QTest::addColumn<int>("device");
        QTest::addColumn<qint64>("count");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<int>("next"); // the next byte read afterwards, -1 for none
        for (int device = 0; device < 3; ++device) {
            const QByteArray name = QByteArrayList{"buffer", "random access", "pipe"}.at(device);
            QTest::newRow(name + ", none") << device << qint64(0) << true << 0;
            QTest::newRow(name + ", some") << device << qint64(4321) << true << 4321;
            QTest::newRow(name + ", to the end") << device << qint64(5000) << true << -1;
            // Skipping too far fails but still leaves the device at its end, whereas a negative
            // count fails without moving it, so byte 0 comes next.
            QTest::newRow(name + ", past the end") << device << qint64(5001) << false << -1;
            QTest::newRow(name + ", far past the end") << device << (qint64(1) << 40) << false << -1;
            QTest::newRow(name + ", negative") << device << qint64(-3) << false << 0;
        }
    }
    void skipExactly()
    {
        QFETCH(int, device);
        QFETCH(qint64, count);
        QFETCH(bool, ok);
        QFETCH(int, next);
        ThreeDevices devices;
        QCOMPARE(Frame::skipExactly(devices.at(device), count), ok);
        {
            // Through a stream: the same, a short skip marks the stream, and a failed stream
            // skips nothing more.
            ThreeDevices again;
            QDataStream stream(again.at(device));
            QCOMPARE(Frame::skipExactly(stream, count), ok);
            // The condition groups as (ok || count < 0). A negative count makes the call return
            // false but leaves the status Ok, because nothing was read past the end.
            QCOMPARE(stream.status(), ok || count < 0 ? QDataStream::Ok : QDataStream::ReadPastEnd);
            if (stream.status() == QDataStream::Ok) {
                const QByteArray next = again.at(device)->peek(1);
                // Any status other than Ok must stop the skip. The peeks before and after show
                // that the device did not move. In the row that ends at byte 5000 both peeks are
                // empty.
                stream.setStatus(QDataStream::ReadCorruptData);
                QVERIFY(!Frame::skipExactly(stream, 1));
                QCOMPARE(again.at(device)->peek(1), next);
            }
        }
        // This looks at the first set of devices, skipped directly at the top of the function, not
        // at the one used through the stream.
        char c = 0;
        if (next < 0) {
            QVERIFY(!devices.at(device)->getChar(&c));
        } else {
            QVERIFY(devices.at(device)->getChar(&c));
            QCOMPARE(c, char(next * 7));
        }
    }

    void inputWindowPackets_data() { threeDeviceRows(); }
    void inputWindowPackets()
    {
        // Packets come whole however the device splits them, and what was read ahead goes back:
        // the device is left just after the bytes consumed, ready for whatever follows.
        QFETCH(int, device);
        ThreeDevices devices;
        QIODevice *io = devices.at(device);
        {
            Frame::InputWindow in(io, Frame::InputWindow::Leave::AfterConsumed, Frame::InputWindow::InMemory::View);
            const uchar *p = in.need(3000);
            QVERIFY(p);
            QVERIFY(std::memcmp(p, devices.data.constData(), 3000) == 0);
            in.consume(2999);
            p = in.need(2);
            QVERIFY(p);
            QCOMPARE(p[1], uchar(devices.data.at(3000)));
            in.consume(1);
            QCOMPARE(in.consumed(), qint64(3000));
            QVERIFY(!in.need(2001)); // one byte more than is left
            QVERIFY(in.failed());
            QCOMPARE(in.error(), device == 2); // the test pipe reports its end as a failed read
        }
        char c = 0;
        QVERIFY(io->getChar(&c));
        QCOMPARE(c, devices.data.at(3000));
        const QByteArray rest = readToEnd(io);
        QCOMPARE(rest.size(), devices.data.size() - 3001);
        QCOMPARE(rest, devices.data.mid(3001));
    }

    void inputWindowBytes_data()
    {
        QTest::addColumn<int>("device");
        QTest::addColumn<bool>("giveBack");
        QTest::addColumn<bool>("view"); // a QBuffer viewed in place, not copied
        QTest::addColumn<qsizetype>("chunk");
        for (int device = 0; device < 3; ++device) {
            const QByteArray name = QByteArrayList { "buffer", "random access", "pipe" }.at(device);
            QTest::newRow(name + ", read ahead") << device << false << false << qsizetype(1000);
            QTest::newRow(name + ", given back") << device << true << false << qsizetype(1000);
            QTest::newRow(name + ", small chunks") << device << true << false << qsizetype(16);
        }
        QTest::newRow("buffer viewed, read ahead") << 0 << false << true << qsizetype(1000);
        QTest::newRow("buffer viewed, given back") << 0 << true << true << qsizetype(1000);
    }
    void inputWindowBytes()
    {
        // Bytes one at a time, copies small and large (past the buffer, straight from the
        // device), skips and the buffer itself hand out the data in order; the end is the end,
        // not an error.
        QFETCH(int, device);
        QFETCH(bool, giveBack);
        QFETCH(bool, view);
        QFETCH(qsizetype, chunk);
        ThreeDevices devices;
        const QByteArray &data = devices.data;
        QIODevice *io = devices.at(device);
        const auto leave = giveBack ? Frame::InputWindow::Leave::AfterConsumed : Frame::InputWindow::Leave::ReadAhead;
        const auto inMemory = view ? Frame::InputWindow::InMemory::View : Frame::InputWindow::InMemory::Copy;
        {
            Frame::InputWindow in(io, leave, inMemory, chunk);
            QCOMPARE(in.getByte(), int(uchar(data.at(0))));
            QByteArray got(10, '\0');
            QCOMPARE(in.read(got.data(), 10), qsizetype(10));
            QCOMPARE(got, data.mid(1, 10));
            got.resize(2500);
            QCOMPARE(in.read(got.data(), 2500), qsizetype(2500));
            QCOMPARE(got, data.mid(11, 2500));
            QCOMPARE(in.skip(489), qsizetype(489));
            QCOMPARE(in.consumed(), qint64(3000));
            QVERIFY(in.refill());
            QVERIFY(in.available() > 0);
            QCOMPARE(in.data()[0], uchar(data.at(3000)));
            in.consume(1);
            QCOMPARE(in.getByte(), int(uchar(data.at(3001))));
            QCOMPARE(in.inPlace(), view);
            got.resize(5000);
            QCOMPARE(in.read(got.data(), 5000), qsizetype(5000 - 3002)); // fewer only at the end
            QCOMPARE(got.left(5000 - 3002), data.mid(3002));
            QVERIFY(in.atEnd());
            QCOMPARE(in.getByte(), -1);
            QCOMPARE(in.skip(1), qsizetype(0));
            QCOMPARE(in.error(), device == 2); // the test pipe reports its end as a failed read
            QVERIFY(!in.failed());
        }
        // Read to the end, the device has nothing more either way.
        QVERIFY(readToEnd(io).isEmpty());

        // Given back from the middle: the device stands just after what was consumed; read
        // ahead it stands past the bytes consumed (a buffer viewed in place at its end).
        ThreeDevices again;
        io = again.at(device);
        {
            Frame::InputWindow in(io, leave, inMemory, chunk);
            QVERIFY(in.need(100));
            in.consume(100);
        }
        const QByteArray rest = readToEnd(io);
        if (giveBack)
            QCOMPARE(rest, data.mid(100));
        else if (view)
            QVERIFY(rest.isEmpty());
        else
            QVERIFY(rest.size() < data.size() - 100 && data.endsWith(rest));
    }

    void inputWindowLimit_data() { threeDeviceRows(); }
    void inputWindowLimit()
    {
        // A limit stops every way of taking bytes at it, the device is never read beyond it, and
        // lifting it goes on where it stopped.
        QFETCH(int, device);
        ThreeDevices devices;
        const QByteArray &data = devices.data;
        QIODevice *io = devices.at(device);
        {
            Frame::InputWindow in(io, Frame::InputWindow::Leave::ReadAhead, Frame::InputWindow::InMemory::View, 256);
            in.skip(500);
            in.setLimit(1000);
            QVERIFY(!in.need(1001));
            QVERIFY(in.failed());
            QVERIFY(in.gather(1000));
            QCOMPARE(in.available(), qsizetype(1000));
            QVERIFY(!in.extend());
            QVERIFY(in.allBuffered());
            QByteArray got(2000, '\0');
            QCOMPARE(in.read(got.data(), 2000), qsizetype(1000));
            QCOMPARE(got.left(1000), data.mid(500, 1000));
            QVERIFY(in.atEnd());
            QCOMPARE(in.getByte(), -1);
            if (device == 1) // a viewed buffer is at its end at once; a pipe has no position
                QCOMPARE(io->pos(), qint64(1500));
            // Nothing can be taken behind a limit of none, nor a negative one.
            in.setLimit(-5);
            QCOMPARE(in.skip(10), qsizetype(0));
            in.clearLimit();
            QCOMPARE(in.getByte(), int(uchar(data.at(1500))));
            // A limit shorter than what is buffered hides the rest until it is lifted.
            QVERIFY(in.gather(200));
            in.setLimit(3);
            QCOMPARE(in.available(), qsizetype(3));
            QCOMPARE(in.skip(5), qsizetype(3));
            in.clearLimit();
            QCOMPARE(in.getByte(), int(uchar(data.at(1504))));
            QCOMPARE(in.consumed(), qint64(1505));
        }
        QCOMPARE(readToEnd(io).isEmpty(), device == 0);
    }

    void inputWindowGatherAndExtend_data() { threeDeviceRows(); }
    void inputWindowGatherAndExtend()
    {
        QFETCH(int, device);
        ThreeDevices devices;
        const QByteArray &data = devices.data;
        Frame::InputWindow in(
            devices.at(device), Frame::InputWindow::Leave::ReadAhead, Frame::InputWindow::InMemory::View, 64);
        // More than there is: all that is left is made available, in one piece.
        QVERIFY(in.gather(1200));
        QVERIFY(in.available() >= 1200);
        in.consume(1200);
        QVERIFY(!in.gather(4000));
        QCOMPARE(in.available(), qsizetype(3800));
        QVERIFY(std::memcmp(in.data(), data.constData() + 1200, 3800) == 0);
        QVERIFY(!in.failed()); // gather is a question, need the demand
        QVERIFY(in.allBuffered());
        QVERIFY(!in.extend());
        // Back to the start: a device that can seek there reads it again.
        QCOMPARE(in.rewind(), device != 2);
        if (device != 2) {
            QCOMPARE(in.consumed(), qint64(0));
            QCOMPARE(in.getByte(), int(uchar(data.at(0))));
        }
    }

    void inputWindowMoveTo_data() { threeDeviceRows(); }
    void inputWindowMoveTo()
    {
        // Within the buffer without a device call, forward on any device, back on one that
        // seeks; freeing the buffer loses nothing.
        QFETCH(int, device);
        ThreeDevices devices;
        const QByteArray &data = devices.data;
        const bool seeks = device != 2;
        Frame::InputWindow in(devices.at(device), Frame::InputWindow::Leave::ReadAhead,
            Frame::InputWindow::InMemory::Copy, 1000);
        QVERIFY(in.need(300));
        in.consume(100);
        QVERIFY(in.moveTo(50));
        QCOMPARE(in.consumed(), qint64(50));
        QCOMPARE(in.getByte(), int(uchar(data.at(50))));
        QVERIFY(in.moveTo(4000));
        QCOMPARE(in.getByte(), int(uchar(data.at(4000))));
        QCOMPARE(in.moveTo(10), seeks);
        if (seeks)
            QCOMPARE(in.getByte(), int(uchar(data.at(10))));
        QVERIFY(!in.moveTo(-1));

        QVERIFY(in.moveTo(seeks ? 1000 : 4100));
        const int at = seeks ? 1000 : 4100;
        QVERIFY(in.need(200));
        in.consume(7);
        in.release(); // the bytes read ahead come again
        QCOMPARE(in.consumed(), qint64(at + 7));
        QByteArray got(50, '\0');
        QCOMPARE(in.read(got.data(), 50), qsizetype(50));
        QCOMPARE(got, data.mid(at + 7, 50));

        in.setLimit(10);
        QVERIFY(!in.moveTo(at + 100)); // beyond the limit
        in.clearLimit();
        QVERIFY(!in.moveTo(6000)); // beyond the end
    }

    void inputWindowSharesADevice_data()
    {
        QTest::addColumn<int>("device");
        QTest::newRow("buffer, copied") << 0;
        QTest::newRow("random access, short reads") << 1;
    }
    void inputWindowSharesADevice()
    {
        // Two windows and a reader of its own on one random-access device, taking turns: each
        // window's refills read where its own bytes go on, wherever the others left the device.
        QFETCH(int, device);
        ThreeDevices devices;
        QIODevice *io = devices.at(device);
        const QByteArray &data = devices.data;
        Frame::InputWindow low(io, Frame::InputWindow::Leave::ReadAhead, Frame::InputWindow::InMemory::Copy, 300);
        Frame::InputWindow high(io, Frame::InputWindow::Leave::ReadAhead, Frame::InputWindow::InMemory::Copy, 300);
        QVERIFY(low.moveTo(0));
        QVERIFY(high.moveTo(2500));
        for (int step = 0; step < 8; ++step) {
            const uchar *a = low.need(250);
            QVERIFY(a);
            QVERIFY(std::memcmp(a, data.constData() + 250 * step, 250) == 0);
            low.consume(250);
            const uchar *b = high.need(250);
            QVERIFY(b);
            QVERIFY(std::memcmp(b, data.constData() + 2500 + 250 * step, 250) == 0);
            high.consume(250);
            QVERIFY(io->seek(4900 - 10 * step));
            QCOMPARE(io->read(1), data.mid(4900 - 10 * step, 1));
        }
    }

    void inputWindowExtendsAsDataArrives()
    {
        // Each extend is one read behind what is kept, the buffer growing when the kept bytes
        // fill it; a rewind while the start is still buffered reads nothing.
        ThreeDevices devices;
        const QByteArray &data = devices.data;
        Frame::InputWindow in(
            devices.at(1), Frame::InputWindow::Leave::ReadAhead, Frame::InputWindow::InMemory::Copy, 1000);
        QVERIFY(in.extend());
        QCOMPARE(in.available(), qsizetype(777));
        QVERIFY(in.extend());
        QCOMPARE(in.available(), qsizetype(1000)); // the chunk was full
        QVERIFY(in.extend());
        QCOMPARE(in.available(), qsizetype(1777)); // doubled, one more read
        QVERIFY(std::memcmp(in.data(), data.constData(), 1777) == 0);
        QVERIFY(in.rewind());
        QCOMPARE(in.available(), qsizetype(1777));
        in.consume(1000);
        QVERIFY(in.extend());
        QCOMPARE(in.available(), qsizetype(777 + 777));
        QVERIFY(std::memcmp(in.data(), data.constData() + 1000, 1554) == 0);
        QVERIFY(in.rewind()); // the start is gone: read again
        QCOMPARE(in.available(), qsizetype(0));
        QVERIFY(in.gather(10));
        QVERIFY(std::memcmp(in.data(), data.constData(), 10) == 0);
    }

    void inputWindowWithoutData()
    {
        // No device, an empty one and a failing one: nothing comes, and only the failing one
        // is an error.
        Frame::InputWindow none(nullptr);
        QCOMPARE(none.getByte(), -1);
        QVERIFY(none.atEnd());
        QVERIFY(!none.need(1));
        QVERIFY(!none.error());
        QVERIFY(!none.rewind());

        TestCommon::RandomAccessDevice empty { QByteArray() };
        Frame::InputWindow nothing(&empty, Frame::InputWindow::Leave::AfterConsumed);
        QVERIFY(nothing.atEnd());
        QVERIFY(!nothing.error());

        BrokenPipe broken;
        Frame::InputWindow failing(&broken);
        QCOMPARE(failing.getByte(), -1);
        char c;
        QCOMPARE(failing.read(&c, 1), qsizetype(0));
        QVERIFY(failing.error());
    }

private:
    static void threeDeviceRows()
    {
        QTest::addColumn<int>("device");
        for (int device = 0; device < 3; ++device)
            QTest::newRow(QByteArrayList { "buffer", "random access", "pipe" }.at(device)) << device;
    }
    // readAll() stops at a short read of the random-access device, and atEnd() is true for a
    // pipe whose buffer is empty when it says nothing of what is to come.
    static QByteArray readToEnd(QIODevice *io)
    {
        QByteArray rest;
        for (;;) {
            const QByteArray piece = io->read(4096);
            if (piece.isEmpty())
                return rest;
            rest += piece;
        }
    }
};

// The class with Q_OBJECT is defined in a .cpp file, so the code that moc generates for it is
// included below, where the class is already known.
LUMO_TEST_MAIN(TestFrame)
#include "tst_frame.moc"
