// SPDX-License-Identifier: MIT
// The ANI reader through Qt's plug-in loader: frame and step order, delays, texts, sizes,
// jumps, the count checks of the scan, and the plug-in's capabilities. The fixtures are built
// byte by byte by tests/data/ani/make-fixtures.py around ICO/CUR payloads written by
// ImageMagick (and, for the frames with PNG data, Pillow); frameN.png is ImageMagick's decode of
// payload N.
#include "ani/anihandler.h"
#include "testcommon.h"

#include <QBuffer>
#include <QColorSpace>
#include <QFile>
#include <QImageReader>
#include <QImageWriter>
#include <QMovie>
#include <QRegularExpression>
#include <QtEndian>

#include <cstring>

namespace {

// ICO and CUR payloads are lossless 32-bit bitmaps, so frames match exactly once the
// reference is in the decoded frame's own pixel format (Qt's reader hands frames out
// premultiplied; comparing after un-premultiplying only one side would round differently).
constexpr double FrameTolerance = 0;

QImage referenceFrame(int index, QImage::Format format)
{
    return QImage(TestCommon::fixturePath(QStringLiteral("ani/frame%1.png").arg(index))).convertToFormat(format);
}

// What Qt's cursor reader makes of one icon file on its own.
QImage cursorReaderImage(const QByteArray &icon)
{
    QBuffer buffer;
    buffer.setData(icon);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "cur");
    reader.setAutoDetectImageFormat(false);
    return reader.read();
}

// The data of every "icon" chunk of a well-formed animation, in file order.
QList<QByteArray> iconPayloads(const QByteArray &animation)
{
    QList<QByteArray> payloads;
    qsizetype pos = animation.indexOf("fram");
    if (pos < 0)
        return payloads;
    pos += 4;
    while (pos + 8 <= animation.size() && animation.mid(pos, 4) == "icon") {
        const qsizetype size = qFromLittleEndian<quint32>(animation.constData() + pos + 4);
        payloads.append(animation.mid(pos + 8, size));
        pos += 8 + size;
    }
    return payloads;
}

// The first way in which two images differ in anything a reader hands out (pixels, format,
// palette, colour space, resolution, texts); empty when they are the same.
QString imageDifference(const QImage &actual, const QImage &expected)
{
    if (actual.isNull() != expected.isNull())
        return QStringLiteral("null: %1, expected %2").arg(actual.isNull()).arg(expected.isNull());
    if (actual.format() != expected.format())
        return QStringLiteral("format %1, expected %2").arg(actual.format()).arg(expected.format());
    if (actual.size() != expected.size())
        return QStringLiteral("size differs");
    if (actual.colorTable() != expected.colorTable())
        return QStringLiteral("colour table differs");
    if (actual.colorSpace() != expected.colorSpace())
        return QStringLiteral("colour space %1, expected %2")
            .arg(actual.colorSpace().description(), expected.colorSpace().description());
    if (actual.dotsPerMeterX() != expected.dotsPerMeterX() || actual.dotsPerMeterY() != expected.dotsPerMeterY())
        return QStringLiteral("resolution differs");
    if (actual.textKeys() != expected.textKeys())
        return QStringLiteral("texts %1, expected %2")
            .arg(actual.textKeys().join(QLatin1Char(',')), expected.textKeys().join(QLatin1Char(',')));
    for (const QString &key : expected.textKeys()) {
        if (actual.text(key) != expected.text(key))
            return QStringLiteral("text %1: %2, expected %3").arg(key, actual.text(key), expected.text(key));
    }
    const qsizetype lineBytes = (qsizetype(expected.width()) * expected.depth() + 7) / 8;
    for (int y = 0; y < expected.height(); ++y) {
        if (std::memcmp(actual.constScanLine(y), expected.constScanLine(y), lineBytes) != 0)
            return QStringLiteral("pixels differ in line %1").arg(y);
    }
    return QString();
}

// An icon file (type 1) whose one entry is the given PNG, with a bit count of 32.
QByteArray pngIcon(const QByteArray &png)
{
    char entry[16] = { 0, 0, 0, 0, 1, 0, 32, 0 };
    qToLittleEndian(quint32(png.size()), entry + 8);
    qToLittleEndian(quint32(22), entry + 12);
    return QByteArray("\0\0\1\0\1\0", 6) + QByteArray(entry, 16) + png;
}

// One icon file as the only frame of an animation.
QByteArray singleFrameAnimation(const QByteArray &icon)
{
    auto u32 = [](quint32 value) {
        char bytes[4];
        qToLittleEndian(value, bytes);
        return QByteArray(bytes, 4);
    };
    QByteArray header;
    for (quint32 value : { 36u, 1u, 1u, 0u, 0u, 32u, 1u, 6u, 1u })
        header += u32(value);
    const QByteArray frames = QByteArray("fram") + "icon" + u32(quint32(icon.size())) + icon;
    const QByteArray body
        = QByteArray("ACON") + "anih" + u32(36) + header + "LIST" + u32(quint32(frames.size())) + frames;
    return QByteArray("RIFF") + u32(quint32(body.size())) + body;
}

// A random-access device over fixed bytes whose reads reach readData unsplit and unbuffered;
// it keeps the largest read asked of it.
class ReadSizeDevice : public QIODevice
{
public:
    explicit ReadSizeDevice(const QByteArray &data)
        : m_data(data)
    {
        open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    }
    qint64 size() const override { return m_data.size(); }
    qint64 largestRead = 0;

protected:
    qint64 readData(char *out, qint64 maxSize) override
    {
        largestRead = qMax(largestRead, maxSize);
        const qint64 count = qBound<qint64>(0, m_data.size() - pos(), maxSize);
        std::memcpy(out, m_data.constData() + pos(), size_t(count));
        return count;
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    QByteArray m_data;
};

} // namespace

class TestAni : public QObject
{
    Q_OBJECT

private slots:
    void detectedByContent()
    {
        QByteArray data = TestCommon::readFixture(QStringLiteral("ani/plain.ani"));
        QBuffer buffer(&data);
        buffer.open(QIODevice::ReadOnly);
        QImageReader reader(&buffer);
        QCOMPARE(reader.format(), QByteArray("ani"));
        QCOMPARE(reader.read().size(), QSize(32, 32));
    }

    // Frames delivered in step order, with their delays, compared with ImageMagick's decode.
    void steps_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QList<int>>("frames");
        QTest::addColumn<QList<int>>("delays");
        // iDispRate 6 without "rate": 6 * 1000 / 60 = 100 ms for every step.
        QTest::newRow("no seq") << "plain.ani" << QList<int> { 0, 1, 2 } << QList<int> { 100, 100, 100 };
        QTest::newRow("seq 0 1 0 2") << "seq0102.ani" << QList<int> { 0, 1, 0, 2 } << QList<int> { 166, 333, 500, 666 };
        // The first read takes the first frame of the file whatever the step order says.
        QTest::newRow("seq 2 0 1") << "seq201.ani" << QList<int> { 0, 0, 1 } << QList<int> { 100, 100, 100 };
        QTest::newRow("identity seq") << "seqidentity.ani" << QList<int> { 0, 1, 2, 3 }
                                      << QList<int> { 100, 100, 100, 100 };
        QTest::newRow("rates") << "rates.ani" << QList<int> { 0, 1, 2 } << QList<int> { 166, 333, 500 };
    }
    void steps()
    {
        QFETCH(QString, file);
        QFETCH(QList<int>, frames);
        QFETCH(QList<int>, delays);
        QByteArray data = TestCommon::readFixture(QStringLiteral("ani/") + file);
        QBuffer buffer(&data);
        buffer.open(QIODevice::ReadOnly);
        QImageReader reader(&buffer, "ani");
        QCOMPARE(reader.imageCount(), frames.size());
        QCOMPARE(reader.loopCount(), -1);
        QVERIFY(reader.supportsAnimation());
        for (qsizetype step = 0; step < frames.size(); ++step) {
            QCOMPARE(reader.currentImageNumber(), int(step));
            const QImage image = reader.read();
            QVERIFY2(!image.isNull(), qPrintable(reader.errorString()));
            LUMO_COMPARE_IMAGES(image, referenceFrame(frames.at(step), image.format()), FrameTolerance);
            QCOMPARE(reader.nextImageDelay(), delays.at(step));
        }
    }

    // How applications play animations: QMovie over a file, with jumps through the reader.
    void movie()
    {
        QMovie movie(TestCommon::fixturePath(QStringLiteral("ani/seq0102.ani")));
        QVERIFY(movie.isValid());
        QCOMPARE(movie.format(), QByteArray("ani"));
        QCOMPARE(movie.frameCount(), 4);
        const QList<int> frames { 0, 1, 0, 2 };
        for (int step = 0; step < 4; ++step) {
            QVERIFY(movie.jumpToNextFrame());
            const QImage image = movie.currentImage();
            LUMO_COMPARE_IMAGES(image, referenceFrame(frames.at(step), image.format()), FrameTolerance);
        }
        QVERIFY(movie.jumpToFrame(1));
        const QImage image = movie.currentImage();
        LUMO_COMPARE_IMAGES(image, referenceFrame(1, image.format()), FrameTolerance);
    }

    void delayBeforeFirstRead()
    {
        // With rates (10, 20, 30), before any read the last rate applies: 30 * 1000 / 60.
        QByteArray data = TestCommon::readFixture(QStringLiteral("ani/rates.ani"));
        QBuffer buffer(&data);
        buffer.open(QIODevice::ReadOnly);
        ANIHandler handler;
        handler.setDevice(&buffer);
        QCOMPARE(handler.nextImageDelay(), 500);
    }

    void options_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QSize>("size");
        QTest::addColumn<QString>("description");
        QTest::addColumn<QString>("name");
        QTest::newRow("both texts") << "plain.ani" << QSize(32, 32) << "Title: Spinner\n\nAuthor: Lumo Team\n\n"
                                    << "Spinner";
        QTest::newRow("author only") << "rates.ani" << QSize(32, 32) << "Author: Only Author\n\n"
                                     << "";
        QTest::newRow("no texts") << "seq0102.ani" << QSize(32, 32) << ""
                                  << "";
        // A header without a size takes the first frame's icon directory entry...
        QTest::newRow("size from frame") << "sizefromframe.ani" << QSize(32, 32) << ""
                                         << "";
        // ...where a side of 256 is stored as 0.
        QTest::newRow("256 icon") << "size256.ani" << QSize(0, 0) << ""
                                  << "";
    }
    void options()
    {
        QFETCH(QString, file);
        QFETCH(QSize, size);
        QFETCH(QString, description);
        QFETCH(QString, name);
        QByteArray data = TestCommon::readFixture(QStringLiteral("ani/") + file);
        QBuffer buffer(&data);
        buffer.open(QIODevice::ReadOnly);
        ANIHandler handler;
        handler.setDevice(&buffer);
        QCOMPARE(handler.option(QImageIOHandler::Size).toSize(), size);
        QCOMPARE(handler.option(QImageIOHandler::Description).toString(), description);
        QCOMPARE(handler.option(QImageIOHandler::Name).toString(), name);
        QCOMPARE(handler.option(QImageIOHandler::Animation), QVariant(true));
        QVERIFY(!handler.option(QImageIOHandler::ImageFormat).isValid());
        QVERIFY(!handler.supportsOption(QImageIOHandler::ImageFormat));
        QCOMPARE(buffer.pos(), 0); // the scan restores the position

        // Through the loader the size and texts reach the image reader as well; it splits the
        // description into keyed texts.
        QImageReader reader(&buffer, "ani");
        QCOMPARE(reader.size(), size);
        QCOMPARE(reader.text(QStringLiteral("Title")), name);
    }

    void jumps()
    {
        QByteArray data = TestCommon::readFixture(QStringLiteral("ani/seq0102.ani"));
        QBuffer buffer(&data);
        buffer.open(QIODevice::ReadOnly);
        ANIHandler handler;
        handler.setDevice(&buffer);
        QImage image;
        QVERIFY(handler.jumpToImage(3));
        QCOMPARE(handler.currentImageNumber(), 3);
        QVERIFY(handler.read(&image));
        LUMO_COMPARE_IMAGES(image, referenceFrame(2, image.format()), FrameTolerance);
        QVERIFY(handler.jumpToImage(1));
        QVERIFY(handler.read(&image));
        LUMO_COMPARE_IMAGES(image, referenceFrame(1, image.format()), FrameTolerance);
        QVERIFY(handler.jumpToNextImage()); // step 2 -> 3
        QCOMPARE(handler.currentImageNumber(), 3);
        QVERIFY(!handler.jumpToImage(4));
        QVERIFY(!handler.jumpToImage(-1));
    }

    void jumpsWithoutSeq()
    {
        QByteArray data = TestCommon::readFixture(QStringLiteral("ani/plain.ani"));
        QBuffer buffer(&data);
        buffer.open(QIODevice::ReadOnly);
        ANIHandler handler;
        handler.setDevice(&buffer);
        QImage image;
        for (int i = 0; i < 3; ++i)
            QVERIFY(handler.read(&image));
        // Back: rewinds to the first frame and steps forward once.
        QVERIFY(handler.jumpToImage(1));
        QVERIFY(handler.read(&image));
        LUMO_COMPARE_IMAGES(image, referenceFrame(1, image.format()), FrameTolerance);
        QVERIFY(handler.jumpToImage(0));
        QVERIFY(handler.jumpToNextImage());
        QVERIFY(handler.jumpToNextImage());
        QCOMPARE(handler.currentImageNumber(), 2);
        QVERIFY(handler.read(&image));
        LUMO_COMPARE_IMAGES(image, referenceFrame(2, image.format()), FrameTolerance);
        QVERIFY(!handler.jumpToNextImage()); // past the last frame
        QVERIFY(handler.jumpToImage(0));
        QVERIFY(!handler.jumpToImage(3)); // not below nFrames
    }

    void canReadAtFrame()
    {
        // A host may ask again while positioned at the next "icon" chunk of the animation.
        QByteArray data = TestCommon::readFixture(QStringLiteral("ani/plain.ani"));
        const qsizetype icon = data.indexOf("icon");
        QVERIFY(icon > 0);
        QBuffer buffer(&data);
        buffer.open(QIODevice::ReadOnly);
        buffer.seek(icon);
        ANIHandler handler;
        handler.setDevice(&buffer);
        QVERIFY(!ANIHandler::canRead(&buffer));
        QVERIFY(handler.canRead());
        QCOMPARE(handler.format(), QByteArray("ani"));
        buffer.seek(icon + 1);
        QVERIFY(!handler.canRead());
    }

    void refused_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("message");
        QTest::newRow("anih size") << "bad-anih-size.ani"
                                   << "anih chunk size does not match ANIHEADER size";
        QTest::newRow("steps not frames")
            << "steps-not-frames.ani"
            << "ANIHandler: 'nSteps' is not equal to 'nFrames' but no 'seq' entries were provided";
        QTest::newRow("seq count") << "seq-count.ani"
                                   << "ANIHandler: count of entries in 'seq' does not match 'nSteps' in anih";
        QTest::newRow("rate count") << "rate-count.ani"
                                    << "ANIHandler: count of entries in 'rate' does not match 'nSteps' in anih";
        QTest::newRow("frame count") << "frame-count.ani"
                                     << "ANIHandler: number of actual frames does not match 'nFrames' in anih";
        QTest::newRow("misaligned rate") << "misaligned-rate.ani"
                                         << "";
        QTest::newRow("truncated header") << "truncated-header.ani"
                                          << "";
        QTest::newRow("riff size 0") << "riffsize0.ani"
                                     << "";
    }
    void refused()
    {
        QFETCH(QString, file);
        QFETCH(QString, message);
        QByteArray data = TestCommon::readFixture(QStringLiteral("ani/") + file);
        QVERIFY(!data.isEmpty());
        QBuffer buffer(&data);
        buffer.open(QIODevice::ReadOnly);
        ANIHandler handler;
        handler.setDevice(&buffer);
        // Every operation rescans a failed file, so the warning comes once per call.
        const int calls = 7;
        if (!message.isEmpty()) {
            for (int i = 0; i < calls; ++i)
                QTest::ignoreMessage(QtWarningMsg, qPrintable(message));
        }
        QImage image(3, 3, QImage::Format_ARGB32);
        image.fill(Qt::red);
        const QImage before = image;
        QVERIFY(!handler.read(&image));
        QCOMPARE(image, before);
        QCOMPARE(handler.imageCount(), 0);
        QCOMPARE(handler.loopCount(), 0);
        QCOMPARE(handler.nextImageDelay(), 0);
        QVERIFY(!handler.option(QImageIOHandler::Size).isValid());
        QVERIFY(!handler.jumpToImage(1));
        QVERIFY(!handler.jumpToNextImage());
        QCOMPARE(buffer.pos(), 0);
    }

    void sequentialDevice()
    {
        QByteArray data = TestCommon::readFixture(QStringLiteral("ani/plain.ani"));
        TestCommon::SequentialDevice buffer(data);
        QVERIFY(!ANIHandler::canRead(&buffer));
        ANIHandler handler;
        handler.setDevice(&buffer);
        QImage image;
        QVERIFY(!handler.read(&image));
        QCOMPARE(handler.imageCount(), 0);
    }

    // Frames that Qt's cursor reader leaves before their end: the next read still starts at the
    // next frame, and an entry claiming more bytes than its frame holds is refused rather than
    // read on into the next chunk. Both from memory and from a file, whose reads go to the
    // device itself.
    void framesNotReadToTheEnd_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<bool>("fromFile");
        QTest::addColumn<QList<int>>("frames"); // -1: the read fails
        const QList<int> twoEntries { 0, 1, 2 };
        const QList<int> overlong { -1, 1 };
        QTest::newRow("two entries, memory") << "twoentries.ani" << false << twoEntries;
        QTest::newRow("two entries, file") << "twoentries.ani" << true << twoEntries;
        QTest::newRow("overlong entry, memory") << "overlong-entry.ani" << false << overlong;
        QTest::newRow("overlong entry, file") << "overlong-entry.ani" << true << overlong;
    }
    void framesNotReadToTheEnd()
    {
        QFETCH(QString, file);
        QFETCH(bool, fromFile);
        QFETCH(QList<int>, frames);
        const QString path = TestCommon::fixturePath(QStringLiteral("ani/") + file);
        QByteArray data = TestCommon::readFixture(QStringLiteral("ani/") + file);
        QFile fileDevice(path);
        QBuffer bufferDevice(&data);
        QIODevice *device = fromFile ? static_cast<QIODevice *>(&fileDevice) : &bufferDevice;
        QVERIFY(device->open(QIODevice::ReadOnly));
        ANIHandler handler;
        handler.setDevice(device);
        QCOMPARE(handler.imageCount(), int(frames.size()));
        for (qsizetype step = 0; step < frames.size(); ++step) {
            QImage image;
            const bool ok = handler.read(&image);
            QCOMPARE(ok, frames.at(step) >= 0);
            if (ok)
                LUMO_COMPARE_IMAGES(image, referenceFrame(frames.at(step), image.format()), FrameTolerance);
        }
        QCOMPARE(device->pos(), device->size());
    }

    // Cutting a good file anywhere never crashes, and what still reads is exact: the frames
    // before the cut decode in their step order and the cut frame is refused.
    void truncatedEverywhere_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QList<int>>("frames");
        QTest::newRow("seq") << "seq0102.ani" << QList<int> { 0, 1, 0, 2 };
        QTest::newRow("no seq") << "plain.ani" << QList<int> { 0, 1, 2 };
    }
    void truncatedEverywhere()
    {
        QFETCH(QString, file);
        QFETCH(QList<int>, frames);
        const QByteArray whole = TestCommon::readFixture(QStringLiteral("ani/") + file);
        QtMessageHandler old = qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
        int decoded = 0;
        for (qsizetype cut = 0; cut < whole.size(); cut += 61) {
            QByteArray data = whole.left(cut);
            QBuffer buffer(&data);
            buffer.open(QIODevice::ReadOnly);
            ANIHandler handler;
            handler.setDevice(&buffer);
            QImage image;
            for (qsizetype i = 0; i < frames.size() && handler.read(&image); ++i) {
                ++decoded;
                LUMO_COMPARE_IMAGES(image, referenceFrame(frames.at(i), image.format()), FrameTolerance);
            }
            handler.jumpToImage(2);
        }
        qInstallMessageHandler(old);
        QVERIFY(decoded > 0);
    }

    // Icon files with PNG data (written by Pillow: one entry of RGBA, palette, grey, 16-bit grey,
    // a cursor wider than 256 with its hot spot, texts and a resolution, two entries, and an
    // entry reaching past its frame). Whichever reader decodes them, each frame must be exactly
    // what Qt's cursor reader makes of the same icon file, the refused one refused.
    void pngFrames_data()
    {
        QTest::addColumn<bool>("fromFile");
        QTest::newRow("memory") << false;
        QTest::newRow("file") << true;
    }
    void pngFrames()
    {
        QFETCH(bool, fromFile);
        const QString name = QStringLiteral("ani/pngframes.ani");
        QByteArray data = TestCommon::readFixture(name);
        const QList<QByteArray> payloads = iconPayloads(data);
        QCOMPARE(payloads.size(), 8);
        QFile file(TestCommon::fixturePath(name));
        QBuffer buffer(&data);
        QIODevice *device = fromFile ? static_cast<QIODevice *>(&file) : &buffer;
        QVERIFY(device->open(QIODevice::ReadOnly));
        QImageReader reader(device, "ani");
        QCOMPARE(reader.imageCount(), int(payloads.size()));
        int decoded = 0;
        for (qsizetype step = 0; step < payloads.size(); ++step) {
            const QImage expected = cursorReaderImage(payloads.at(step));
            const QImage image = reader.read();
            const QString difference = imageDifference(image, expected);
            QVERIFY2(difference.isEmpty(), qPrintable(QStringLiteral("frame %1: %2").arg(step).arg(difference)));
            decoded += image.isNull() ? 0 : 1;
        }
        QCOMPARE(decoded, int(payloads.size()) - 1);
    }

    // At a requested size every frame is decoded whole by Qt's cursor reader and scaled
    // smoothly to exactly that size: the same frames, in the same step order, as Qt's own
    // scaling of a full read gives, whatever size each frame has (the PNG frames range from
    // 16x16 to wider than 256); the frame Qt's reader refuses is still refused.
    void scaledSize_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QSize>("size");
        QTest::newRow("no seq, down") << "plain.ani" << QSize(20, 12);
        QTest::newRow("seq 0 1 0 2, up") << "seq0102.ani" << QSize(48, 48);
        QTest::newRow("PNG frames of several sizes") << "pngframes.ani" << QSize(24, 24);
    }
    void scaledSize()
    {
        QFETCH(QString, file);
        QFETCH(QSize, size);
        QByteArray data = TestCommon::readFixture(QStringLiteral("ani/") + file);
        QBuffer fullBuffer(&data);
        fullBuffer.open(QIODevice::ReadOnly);
        QImageReader full(&fullBuffer, "ani");
        QBuffer scaledBuffer(&data);
        scaledBuffer.open(QIODevice::ReadOnly);
        QImageReader scaled(&scaledBuffer, "ani");
        scaled.setScaledSize(size);
        const int count = full.imageCount();
        QVERIFY(count >= 3);
        QCOMPARE(scaled.imageCount(), count);
        for (int step = 0; step < count; ++step) {
            const QImage whole = full.read();
            const QImage image = scaled.read();
            QCOMPARE(image.isNull(), whole.isNull());
            if (whole.isNull())
                continue;
            QCOMPARE(image.size(), size);
            const QImage expected = whole.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
            const QString difference = imageDifference(image, expected);
            QVERIFY2(difference.isEmpty(), qPrintable(QStringLiteral("step %1: %2").arg(step).arg(difference)));
            QCOMPARE(scaled.nextImageDelay(), full.nextImageDelay());
        }
    }

    void scaledSizeOption()
    {
        QByteArray data = TestCommon::readFixture(QStringLiteral("ani/plain.ani"));
        QBuffer buffer(&data);
        buffer.open(QIODevice::ReadOnly);
        ANIHandler handler;
        handler.setDevice(&buffer);
        QVERIFY(handler.supportsOption(QImageIOHandler::ScaledSize));
        QVERIFY(!handler.option(QImageIOHandler::ScaledSize).isValid());
        handler.setOption(QImageIOHandler::ScaledSize, QSize(9, 7));
        QCOMPARE(handler.option(QImageIOHandler::ScaledSize).toSize(), QSize(9, 7));
        // The file's own cursor size is still what Size answers.
        QCOMPARE(handler.option(QImageIOHandler::Size).toSize(), QSize(32, 32));
        QImage image;
        QVERIFY(handler.read(&image));
        QCOMPARE(image.size(), QSize(9, 7));
    }

    // A large PNG entry is read from the animation in pieces, never taken whole into memory
    // beside the decoded image (as Qt's cursor reader takes it), and still decodes to what that
    // reader makes of it. Noise keeps the PNG as large as the pixels.
    void pngEntryReadInPieces()
    {
        QImage noise(128, 128, QImage::Format_ARGB32);
        quint32 state = 12345;
        for (int y = 0; y < noise.height(); ++y) {
            auto *line = reinterpret_cast<QRgb *>(noise.scanLine(y));
            for (int x = 0; x < noise.width(); ++x) {
                state = state * 1664525u + 1013904223u;
                line[x] = state;
            }
        }
        QByteArray png;
        {
            QBuffer out(&png);
            out.open(QIODevice::WriteOnly);
            QVERIFY(QImageWriter(&out, "png").write(noise));
        }
        QVERIFY(png.size() > 60000);
        const QByteArray icon = pngIcon(png);

        ReadSizeDevice device(singleFrameAnimation(icon));
        QImageReader reader(&device, "ani");
        const QImage image = reader.read();
        const QString difference = imageDifference(image, cursorReaderImage(icon));
        QVERIFY2(difference.isEmpty(), qPrintable(difference));
        QVERIFY2(device.largestRead < png.size() / 2,
            qPrintable(
                QStringLiteral("a read of %1 bytes for a %2-byte entry").arg(device.largestRead).arg(png.size())));
    }

    // The host's allocation limit holds for a PNG entry as it does in Qt's cursor reader: a
    // frame that would decode beyond it is refused with Qt's warning, one below it decodes.
    void pngEntryUnderAllocationLimit()
    {
        QImage plain(600, 600, QImage::Format_ARGB32); // 1.4 MB decoded, a small PNG
        plain.fill(qRgba(10, 200, 30, 128));
        QByteArray png;
        {
            QBuffer out(&png);
            out.open(QIODevice::WriteOnly);
            QVERIFY(QImageWriter(&out, "png").write(plain));
        }
        QByteArray data = singleFrameAnimation(pngIcon(png));
        const int oldLimit = QImageReader::allocationLimit();
        QImageReader::setAllocationLimit(1);
        QBuffer buffer(&data);
        buffer.open(QIODevice::ReadOnly);
        ANIHandler handler;
        handler.setDevice(&buffer);
        QImage image;
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("exceeds the current allocation limit")));
        const bool refused = !handler.read(&image);
        QImageReader::setAllocationLimit(2);
        QVERIFY(handler.jumpToImage(0));
        const bool readUnderLargerLimit = handler.read(&image);
        QImageReader::setAllocationLimit(oldLimit);
        QVERIFY(refused);
        QVERIFY(readUnderLargerLimit);
        QCOMPARE(image.size(), plain.size());
    }
};

LUMO_TEST_MAIN(TestAni)
#include "tst_ani.moc"
