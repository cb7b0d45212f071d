// SPDX-License-Identifier: MIT
// TGA through Qt's plug-in loader: files from ImageMagick and Pillow in every layout they write,
// and files laid out by the fixture script where no toolkit writes the variant, against
// independent decodes; header rules, alpha bits, row order and right-to-left rows, colour maps
// of every entry size with a first entry index, grey with alpha, unused colour maps, run-length
// packets, truncation; the writer read back by ImageMagick and Pillow, its size limit and
// failing devices; the plug-in's capabilities.
#include "testcommon.h"

#include "tga/tgahandler.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImageReader>
#include <QImageWriter>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtEndian>

namespace {

struct Fields
{
    quint8 idLength = 0;
    quint8 colorMapType = 0;
    quint8 imageType = 2;
    quint16 colorMapIndex = 0;
    quint16 colorMapLength = 0;
    quint8 colorMapEntrySize = 0;
    quint16 width = 2;
    quint16 height = 2;
    quint8 depth = 24;
    quint8 descriptor = 0x20;
};

QByteArray tgaHeader(const Fields &f)
{
    QByteArray h(18, 0);
    h[0] = char(f.idLength);
    h[1] = char(f.colorMapType);
    h[2] = char(f.imageType);
    qToLittleEndian<quint16>(f.colorMapIndex, h.data() + 3);
    qToLittleEndian<quint16>(f.colorMapLength, h.data() + 5);
    h[7] = char(f.colorMapEntrySize);
    qToLittleEndian<quint16>(f.width, h.data() + 12);
    qToLittleEndian<quint16>(f.height, h.data() + 14);
    h[16] = char(f.depth);
    h[17] = char(f.descriptor);
    return h;
}

using TestCommon::bytes;

// A colour-mapped header with n entries of 24 bits.
Fields mapped(int entries, quint8 type = 1)
{
    Fields f;
    f.colorMapType = 1;
    f.imageType = type;
    f.colorMapLength = quint16(entries);
    f.colorMapEntrySize = 24;
    f.depth = 8;
    return f;
}

QImage readTga(const QByteArray &data, bool *ok = nullptr)
{
    const QImage image = TestCommon::readImage(data, "tga");
    if (ok)
        *ok = !image.isNull();
    return image;
}

// The pixels of an image, left to right and top to bottom.
QList<QRgb> pixelList(const QImage &image)
{
    QList<QRgb> pixels;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            pixels.append(image.pixel(x, y));
    return pixels;
}

// A photo-like test image with every alpha value from opaque to transparent.
QImage testImage(int width, int height, bool alpha)
{
    QImage image(width, height, alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    for (int y = 0; y < height; ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < width; ++x)
            line[x] = qRgba((x * 7 + y) & 0xFF, (y * 13) & 0xFF, (x * y) & 0xFF, alpha ? (x * 31 + y * 5) & 0xFF : 255);
    }
    return image;
}

QImage readTgaScaled(const QByteArray &file, const QSize &size, bool sequential = false)
{
    QBuffer buffer;
    buffer.setData(file);
    buffer.open(QIODevice::ReadOnly);
    TestCommon::SequentialDevice pipe(file);
    QImageReader reader(sequential ? static_cast<QIODevice *>(&pipe) : &buffer, "tga");
    if (size.isValid())
        reader.setScaledSize(size);
    return reader.read();
}

} // namespace

class TestTga : public QObject
{
    Q_OBJECT

private slots:
    void readReference_data();
    void readReference();
    void fixtureOptions_data();
    void fixtureOptions();
    void readSequential();
    void refusedFile();
    void headerRules_data();
    void headerRules();
    void alphaBits_data();
    void alphaBits();
    void orientation_data();
    void orientation();
    void colorMap();
    void colorMapEntries_data();
    void colorMapEntries();
    void colorMapFirstIndex();
    void colorMapCut();
    void greyAlpha_data();
    void greyAlpha();
    void unusedColorMap_data();
    void unusedColorMap();
    void sixteenBit();
    void imageIdSkipped();
    void runLength_data();
    void runLength();
    void shortPacketsOnLongRows_data();
    void shortPacketsOnLongRows();
    void truncatedRaw();
    void oversized();
    void options();
    void writeReadBack_data();
    void writeReadBack();
    void writeIndependentReaders_data();
    void writeIndependentReaders();
    void writeSizeLimit();
    void writeFailingDevice();
    void writeNullImage();
    void scaledSize_data();
    void scaledSize();
    void largeFileUnderTheAllocationLimit_data();
    void largeFileUnderTheAllocationLimit();
    void cutRawFileBeyondTheAllocationLimit_data();
    void cutRawFileBeyondTheAllocationLimit();
    void damagedFilesWithScaledSize_data();
    void damagedFilesWithScaledSize();
};

void TestTga::readReference_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<int>("format");
    QTest::addColumn<double>("tolerance");
    const QDir dir(TestCommon::fixturePath(QStringLiteral("tga")));
    const QStringList files = dir.entryList({ QStringLiteral("*.tga") }, QDir::Files, QDir::Name);
    QVERIFY(files.size() >= 23);
    for (const QString &file : files) {
        if (file.contains(QLatin1String("unsupported")))
            continue;
        const bool alpha = file.contains(QLatin1String("rgba")) || file.contains(QLatin1String("alpha"));
        // 5-bit channels widen by bit replication, (v << 3) | (v >> 2); both toolkits scale by
        // 255 / 31 and round, which differs from it by at most 1. The same holds for colour-map
        // entries of 15 and 16 bits.
        const double tolerance = file.contains(QLatin1String("rgb16")) || file.contains(QLatin1String("palette15"))
                || file.contains(QLatin1String("palette16"))
            ? 1
            : 0;
        QTest::newRow(qPrintable(file)) << file << int(alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32)
                                        << tolerance;
    }
}

// Every file decodes to the pixels its writer's toolkit decodes it to. The references come
// from ImageMagick with -auto-orient (for its own files) and Pillow (for its files); both agree
// on all of them, including right-to-left rows and the 5-bit expansion of 16-bit pixels.
void TestTga::readReference()
{
    QFETCH(QString, file);
    QFETCH(int, format);
    QFETCH(double, tolerance);
    LUMO_CHECK_FIXTURE(QStringLiteral("tga/") + file, QStringLiteral("tga/") + file.chopped(4) + QStringLiteral(".png"),
        format, tolerance);
}

void TestTga::fixtureOptions_data()
{
    readReference_data();
}

// What the read test and the options say before the read agrees with what the read gives.
void TestTga::fixtureOptions()
{
    QFETCH(QString, file);
    QFETCH(int, format);
    const QByteArray data = TestCommon::readFixture(QStringLiteral("tga/") + file);
    QBuffer buffer;
    buffer.setData(data);
    buffer.open(QIODevice::ReadOnly);
    QVERIFY(TGAHandler::canRead(&buffer));
    TGAHandler handler;
    handler.setDevice(&buffer);
    const QSize size = handler.option(QImageIOHandler::Size).toSize();
    const auto announced = handler.option(QImageIOHandler::ImageFormat).value<QImage::Format>();
    QCOMPARE(buffer.pos(), qint64(0));
    QImage image;
    QVERIFY(handler.read(&image));
    QCOMPARE(size, image.size());
    QCOMPARE(announced, image.format());
    QCOMPARE(int(image.format()), format);
}

// On a pipe the read test puts the header back and the reader skips what it needs by reading.
void TestTga::readSequential()
{
    for (const char *file : { "im-palette-rle.tga", "pil-rgba.tga" }) {
        const QByteArray data = TestCommon::readFixture(QStringLiteral("tga/") + QLatin1String(file));
        TestCommon::SequentialDevice pipe(data);
        QImageReader reader(&pipe);
        QCOMPARE(reader.format(), QByteArray("tga"));
        const QImage image = reader.read();
        QVERIFY2(!image.isNull(), file);
        LUMO_COMPARE_IMAGES(image, TestCommon::readImage(data, "tga"), 0);
    }
}

// Pillow writes a one-bit image as grey of pixel depth 1, a depth the read test refuses.
void TestTga::refusedFile()
{
    const QByteArray data = TestCommon::readFixture(QStringLiteral("tga/pil-mono-unsupported.tga"));
    QVERIFY(!data.isEmpty());
    QCOMPARE(int(uchar(data.at(16))), 1);
    QBuffer buffer;
    buffer.setData(data);
    buffer.open(QIODevice::ReadOnly);
    QVERIFY(!TGAHandler::canRead(&buffer));
    bool ok = true;
    readTga(data, &ok);
    QVERIFY(!ok);
}

void TestTga::headerRules_data()
{
    QTest::addColumn<QByteArray>("header");
    QTest::addColumn<bool>("canRead");
    QTest::addColumn<bool>("readable");

    auto row = [](const char *name, Fields f, bool canRead, bool readable) {
        QTest::newRow(name) << tgaHeader(f) << canRead << readable;
    };
    Fields f;
    row("true colour 24", f, true, true);
    f = mapped(4);
    row("colour map 24-bit entries", f, true, true);
    for (int size : { 15, 16, 32 }) {
        f.colorMapEntrySize = quint8(size);
        QTest::newRow(qPrintable(QStringLiteral("colour map %1-bit entries").arg(size)))
            << tgaHeader(f) << true << true;
    }
    for (int size : { 0, 8, 17, 31, 33 }) {
        f.colorMapEntrySize = quint8(size);
        QTest::newRow(qPrintable(QStringLiteral("colour map %1-bit entries").arg(size)))
            << tgaHeader(f) << false << false;
    }
    row("colour map 256 entries", mapped(256), true, true);
    row("colour map 257 entries", mapped(257), false, false);
    // The map holds entries first .. first + length - 1 of a 16-bit index space.
    f = mapped(256);
    f.colorMapIndex = 65535 - 256;
    row("colour map ending at 65534", f, true, true);
    f.colorMapIndex = 65535 - 256 + 1;
    row("first entry index beyond 65535 - length", f, false, false);
    f = mapped(0);
    f.colorMapIndex = 65535;
    row("empty map at the last index", f, true, true);
    f = mapped(4);
    f.colorMapType = 0;
    row("colour-mapped without map", f, false, false);
    // A true-colour or grey image may carry a colour map it does not use; it is skipped.
    f = Fields();
    f.colorMapType = 1;
    row("true colour declaring an empty map", f, true, true);
    f.colorMapLength = 5;
    f.colorMapEntrySize = 24;
    row("true colour declaring a map", f, true, true);
    f.colorMapIndex = 65535 - 5 + 1;
    row("true colour, unused map index beyond 65535 - length", f, false, false);
    f = Fields();
    f.colorMapType = 2;
    row("colour-map type 2", f, false, false);
    f = Fields();
    f.colorMapLength = 1;
    row("true colour with map length", f, false, false);
    f = Fields();
    f.colorMapIndex = 1;
    row("true colour with map index", f, false, false);
    for (int type : { 0, 4, 8, 12, 32 }) {
        f = Fields();
        f.imageType = quint8(type);
        QTest::newRow(qPrintable(QStringLiteral("image type %1").arg(type))) << tgaHeader(f) << false << false;
    }
    f = Fields();
    f.width = 0;
    row("zero width", f, false, false);
    f = Fields();
    f.height = 0;
    row("zero height", f, false, false);
    f = Fields();
    f.depth = 15;
    row("depth 15", f, false, false);
    // Headers that pass the read test but whose pixels have no decoding rule are refused.
    f = Fields();
    f.depth = 8;
    row("true colour depth 8", f, true, false);
    f.imageType = 10;
    row("rle true colour depth 8", f, true, false);
    f = Fields();
    f.imageType = 3;
    f.depth = 16;
    row("grey depth 16", f, true, false);
    f.descriptor = 0x28;
    row("grey depth 16, 8 alpha bits", f, true, true);
    f.descriptor = 0x08;
    row("grey depth 16, 8 alpha bits, bottom-up", f, true, true);
    f.descriptor = 0x24;
    row("grey depth 16, 4 alpha bits", f, true, false);
    f.imageType = 11;
    row("rle grey depth 16, 4 alpha bits", f, true, false);
    f.imageType = 3;
    f.depth = 24;
    f.descriptor = 0x28;
    row("grey depth 24", f, true, false);
    f = mapped(4);
    f.depth = 16;
    row("colour-mapped depth 16", f, true, false);
}

void TestTga::headerRules()
{
    QFETCH(QByteArray, header);
    QFETCH(bool, canRead);
    QFETCH(bool, readable);
    // Enough data for any layout of a 2x2 image, including a colour map.
    const QByteArray data = header + QByteArray(257 * 3 + 64, char(0x10));
    QBuffer buffer;
    buffer.setData(data);
    buffer.open(QIODevice::ReadOnly);
    QCOMPARE(TGAHandler::canRead(&buffer), canRead);
    QCOMPARE(buffer.pos(), qint64(0));
    TGAHandler handler;
    handler.setDevice(&buffer);
    QImage image(1, 1, QImage::Format_Mono);
    image.fill(1);
    QCOMPARE(handler.read(&image), readable);
    if (!readable)
        QCOMPARE(image.size(), QSize(1, 1)); // a failed read leaves the image alone
}

void TestTga::alphaBits_data()
{
    QTest::addColumn<int>("alphaBits");
    QTest::addColumn<int>("fourthByte");
    QTest::addColumn<int>("format");
    QTest::addColumn<int>("alpha");
    QTest::newRow("0 bits") << 0 << 0x77 << int(QImage::Format_RGB32) << 255;
    QTest::newRow("8 bits") << 8 << 0x77 << int(QImage::Format_ARGB32) << 0x77;
    QTest::newRow("1 bit set") << 1 << 1 << int(QImage::Format_ARGB32) << 128;
    QTest::newRow("1 bit clear") << 1 << 0 << int(QImage::Format_ARGB32) << 0;
    QTest::newRow("4 bits") << 4 << 0x0F << int(QImage::Format_ARGB32) << 0xF0;
    QTest::newRow("4 bits, high bits cut") << 4 << 0x3A << int(QImage::Format_ARGB32) << 0xA0;
    QTest::newRow("12 bits") << 12 << 0x77 << int(QImage::Format_Invalid) << -1;
}

void TestTga::alphaBits()
{
    QFETCH(int, alphaBits);
    QFETCH(int, fourthByte);
    QFETCH(int, format);
    QFETCH(int, alpha);
    Fields f;
    f.width = 1;
    f.height = 1;
    f.depth = 32;
    f.descriptor = quint8(0x20 | alphaBits);
    const QByteArray data = tgaHeader(f) + bytes({ 0x10, 0x20, 0x30, fourthByte });
    if (format == QImage::Format_Invalid)
        QTest::ignoreMessage(QtWarningMsg, "Failed to allocate image, invalid dimensions? QSize(1, 1)");
    bool ok = false;
    const QImage image = readTga(data, &ok);
    QCOMPARE(ok, format != QImage::Format_Invalid);
    if (!ok)
        return;
    QCOMPARE(int(image.format()), format);
    const QRgb px = reinterpret_cast<const QRgb *>(image.constScanLine(0))[0];
    QCOMPARE(px, qRgba(0x30, 0x20, 0x10, alpha));
}

void TestTga::orientation_data()
{
    QTest::addColumn<int>("descriptor");
    QTest::addColumn<QList<QRgb>>("expected"); // image pixels left to right, top to bottom
    // Stored pixels are grey 1, 2 (first stored row) and 3, 4.
    QTest::newRow("bottom-up") << 0x00 << QList<QRgb> { qRgb(3, 3, 3), qRgb(4, 4, 4), qRgb(1, 1, 1), qRgb(2, 2, 2) };
    QTest::newRow("top-down") << 0x20 << QList<QRgb> { qRgb(1, 1, 1), qRgb(2, 2, 2), qRgb(3, 3, 3), qRgb(4, 4, 4) };
    QTest::newRow("bottom-up, right-to-left")
        << 0x10 << QList<QRgb> { qRgb(4, 4, 4), qRgb(3, 3, 3), qRgb(2, 2, 2), qRgb(1, 1, 1) };
    QTest::newRow("top-down, right-to-left")
        << 0x30 << QList<QRgb> { qRgb(2, 2, 2), qRgb(1, 1, 1), qRgb(4, 4, 4), qRgb(3, 3, 3) };
}

void TestTga::orientation()
{
    QFETCH(int, descriptor);
    QFETCH(QList<QRgb>, expected);
    for (int type : { 3, 11 }) {
        Fields f;
        f.imageType = quint8(type);
        f.depth = 8;
        f.descriptor = quint8(descriptor);
        const QByteArray pixels = type == 3 ? bytes({ 1, 2, 3, 4 }) : bytes({ 0x03, 1, 2, 3, 4 });
        bool ok = false;
        const QImage image = readTga(tgaHeader(f) + pixels, &ok);
        QVERIFY(ok);
        QCOMPARE(pixelList(image), expected);
    }
}

// Entries are blue, green, red; indexes past the map's length show black.
void TestTga::colorMap()
{
    Fields f = mapped(2);
    f.width = 4;
    f.height = 1;
    const QByteArray map = bytes({ 0x01, 0x02, 0x03, 0xFF, 0x80, 0x00 });
    bool ok = false;
    const QImage image = readTga(tgaHeader(f) + map + bytes({ 0, 1, 2, 255 }), &ok);
    QVERIFY(ok);
    QCOMPARE(image.format(), QImage::Format_RGB32);
    QCOMPARE(image.pixel(0, 0), qRgb(0x03, 0x02, 0x01));
    QCOMPARE(image.pixel(1, 0), qRgb(0x00, 0x80, 0xFF));
    QCOMPARE(image.pixel(2, 0), qRgb(0, 0, 0));
    QCOMPARE(image.pixel(3, 0), qRgb(0, 0, 0));

    // Run-length colour-mapped data goes through the same map.
    f.imageType = 9;
    const QImage rle = readTga(tgaHeader(f) + map + bytes({ 0x81, 1, 0x01, 0, 1 }), &ok);
    QVERIFY(ok);
    QCOMPARE(rle.pixel(0, 0), qRgb(0x00, 0x80, 0xFF));
    QCOMPARE(rle.pixel(1, 0), qRgb(0x00, 0x80, 0xFF));
    QCOMPARE(rle.pixel(2, 0), qRgb(0x03, 0x02, 0x01));
    QCOMPARE(rle.pixel(3, 0), qRgb(0x00, 0x80, 0xFF));
}

void TestTga::colorMapEntries_data()
{
    QTest::addColumn<int>("entrySize");
    QTest::addColumn<int>("alphaBits");
    QTest::addColumn<QByteArray>("entries"); // two entries
    QTest::addColumn<int>("format");
    QTest::addColumn<QRgb>("first");
    QTest::addColumn<QRgb>("second");

    // 5-5-5 words: red 31 with the attribute bit set; red 3, green 30, blue 7 with it clear.
    const QByteArray words = bytes({ 0x00, 0xFC, 0xC7, 0x0F });
    const QRgb red = qRgb(255, 0, 0), mixed = qRgb(24, 247, 57);
    QTest::newRow("15 bits") << 15 << 0 << words << int(QImage::Format_RGB32) << red << mixed;
    QTest::newRow("15 bits, 1 alpha bit") << 15 << 1 << words << int(QImage::Format_RGB32) << red << mixed;
    QTest::newRow("16 bits") << 16 << 0 << words << int(QImage::Format_RGB32) << red << mixed;
    QTest::newRow("16 bits, 1 alpha bit")
        << 16 << 1 << words << int(QImage::Format_ARGB32) << red << qRgba(24, 247, 57, 0);
    QTest::newRow("16 bits, 8 alpha bits") << 16 << 8 << words << int(QImage::Format_RGB32) << red << mixed;
    const QByteArray bgr = bytes({ 0x01, 0x02, 0x03, 0xFF, 0x80, 0x00 });
    QTest::newRow("24 bits, 8 alpha bits")
        << 24 << 8 << bgr << int(QImage::Format_RGB32) << qRgb(3, 2, 1) << qRgb(0, 0x80, 0xFF);
    const QByteArray bgra = bytes({ 0x01, 0x02, 0x03, 0x40, 0xFF, 0x80, 0x00, 0x01 });
    QTest::newRow("32 bits, 8 alpha bits")
        << 32 << 8 << bgra << int(QImage::Format_ARGB32) << qRgba(3, 2, 1, 0x40) << qRgba(0, 0x80, 0xFF, 1);
    QTest::newRow("32 bits, 1 alpha bit")
        << 32 << 1 << bgra << int(QImage::Format_ARGB32) << qRgba(3, 2, 1, 0) << qRgba(0, 0x80, 0xFF, 128);
    QTest::newRow("32 bits, no alpha bits")
        << 32 << 0 << bgra << int(QImage::Format_RGB32) << qRgb(3, 2, 1) << qRgb(0, 0x80, 0xFF);
    QTest::newRow("32 bits, 12 alpha bits") << 32 << 12 << bgra << int(QImage::Format_Invalid) << QRgb(0) << QRgb(0);
}

// Entries of every size, with alpha where the descriptor gives the entries alpha bits; an
// index past the map shows opaque black, also in an image with alpha.
void TestTga::colorMapEntries()
{
    QFETCH(int, entrySize);
    QFETCH(int, alphaBits);
    QFETCH(QByteArray, entries);
    QFETCH(int, format);
    QFETCH(QRgb, first);
    QFETCH(QRgb, second);
    Fields f = mapped(2);
    f.colorMapEntrySize = quint8(entrySize);
    f.width = 3;
    f.height = 1;
    f.descriptor = quint8(0x20 | alphaBits);
    for (quint8 type : { quint8(1), quint8(9) }) {
        f.imageType = type;
        // Indexes 1, 0, 2: raw, or as three single raw packets.
        const QByteArray pixels = type == 1 ? bytes({ 1, 0, 2 }) : bytes({ 0x00, 1, 0x00, 0, 0x00, 2 });
        const QByteArray data = tgaHeader(f) + entries + pixels;
        QBuffer buffer;
        buffer.setData(data);
        buffer.open(QIODevice::ReadOnly);
        TGAHandler handler;
        handler.setDevice(&buffer);
        QCOMPARE(int(handler.option(QImageIOHandler::ImageFormat).value<QImage::Format>()), format);
        QImage image;
        if (format == QImage::Format_Invalid) {
            QTest::ignoreMessage(QtWarningMsg, "Failed to allocate image, invalid dimensions? QSize(3, 1)");
            QVERIFY(!handler.read(&image));
            continue;
        }
        QVERIFY(handler.read(&image));
        QCOMPARE(int(image.format()), format);
        QCOMPARE(image.pixel(0, 0), second);
        QCOMPARE(image.pixel(1, 0), first);
        QCOMPARE(image.pixel(2, 0), qRgb(0, 0, 0));
    }
}

// The map's entries are numbered from its first entry index: indexes below it or past its
// last entry show opaque black, and entries numbered above 255 are out of an 8-bit index's reach.
void TestTga::colorMapFirstIndex()
{
    Fields f = mapped(2);
    f.colorMapIndex = 39;
    f.colorMapEntrySize = 32;
    f.descriptor = 0x28;
    f.width = 6;
    f.height = 1;
    const QByteArray map = bytes({ 0x01, 0x02, 0x03, 0x40, 0xFF, 0x80, 0x00, 0x90 });
    bool ok = false;
    const QImage image = readTga(tgaHeader(f) + map + bytes({ 0, 38, 39, 40, 41, 255 }), &ok);
    QVERIFY(ok);
    QCOMPARE(image.format(), QImage::Format_ARGB32);
    const QList<QRgb> expected = { qRgb(0, 0, 0), qRgb(0, 0, 0), qRgba(3, 2, 1, 0x40), qRgba(0, 0x80, 0xFF, 0x90),
        qRgb(0, 0, 0), qRgb(0, 0, 0) };
    for (int x = 0; x < 6; ++x)
        QCOMPARE(image.pixel(x, 0), expected.at(x));

    // Entries 250 .. 259: the index 255 selects the sixth.
    f = mapped(10);
    f.colorMapIndex = 250;
    f.width = 3;
    QByteArray entries;
    for (int i = 0; i < 10; ++i)
        entries.append(bytes({ i, 2 * i, 3 * i }));
    const QImage high = readTga(tgaHeader(f) + entries + bytes({ 250, 255, 249 }), &ok);
    QVERIFY(ok);
    QCOMPARE(high.pixel(0, 0), qRgb(0, 0, 0));
    QCOMPARE(high.pixel(1, 0), qRgb(15, 10, 5));
    QCOMPARE(high.pixel(2, 0), qRgb(0, 0, 0));
}

// A file that ends inside its colour map: what the map holds is used, the entries it lacks
// are opaque black. Raw pixels that are missing are zero bytes, so the image shows entry 0;
// run-length data that is missing fails the read.
void TestTga::colorMapCut()
{
    for (int entrySize : { 16, 24, 32 }) {
        Fields f = mapped(200);
        f.colorMapEntrySize = quint8(entrySize);
        f.descriptor = entrySize == 32 ? 0x28 : 0x20;
        const QByteArray entry0 = bytes({ 0x10, 0x20, 0x30, 0x80 }).left(entrySize / 8);
        const QByteArray data = tgaHeader(f) + entry0 + QByteArray(entrySize / 8 * 3, char(0x55));
        bool ok = false;
        const QImage image = readTga(data, &ok);
        QVERIFY2(ok, qPrintable(QString::number(entrySize)));
        const QRgb expected = entrySize == 16 ? qRgb(66, 0, 132)
            : entrySize == 24                 ? qRgb(0x30, 0x20, 0x10)
                                              : qRgba(0x30, 0x20, 0x10, 0x80);
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < 2; ++x)
                QCOMPARE(image.pixel(x, y), expected);
        f.imageType = 9;
        readTga(tgaHeader(f) + entry0 + QByteArray(entrySize / 8 * 3, char(0x55)), &ok);
        QVERIFY(!ok);
    }
}

void TestTga::greyAlpha_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<int>("descriptor");
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QList<QRgb>>("expected"); // left to right, top to bottom
    // A 2x2 image; stored pairs are grey, alpha.
    const QByteArray raw = bytes({ 10, 255, 20, 128, 30, 0, 40, 1 });
    const QList<QRgb> topDown
        = { qRgba(10, 10, 10, 255), qRgba(20, 20, 20, 128), qRgba(30, 30, 30, 0), qRgba(40, 40, 40, 1) };
    const QList<QRgb> bottomUp = { topDown[2], topDown[3], topDown[0], topDown[1] };
    QTest::newRow("raw, top-down") << 3 << 0x28 << raw << topDown;
    QTest::newRow("raw, bottom-up") << 3 << 0x08 << raw << bottomUp;
    QTest::newRow("run-length") << 11 << 0x28 << bytes({ 0x81, 10, 255, 0x01, 30, 0, 40, 1 })
                                << QList<QRgb> { topDown[0], topDown[0], topDown[2], topDown[3] };
    // Cut short: the missing pixels are zero bytes, transparent black.
    QTest::newRow("raw, cut short") << 3 << 0x28 << raw.left(3)
                                    << QList<QRgb> { topDown[0], qRgba(20, 20, 20, 0), 0u, 0u };
}

// Grey then alpha, 8 alpha bits: Format_ARGB32 with straight alpha.
void TestTga::greyAlpha()
{
    QFETCH(int, type);
    QFETCH(int, descriptor);
    QFETCH(QByteArray, data);
    QFETCH(QList<QRgb>, expected);
    Fields f;
    f.imageType = quint8(type);
    f.depth = 16;
    f.descriptor = quint8(descriptor);
    bool ok = false;
    const QImage image = readTga(tgaHeader(f) + data, &ok);
    QVERIFY(ok);
    QCOMPARE(image.format(), QImage::Format_ARGB32);
    QCOMPARE(pixelList(image), expected);
}

void TestTga::unusedColorMap_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<int>("entrySize");
    QTest::addColumn<int>("entries");
    QTest::addColumn<int>("mapBytes"); // the bytes the map takes in the file
    for (int type : { 2, 10 }) {
        const QString kind = type == 2 ? QStringLiteral("raw") : QStringLiteral("run-length");
        QTest::newRow(qPrintable(kind + QStringLiteral(", 15-bit entries"))) << type << 15 << 3 << 6;
        QTest::newRow(qPrintable(kind + QStringLiteral(", 16-bit entries"))) << type << 16 << 3 << 6;
        QTest::newRow(qPrintable(kind + QStringLiteral(", 24-bit entries"))) << type << 24 << 3 << 9;
        QTest::newRow(qPrintable(kind + QStringLiteral(", 32-bit entries"))) << type << 32 << 300 << 1200;
        QTest::newRow(qPrintable(kind + QStringLiteral(", 8-bit entries"))) << type << 8 << 5 << 5;
        QTest::newRow(qPrintable(kind + QStringLiteral(", no entries"))) << type << 24 << 0 << 0;
    }
}

// A true-colour file may store a colour map it does not use (image ID first, then the map):
// the map is skipped by its length and entry size. A file that ends inside it, or right after
// it, has no pixels and fails.
void TestTga::unusedColorMap()
{
    QFETCH(int, type);
    QFETCH(int, entrySize);
    QFETCH(int, entries);
    QFETCH(int, mapBytes);
    Fields f;
    f.imageType = quint8(type);
    f.colorMapType = 1;
    f.colorMapIndex = 7;
    f.colorMapLength = quint16(entries);
    f.colorMapEntrySize = quint8(entrySize);
    f.idLength = 3;
    f.width = 2;
    f.height = 1;
    const QByteArray prefix = tgaHeader(f) + QByteArray("ID!") + QByteArray(mapBytes, char(0xEE));
    const QByteArray pixels = type == 2 ? bytes({ 1, 2, 3, 4, 5, 6 }) : bytes({ 0x01, 1, 2, 3, 4, 5, 6 });
    bool ok = false;
    const QImage image = readTga(prefix + pixels, &ok);
    QVERIFY(ok);
    QCOMPARE(image.format(), QImage::Format_RGB32);
    QCOMPARE(image.pixel(0, 0), qRgb(3, 2, 1));
    QCOMPARE(image.pixel(1, 0), qRgb(6, 5, 4));
    readTga(prefix, &ok);
    QVERIFY(!ok);
    if (mapBytes > 0) {
        readTga(prefix.chopped(1), &ok);
        QVERIFY(!ok);
    }
}

// 5-bit channels widen as (v << 3) | (v >> 2); bit 15 does not make a pixel transparent.
void TestTga::sixteenBit()
{
    Fields f;
    f.width = 4;
    f.height = 1;
    f.depth = 16;
    f.descriptor = 0x21; // one alpha bit, ignored at this depth
    auto word = [](int r, int g, int b, int top) { return quint16(top << 15 | r << 10 | g << 5 | b); };
    QByteArray pixels(8, 0);
    const quint16 words[4] = { word(31, 0, 0, 0), word(0, 1, 0, 1), word(0, 0, 16, 0), word(3, 30, 7, 1) };
    for (int i = 0; i < 4; ++i)
        qToLittleEndian(words[i], pixels.data() + 2 * i);
    bool ok = false;
    const QImage image = readTga(tgaHeader(f) + pixels, &ok);
    QVERIFY(ok);
    QCOMPARE(image.format(), QImage::Format_RGB32);
    QCOMPARE(image.pixel(0, 0), qRgb(255, 0, 0));
    QCOMPARE(image.pixel(1, 0), qRgb(0, 8, 0));
    QCOMPARE(image.pixel(2, 0), qRgb(0, 0, 132));
    QCOMPARE(image.pixel(3, 0), qRgb(24, 247, 57));
}

void TestTga::imageIdSkipped()
{
    Fields f;
    f.idLength = 5;
    f.width = 1;
    f.height = 1;
    bool ok = false;
    const QByteArray file = tgaHeader(f) + QByteArray("ABCDE") + bytes({ 0x30, 0x20, 0x10 });
    const QImage image = readTga(file, &ok);
    QVERIFY(ok);
    QCOMPARE(image.pixel(0, 0), qRgb(0x10, 0x20, 0x30));

    // A file that starts inside a larger device is read from where the device stands.
    QBuffer buffer;
    buffer.setData(QByteArray("prefix") + file);
    buffer.open(QIODevice::ReadOnly);
    buffer.seek(6);
    TGAHandler handler;
    handler.setDevice(&buffer);
    QImage embedded;
    QVERIFY(handler.read(&embedded));
    QCOMPARE(embedded.pixel(0, 0), qRgb(0x10, 0x20, 0x30));
}

void TestTga::runLength_data()
{
    QTest::addColumn<QByteArray>("packets");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QByteArray>("grey"); // expected values, image rows top to bottom

    // A 3x2 grey image, top-down.
    QTest::newRow("raw and run across rows")
        << bytes({ 0x01, 1, 2, 0x82, 9, 0x00, 7 }) << true << bytes({ 1, 2, 9, 9, 9, 7 });
    QTest::newRow("one run for all") << bytes({ 0x85, 5 }) << true << bytes({ 5, 5, 5, 5, 5, 5 });
    QTest::newRow("six single raw packets")
        << bytes({ 0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6 }) << true << bytes({ 1, 2, 3, 4, 5, 6 });
    QTest::newRow("trailing bytes ignored") << bytes({ 0x85, 5, 0xFF, 0xFF }) << true << bytes({ 5, 5, 5, 5, 5, 5 });
    QTest::newRow("one pixel short") << bytes({ 0x84, 5 }) << false << QByteArray();
    // A last packet that counts more pixels than are left fills the image; the rest is ignored.
    QTest::newRow("last run overshoots") << bytes({ 0x84, 5, 0x81, 6 }) << true << bytes({ 5, 5, 5, 5, 5, 6 });
    QTest::newRow("first run of 128 for 6") << bytes({ 0xFF, 5 }) << true << bytes({ 5, 5, 5, 5, 5, 5 });
    QTest::newRow("last raw packet overshoots")
        << bytes({ 0x83, 5, 0x03, 6, 7, 8, 9 }) << true << bytes({ 5, 5, 5, 5, 6, 7 });
    QTest::newRow("overshooting raw packet, file ends in its surplus")
        << bytes({ 0x83, 5, 0x03, 6, 7, 8 }) << true << bytes({ 5, 5, 5, 5, 6, 7 });
    // A packet cut short is padded with zero bytes; it may still complete the image.
    QTest::newRow("run value missing") << bytes({ 0x84, 5, 0x80 }) << true << bytes({ 5, 5, 5, 5, 5, 0 });
    QTest::newRow("short raw packet completes") << bytes({ 0x83, 5, 0x01, 6 }) << true << bytes({ 5, 5, 5, 5, 6, 0 });
    QTest::newRow("short raw packet, more needed") << bytes({ 0x82, 5, 0x01, 6 }) << false << QByteArray();
    QTest::newRow("overshooting raw packet cut short")
        << bytes({ 0x83, 5, 0x03, 6 }) << true << bytes({ 5, 5, 5, 5, 6, 0 });
}

void TestTga::runLength()
{
    QFETCH(QByteArray, packets);
    QFETCH(bool, ok);
    QFETCH(QByteArray, grey);
    Fields f;
    f.imageType = 11;
    f.width = 3;
    f.height = 2;
    f.depth = 8;
    bool readOk = false;
    const QImage image = readTga(tgaHeader(f) + packets, &readOk);
    QCOMPARE(readOk, ok);
    if (!ok)
        return;
    for (int i = 0; i < 6; ++i) {
        const int v = uchar(grey.at(i));
        QCOMPARE(image.pixel(i % 3, i / 3), qRgb(v, v, v));
    }

    // The same packets with 32- and 24-bit pixels: runs repeat whole pixels; 24-bit ones are
    // made opaque.
    f.imageType = 10;
    for (const int depth : { 32, 24 }) {
        f.depth = quint8(depth);
        f.descriptor = depth == 32 ? 0x28 : 0x20;
        QByteArray wide;
        for (int i = 0; i < packets.size();) {
            const uchar c = uchar(packets.at(i++));
            wide.append(char(c));
            const int values = (c & 0x80) ? 1 : (c & 0x7F) + 1;
            for (int v = 0; v < values && i < packets.size(); ++v, ++i)
                wide.append(QByteArray(depth / 8, packets.at(i)));
        }
        const QImage wideImage = readTga(tgaHeader(f) + wide, &readOk);
        QVERIFY(readOk);
        for (int i = 0; i < 6; ++i) {
            const int v = uchar(grey.at(i));
            QCOMPARE(wideImage.pixel(i % 3, i / 3), depth == 32 ? qRgba(v, v, v, v) : qRgb(v, v, v));
        }
    }
}

void TestTga::shortPacketsOnLongRows_data()
{
    QTest::addColumn<int>("depth");
    QTest::addColumn<bool>("sequential");
    for (int depth : { 24, 32 }) {
        const QByteArray name = QByteArray::number(depth) + "-bit";
        QTest::newRow(name + ", in memory") << depth << false;
        QTest::newRow(name + ", from a pipe") << depth << true;
    }
}

void TestTga::shortPacketsOnLongRows()
{
    // Raw packets of 1 to 7 pixels between runs of 2 and 3, as grain gives them, that run
    // across rows: the packets end at every point of a row, and the data (over 64 KiB, more
    // than the reader buffers at a time) is cut by the buffer's end within packets.
    QFETCH(int, depth);
    QFETCH(bool, sequential);
    const int width = 301, height = 90, bpp = depth / 8;
    QList<QRgb> want;
    QByteArray packets;
    quint32 seed = 28;
    auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
    auto append = [&](QRgb px) {
        const uchar b[4] = { uchar(qBlue(px)), uchar(qGreen(px)), uchar(qRed(px)), uchar(qAlpha(px)) };
        packets.append(reinterpret_cast<const char *>(b), bpp);
    };
    auto pixel = [&] { return QRgb(next() >> 8) | 0xFF000000u; };
    for (int literal = 1; want.size() < width * height; literal = literal % 7 + 1) {
        packets.append(char(literal - 1));
        for (int i = 0; i < literal; ++i) {
            want.append(pixel());
            append(want.last());
        }
        const int run = 2 + literal % 2;
        packets.append(char(0x80 | (run - 1)));
        want.append(pixel());
        append(want.last());
        for (int i = 1; i < run; ++i)
            want.append(want.last());
    }
    Fields f;
    f.imageType = 10;
    f.width = width;
    f.height = height;
    f.depth = quint8(depth);
    f.descriptor = depth == 32 ? 0x28 : 0x20;
    const QByteArray file = tgaHeader(f) + packets;
    QImage image;
    QVERIFY(file.size() > 64 * 1024);
    if (sequential) {
        TestCommon::SequentialDevice pipe(file);
        image = QImageReader(&pipe, "tga").read();
    } else {
        image = readTga(file);
    }
    QCOMPARE(image.size(), QSize(width, height));
    for (int i = 0; i < width * height; ++i) {
        if (image.pixel(i % width, i / width) != want.at(i))
            QFAIL(qPrintable(QString("pixel %1").arg(i)));
    }
}

// Uncompressed data cut short still yields the image, the missing pixels as zero bytes. With
// no pixel data at all there is nothing to show.
void TestTga::truncatedRaw()
{
    Fields f;
    f.width = 2;
    f.height = 2;
    f.depth = 32;
    f.descriptor = 0x28;
    bool ok = false;
    QImage image = readTga(tgaHeader(f) + bytes({ 1, 2, 3, 4, 5, 6 }), &ok);
    QVERIFY(ok);
    QCOMPARE(image.pixel(0, 0), qRgba(3, 2, 1, 4));
    QCOMPARE(image.pixel(1, 0), qRgba(0, 6, 5, 0)); // blue and green of a pixel whose rest is missing
    QCOMPARE(image.pixel(0, 1), qRgba(0, 0, 0, 0));
    QCOMPARE(image.pixel(1, 1), qRgba(0, 0, 0, 0));

    f.depth = 24;
    f.descriptor = 0x20;
    image = readTga(tgaHeader(f) + bytes({ 1, 2, 3 }), &ok);
    QVERIFY(ok);
    QCOMPARE(image.pixel(0, 0), qRgb(3, 2, 1));
    QCOMPARE(image.pixel(1, 1), qRgb(0, 0, 0));

    readTga(tgaHeader(f), &ok);
    QVERIFY(!ok);
    f.idLength = 4;
    readTga(tgaHeader(f) + QByteArray("AB"), &ok);
    QVERIFY(!ok);
    // A header alone, shorter than 18 bytes.
    readTga(tgaHeader(f).left(17), &ok);
    QVERIFY(!ok);
}

// The largest size the header can state is refused under the host's allocation limit, with
// the reader's warning, before any pixel is read.
void TestTga::oversized()
{
    Fields f;
    f.width = 65535;
    f.height = 65535;
    f.depth = 32;
    f.descriptor = 0x28;
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("exceeds the current allocation limit"));
    QTest::ignoreMessage(QtWarningMsg, "Failed to allocate image, invalid dimensions? QSize(65535, 65535)");
    bool ok = true;
    readTga(tgaHeader(f) + QByteArray(64, char(0x7F)), &ok);
    QVERIFY(!ok);
}

void TestTga::options()
{
    const QByteArray data = TestCommon::readFixture(QStringLiteral("tga/im-rgba32-rle.tga"));
    QBuffer buffer;
    buffer.setData(data);
    buffer.open(QIODevice::ReadOnly);
    TGAHandler handler;
    handler.setDevice(&buffer);
    QVERIFY(handler.supportsOption(QImageIOHandler::Size));
    QVERIFY(handler.supportsOption(QImageIOHandler::ImageFormat));
    QVERIFY(!handler.supportsOption(QImageIOHandler::Quality));
    QCOMPARE(handler.option(QImageIOHandler::Size).toSize(), QSize(37, 23));
    QCOMPARE(handler.option(QImageIOHandler::ImageFormat).value<QImage::Format>(), QImage::Format_ARGB32);
    QVERIFY(!handler.option(QImageIOHandler::Quality).isValid());
    QVERIFY(handler.supportsOption(QImageIOHandler::ScaledSize));
    QVERIFY(!handler.option(QImageIOHandler::ScaledSize).isValid());
    handler.setOption(QImageIOHandler::ScaledSize, QSize(16, 12));
    QCOMPARE(handler.option(QImageIOHandler::ScaledSize).toSize(), QSize(16, 12));
    handler.setOption(QImageIOHandler::ScaledSize, QSize());
    QVERIFY(!handler.option(QImageIOHandler::ScaledSize).isValid());
    QCOMPARE(buffer.pos(), qint64(0));
    QImage image;
    QVERIFY(handler.read(&image));
    QCOMPARE(image.size(), QSize(37, 23));

    // Unsupported or short headers give no answer.
    for (const QByteArray &bad : { tgaHeader(Fields()).left(10), tgaHeader(mapped(300)) }) {
        QBuffer b;
        b.setData(bad);
        b.open(QIODevice::ReadOnly);
        TGAHandler h;
        h.setDevice(&b);
        QVERIFY(!h.option(QImageIOHandler::Size).isValid());
        QVERIFY(!h.option(QImageIOHandler::ImageFormat).isValid());
    }
    Fields f;
    f.depth = 32;
    f.descriptor = 12;
    QBuffer b;
    b.setData(tgaHeader(f));
    b.open(QIODevice::ReadOnly);
    TGAHandler h;
    h.setDevice(&b);
    QCOMPARE(h.option(QImageIOHandler::ImageFormat).value<QImage::Format>(), QImage::Format_Invalid);
}

void TestTga::writeReadBack_data()
{
    QTest::addColumn<QImage>("image");
    QTest::addColumn<int>("depth");
    QTest::addColumn<int>("descriptor");
    QTest::newRow("RGB32") << testImage(33, 17, false) << 24 << 0x20;
    QTest::newRow("ARGB32") << testImage(33, 17, true) << 32 << 0x28;
    QTest::newRow("ARGB32 premultiplied")
        << testImage(33, 17, true).convertToFormat(QImage::Format_ARGB32_Premultiplied) << 32 << 0x28;
    QTest::newRow("RGB888") << testImage(5, 3, false).convertToFormat(QImage::Format_RGB888) << 24 << 0x20;
    QTest::newRow("RGBA64") << testImage(5, 3, true).convertToFormat(QImage::Format_RGBA64) << 32 << 0x28;
    QTest::newRow("Grayscale8") << testImage(9, 4, false).convertToFormat(QImage::Format_Grayscale8) << 24 << 0x20;
    QImage indexed = testImage(9, 4, false).convertToFormat(QImage::Format_Indexed8);
    QTest::newRow("Indexed8") << indexed << 24 << 0x20;
    QTest::newRow("Mono") << testImage(19, 4, false).convertToFormat(QImage::Format_Mono) << 24 << 0x20;
    QTest::newRow("1x1") << testImage(1, 1, false) << 24 << 0x20;
    QTest::newRow("65535x1") << testImage(65535, 1, false) << 24 << 0x20;
}

void TestTga::writeReadBack()
{
    QFETCH(QImage, image);
    QFETCH(int, depth);
    QFETCH(int, descriptor);
    bool ok = false;
    const QByteArray data = TestCommon::writeImage(image, "tga", -1, &ok);
    QVERIFY(ok);
    QCOMPARE(data.size(), 18 + qsizetype(image.width()) * image.height() * depth / 8);
    QCOMPARE(int(uchar(data.at(2))), 2);
    QCOMPARE(qFromLittleEndian<quint16>(data.constData() + 12), quint16(image.width()));
    QCOMPARE(qFromLittleEndian<quint16>(data.constData() + 14), quint16(image.height()));
    QCOMPARE(int(uchar(data.at(16))), depth);
    QCOMPARE(int(uchar(data.at(17))), descriptor);
    const QImage back = readTga(data);
    // Premultiplied and 16-bit sources lose what 8-bit straight alpha cannot hold: compare with
    // the source converted the way the writer converts it.
    const QImage expected = image.convertToFormat(depth == 32 ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    LUMO_COMPARE_IMAGES(back, expected, 0);
}

void TestTga::writeIndependentReaders_data()
{
    QTest::addColumn<bool>("alpha");
    QTest::addColumn<QString>("reader");
    QTest::newRow("RGB, ImageMagick") << false << QStringLiteral("magick");
    QTest::newRow("RGBA, ImageMagick") << true << QStringLiteral("magick");
    QTest::newRow("RGB, Pillow") << false << QStringLiteral("pillow");
    QTest::newRow("RGBA, Pillow") << true << QStringLiteral("pillow");
}

void TestTga::writeIndependentReaders()
{
    QFETCH(bool, alpha);
    QFETCH(QString, reader);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QImage image = testImage(41, 29, alpha);
    const QString file = dir.filePath(QStringLiteral("out.tga"));
    QImageWriter writer(file, "tga");
    QVERIFY2(writer.write(image), qPrintable(writer.errorString()));
    LUMO_REQUIRE_CHILD_PROCESSES(); // the independent reader
    const QString png = dir.filePath(QStringLiteral("out.png"));
    const QImage decoded = reader == QLatin1String("magick")
        ? TestCommon::decodeWithMagick(file, png, QStringLiteral("PNG32"), { QStringLiteral("-auto-orient") })
        : TestCommon::decodeWithPillow(file, png, QStringLiteral("RGBA"));
    QVERIFY2(!decoded.isNull(), "the independent reader failed");
    LUMO_COMPARE_IMAGES(decoded, image, 0);
}

// Sides above 65535 do not fit the header: refused before anything is written.
void TestTga::writeSizeLimit()
{
    for (const QSize size : { QSize(65536, 1), QSize(1, 65536) }) {
        QImage image(size, QImage::Format_RGB32);
        image.fill(Qt::red);
        QByteArray data;
        QBuffer buffer(&data);
        buffer.open(QIODevice::WriteOnly);
        TGAHandler handler;
        handler.setDevice(&buffer);
        QVERIFY(!handler.write(image));
        QVERIFY(data.isEmpty());
    }
}

// A device that fails part-way, or a full disk, makes the write fail.
void TestTga::writeFailingDevice()
{
    const QImage image = testImage(300, 300, true);
    for (qint64 limit : { 0, 17, 18, 100000 }) {
        TestCommon::FailingDevice device(limit);
        TGAHandler handler;
        handler.setDevice(&device);
        QVERIFY2(!handler.write(image), qPrintable(QString::number(limit)));
    }
    QFile full(QStringLiteral("/dev/full"));
    if (full.open(QIODevice::WriteOnly)) {
        TGAHandler handler;
        handler.setDevice(&full);
        QVERIFY(!handler.write(testImage(10, 10, false)));
    }
    // A device opened for reading only takes nothing.
    QByteArray data;
    QBuffer readOnly(&data);
    readOnly.open(QIODevice::ReadOnly);
    TGAHandler handler;
    handler.setDevice(&readOnly);
    QVERIFY(!handler.write(testImage(2, 2, false)));
}

void TestTga::writeNullImage()
{
    QByteArray data;
    QBuffer buffer(&data);
    buffer.open(QIODevice::WriteOnly);
    TGAHandler handler;
    handler.setDevice(&buffer);
    QTest::ignoreMessage(QtDebugMsg, "TGAHandler::write: image conversion to 32 bits failed!");
    QVERIFY(!handler.write(QImage()));
    QVERIFY(data.isEmpty());
}

// A requested size comes back exactly, for rows stored from the bottom or the top, left to right
// or right to left, raw or run-length, with and without alpha, colour-mapped and grey, from
// memory and from a pipe.
void TestTga::scaledSize_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<bool>("reduced");
    QTest::addColumn<bool>("sequential");
    const struct
    {
        const char *name;
        QSize half;
        QSize near;
    } files[] = {
        { "im-rgb24", QSize(12, 9), QSize(30, 20) },
        { "im-rgb24-topleft", QSize(18, 11), QSize(36, 22) },
        { "im-rgb24-topright", QSize(12, 9), QSize(30, 20) },
        { "im-rgb24-bottomright", QSize(7, 11), QSize(19, 12) },
        { "im-rgb24-rle", QSize(12, 9), QSize(30, 20) },
        { "im-rgba32", QSize(18, 5), QSize(36, 22) },
        { "im-rgba32-rle", QSize(12, 9), QSize(30, 20) },
        { "im-rgb16-rle", QSize(12, 9), QSize(30, 20) },
        { "im-palette-rle", QSize(12, 9), QSize(30, 20) },
        { "made-palette16-alpha", QSize(12, 9), QSize(30, 20) },
        { "im-grey", QSize(9, 2), QSize(20, 15) },
        { "pil-grey-alpha-rle", QSize(12, 9), QSize(30, 20) },
    };
    for (const auto &f : files) {
        QTest::addRow("%s, to half or less", f.name) << QString::fromLatin1(f.name) << f.half << true << false;
        QTest::addRow("%s, by less than 2", f.name) << QString::fromLatin1(f.name) << f.near << false << false;
    }
    QTest::newRow("im-rgb24-rle, to half or less, from a pipe")
        << QStringLiteral("im-rgb24-rle") << QSize(12, 9) << true << true;
    QTest::newRow("im-rgba32, by less than 2, from a pipe")
        << QStringLiteral("im-rgba32") << QSize(36, 22) << false << true;
}

void TestTga::scaledSize()
{
    QFETCH(QString, name);
    QFETCH(QSize, size);
    QFETCH(bool, reduced);
    QFETCH(bool, sequential);
    const QByteArray file = TestCommon::readFixture("tga/" + name + ".tga");
    const QImage full = readTgaScaled(file, QSize());
    QVERIFY(!full.isNull());
    QCOMPARE(size.width() * 2 <= full.width() && size.height() * 2 <= full.height(), reduced);
    LUMO_COMPARE_WITH_SMOOTH_SCALING(readTgaScaled(file, size, sequential), full, size);
}

// A 48-megapixel file (a 192 MiB image when decoded whole) in run-length packets, under Qt's
// default allocation limit of 128 MiB: the full decode is refused, a thumbnail is made, with the
// quadrants' colours where the reduction's areas fall inside them, whichever way the rows run.
void TestTga::largeFileUnderTheAllocationLimit_data()
{
    QTest::addColumn<int>("depth");
    QTest::addColumn<int>("descriptor");
    QTest::newRow("24-bit, bottom up") << 24 << 0x00;
    QTest::newRow("24-bit, top down, right to left") << 24 << 0x30;
    QTest::newRow("32-bit with alpha, bottom up, right to left") << 32 << 0x18;
}

void TestTga::largeFileUnderTheAllocationLimit()
{
    QFETCH(int, depth);
    QFETCH(int, descriptor);
    const int width = 8000;
    const int height = 6000;
    const bool alpha = depth == 32;
    auto colour = [alpha](int x, int y) {
        const int grey = (y < height / 2 ? 0x20 : 0xA0) + (x < width / 2 ? 0 : 0x40);
        return qRgba(grey, grey, grey, alpha ? 0x80 : 0xFF);
    };
    Fields f;
    f.imageType = 10;
    f.width = width;
    f.height = height;
    f.depth = quint8(depth);
    f.descriptor = quint8(descriptor);
    const bool topDown = descriptor & 0x20;
    const bool rightToLeft = descriptor & 0x10;
    QByteArray data = tgaHeader(f);
    for (int stored = 0; stored < height; ++stored) {
        const int y = topDown ? stored : height - 1 - stored;
        // Each half of a stored row in runs of at most 128 pixels.
        for (int half = 0; half < 2; ++half) {
            const int x = (half == 0) != rightToLeft ? 0 : width - 1;
            const QRgb c = colour(x, y);
            const char px[4] = { char(qBlue(c)), char(qGreen(c)), char(qRed(c)), char(qAlpha(c)) };
            for (int left = width / 2; left > 0; left -= 128) {
                data.append(char(0x80 | (std::min(left, 128) - 1)));
                data.append(px, depth / 8);
            }
        }
    }

    const int old = QImageReader::allocationLimit();
    QImageReader::setAllocationLimit(128);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("exceeds the current allocation limit"));
    QTest::ignoreMessage(QtWarningMsg, "Failed to allocate image, invalid dimensions? QSize(8000, 6000)");
    const QImage full = readTgaScaled(data, QSize());
    const QImage thumbnail = readTgaScaled(data, QSize(250, 150));
    QImageReader::setAllocationLimit(old);
    QVERIFY(full.isNull());
    QCOMPARE(thumbnail.size(), QSize(250, 150));
    QCOMPARE(thumbnail.format(), alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    // 8000 / 250 and 6000 / 150 are whole: every result pixel lies inside one quadrant. Half
    // alpha is averaged premultiplied and converted back, which may round a channel by 1.
    for (int y = 0; y < 150; ++y) {
        for (int x = 0; x < 250; ++x) {
            const QRgb want = colour(x * 32, y * 40);
            const QRgb got = thumbnail.pixel(x, y);
            const bool near = qAlpha(got) == qAlpha(want) && qAbs(qRed(got) - qRed(want)) <= (alpha ? 1 : 0)
                && qAbs(qGreen(got) - qGreen(want)) <= (alpha ? 1 : 0)
                && qAbs(qBlue(got) - qBlue(want)) <= (alpha ? 1 : 0);
            if (!near)
                QFAIL(qPrintable(QString("pixel %1,%2: %3").arg(x).arg(y).arg(got, 8, 16)));
        }
    }
}

// Raw data cut short is padded to the stated size only within the host's allocation limit: a
// file that states a 48-megapixel image (or the largest one, 4 gigapixels) and holds a few
// bytes fails at once with a requested size, as without one, instead of reducing rows of zeros
// for its whole stated area. The same data complete is reduced.
void TestTga::cutRawFileBeyondTheAllocationLimit_data()
{
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("height");
    QTest::addColumn<int>("held"); // bytes of pixel data
    QTest::newRow("48 megapixels, 1000 bytes") << 8000 << 6000 << 1000;
    QTest::newRow("48 megapixels, one row short") << 8000 << 6000 << 8000 * 5999 * 3;
    QTest::newRow("4 gigapixels, 64 bytes") << 65535 << 65535 << 64;
}

void TestTga::cutRawFileBeyondTheAllocationLimit()
{
    QFETCH(int, width);
    QFETCH(int, height);
    QFETCH(int, held);
    Fields f;
    f.width = quint16(width);
    f.height = quint16(height);
    f.depth = 24;
    f.descriptor = 0;
    const QByteArray file = tgaHeader(f) + QByteArray(held, char(0x55));
    const int old = QImageReader::allocationLimit();
    QImageReader::setAllocationLimit(128);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("exceeds the current allocation limit"));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("Failed to allocate image, invalid dimensions\\?"));
    const QImage full = readTgaScaled(file, QSize());
    const QImage scaled = readTgaScaled(file, QSize(250, 150));
    QImageReader::setAllocationLimit(old);
    QVERIFY(full.isNull());
    QVERIFY(scaled.isNull());
    if (held > 1000) {
        // Completed, the same rows make a thumbnail.
        QImageReader::setAllocationLimit(128);
        const QImage complete = readTgaScaled(file + QByteArray(width * 3, char(0x55)), QSize(250, 150));
        QImageReader::setAllocationLimit(old);
        QCOMPARE(complete.size(), QSize(250, 150));
        QCOMPARE(complete.pixel(100, 100), qRgb(0x55, 0x55, 0x55));
    }
}

// A damaged or cut file fails with a requested size as it does without one, with the same
// warnings, whether its rows go into a reduction or into the full image; raw data cut short
// still gives the image with the missing pixels zero, and its thumbnail is that image's.
void TestTga::damagedFilesWithScaledSize_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QSize>("size");
    const QByteArray raw = TestCommon::readFixture("tga/im-rgb24.tga");
    const QByteArray rawTop = TestCommon::readFixture("tga/im-rgba32.tga");
    const QByteArray encoded = TestCommon::readFixture("tga/im-rgb24-rle.tga");
    const QByteArray alpha = TestCommon::readFixture("tga/im-rgba32-rle.tga");
    const QByteArray mapped = TestCommon::readFixture("tga/im-palette-rle.tga");
    Fields badAlpha;
    badAlpha.width = 37;
    badAlpha.height = 23;
    badAlpha.depth = 32;
    badAlpha.descriptor = 12;
    for (const QSize &size : { QSize(10, 5), QSize(30, 20) }) {
        const QByteArray sides = QByteArray::number(size.width()) + "x" + QByteArray::number(size.height());
        QTest::addRow("raw, cut in row 11, to %s", sides.constData()) << raw.left(18 + 111 * 11 + 50) << true << size;
        QTest::addRow("raw with alpha, cut after 5 bytes, to %s", sides.constData())
            << rawTop.left(18 + 5) << true << size;
        QTest::addRow("raw, no pixels, to %s", sides.constData()) << raw.left(18) << false << size;
        QTest::addRow("run-length, cut, to %s", sides.constData()) << encoded.left(encoded.size() / 2) << false << size;
        QTest::addRow("run-length with alpha, cut, to %s", sides.constData())
            << alpha.left(alpha.size() / 2) << false << size;
        QTest::addRow("colour-mapped run-length, cut, to %s", sides.constData())
            << mapped.left(mapped.size() - 5) << false << size;
        QTest::addRow("colour map cut short, to %s", sides.constData()) << mapped.left(18 + 100) << false << size;
        QTest::addRow("12 alpha bits, to %s", sides.constData())
            << tgaHeader(badAlpha) + QByteArray(37 * 23 * 4, char(0x40)) << false << size;
    }
}

void TestTga::damagedFilesWithScaledSize()
{
    QFETCH(QByteArray, file);
    QFETCH(bool, ok);
    QFETCH(QSize, size);
    QImage full;
    QImage scaled;
    QStringList fullWarnings;
    QStringList scaledWarnings;
    {
        const TestCommon::MessageCapture capture;
        full = readTgaScaled(file, QSize());
        fullWarnings = capture.messages(QtWarningMsg);
    }
    {
        const TestCommon::MessageCapture capture;
        scaled = readTgaScaled(file, size);
        scaledWarnings = capture.messages(QtWarningMsg);
    }
    QCOMPARE(scaledWarnings, fullWarnings);
    QCOMPARE(!full.isNull(), ok);
    QCOMPARE(!scaled.isNull(), ok);
    if (ok)
        LUMO_COMPARE_WITH_SMOOTH_SCALING(scaled, full, size);
}

LUMO_TEST_MAIN(TestTga)
#include "tst_tga.moc"
