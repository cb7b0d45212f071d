// SPDX-License-Identifier: MIT
// The ANI reader through Qt's plug-in loader: frame and step order, delays, texts, sizes,
// jumps, the count checks of the scan, and the plug-in's capabilities. The fixtures are built
// byte by byte by tests/data/ani/make-fixtures.py around ICO/CUR payloads written by
// ImageMagick; frameN.png is ImageMagick's decode of payload N.
#include "ani/anihandler.h"
#include "testcommon.h"

#include <QBuffer>
#include <QFile>
#include <QImageReader>
#include <QMovie>

namespace {

// ICO and CUR payloads are lossless 32-bit bitmaps, so frames match exactly once the
// reference is in the decoded frame's own pixel format (Qt's reader hands frames out
// premultiplied; comparing after un-premultiplying only one side would round differently).
constexpr double FrameTolerance = 0;

QImage referenceFrame(int index, QImage::Format format)
{
    return QImage(TestCommon::fixturePath(QStringLiteral("ani/frame%1.png").arg(index))).convertToFormat(format);
}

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
};

LUMO_TEST_MAIN(TestAni)
#include "tst_ani.moc"
