// SPDX-License-Identifier: MIT
// Sun raster reader: files written by ImageMagick and netpbm against their decodes, and files
// built here field by field for the run-length code, colour maps, byte orders and bad input.
#include "testcommon.h"

#include "ras/rashandler.h"

#include <QBuffer>
#include <QImageReader>
#include <QRegularExpression>
#include <QtEndian>

namespace {

// Header values a test starts from and then changes one at a time. The defaults describe a 4 x 2
// image at depth 8 without a colour map, so 8 data bytes fill it and no row needs padding.
struct RasFields
{
    quint32 width = 4;
    quint32 height = 2;
    quint32 depth = 8;
    quint32 type = 1;
    quint32 colorMapType = 0;
    quint32 colorMapLength = 0;
    quint32 magic = 0x59A66A95;
};

// Builds a whole file: the 32-byte header, then the map, then the raster. The data length field is
// taken from data.size(), but the map length comes from f and is not checked against map, which
// lets a test announce a map longer than the bytes it supplies.
QByteArray rasFile(const RasFields &f, const QByteArray &map, const QByteArray &data)
{
    QByteArray out(32, '\0');
    // This is the order of the fields in the file, not in RasFields: the data length sits fifth,
    // between depth and type.
    const quint32 fields[8]
        = { f.magic, f.width, f.height, f.depth, quint32(data.size()), f.type, f.colorMapType, f.colorMapLength };
    // Field i goes big-endian to offset 4 * i, so the eight fields fill the 32 bytes exactly.
    for (int i = 0; i < 8; ++i)
        qToBigEndian<quint32>(fields[i], out.data() + 4 * i);
    return out + map + data;
}

using TestCommon::bytes;

QImage readRasScaled(const QByteArray &file, const QSize &size)
{
    QBuffer buffer;
    buffer.setData(file);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "ras");
    if (size.isValid())
        reader.setScaledSize(size);
    return reader.read();
}

// One row of a 24-bit run-length file in runs of at most 256 bytes: `first` grey over the first
// half of the pixels, `second` over the rest.
QByteArray greyHalvesLine(int width, uchar first, uchar second)
{
    QByteArray line;
    for (const uchar value : { first, second }) {
        for (int left = width / 2 * 3; left > 0; left -= 256) {
            line.append(char(0x80));
            line.append(char(std::min(left, 256) - 1));
            line.append(char(value));
        }
    }
    return line;
}

} // namespace

class TestRas : public QObject
{
    Q_OBJECT

private slots:
    void referenceFiles_data();
    void referenceFiles();
    void runLengthCodes_data();
    void runLengthCodes();
    void colorMaps();
    void mappedOneBitExpandsThroughTheMap();
    void unusedColorMapLengthIsSkipped();
    void trueColorByteOrder_data();
    void trueColorByteOrder();
    void monochromeAndGreyAreInverted();
    void badFiles_data();
    void badFiles();
    void truncatedRunLengthNamesTheRow();
    void readTestAndOptions();
    void scaledSize_data();
    void scaledSize();
    void largeFileUnderTheAllocationLimit();
    void damagedFilesWithScaledSize_data();
    void damagedFilesWithScaledSize();
};

// The name column is a file stem shared by the .ras file and its reference .png. The format column
// pins the QImage format the reader must choose, so a plain 1-bit file stays Format_Mono while a
// 1-bit file with a colour map becomes Format_Indexed8.
void TestRas::referenceFiles_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("format");
    QTest::newRow("ImageMagick 1-bit") << "im-1bit" << int(QImage::Format_Mono);
    QTest::newRow("ImageMagick 8-bit colour-mapped") << "im-8bit-mapped" << int(QImage::Format_Indexed8);
    QTest::newRow("ImageMagick 24-bit RGB order") << "im-24bit" << int(QImage::Format_RGB32);
    QTest::newRow("ImageMagick 32-bit RGB order") << "im-32bit" << int(QImage::Format_RGB32);
    QTest::newRow("netpbm 1-bit run-length") << "pnm-1bit-rle" << int(QImage::Format_Mono);
    QTest::newRow("netpbm 8-bit colour-mapped run-length") << "pnm-8bit-mapped-rle" << int(QImage::Format_Indexed8);
    QTest::newRow("netpbm 24-bit BGR order") << "pnm-24bit-bgr" << int(QImage::Format_RGB32);
    QTest::newRow("24-bit run-length, runs across lines") << "py-24bit-rle" << int(QImage::Format_RGB32);
    QTest::newRow("32-bit BGR order") << "py-32bit-bgr" << int(QImage::Format_RGB32);
    QTest::newRow("1-bit colour-mapped (netpbm decode)") << "py-1bit-mapped" << int(QImage::Format_Indexed8);
}

void TestRas::referenceFiles()
{
    QFETCH(QString, name);
    QFETCH(int, format);
    const QImage image = TestCommon::readImage(TestCommon::readFixture("ras/" + name + ".ras"), "ras");
    const QImage expected(TestCommon::fixturePath("ras/" + name + ".png"));
    QVERIFY(!expected.isNull());
    // The format is checked on its own because two images can show the same colours in different
    // formats.
    QCOMPARE(int(image.format()), format);
    // Both decoders must agree on every pixel; the 32-bit files' alpha is ignored by both.
    LUMO_COMPARE_IMAGES(image, expected, 0);

    // Content detection finds the reader too.
    QCOMPARE(TestCommon::readImage(TestCommon::readFixture("ras/" + name + ".ras")), image);
}

// The code byte is 0x80. Followed by 0x00 it stands for one literal 0x80; followed by a count n
// and a value it stands for n + 1 copies of the value. Other bytes are literals.
void TestRas::runLengthCodes_data()
{
    QTest::addColumn<QByteArray>("encoded");
    QTest::addColumn<QByteArray>("decoded");
    // Grey 8-bit lines of 4 bytes, two lines (the stored bytes, before the grey inversion).
    QTest::newRow("escaped 0x80") << bytes({ 0x80, 0x00, 1, 2, 3, 4, 5, 6, 7 }) << bytes({ 0x80, 1, 2, 3, 4, 5, 6, 7 });
    QTest::newRow("run of four") << bytes({ 0x80, 0x03, 0x41, 9, 8, 7, 6 })
                                 << bytes({ 0x41, 0x41, 0x41, 0x41, 9, 8, 7, 6 });
    QTest::newRow("run across the line end")
        << bytes({ 1, 2, 0x80, 0x04, 0x33, 0x80, 0x00 }) << bytes({ 1, 2, 0x33, 0x33, 0x33, 0x33, 0x33, 0x80 });
    QTest::newRow("one run for both lines") << bytes({ 0x80, 0x07, 0x10 }) << QByteArray(8, 0x10);
}

void TestRas::runLengthCodes()
{
    QFETCH(QByteArray, encoded);
    QFETCH(QByteArray, decoded);
    RasFields f;
    // Type 2 selects run-length data. The header's length field then holds the encoded size, for
    // example 3 bytes for the single run that fills both lines.
    f.type = 2;
    const QImage image = TestCommon::readImage(rasFile(f, {}, encoded), "ras");
    QCOMPARE(image.format(), QImage::Format_Grayscale8);
    // The decoded bytes are one continuous block, so pixel (x, y) is byte y * 4 + x. A stored 0x80
    // must appear as 255 - 128 = 127.
    for (int y = 0; y < 2; ++y) {
        for (int x = 0; x < 4; ++x)
            QCOMPARE(int(image.constScanLine(y)[x]), 255 - uchar(decoded.at(y * 4 + x)));
    }
}

void TestRas::colorMaps()
{
    // 48 bytes: 16 entries; entry i is (i, 2i, 3i). Indices 0..15 take them, the rest is white.
    QByteArray map;
    // The map is stored by plane: 16 reds, 16 greens, 16 blues. Entry 5 is therefore made of bytes
    // 5, 21 and 37, which hold 5, 10 and 15.
    for (int c = 1; c <= 3; ++c) {
        for (int i = 0; i < 16; ++i)
            map.append(char(i * c));
    }
    RasFields f;
    f.colorMapType = 1;
    f.colorMapLength = 48;
    const QImage image = TestCommon::readImage(rasFile(f, map, bytes({ 0, 5, 15, 16, 200, 255, 1, 2 })), "ras");
    QCOMPARE(image.format(), QImage::Format_Indexed8);
    // The table is filled up to 256 entries although the file has 16, so that any 8-bit index in
    // the raster has a colour.
    QCOMPARE(image.colorCount(), 256);
    QCOMPARE(image.pixel(0, 0), qRgb(0, 0, 0));
    QCOMPARE(image.pixel(1, 0), qRgb(5, 10, 15));
    QCOMPARE(image.pixel(2, 0), qRgb(15, 30, 45));
    // Index 16 is the first one past the map; index 15 just before it still takes its colour from
    // the file.
    QCOMPARE(image.pixel(3, 0), qRgb(255, 255, 255));
    QCOMPARE(image.pixel(0, 1), qRgb(255, 255, 255));
    QCOMPARE(image.pixel(1, 1), qRgb(255, 255, 255));

    // More than 256 entries is refused.
    f.colorMapLength = 771;
    // 771 is 3 x 257, one entry too many. The map bytes are all present, so the refusal cannot
    // come from missing data.
    QVERIFY(TestCommon::readImage(rasFile(f, QByteArray(771, 'x'), QByteArray(8, 0)), "ras").isNull());
    // A colour map cut short is refused.
    f.colorMapLength = 48;
    QVERIFY(TestCommon::readImage(rasFile(f, map.left(20), {}), "ras").isNull());
}

void TestRas::mappedOneBitExpandsThroughTheMap()
{
    // Width 11 at depth 1: 2 bytes a line. A set bit is index 1, a clear bit index 0.
    RasFields f;
    f.width = 11;
    f.depth = 1;
    f.colorMapType = 1;
    f.colorMapLength = 6;
    // By plane again: reds 10 and 200, greens 20 and 210, blues 30 and 220. Entry 0 is (10, 20,
    // 30) and entry 1 is (200, 210, 220).
    const QByteArray map = bytes({ 10, 200, 20, 210, 30, 220 });
    // Bits are taken from the highest down. 0xA5 is 10100101 and the top three bits of 0xE0 are
    // 111, giving the 11 pixels of the first row; the low five bits of the second byte are
    // padding.
    const QImage image = TestCommon::readImage(rasFile(f, map, bytes({ 0xA5, 0xE0, 0x00, 0x20 })), "ras");
    QCOMPARE(image.format(), QImage::Format_Indexed8);
    const int expected[2][11] = { { 1, 0, 1, 0, 0, 1, 0, 1, 1, 1, 1 }, { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1 } };
    for (int y = 0; y < 2; ++y) {
        for (int x = 0; x < 11; ++x) {
            QCOMPARE(image.pixelIndex(x, y), expected[y][x]);
            QCOMPARE(image.pixel(x, y), expected[y][x] ? qRgb(200, 210, 220) : qRgb(10, 20, 30));
        }
    }
}

void TestRas::unusedColorMapLengthIsSkipped()
{
    // Colour-map type 0 with a length of 6: those bytes are not pixels.
    RasFields f;
    f.depth = 24;
    f.width = 2;
    f.height = 1;
    f.colorMapLength = 6;
    const QByteArray data = bytes({ 1, 2, 3, 4, 5, 6 });
    for (bool sequential : { false, true }) {
        // The filler 0xEE differs from the pixel bytes, so a reader that failed to skip the six
        // bytes would show it in the first pixel.
        QByteArray file = rasFile(f, QByteArray(6, char(0xEE)), data);
        TestCommon::SequentialDevice pipe(file);
        QBuffer plain(&file);
        plain.open(QIODevice::ReadOnly);
        RASHandler handler;
        // The cast gives both branches of the conditional the same pointer type. The two devices
        // matter because the skip has to work both with seeking and by reading forward.
        handler.setDevice(sequential ? static_cast<QIODevice *>(&pipe) : &plain);
        QImage image;
        QVERIFY(handler.read(&image));
        // Type 1 stores blue first, so the bytes 1, 2, 3 become red 3, green 2, blue 1.
        QCOMPARE(image.pixel(0, 0), qRgb(3, 2, 1));
        QCOMPARE(image.pixel(1, 0), qRgb(6, 5, 4));
    }

    // A length past the end of the data leaves nothing for the rows, in memory as in a file
    // or a pipe: the read fails instead of taking the bytes after the header as pixels.
    f.colorMapLength = 4096;
    // The header announces 4096 map bytes, but only the six pixel bytes follow it.
    QByteArray file = rasFile(f, QByteArray(), data);
    QBuffer inMemory(&file);
    inMemory.open(QIODevice::ReadOnly);
    TestCommon::RandomAccessDevice random(file);
    TestCommon::SequentialDevice pipe(file);
    for (QIODevice *device : { static_cast<QIODevice *>(&inMemory), static_cast<QIODevice *>(&random),
                               static_cast<QIODevice *>(&pipe) }) {
        RASHandler handler;
        handler.setDevice(device);
        QImage image;
        QVERIFY(!handler.read(&image));
        QVERIFY(image.isNull());
    }
}

// Each row stores the same colour, red 0x10, green 0x20, blue 0x30, so one expectation serves them
// all. The leading 0x77 of the 32-bit rows must not reach any channel.
void TestRas::trueColorByteOrder_data()
{
    QTest::addColumn<int>("depth");
    QTest::addColumn<int>("type");
    QTest::addColumn<QByteArray>("pixel");
    QTest::newRow("24-bit standard: B G R") << 24 << 1 << bytes({ 0x30, 0x20, 0x10 });
    QTest::newRow("24-bit run-length: B G R") << 24 << 2 << bytes({ 0x30, 0x20, 0x10 });
    QTest::newRow("24-bit RGB type: R G B") << 24 << 3 << bytes({ 0x10, 0x20, 0x30 });
    QTest::newRow("32-bit standard: x B G R") << 32 << 1 << bytes({ 0x77, 0x30, 0x20, 0x10 });
    QTest::newRow("32-bit RGB type: x R G B") << 32 << 3 << bytes({ 0x77, 0x10, 0x20, 0x30 });
}

void TestRas::trueColorByteOrder()
{
    QFETCH(int, depth);
    QFETCH(int, type);
    QFETCH(QByteArray, pixel);
    RasFields f;
    f.width = 1;
    f.height = 1;
    f.depth = quint32(depth);
    f.type = quint32(type);
    QByteArray data = pixel;
    // Rows are padded to an even number of bytes: one 24-bit pixel takes 3 bytes and needs a
    // fourth, while a 32-bit pixel is even already.
    if (data.size() % 2)
        data.append('\0');
    const QImage image = TestCommon::readImage(rasFile(f, {}, data), "ras");
    QCOMPARE(image.format(), QImage::Format_RGB32);
    QCOMPARE(image.pixel(0, 0), qRgb(0x10, 0x20, 0x30));
}

void TestRas::monochromeAndGreyAreInverted()
{
    // Width 3 at depth 1 is one byte rounded up to two; the second row starts at byte 2.
    RasFields f;
    f.width = 3;
    f.depth = 1;
    // A set bit is black: 0xA0 starts 101 and 0x40 starts 010. The 0xFF is padding; a reader that
    // took rows as one byte would use it for the second row and make pixel (0, 1) black instead of
    // white.
    QImage image = TestCommon::readImage(rasFile(f, {}, bytes({ 0xA0, 0xFF, 0x40, 0x00 })), "ras");
    QCOMPARE(image.format(), QImage::Format_Mono);
    QCOMPARE(image.pixel(0, 0), qRgb(0, 0, 0));
    QCOMPARE(image.pixel(1, 0), qRgb(255, 255, 255));
    QCOMPARE(image.pixel(2, 0), qRgb(0, 0, 0));
    QCOMPARE(image.pixel(0, 1), qRgb(255, 255, 255));
    QCOMPARE(image.pixel(1, 1), qRgb(0, 0, 0));

    f.width = 3;
    f.depth = 8;
    // The fourth and eighth bytes pad the 3-byte rows to 4. The last pixel is byte 4 + 2 = 6,
    // value 3, which inverts to 252; without the padding rule it would be byte 5 and give 253.
    image = TestCommon::readImage(rasFile(f, {}, bytes({ 0, 100, 255, 0, 1, 2, 3, 0 })), "ras");
    QCOMPARE(image.format(), QImage::Format_Grayscale8);
    QCOMPARE(int(image.constScanLine(0)[0]), 255);
    QCOMPARE(int(image.constScanLine(0)[1]), 155);
    QCOMPARE(int(image.constScanLine(0)[2]), 0);
    QCOMPARE(int(image.constScanLine(1)[2]), 252);
}

// Each case copies the valid fields f and spoils them in one respect, or cuts the file. An empty
// message means that the test does not require a particular warning.
void TestRas::badFiles_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QString>("message");
    RasFields f;
    const QByteArray line8(8, 0);

    RasFields old = f;
    old.type = 0;
    QTest::newRow("old type 0") << rasFile(old, {}, line8) << QString();
    RasFields magic = f;
    // The usual magic with its four bytes reversed.
    magic.magic = 0x956AA659;
    QTest::newRow("little-endian magic") << rasFile(magic, {}, line8) << QString();
    RasFields depth = f;
    depth.depth = 4;
    QTest::newRow("depth 4") << rasFile(depth, {}, line8) << QString();
    RasFields zero = f;
    zero.height = 0;
    QTest::newRow("height 0") << rasFile(zero, {}, line8) << QString();
    // One byte less than the 32-byte header.
    QTest::newRow("header cut short") << rasFile(f, {}, {}).left(31) << QString();

    RasFields hugeMap = f;
    // This is 2147483616; adding the 32 header bytes gives 0x80000000, just past the largest
    // signed 32-bit value. The length must be refused even though the map type is 0.
    hugeMap.colorMapLength = 0x7FFFFFE0;
    QTest::newRow("colour-map length") << rasFile(hugeMap, {}, line8)
                                       << "LoadRAS() unsupported image color map length in file header 2147483616";
    RasFields wide = f;
    // 0x80000000 pixels of 4 bytes make 8589934592 bytes a line, which does not fit in 32 bits.
    // The expected message carries the full number, so a wrapped product would not match.
    wide.width = 0x80000000u;
    wide.depth = 32;
    QTest::newRow("line size") << rasFile(wide, {}, line8) << "LoadRAS() unsupported line size 8589934592";
    QTest::newRow("short raster") << rasFile(f, {}, line8.left(6))
                                  << "LoadRAS() unable to read line 1 : the seems corrupted!";
    RasFields mapType = f;
    mapType.colorMapType = 2;
    QTest::newRow("colour-map type 2") << rasFile(mapType, {}, line8)
                                       << "LoadRAS() unsupported format! ColorMapType: 2 Type: 1 Depth: 8";
    RasFields mapped24 = f;
    mapped24.depth = 24;
    mapped24.colorMapType = 1;
    mapped24.colorMapLength = 3;
    // The 24 raster bytes are complete, 4 x 3 x 2, and the map has its one entry, so what is
    // refused is the pairing of a map with depth 24.
    QTest::newRow("colour-mapped 24-bit") << rasFile(mapped24, bytes({ 1, 2, 3 }), QByteArray(24, 0))
                                          << "LoadRAS() unsupported format! ColorMapType: 1 Type: 1 Depth: 24";
    RasFields huge = f;
    huge.width = 100000;
    huge.height = 100000;
    QTest::newRow("over the allocation limit") << rasFile(huge, {}, line8) << QString();
}

void TestRas::badFiles()
{
    QFETCH(QByteArray, file);
    QFETCH(QString, message);
    // The expectation must be set before the read. Qt Test also fails the case if the announced
    // warning does not arrive.
    if (!message.isEmpty())
        QTest::ignoreMessage(QtWarningMsg, qPrintable(message));
    QBuffer buffer(&file);
    buffer.open(QIODevice::ReadOnly);
    RASHandler handler;
    handler.setDevice(&buffer);
    // The handler is called directly with an image that already has content, so that a failed read
    // which replaced or cleared it would be noticed.
    QImage image(1, 1, QImage::Format_RGB32);
    image.fill(Qt::red);
    QVERIFY(!handler.read(&image));
    // A failed read leaves the caller's image alone.
    QCOMPARE(image.pixel(0, 0), qRgb(255, 0, 0));
}

void TestRas::truncatedRunLengthNamesTheRow()
{
    // Three lines of 4 bytes; the data stops inside the run that would finish line 1.
    RasFields f;
    f.height = 3;
    f.type = 2;
    QTest::ignoreMessage(QtWarningMsg, "LoadRAS() unable to read line 1 : the seems corrupted!");
    QVERIFY(TestCommon::readImage(rasFile(f, {}, bytes({ 1, 2, 3, 4, 5, 0x80, 0x05 })), "ras").isNull());
}

void TestRas::readTestAndOptions()
{
    QByteArray file = TestCommon::readFixture("ras/im-8bit-mapped.ras");
    QBuffer buffer(&file);
    buffer.open(QIODevice::ReadOnly);
    QVERIFY(RASHandler::canRead(&buffer));
    QCOMPARE(buffer.pos(), 0);

    RASHandler handler;
    handler.setDevice(&buffer);
    handler.setFormat("sun");
    QVERIFY(handler.supportsOption(QImageIOHandler::Size));
    QVERIFY(handler.supportsOption(QImageIOHandler::ImageFormat));
    QVERIFY(!handler.supportsOption(QImageIOHandler::Description));
    QCOMPARE(handler.option(QImageIOHandler::Size).toSize(), QSize(37, 23));
    QCOMPARE(handler.option(QImageIOHandler::ImageFormat).value<QImage::Format>(), QImage::Format_Indexed8);
    QVERIFY(!handler.option(QImageIOHandler::Description).isValid());
    QVERIFY(handler.supportsOption(QImageIOHandler::ScaledSize));
    QVERIFY(!handler.option(QImageIOHandler::ScaledSize).isValid());
    handler.setOption(QImageIOHandler::ScaledSize, QSize(16, 12));
    QCOMPARE(handler.option(QImageIOHandler::ScaledSize).toSize(), QSize(16, 12));
    handler.setOption(QImageIOHandler::ScaledSize, QSize());
    QVERIFY(!handler.option(QImageIOHandler::ScaledSize).isValid());
    QCOMPARE(buffer.pos(), 0);
    QVERIFY(handler.canRead());
    QCOMPARE(handler.format(), QByteArray("ras"));
    QImage image;
    QVERIFY(handler.read(&image));
    QCOMPARE(image.size(), QSize(37, 23));

    // The read test refuses a device it cannot seek back on.
    TestCommon::SequentialDevice pipe(file);
    QVERIFY(!RASHandler::canRead(&pipe));

    // A header that is not valid gives no options.
    QByteArray junk(64, 'j');
    QBuffer junkBuffer(&junk);
    junkBuffer.open(QIODevice::ReadOnly);
    RASHandler junkHandler;
    junkHandler.setDevice(&junkBuffer);
    QVERIFY(!junkHandler.option(QImageIOHandler::Size).isValid());
    QVERIFY(!junkHandler.canRead());
    QCOMPARE(junkHandler.format(), QByteArray());

    QTest::ignoreMessage(QtWarningMsg, "RASHandler::canRead() called with no device");
    QVERIFY(!RASHandler::canRead(nullptr));
}

// A requested size comes back exactly. At most half the image's on both sides the rows go
// straight into the reduction: it differs from the full decode scaled with
// Qt::SmoothTransformation by under 1 on average and at most 3 in 8-bit units (for palette and
// one-bit images from Qt's scaling in RGB32, which the reduction keeps instead of quantising
// back). Nearer the full size it is the full decode scaled, to the bit.
void TestRas::scaledSize_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<bool>("reduced");
    const struct
    {
        const char *name;
        QSize half;
        QSize near;
    } files[] = {
        { "im-24bit", QSize(12, 9), QSize(30, 20) },
        { "im-32bit", QSize(18, 5), QSize(36, 22) },
        { "im-8bit-mapped", QSize(12, 9), QSize(30, 20) },
        { "pnm-8bit-mapped-rle", QSize(7, 11), QSize(19, 12) },
        { "pnm-1bit-rle", QSize(12, 9), QSize(30, 20) },
        { "py-24bit-rle", QSize(20, 6), QSize(50, 20) },
        { "py-1bit-mapped", QSize(9, 2), QSize(15, 4) },
    };
    for (const auto &f : files) {
        QTest::addRow("%s, to half or less", f.name) << QString::fromLatin1(f.name) << f.half << true;
        QTest::addRow("%s, by less than 2", f.name) << QString::fromLatin1(f.name) << f.near << false;
    }
}

void TestRas::scaledSize()
{
    QFETCH(QString, name);
    QFETCH(QSize, size);
    QFETCH(bool, reduced);
    const QByteArray file = TestCommon::readFixture("ras/" + name + ".ras");
    const QImage full = readRasScaled(file, QSize());
    QVERIFY(!full.isNull());
    const QImage image = readRasScaled(file, size);
    const QString mismatch = TestCommon::compareScaledRead(image, full, size, reduced);
    QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));
}

// A 48-megapixel true-colour file (a 192 MiB image when decoded whole) under Qt's default
// allocation limit of 128 MiB: the full decode is refused, a thumbnail is made, with the
// quadrants' greys where the reduction's areas fall inside them.
void TestRas::largeFileUnderTheAllocationLimit()
{
    const int width = 8000;
    const int height = 6000;
    RasFields f;
    f.width = width;
    f.height = height;
    f.depth = 24;
    f.type = 2;
    const QByteArray top = greyHalvesLine(width, 0x20, 0x60);
    const QByteArray bottom = greyHalvesLine(width, 0xA0, 0xE0);
    QByteArray data;
    data.reserve((top.size() + bottom.size()) * height / 2);
    for (int y = 0; y < height; ++y)
        data.append(y < height / 2 ? top : bottom);
    const QByteArray file = rasFile(f, {}, data);

    const int old = QImageReader::allocationLimit();
    QImageReader::setAllocationLimit(128);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("exceeds the current allocation limit"));
    const QImage full = readRasScaled(file, QSize());
    const QImage thumbnail = readRasScaled(file, QSize(250, 150));
    QImageReader::setAllocationLimit(old);
    QVERIFY(full.isNull());
    QCOMPARE(thumbnail.size(), QSize(250, 150));
    QCOMPARE(thumbnail.format(), QImage::Format_RGB32);
    // 8000 / 250 and 6000 / 150 are whole: every result pixel lies inside one quadrant.
    for (int y = 0; y < 150; ++y) {
        for (int x = 0; x < 250; ++x) {
            const int grey = (y < 75 ? 0x20 : 0xA0) + (x < 125 ? 0 : 0x40);
            QCOMPARE(thumbnail.pixel(x, y), qRgb(grey, grey, grey));
        }
    }
}

// A file that ends early or cannot be decoded fails with a requested size as it does without
// one, with the same message, whether its rows go into a reduction or into the full image.
void TestRas::damagedFilesWithScaledSize_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QSize>("size");
    const QByteArray raw = TestCommon::readFixture("ras/im-24bit.ras");
    const QByteArray encoded = TestCommon::readFixture("ras/py-24bit-rle.ras");
    const QByteArray mapped = TestCommon::readFixture("ras/pnm-8bit-mapped-rle.ras");
    const QString line = QStringLiteral("LoadRAS() unable to read line %1 : the seems corrupted!");
    for (const QSize &size : { QSize(10, 5), QSize(30, 20) }) {
        const QByteArray sides = QByteArray::number(size.width()) + "x" + QByteArray::number(size.height());
        QTest::addRow("raw, cut in row 11, to %s", sides.constData())
            << raw.left(32 + 112 * 11 + 50) << line.arg(11) << size;
        QTest::addRow("run-length, cut, to %s", sides.constData())
            << encoded.left(encoded.size() - 9) << QString() << size;
        QTest::addRow("colour-mapped run-length, cut, to %s", sides.constData())
            << mapped.left(mapped.size() - 5) << QString() << size;
        QTest::addRow("colour map cut short, to %s", sides.constData()) << mapped.left(32 + 100) << QString() << size;
    }
}

void TestRas::damagedFilesWithScaledSize()
{
    QFETCH(QByteArray, file);
    QFETCH(QString, message);
    QFETCH(QSize, size);
    // The same warning, or none, from both reads.
    QStringList warnings;
    static QStringList *sink = nullptr;
    sink = &warnings;
    const QtMessageHandler old
        = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &, const QString &text) {
              if (type == QtWarningMsg)
                  sink->append(text);
          });
    const QImage full = readRasScaled(file, QSize());
    const int fullWarnings = int(warnings.size());
    const QImage scaled = readRasScaled(file, size);
    qInstallMessageHandler(old);
    QVERIFY(full.isNull());
    QVERIFY(scaled.isNull());
    QCOMPARE(warnings.mid(fullWarnings), warnings.mid(0, fullWarnings));
    if (!message.isEmpty())
        QVERIFY2(warnings.contains(message), qPrintable(warnings.join(u'|')));
}

// The Q_OBJECT class is defined in this source file, so the generated moc code has to be included
// after it.
LUMO_TEST_MAIN(TestRas)
#include "tst_ras.moc"
