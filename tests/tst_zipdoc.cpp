// SPDX-License-Identifier: MIT
// The vrn and OpenRaster readers through Qt's plug-in loader: the flattened preview of
// documents made with Python's zipfile (tests/data/zipdoc/make-fixtures.py), the signature
// test, the broken-archive cases and the limit on the size of the preview entry.
#include "testcommon.h"
#include "zipdoc/zipdochandler.h"

#include <QBuffer>
#include <QFile>
#include <QImageReader>
#include <QMovie>
#include <QSignalSpy>

#include <memory>

namespace {

QImage merged()
{
    return QImage(TestCommon::fixturePath(QStringLiteral("zipdoc/merged.png")));
}

// The 200x150 merged image of the documents with a stored thumbnail.
QImage scaledMerged()
{
    return QImage(TestCommon::fixturePath(QStringLiteral("zipdoc/scaled-merged.png")));
}

// Reads a document through the plug-in loader at a requested size.
QImage readScaled(const QString &document, const QSize &size, QString *error = nullptr)
{
    QByteArray data = TestCommon::readFixture(QStringLiteral("zipdoc/") + document);
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, document.endsWith(QLatin1String(".vrn")) ? "vrn" : "ora");
    reader.setScaledSize(size);
    const QImage image = reader.read();
    if (error)
        *error = reader.errorString();
    return image;
}

// What reads of a document damaged everywhere give: a byte flipped, or the file cut, every 7
// bytes, each copy read through a fresh handler (at the requested size, if any). Only the
// images of the reads that succeed are kept; the messages of the others are silenced.
QList<QImage> readDamagedCopies(const QByteArray &whole, const QSize &scaledSize = QSize())
{
    QtMessageHandler old = qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
    QList<QImage> images;
    for (QByteArray data : TestCommon::damagedCopies(whole, 7)) {
        QBuffer buffer(&data);
        buffer.open(QIODevice::ReadOnly);
        OraHandler handler;
        handler.setDevice(&buffer);
        if (scaledSize.isValid())
            handler.setOption(QImageIOHandler::ScaledSize, scaledSize);
        QImage image;
        if (handler.read(&image))
            images.append(image);
    }
    qInstallMessageHandler(old);
    return images;
}

// Restores the host's allocation limit when a test changes it.
class AllocationLimit
{
public:
    explicit AllocationLimit(int megabytes)
        : m_old(QImageReader::allocationLimit())
    {
        QImageReader::setAllocationLimit(megabytes);
    }
    ~AllocationLimit() { QImageReader::setAllocationLimit(m_old); }

private:
    int m_old;
};

} // namespace

class TestZipDoc : public QObject
{
    Q_OBJECT

private slots:

    void readWithoutDevice()
    {
        OraHandler handler;
        QImage image;
        QVERIFY(!handler.read(&image));
    }

    void readByContent_data()
    {
        QTest::addColumn<QString>("document");
        QTest::addColumn<QByteArray>("format");
        QTest::newRow("vrn") << "document.vrn" << QByteArray("vrn");
        QTest::newRow("ora") << "document.ora" << QByteArray("ora");
    }
    void readByContent()
    {
        QFETCH(QString, document);
        QFETCH(QByteArray, format);
        QByteArray data = TestCommon::readFixture(QStringLiteral("zipdoc/") + document);
        QBuffer buffer(&data);
        buffer.open(QIODevice::ReadOnly);
        QImageReader reader(&buffer);
        QCOMPARE(reader.format(), format);
        const QImage image = reader.read();
        QVERIFY2(!image.isNull(), qPrintable(reader.errorString()));
        // The preview entry itself, not a layer or the thumbnail: exact.
        LUMO_COMPARE_IMAGES(image, merged(), 0);
    }

    void readFromFile_data()
    {
        QTest::addColumn<QString>("document");
        QTest::newRow("vrn") << "document.vrn";
        QTest::newRow("ora") << "document.ora";
    }
    void readFromFile()
    {
        QFETCH(QString, document);
        QImageReader reader(TestCommon::fixturePath(QStringLiteral("zipdoc/") + document));
        const QImage image = reader.read();
        QVERIFY2(!image.isNull(), qPrintable(reader.errorString()));
        LUMO_COMPARE_IMAGES(image, merged(), 0);
    }

    // Documents read directly through the handler, whatever the signature test says.
    void readDirect_data()
    {
        QTest::addColumn<QString>("document");
        QTest::addColumn<bool>("passesTest");
        QTest::addColumn<bool>("reads");
        QTest::newRow("ora") << "document.ora" << true << true;
        QTest::newRow("vrn") << "document.vrn" << false << true;
        QTest::newRow("compressed mimetype") << "compressed-mimetype.ora" << false << true;
        QTest::newRow("preview stored uncompressed") << "stored-merged.ora" << true << true;
        QTest::newRow("bytes after the preview's end chunk") << "trailing-bytes.ora" << true << true;
        QTest::newRow("no mergedimage.png") << "no-merged.ora" << true << false;
        QTest::newRow("directory mergedimage.png/") << "directory-merged.ora" << true << false;
        QTest::newRow("mergedimage.png marked directory") << "directory-attr-merged.ora" << true << false;
        QTest::newRow("bad png") << "bad-png.ora" << true << false;
        QTest::newRow("not a zip") << "not-zip.ora" << true << false;
        // Unpacked sizes that the headers misstate: far beyond any limit, and short of the data.
        QTest::newRow("claims 3.75 GB") << "claims-huge.ora" << true << false;
        QTest::newRow("claims 100 bytes") << "claims-short.ora" << true << false;
    }
    void readDirect()
    {
        QFETCH(QString, document);
        QFETCH(bool, passesTest);
        QFETCH(bool, reads);
        QByteArray data = TestCommon::readFixture(QStringLiteral("zipdoc/") + document);
        QVERIFY(!data.isEmpty());
        QBuffer buffer(&data);
        buffer.open(QIODevice::ReadOnly);
        QCOMPARE(OraHandler::canRead(&buffer), passesTest);
        OraHandler handler;
        handler.setDevice(&buffer);
        QImage image(2, 2, QImage::Format_RGB32);
        image.fill(Qt::green);
        const QImage before = image;
        QCOMPARE(handler.read(&image), reads);
        if (reads)
            LUMO_COMPARE_IMAGES(image, merged(), 0);
        else
            QCOMPARE(image, before); // a failed read leaves the caller's image alone
        QCOMPARE(buffer.pos(), 0); // the device is the caller's, where it was
        QVERIFY(buffer.isOpen());
    }

    // The size comes from the merged image's header, before any read and without disturbing
    // it; a document without a readable merged image has none.
    void sizeFromTheHeader_data()
    {
        QTest::addColumn<QString>("document");
        QTest::addColumn<QByteArray>("key");
        QTest::addColumn<QSize>("size");
        QTest::newRow("ora") << "document.ora" << QByteArray("ora") << QSize(64, 48);
        QTest::newRow("vrn") << "document.vrn" << QByteArray("vrn") << QSize(64, 48);
        QTest::newRow("with a smaller thumbnail") << "marked-thumbnail.ora" << QByteArray("ora") << QSize(200, 150);
        QTest::newRow("no mergedimage.png") << "no-merged.ora" << QByteArray("ora") << QSize();
        QTest::newRow("bad png") << "bad-png.ora" << QByteArray("ora") << QSize();
        QTest::newRow("not a zip") << "not-zip.ora" << QByteArray("ora") << QSize();
    }

    void sizeFromTheHeader()
    {
        QFETCH(QString, document);
        QFETCH(QByteArray, key);
        QFETCH(QSize, size);
        QByteArray data = TestCommon::readFixture(QStringLiteral("zipdoc/") + document);
        QVERIFY(!data.isEmpty());
        QBuffer buffer(&data);
        buffer.open(QIODevice::ReadOnly);
        QImageReader reader(&buffer, key);
        reader.setAutoDetectImageFormat(false);
        QVERIFY(reader.supportsOption(QImageIOHandler::Size));
        QCOMPARE(reader.size(), size);
        QCOMPARE(buffer.pos(), 0);
        const QImage image = reader.read();
        QCOMPARE(image.isNull(), !size.isValid());
        if (size.isValid())
            QCOMPARE(image.size(), size);
    }

    void sequentialDevice()
    {
        QByteArray data = TestCommon::readFixture(QStringLiteral("zipdoc/document.ora"));
        TestCommon::SequentialDevice buffer(data);
        QVERIFY(!OraHandler::canRead(&buffer));
        QCOMPARE(buffer.pos(), 0);
        OraHandler handler;
        handler.setDevice(&buffer);
        QImage image;
        QVERIFY(!handler.read(&image));
    }

    // The preview entry's unpacked size is held to the host's image allocation limit (the
    // decoder would have to read through all of it); limit 0 means none. The fixtures' preview
    // is a valid 64x48 PNG padded with a 3 MB private chunk that deflates to a few kilobytes.
    void previewEntryLimit_data()
    {
        QTest::addColumn<QByteArray>("key");
        QTest::addColumn<int>("limitMegabytes");
        QTest::addColumn<bool>("reads");
        QTest::newRow("ora under 1 MB") << QByteArray("ora") << 1 << false;
        QTest::newRow("vrn under 2 MB") << QByteArray("vrn") << 2 << false;
        QTest::newRow("ora under 4 MB") << QByteArray("ora") << 4 << true;
        QTest::newRow("vrn no limit") << QByteArray("vrn") << 0 << true;
    }
    void previewEntryLimit()
    {
        QFETCH(QByteArray, key);
        QFETCH(int, limitMegabytes);
        QFETCH(bool, reads);
        const AllocationLimit limit(limitMegabytes);
        QByteArray data = TestCommon::readFixture(QStringLiteral("zipdoc/big-entry.") + QString::fromLatin1(key));
        QBuffer buffer(&data);
        buffer.open(QIODevice::ReadOnly);
        QImageReader reader(&buffer, key);
        const QImage image = reader.read();
        QCOMPARE(!image.isNull(), reads);
        if (reads)
            LUMO_COMPARE_IMAGES(image, merged(), 0);
        QCOMPARE(
            ZipDoc::entrySizeLimit(), limitMegabytes ? qint64(limitMegabytes) * 1024 * 1024 : ZipDoc::FixedEntryCap);
    }

    // A document is one image: after it has been read the reader says there is no other, so
    // that reading until canRead() fails ends, from a buffer and from a file.
    void oneImagePerDocument_data()
    {
        QTest::addColumn<QString>("document");
        QTest::addColumn<bool>("fromFile");
        QTest::newRow("vrn, buffer") << "document.vrn" << false;
        QTest::newRow("ora, buffer") << "document.ora" << false;
        QTest::newRow("ora, file") << "document.ora" << true;
    }
    void oneImagePerDocument()
    {
        QFETCH(QString, document);
        QFETCH(bool, fromFile);
        const QString path = TestCommon::fixturePath(QStringLiteral("zipdoc/") + document);
        QByteArray data = TestCommon::readFile(path);
        QBuffer buffer(&data);
        QFile file(path);
        QIODevice *device = fromFile ? static_cast<QIODevice *>(&file) : &buffer;
        QVERIFY(device->open(QIODevice::ReadOnly));
        QImageReader reader(device);
        int images = 0;
        while (reader.canRead() && images < 10) {
            const QImage image = reader.read();
            QVERIFY2(!image.isNull(), qPrintable(reader.errorString()));
            LUMO_COMPARE_IMAGES(image, merged(), 0);
            ++images;
        }
        QCOMPARE(images, 1);
        QVERIFY(reader.read().isNull());
        QVERIFY(!reader.canRead());
    }

    // QMovie, as QML's AnimatedImage uses it, shows the one frame and stops.
    void movieShowsOneFrame()
    {
        QByteArray data = TestCommon::readFixture(QStringLiteral("zipdoc/document.ora"));
        QBuffer buffer(&data);
        buffer.open(QIODevice::ReadOnly);
        QMovie movie(&buffer, "ora");
        QVERIFY(movie.isValid());
        QList<int> frames;
        connect(&movie, &QMovie::frameChanged, this, [&frames](int frame) { frames << frame; });
        QSignalSpy finished(&movie, &QMovie::finished);
        movie.start();
        QVERIFY(finished.wait(5000) || movie.state() == QMovie::NotRunning);
        QTest::qWait(100); // a movie that did not stop would keep decoding meanwhile
        QCOMPARE(frames, QList<int> { 0 });
        QCOMPARE(movie.state(), QMovie::NotRunning);
        LUMO_COMPARE_IMAGES(movie.currentImage(), merged(), 0);
        QCOMPARE(movie.frameCount(), 1);
        QVERIFY(!movie.jumpToNextFrame());
    }

    // A requested size takes the stored thumbnail when it is at least that size on both sides
    // (and a fit reduction of the merged image); otherwise, and whenever the thumbnail entry is
    // missing, damaged, empty or of other sides, the merged image scaled. The "marked"
    // thumbnails are plain red, so the pixels show which entry was read; either way the result
    // has exactly the requested size and the merged image's format.
    void scaledSize_data()
    {
        QTest::addColumn<QString>("document");
        QTest::addColumn<QSize>("size");
        QTest::addColumn<bool>("fromThumbnail");
        QTest::newRow("thumbnail's own size") << "marked-thumbnail.ora" << QSize(100, 75) << true;
        QTest::newRow("smaller") << "marked-thumbnail.ora" << QSize(40, 30) << true;
        QTest::newRow("other proportions, within the thumbnail") << "marked-thumbnail.ora" << QSize(100, 20) << true;
        QTest::newRow("vrn, smaller") << "marked-thumbnail.vrn" << QSize(64, 48) << true;
        QTest::newRow("a column wider than the thumbnail") << "marked-thumbnail.ora" << QSize(101, 75) << false;
        QTest::newRow("a row taller than the thumbnail") << "marked-thumbnail.ora" << QSize(100, 76) << false;
        QTest::newRow("vrn, larger than the thumbnail") << "marked-thumbnail.vrn" << QSize(160, 120) << false;
        QTest::newRow("the merged image's size") << "marked-thumbnail.ora" << QSize(200, 150) << false;
        QTest::newRow("beyond the merged image") << "marked-thumbnail.ora" << QSize(300, 225) << false;
        QTest::newRow("no thumbnail") << "thumbnail-missing.ora" << QSize(40, 30) << false;
        QTest::newRow("empty thumbnail") << "thumbnail-empty.ora" << QSize(40, 30) << false;
        QTest::newRow("thumbnail not a PNG") << "thumbnail-not-png.ora" << QSize(40, 30) << false;
        QTest::newRow("thumbnail cut short") << "thumbnail-truncated.ora" << QSize(40, 30) << false;
        QTest::newRow("thumbnail's data damaged") << "thumbnail-damaged.ora" << QSize(40, 30) << false;
        QTest::newRow("thumbnail marked directory") << "thumbnail-directory.ora" << QSize(40, 30) << false;
        QTest::newRow("thumbnail of other proportions") << "thumbnail-wrong-aspect.ora" << QSize(40, 20) << false;
        QTest::newRow("thumbnail larger than the image") << "thumbnail-larger.ora" << QSize(40, 30) << false;
    }
    void scaledSize()
    {
        QFETCH(QString, document);
        QFETCH(QSize, size);
        QFETCH(bool, fromThumbnail);
        QString error;
        const QImage image = readScaled(document, size, &error);
        QVERIFY2(!image.isNull(), qPrintable(error));
        QCOMPARE(image.size(), size);
        QCOMPARE(image.format(), QImage::Format_RGB32);
        if (fromThumbnail) {
            QImage red(size, QImage::Format_RGB32);
            red.fill(Qt::red);
            LUMO_COMPARE_IMAGES(image, red, 0);
        } else {
            // The merged image's own road: decoded whole, then scaled as Qt scales.
            const QImage expected = scaledMerged().scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
            LUMO_COMPARE_IMAGES(image, expected, 0);
        }
    }

    // A faithful stored thumbnail (a Lanczos reduction of the merged image, kept with alpha)
    // gives what the merged image scaled would, within the differences of the two reductions:
    // on average 1.5 in 8-bit units, and the sharp edges of its shapes at most 40 apart.
    void thumbnailLooksLikeMergedScaled_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::newRow("thumbnail's own size") << QSize(100, 75);
        QTest::newRow("half of it") << QSize(50, 37);
        QTest::newRow("a quarter of it, other proportions") << QSize(25, 25);
    }
    void thumbnailLooksLikeMergedScaled()
    {
        QFETCH(QSize, size);
        const QImage image = readScaled(QStringLiteral("thumbnail.ora"), size);
        QCOMPARE(image.size(), size);
        QCOMPARE(image.format(), QImage::Format_RGB32);
        const QImage expected = scaledMerged().scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        LUMO_COMPARE_IMAGES_ON_AVERAGE(image, expected, 1.5, 40);
    }

    // The allocation limit holds what the reader allocates: a thumbnail of a 12-megapixel
    // document reads under a limit of 16 MiB, which refuses the merged image whole (48 MB) and
    // so every size the thumbnail cannot serve.
    void scaledSizeUnderAllocationLimit_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<int>("limitMegabytes");
        QTest::addColumn<bool>("reads");
        QTest::newRow("the thumbnail's size") << QSize(256, 192) << 16 << true;
        QTest::newRow("smaller") << QSize(128, 96) << 16 << true;
        QTest::newRow("larger than the thumbnail") << QSize(320, 240) << 16 << false;
        QTest::newRow("no requested size") << QSize() << 16 << false;
        QTest::newRow("larger than the thumbnail, no limit") << QSize(320, 240) << 0 << true;
    }
    void scaledSizeUnderAllocationLimit()
    {
        QFETCH(QSize, size);
        QFETCH(int, limitMegabytes);
        QFETCH(bool, reads);
        const AllocationLimit limit(limitMegabytes);
        QtMessageHandler old = qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
        const QImage image = readScaled(QStringLiteral("large-merged.ora"), size);
        qInstallMessageHandler(old);
        QCOMPARE(!image.isNull(), reads);
        if (!reads)
            return;
        // The thumbnail is red, the merged image light grey.
        const bool fromThumbnail = size.width() <= 256;
        QImage expected(size, QImage::Format_RGB32);
        expected.fill(fromThumbnail ? QColor(Qt::red) : QColor(240, 240, 240));
        LUMO_COMPARE_IMAGES(image, expected, 0);
    }

    // A document that cannot be read whole cannot be read at a requested size either, though
    // its thumbnail is fine.
    void scaledSizeFailsAsFullRead_data()
    {
        QTest::addColumn<QString>("document");
        QTest::newRow("no mergedimage.png") << "no-merged.ora";
        QTest::newRow("bad png") << "bad-png.ora";
        QTest::newRow("claims 3.75 GB") << "claims-huge.ora";
        QTest::newRow("not a zip") << "not-zip.ora";
    }
    void scaledSizeFailsAsFullRead()
    {
        QFETCH(QString, document);
        QVERIFY(readScaled(document, QSize(16, 12)).isNull());
    }

    // The option as a host sets and asks it; an empty size drops the request.
    void scaledSizeOption()
    {
        QByteArray data = TestCommon::readFixture(QStringLiteral("zipdoc/marked-thumbnail.ora"));
        QBuffer buffer(&data);
        buffer.open(QIODevice::ReadOnly);
        OraHandler handler;
        handler.setDevice(&buffer);
        QVERIFY(handler.supportsOption(QImageIOHandler::ScaledSize));
        QVERIFY(!handler.supportsOption(QImageIOHandler::ClipRect));
        QVERIFY(!handler.option(QImageIOHandler::ScaledSize).isValid());
        handler.setOption(QImageIOHandler::ScaledSize, QSize(40, 30));
        QCOMPARE(handler.option(QImageIOHandler::ScaledSize).toSize(), QSize(40, 30));
        handler.setOption(QImageIOHandler::ScaledSize, QSize(0, 30));
        QVERIFY(!handler.option(QImageIOHandler::ScaledSize).isValid());
        QImage image;
        QVERIFY(handler.read(&image));
        LUMO_COMPARE_IMAGES(image, scaledMerged(), 0);
    }

    // Damage anywhere in a document read at a requested size: never a crash, and whatever reads
    // is the thumbnail or the merged image at exactly that size, nothing between.
    void damagedEverywhereScaled()
    {
        const QSize size(40, 30);
        QImage red(size, QImage::Format_RGB32);
        red.fill(Qt::red);
        const QImage merged = scaledMerged().scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        int fromThumbnail = 0;
        int fromMerged = 0;
        const QList<QImage> images
            = readDamagedCopies(TestCommon::readFixture(QStringLiteral("zipdoc/marked-thumbnail.ora")), size);
        for (const QImage &image : images) {
            if (TestCommon::compareImages(image, red, 0).isEmpty())
                ++fromThumbnail;
            else if (TestCommon::compareImages(image, merged, 0).isEmpty())
                ++fromMerged;
            else
                QFAIL("a damaged document gave another image");
        }
        // Damage inside the thumbnail leaves the merged image to serve, elsewhere the thumbnail.
        QVERIFY(fromThumbnail > 0);
        QVERIFY(fromMerged > 0);
    }

    // Damage anywhere in a document: never a crash, and whatever reads is the preview itself.
    void damagedEverywhere()
    {
        const QImage expected = merged();
        const QList<QImage> images = readDamagedCopies(TestCommon::readFixture(QStringLiteral("zipdoc/document.ora")));
        for (const QImage &image : images)
            QVERIFY(TestCommon::compareImages(image, expected, 0).isEmpty());
        QVERIFY(!images.isEmpty()); // damage outside the preview entry leaves it readable
    }
};

LUMO_TEST_MAIN(TestZipDoc)
#include "tst_zipdoc.moc"
