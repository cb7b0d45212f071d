// SPDX-License-Identifier: MIT
// PCX through Qt's plug-in loader: files from netpbm, Pillow and ImageMagick in all four
// layouts against independent decodes; run-length lines, short lines, palettes and versions;
// the writer's choice of layout, its exact run bytes, its output read back by Pillow and
// ImageMagick, its limits and failing devices; the plug-in's capabilities.
#include "testcommon.h"

#include "pcx/pcxformat.h"
#include "pcx/pcxhandler.h"
#include "pcx/pcxlines.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImageReader>
#include <QImageWriter>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtEndian>

namespace {

using TestCommon::bytes;

QByteArray pcxHeader(int bits, int planes, int width, int height, int bytesPerLine, int version = 5,
                     int encoding = 1)
{
    PCX::Header h;
    h.manufacturer = 10;
    h.version = quint8(version);
    h.encoding = quint8(encoding);
    h.bitsPerPixel = quint8(bits);
    h.xMin = 0;
    h.yMin = 0;
    h.xMax = quint16(width - 1);
    h.yMax = quint16(height - 1);
    h.planes = quint8(planes);
    h.bytesPerLine = quint16(bytesPerLine);
    for (int i = 0; i < 16; ++i) {
        h.colorMap[i * 3] = uchar(i * 16);
        h.colorMap[i * 3 + 1] = uchar(255 - i);
        h.colorMap[i * 3 + 2] = uchar(i);
    }
    QByteArray out(PCX::HeaderSize, 0);
    PCX::serializeHeader(h, reinterpret_cast<uchar *>(out.data()));
    return out;
}

// A 256-colour palette block: entry i is (i, 255 - i, i / 2).
QByteArray vgaPalette()
{
    QByteArray out(1, char(12));
    for (int i = 0; i < 256; ++i)
        out.append(bytes({i, 255 - i, i / 2}));
    return out;
}

QImage readPcx(const QByteArray &data, bool *ok = nullptr)
{
    const QImage image = TestCommon::readImage(data, "pcx");
    if (ok)
        *ok = !image.isNull();
    return image;
}

QByteArray writePcx(const QImage &image, bool *ok)
{
    QByteArray data;
    QBuffer buffer(&data);
    buffer.open(QIODevice::WriteOnly);
    PCXHandler handler;
    handler.setDevice(&buffer);
    *ok = handler.write(image);
    return data;
}

PCX::Header headerOf(const QByteArray &data)
{
    return PCX::parseHeader(reinterpret_cast<const uchar *>(data.constData()));
}

QImage photo(int width, int height, QImage::Format format = QImage::Format_RGB32)
{
    QImage image(width, height, QImage::Format_ARGB32);
    for (int y = 0; y < height; ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < width; ++x)
            line[x] = qRgba((x * 7 + y) & 0xFF, (y * 13) & 0xFF, (x * y) & 0xFF, (x * 31) & 0xFF);
    }
    return image.convertToFormat(format);
}

QImage indexed(int width, int height, int colors)
{
    QImage image(width, height, QImage::Format_Indexed8);
    QList<QRgb> table;
    for (int i = 0; i < colors; ++i)
        table.append(qRgb((i * 37) & 0xFF, (i * 91) & 0xFF, (255 - i * 11) & 0xFF));
    image.setColorTable(table);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.scanLine(y)[x] = uchar((x * 3 + y * 5 + x / 4) % colors);
    return image;
}

// The plain rule for run-length lines, one byte at a time: the line of n bytes that starts at
// *pos, or an empty array when the data ends first.
QByteArray referenceLine(const QByteArray &data, qsizetype *pos, qsizetype n)
{
    QByteArray line;
    while (line.size() < n) {
        if (*pos >= data.size())
            return QByteArray();
        const uchar b = uchar(data.at((*pos)++));
        if (b <= 0xC0) {
            line.append(char(b));
            continue;
        }
        if (*pos >= data.size())
            return QByteArray();
        const char value = data.at((*pos)++);
        line.append(QByteArray(std::min<qsizetype>(b & 0x3F, n - line.size()), value));
    }
    return line;
}

// Run-length data. Dense: long stretches of bytes from 0xC0 up, where a byte may be a run's
// count or its value depending on every byte before it. Grainy, as a photo with grain is
// stored: mostly literals and runs of one byte (a count of 1 in front of a value from 0xC0 up,
// or of any value), now and then a longer run; twosPercent of its items are runs of two, as
// neighbours of a grainy photo that happen to be equal give.
QByteArray randomRuns(QRandomGenerator &random, qsizetype size, bool grainy, int twosPercent = 0)
{
    QByteArray data;
    data.reserve(size + 1);
    while (data.size() < size) {
        if (twosPercent && int(random.bounded(100)) < twosPercent) {
            data.append(char(0xC2)).append(char(random.bounded(256)));
            continue;
        }
        const quint32 r = random.bounded(100);
        if (!grainy)
            data.append(char(r < 45 ? 0xC1 + random.bounded(63) : r < 50 ? 0xC0 : random.bounded(256)));
        else if (r < 20)
            data.append(char(0xC1)).append(char(r < 15 ? 0xC0 + random.bounded(64) : random.bounded(256)));
        else if (r < 23)
            data.append(char(0xC2 + random.bounded(62))).append(char(random.bounded(256)));
        else
            data.append(char(random.bounded(0xC1)));
    }
    return data;
}

// netpbm's pcxtoppm writes a PPM to its standard output, which Qt reads itself.
QImage decodeWithNetpbm(const QString &file, const QString &ppm)
{
    QProcess process;
    process.setStandardOutputFile(ppm);
    process.start(QStringLiteral("pcxtoppm"), {file});
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return QImage();
    return QImage(ppm, "PPM");
}

QImage readPcxScaled(const QByteArray &file, const QSize &size, bool pipe = false)
{
    QBuffer buffer;
    buffer.setData(file);
    buffer.open(QIODevice::ReadOnly);
    TestCommon::SequentialDevice sequential(file);
    QImageReader reader(pipe ? static_cast<QIODevice *>(&sequential) : &buffer, "pcx");
    if (size.isValid())
        reader.setScaledSize(size);
    return reader.read();
}

// One plane line of n bytes in runs of at most 63: `first` over the first half, `second` over
// the rest.
QByteArray halvesPlaneLine(int n, uchar first, uchar second)
{
    QByteArray line;
    for (const uchar value : { first, second }) {
        for (int left = n / 2; left > 0; left -= 63) {
            line.append(char(0xC0 | std::min(left, 63)));
            line.append(char(value));
        }
    }
    return line;
}

} // namespace

class TestPcx : public QObject
{
    Q_OBJECT

private slots:
    void readReference_data();
    void readReference();
    void readSequential();
    void refusedFile();
    void layouts_data();
    void layouts();
    void headerOptions_data();
    void headerOptions();
    void shortInput();
    void oversized();
    void runLengthLines();
    void runLengthRandom_data();
    void runLengthRandom();
    void trueColorAcrossPlanes();
    void shortBytesPerLine();
    void planar16();
    void vgaPaletteRules();
    void resolution();
    void writeLayout_data();
    void writeLayout();
    void writeRunBytes();
    void writeMonoInversion();
    void writeIndependentReaders_data();
    void writeIndependentReaders();
    void writeRefusals();
    void writeFailingDevice();
    void scaledSize_data();
    void scaledSize();
    void largeFileUnderTheAllocationLimit();
    void damagedFilesWithScaledSize_data();
    void damagedFilesWithScaledSize();
};

void TestPcx::readReference_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<int>("format");
    const QDir dir(TestCommon::fixturePath(QStringLiteral("pcx")));
    const QStringList files = dir.entryList({QStringLiteral("*.pcx")}, QDir::Files, QDir::Name);
    QVERIFY(files.size() >= 11);
    for (const QString &file : files) {
        if (file.contains(QLatin1String("unsupported")))
            continue;
        QImage::Format format = QImage::Format_Indexed8;
        if (file.contains(QLatin1String("mono")))
            format = QImage::Format_Mono;
        else if (file.contains(QLatin1String("24")))
            format = QImage::Format_RGB32;
        QTest::newRow(qPrintable(file)) << file << int(format);
    }
}

// Every file decodes to the pixels an independent reader finds in it.
void TestPcx::readReference()
{
    QFETCH(QString, file);
    QFETCH(int, format);
    LUMO_CHECK_FIXTURE(
        QStringLiteral("pcx/") + file, QStringLiteral("pcx/") + file.chopped(4) + QStringLiteral(".png"), format, 0);
}

// On a pipe the 256-colour palette is found by searching for its marker after the pixels.
void TestPcx::readSequential()
{
    for (const char *file : {"netpbm-256.pcx", "pil-256.pcx", "netpbm-16.pcx", "pil-24.pcx"}) {
        const QByteArray data = TestCommon::readFixture(QStringLiteral("pcx/") + QLatin1String(file));
        TestCommon::SequentialDevice pipe(data);
        QImageReader reader(&pipe);
        QCOMPARE(reader.format(), QByteArray("pcx"));
        const QImage image = reader.read();
        QVERIFY2(!image.isNull(), file);
        LUMO_COMPARE_IMAGES(image, readPcx(data), 0);
    }
    // Without a marker after the pixels, a pipe gives no image.
    const QByteArray noPalette = pcxHeader(8, 1, 2, 1, 2) + bytes({1, 2, 3, 4});
    TestCommon::SequentialDevice pipe(noPalette);
    QImageReader reader(&pipe, "pcx");
    QVERIFY(reader.read().isNull());
}

// ImageMagick stores an image with alpha as four 8-bit planes, a layout the reader refuses.
void TestPcx::refusedFile()
{
    const QByteArray data = TestCommon::readFixture(QStringLiteral("pcx/im-rgba-unsupported.pcx"));
    QVERIFY(!data.isEmpty());
    QCOMPARE(int(headerOf(data).planes), 4);
    bool ok = true;
    readPcx(data, &ok);
    QVERIFY(!ok);
}

void TestPcx::layouts_data()
{
    QTest::addColumn<int>("bits");
    QTest::addColumn<int>("planes");
    QTest::addColumn<bool>("ok");
    QTest::newRow("1x1") << 1 << 1 << true;
    QTest::newRow("1x4") << 1 << 4 << true;
    QTest::newRow("8x1") << 8 << 1 << true;
    QTest::newRow("8x3") << 8 << 3 << true;
    QTest::newRow("1x3") << 1 << 3 << false;
    QTest::newRow("1x2") << 1 << 2 << false;
    QTest::newRow("2x1") << 2 << 1 << false;
    QTest::newRow("4x1") << 4 << 1 << false;
    QTest::newRow("8x4") << 8 << 4 << false;
    QTest::newRow("24x1") << 24 << 1 << false;
}

void TestPcx::layouts()
{
    QFETCH(int, bits);
    QFETCH(int, planes);
    QFETCH(bool, ok);
    const QByteArray data = pcxHeader(bits, planes, 8, 2, 8) + QByteArray(200, char(0x11)) + vgaPalette();
    bool readOk = false;
    readPcx(data, &readOk);
    QCOMPARE(readOk, ok);
    // The read test looks at the first byte only.
    QBuffer buffer;
    buffer.setData(data);
    buffer.open(QIODevice::ReadOnly);
    QVERIFY(PCXHandler::canRead(&buffer));
    QCOMPARE(buffer.pos(), qint64(0));
}

// The size and the image format come from the header before a read, on a pipe too, without
// taking anything from the device; a header the reader refuses gives neither.
void TestPcx::headerOptions_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<bool>("answers");
    const auto fixture = [](const char *name) {
        return TestCommon::readFixture(QStringLiteral("pcx/") + QLatin1String(name) + QStringLiteral(".pcx"));
    };
    QTest::newRow("true colour") << fixture("pil-24") << true;
    QTest::newRow("256 colours") << fixture("pil-256") << true;
    QTest::newRow("16 colours") << fixture("netpbm-16") << true;
    QTest::newRow("monochrome") << fixture("pil-mono") << true;
    QTest::newRow("four planes of 8 bits") << fixture("im-rgba-unsupported") << false;
    QTest::newRow("manufacturer") << QByteArray(1, char(11)) + pcxHeader(8, 3, 2, 2, 2).mid(1) + QByteArray(12, 1)
                                  << false;
    QTest::newRow("no bytes per line") << pcxHeader(8, 3, 2, 2, 0) + QByteArray(12, 1) << false;
    QByteArray narrower = pcxHeader(8, 3, 2, 2, 2) + QByteArray(12, 1);
    narrower[4] = 5; // x min past x max
    QTest::newRow("x max below x min") << narrower << false;
    QTest::newRow("short header") << pcxHeader(8, 3, 2, 2, 2).left(100) << false;
}

void TestPcx::headerOptions()
{
    QFETCH(QByteArray, file);
    QFETCH(bool, answers);
    QImage expected;
    {
        TestCommon::MessageCapture capture; // the refused allocation of a negative width
        expected = readPcxScaled(file, QSize());
    }
    QCOMPARE(expected.isNull(), !answers);
    const QString failure = TestCommon::compareHeaderOptions(file, "pcx", expected);
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
}

void TestPcx::shortInput()
{
    bool ok = true;
    readPcx(QByteArray(127, char(10)), &ok);
    QVERIFY(!ok);
    // A header and nothing after it.
    readPcx(pcxHeader(8, 3, 2, 2, 2), &ok);
    QVERIFY(!ok);
    // Bytes per line 0, a wrong manufacturer byte.
    readPcx(pcxHeader(8, 3, 2, 1, 0) + QByteArray(6, 'x'), &ok);
    QVERIFY(!ok);
    QByteArray wrong = pcxHeader(8, 3, 2, 1, 2) + QByteArray(6, 'x');
    wrong[0] = 11;
    readPcx(wrong, &ok);
    QVERIFY(!ok);
    // The last row ends early, raw and run-length.
    readPcx(pcxHeader(8, 3, 2, 2, 2, 5, 0) + QByteArray(10, 'x'), &ok);
    QVERIFY(!ok);
    readPcx(pcxHeader(8, 3, 2, 2, 2) + QByteArray(11, 'x') + bytes({0xC2}), &ok);
    QVERIFY(!ok);
    QVERIFY(!readPcx(pcxHeader(8, 3, 2, 2, 2) + QByteArray(12, 'x')).isNull());
    // x max below x min gives no size to allocate.
    QByteArray inverted = pcxHeader(8, 3, 2, 1, 2) + QByteArray(6, 'x');
    qToLittleEndian<quint16>(5, inverted.data() + 4);
    QTest::ignoreMessage(QtWarningMsg, "Failed to allocate image, invalid dimensions? QSize(-3, 1)");
    readPcx(inverted, &ok);
    QVERIFY(!ok);
}

// The largest size the header can state is refused under the host's allocation limit.
void TestPcx::oversized()
{
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("exceeds the current allocation limit"));
    QTest::ignoreMessage(QtWarningMsg, "Failed to allocate image, invalid dimensions? QSize(65536, 65536)");
    bool ok = true;
    readPcx(pcxHeader(8, 3, 65536, 65536, 65535) + QByteArray(64, char(1)), &ok);
    QVERIFY(!ok);
}

// Runs are cut at the end of a line; 0xC0 is a literal; raw files take bytes as they are.
void TestPcx::runLengthLines()
{
    // 256-colour, 4 wide, 2 rows. The run of 6 in row 0 is cut after 3, and row 1 starts with
    // the byte after it.
    const QByteArray rle = pcxHeader(8, 1, 4, 2, 4) + bytes({0xC0, 0xC6, 7, 0xC1, 0xC5, 9, 0xC3, 0xFF}) + vgaPalette();
    bool ok = false;
    const QImage image = readPcx(rle, &ok);
    QVERIFY(ok);
    QCOMPARE(image.format(), QImage::Format_Indexed8);
    const QByteArray row0(reinterpret_cast<const char *>(image.constScanLine(0)), 4);
    const QByteArray row1(reinterpret_cast<const char *>(image.constScanLine(1)), 4);
    QCOMPARE(row0, bytes({0xC0, 7, 7, 7}));
    QCOMPARE(row1, bytes({0xC5, 9, 0xFF, 0xFF}));
    QCOMPARE(image.color(9), qRgb(9, 246, 4));

    QByteArray raw = pcxHeader(8, 1, 4, 2, 4, 5, 0) + bytes({0xC5, 1, 2, 3, 4, 5, 0xC0, 0xFF}) + vgaPalette();
    const QImage plain = readPcx(raw, &ok);
    QVERIFY(ok);
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(plain.constScanLine(0)), 4), bytes({0xC5, 1, 2, 3}));
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(plain.constScanLine(1)), 4), bytes({4, 5, 0xC0, 0xFF}));
}

void TestPcx::runLengthRandom_data()
{
    QTest::addColumn<int>("planes");
    QTest::addColumn<int>("bytesPerLine");
    QTest::addColumn<int>("height");
    QTest::addColumn<int>("maxChunk"); // 0: a buffer; otherwise a pipe that hands out this much
    QTest::addColumn<bool>("grainy");
    QTest::addColumn<int>("twosPercent");
    for (bool grainy : {false, true}) {
        const QString kind = grainy ? QStringLiteral("grainy") : QStringLiteral("dense");
        for (int planes : {1, 3}) {
            for (int bpl : {1, 2, 63, 64, 65, 127, 129, 1000}) {
                const int height = std::clamp(150000 / (bpl * planes), 3, 20000);
                QTest::newRow(qPrintable(QStringLiteral("%1, %2 plane(s), %3 bytes").arg(kind).arg(planes).arg(bpl)))
                    << planes << bpl << height << 0 << grainy << 0;
            }
            QTest::newRow(qPrintable(QStringLiteral("%1, %2 plane(s), pipe").arg(kind).arg(planes)))
                << planes << 333 << 300 << 7 << grainy << 0;
        }
    }
    // Runs of two between the literals, a few to a block of the reader's or many, at every
    // place in it (the last byte of a block included).
    for (int twos : {4, 12, 30}) {
        for (int bpl : {65, 1000}) {
            const QString name = QStringLiteral("grainy with %1% runs of two, 3 planes, %2 bytes").arg(twos).arg(bpl);
            const int height = std::clamp(150000 / (bpl * 3), 3, 20000);
            QTest::newRow(qPrintable(name)) << 3 << bpl << height << 0 << true << twos;
        }
    }
}

// Decoding many lines of random run-length data gives what the plain rule gives, across lines
// of every length around the reader's steps and across the ends of its buffer.
void TestPcx::runLengthRandom()
{
    QFETCH(int, planes);
    QFETCH(int, bytesPerLine);
    QFETCH(int, height);
    QFETCH(int, maxChunk);
    QFETCH(bool, grainy);
    QFETCH(int, twosPercent);
    QRandomGenerator random(quint32(planes * 100003 + bytesPerLine * 2 + grainy + twosPercent * 7));
    const qsizetype lineBytes = qsizetype(bytesPerLine) * planes;
    const QByteArray runs = randomRuns(random, lineBytes * height * 2 + 200, grainy, twosPercent);
    const QByteArray data = pcxHeader(8, planes, bytesPerLine, height, bytesPerLine) + runs + vgaPalette();
    QImage image;
    if (maxChunk) {
        TestCommon::SequentialDevice pipe(data, maxChunk);
        PCXHandler handler;
        handler.setDevice(&pipe);
        QVERIFY(handler.read(&image));
    } else {
        image = readPcx(data);
    }
    QVERIFY(!image.isNull());
    QCOMPARE(image.size(), QSize(bytesPerLine, height));
    // The baseline's instructions alone decode alike, where the processor has wider ones.
    PCX::useWideInstructions(false);
    TestCommon::SequentialDevice pipe(data, maxChunk);
    const QImage baseline = maxChunk ? TestCommon::readWithHandler<PCXHandler>(&pipe).image
                                     : TestCommon::readWithHandler<PCXHandler>(data).image;
    PCX::useWideInstructions(true);
    QCOMPARE(baseline, image);
    qsizetype pos = 0;
    for (int y = 0; y < height; ++y) {
        const QByteArray line = referenceLine(runs, &pos, lineBytes);
        QVERIFY2(!line.isEmpty(), "the random data is too short for the image");
        if (planes == 1) {
            QCOMPARE(QByteArray(reinterpret_cast<const char *>(image.constScanLine(y)), bytesPerLine), line);
            continue;
        }
        for (int x = 0; x < bytesPerLine; ++x) {
            const QRgb expected = qRgb(uchar(line.at(x)), uchar(line.at(bytesPerLine + x)),
                                       uchar(line.at(2 * bytesPerLine + x)));
            if (image.pixel(x, y) != expected)
                QFAIL(qPrintable(QStringLiteral("pixel (%1, %2)").arg(x).arg(y)));
        }
    }
}

// In the true-colour layout a row's red, green and blue lines are one run-length line: a run
// may carry on from one plane into the next, and is cut at the end of the row.
void TestPcx::trueColorAcrossPlanes()
{
    // 3 wide, 4 bytes per plane line (one byte of padding), 2 rows. Row 0: a run of 6 fills the
    // red line and half the green one, a run of 5 the rest of green and most of blue, then a
    // run of 9 that is cut after the padding byte at the end of the row. Row 1 starts with the
    // byte after it.
    const QByteArray row0 = bytes({0xC6, 10, 0xC5, 20, 0xC9, 30});
    const QByteArray row1 = bytes({1, 2, 3, 0, 0xCC, 5});
    bool ok = false;
    const QImage image = readPcx(pcxHeader(8, 3, 3, 2, 4) + row0 + row1, &ok);
    QVERIFY(ok);
    QCOMPARE(image.format(), QImage::Format_RGB32);
    QCOMPARE(image.pixel(0, 0), qRgb(10, 10, 20));
    QCOMPARE(image.pixel(1, 0), qRgb(10, 10, 20));
    QCOMPARE(image.pixel(2, 0), qRgb(10, 20, 20));
    QCOMPARE(image.pixel(0, 1), qRgb(1, 5, 5));
    QCOMPARE(image.pixel(1, 1), qRgb(2, 5, 5));
    QCOMPARE(image.pixel(2, 1), qRgb(3, 5, 5));
    // A row whose data ends inside the blue line fails.
    readPcx(pcxHeader(8, 3, 3, 1, 4) + bytes({0xC8, 1, 2, 3}), &ok);
    QVERIFY(!ok);
}

// Lines shorter than the image is wide leave the rest of each row zero.
void TestPcx::shortBytesPerLine()
{
    bool ok = false;
    const QImage mono = readPcx(pcxHeader(1, 1, 20, 1, 1) + bytes({0xC1, 0xFF}), &ok);
    QVERIFY(ok);
    QCOMPARE(mono.format(), QImage::Format_Mono);
    QCOMPARE(mono.pixelIndex(7, 0), 1);
    for (int x = 8; x < 20; ++x)
        QCOMPARE(mono.pixelIndex(x, 0), 0);

    const QImage indexed8 = readPcx(pcxHeader(8, 1, 5, 1, 2) + bytes({3, 4}) + vgaPalette(), &ok);
    QVERIFY(ok);
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(indexed8.constScanLine(0)), 5), bytes({3, 4, 0, 0, 0}));

    const QImage rgb = readPcx(pcxHeader(8, 3, 3, 1, 1) + bytes({10, 20, 30}), &ok);
    QVERIFY(ok);
    QCOMPARE(rgb.pixel(0, 0), qRgb(10, 20, 30));
    QCOMPARE(rgb.pixel(1, 0), qRgb(0, 0, 0));
    QCOMPARE(rgb.pixel(2, 0), qRgb(0, 0, 0));
}

// Bit j of a pixel comes from plane j; all planes of a row form one run-length line, so a run
// may carry on from one plane into the next; pixels past the planes' bytes are 0.
void TestPcx::planar16()
{
    // 12 wide, 2 bytes per plane line, 1 row: planes 0 and 1 share one run of 0xF0 bytes.
    const QByteArray data = pcxHeader(1, 4, 12, 1, 2) + bytes({0xC3, 0xF0, 0x0F, 0x00, 0x00, 0xC1, 0xFF, 0x55});
    bool ok = false;
    const QImage image = readPcx(data, &ok);
    QVERIFY(ok);
    QCOMPARE(image.format(), QImage::Format_Indexed8);
    QCOMPARE(image.colorCount(), 16);
    QCOMPARE(image.color(5), qRgb(80, 250, 5));
    // Planes 0 to 3: F0 F0, F0 0F, 00 00, FF 55.
    const int expected[12] = {11, 11, 11, 11, 8, 8, 8, 8, 1, 9, 1, 9};
    for (int x = 0; x < 12; ++x)
        QCOMPARE(image.pixelIndex(x, 0), expected[x]);

    // Wider than 8 x bytes per line: the pixels past the planes are 0.
    const QImage narrow = readPcx(pcxHeader(1, 4, 12, 1, 1) + bytes({0xC4, 0xFF}), &ok);
    QVERIFY(ok);
    for (int x = 0; x < 8; ++x)
        QCOMPARE(narrow.pixelIndex(x, 0), 15);
    for (int x = 8; x < 12; ++x)
        QCOMPARE(narrow.pixelIndex(x, 0), 0);
}

// The palette at the end is used only by versions 5 and 2; otherwise, or without a marker in
// front of the last 768 bytes, the colour table is transparent black.
void TestPcx::vgaPaletteRules()
{
    const QByteArray pixels = bytes({0, 1, 2, 255});
    for (int version : {0, 2, 3, 4, 5}) {
        bool ok = false;
        const QImage image = readPcx(pcxHeader(8, 1, 4, 1, 4, version) + pixels + vgaPalette(), &ok);
        QVERIFY(ok);
        QCOMPARE(image.colorCount(), 256);
        const bool used = version == 5 || version == 2;
        QCOMPARE(image.color(255), used ? qRgb(255, 0, 127) : qRgba(0, 0, 0, 0));
        QCOMPARE(image.color(1), used ? qRgb(1, 254, 0) : qRgba(0, 0, 0, 0));
    }
    QByteArray noMarker = pcxHeader(8, 1, 4, 1, 4) + pixels + vgaPalette();
    noMarker[noMarker.size() - 769] = 13;
    bool ok = false;
    const QImage image = readPcx(noMarker, &ok);
    QVERIFY(ok);
    QCOMPARE(image.color(1), qRgba(0, 0, 0, 0));
}

void TestPcx::resolution()
{
    QByteArray data = pcxHeader(8, 3, 1, 1, 1) + bytes({1, 2, 3});
    qToLittleEndian<quint16>(300, data.data() + 12);
    qToLittleEndian<quint16>(72, data.data() + 14);
    const QImage image = readPcx(data);
    QCOMPARE(image.dotsPerMeterX(), 11811);
    QCOMPARE(image.dotsPerMeterY(), 2835);

    QImage out = photo(8, 2);
    out.setDotsPerMeterX(11811);
    out.setDotsPerMeterY(3780);
    bool ok = false;
    const PCX::Header h = headerOf(writePcx(out, &ok));
    QVERIFY(ok);
    QCOMPARE(h.hDpi, quint16(300));
    QCOMPARE(h.vDpi, quint16(96));
}

void TestPcx::writeLayout_data()
{
    QTest::addColumn<QImage>("image");
    QTest::addColumn<int>("bits");
    QTest::addColumn<int>("planes");
    QTest::addColumn<int>("bytesPerLine");

    QImage mono = photo(21, 5).convertToFormat(QImage::Format_Mono, Qt::ThresholdDither);
    QTest::newRow("Mono") << mono << 1 << 1 << 4;
    QImage lsb = mono.convertToFormat(QImage::Format_MonoLSB);
    QTest::newRow("MonoLSB") << lsb << 1 << 1 << 4;
    QTest::newRow("16 colours, 10 wide") << indexed(10, 3, 16) << 1 << 4 << 2;
    QTest::newRow("2 colours indexed") << indexed(9, 3, 2) << 1 << 4 << 2;
    QTest::newRow("17 colours") << indexed(10, 3, 17) << 8 << 1 << 10;
    QTest::newRow("256 colours") << indexed(33, 7, 256) << 8 << 1 << 34;
    QImage grey = photo(13, 4, QImage::Format_Grayscale8);
    QTest::newRow("Grayscale8") << grey << 8 << 1 << 14;
    QTest::newRow("RGB32") << photo(13, 4) << 8 << 3 << 13;
    QTest::newRow("ARGB32") << photo(13, 4, QImage::Format_ARGB32) << 8 << 3 << 13;
    QTest::newRow("RGB888") << photo(13, 4, QImage::Format_RGB888) << 8 << 3 << 13;
    QTest::newRow("RGBA64") << photo(13, 4, QImage::Format_RGBA64) << 8 << 3 << 13;
}

// The layout follows the image's depth and colour count; the file reads back to the same
// pixels (alpha dropped), colour tables included.
void TestPcx::writeLayout()
{
    QFETCH(QImage, image);
    QFETCH(int, bits);
    QFETCH(int, planes);
    QFETCH(int, bytesPerLine);
    bool ok = false;
    const QByteArray data = writePcx(image, &ok);
    QVERIFY(ok);
    const PCX::Header h = headerOf(data);
    QCOMPARE(h.manufacturer, quint8(10));
    QCOMPARE(h.version, quint8(5));
    QCOMPARE(h.encoding, quint8(1));
    QCOMPARE(int(h.bitsPerPixel), bits);
    QCOMPARE(int(h.planes), planes);
    QCOMPARE(int(h.bytesPerLine), bytesPerLine);
    QCOMPARE(h.paletteInfo, quint16(1));
    QCOMPARE(h.width(), image.width());
    QCOMPARE(h.height(), image.height());
    const QImage back = readPcx(data);
    QVERIFY(!back.isNull());
    LUMO_COMPARE_IMAGES(back, image.convertToFormat(QImage::Format_RGB32), 0);
    if (image.format() == QImage::Format_Grayscale8) {
        // The grey values themselves are stored, with a grey palette.
        QCOMPARE(back.format(), QImage::Format_Indexed8);
        QCOMPARE(back.color(200), qRgb(200, 200, 200));
        QCOMPARE(back.scanLine(1)[3], image.constScanLine(1)[3]);
    }
}

// The exact bytes of run-length lines.
void TestPcx::writeRunBytes()
{
    QImage image(8, 1, QImage::Format_Indexed8);
    QList<QRgb> table;
    for (int i = 0; i < 256; ++i)
        table.append(qRgb(i, i, i));
    image.setColorTable(table);
    const uchar row[8] = {0xC5, 1, 1, 0x40, 0xC0, 0xC0, 0xC0, 0xBF};
    memcpy(image.scanLine(0), row, 8);
    bool ok = false;
    const QByteArray data = writePcx(image, &ok);
    QVERIFY(ok);
    QCOMPARE(data.mid(PCX::HeaderSize, 9), bytes({0xC1, 0xC5, 0xC2, 1, 0x40, 0xC3, 0xC0, 0xBF, 12}));
    QCOMPARE(data.size(), PCX::HeaderSize + 8 + 769);

    // A run longer than 63 is split; runs do not cross lines.
    QImage wide(130, 2, QImage::Format_Indexed8);
    wide.setColorTable(table);
    wide.fill(7);
    const QByteArray wideData = writePcx(wide, &ok);
    QVERIFY(ok);
    const QByteArray line = bytes({0xFF, 7, 0xFF, 7, 0xC4, 7});
    QCOMPARE(wideData.mid(PCX::HeaderSize, 13), line + line + bytes({12}));

    // An odd width gets one padding byte of 0.
    QImage odd(3, 1, QImage::Format_Indexed8);
    odd.setColorTable(table);
    odd.fill(5);
    const QByteArray oddData = writePcx(odd, &ok);
    QVERIFY(ok);
    QCOMPARE(headerOf(oddData).bytesPerLine, quint16(4));
    QCOMPARE(oddData.mid(PCX::HeaderSize, 3), bytes({0xC3, 5, 0}));
}

// A light colour 0 is stored inverted, so that bit 0 stays black when read.
void TestPcx::writeMonoInversion()
{
    for (bool whiteFirst : {false, true}) {
        QImage image(8, 1, QImage::Format_Mono);
        image.setColorTable(whiteFirst ? QList<QRgb>{qRgb(255, 255, 255), qRgb(0, 0, 0)}
                                       : QList<QRgb>{qRgb(0, 0, 0), qRgb(255, 255, 255)});
        image.scanLine(0)[0] = 0x0F;
        bool ok = false;
        const QByteArray data = writePcx(image, &ok);
        QVERIFY(ok);
        // One byte of pixels, one of padding.
        QCOMPARE(data.mid(PCX::HeaderSize), whiteFirst ? bytes({0xC1, 0xF0, 0}) : bytes({0x0F, 0}));
        const QImage back = readPcx(data);
        QCOMPARE(back.pixel(0, 0), whiteFirst ? qRgb(255, 255, 255) : qRgb(0, 0, 0));
        QCOMPARE(back.pixel(7, 0), whiteFirst ? qRgb(0, 0, 0) : qRgb(255, 255, 255));
    }
}

void TestPcx::writeIndependentReaders_data()
{
    QTest::addColumn<QImage>("image");
    QTest::addColumn<QString>("reader");
    const QImage mono = photo(37, 9).convertToFormat(QImage::Format_Mono, Qt::ThresholdDither);
    const QImage c16 = indexed(37, 9, 16);
    const QImage c256 = indexed(37, 9, 200);
    const QImage rgb = photo(37, 9);
    // ImageMagick 6 shows bit 1 of a monochrome file as black, unlike Pillow and netpbm (and
    // the files those two write), so monochrome output is checked with those two.
    QTest::newRow("netpbm, mono") << mono << QStringLiteral("netpbm");
    QTest::newRow("netpbm, 16 colours") << c16 << QStringLiteral("netpbm");
    for (const char *reader : {"pillow", "magick"}) {
        const QString r = QLatin1String(reader);
        if (r == QLatin1String("pillow"))
            QTest::newRow(qPrintable(r + QStringLiteral(", mono"))) << mono << r;
        QTest::newRow(qPrintable(r + QStringLiteral(", 16 colours"))) << c16 << r;
        QTest::newRow(qPrintable(r + QStringLiteral(", 256 colours"))) << c256 << r;
        QTest::newRow(qPrintable(r + QStringLiteral(", grey"))) << photo(37, 9, QImage::Format_Grayscale8) << r;
        QTest::newRow(qPrintable(r + QStringLiteral(", 24-bit"))) << rgb << r;
    }
}

void TestPcx::writeIndependentReaders()
{
    QFETCH(QImage, image);
    QFETCH(QString, reader);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString file = dir.filePath(QStringLiteral("out.pcx"));
    QImageWriter writer(file, "pcx");
    QVERIFY2(writer.write(image), qPrintable(writer.errorString()));
    LUMO_REQUIRE_CHILD_PROCESSES(); // the independent reader
    const QString png = dir.filePath(QStringLiteral("out.png"));
    QImage decoded;
    if (reader == QLatin1String("magick"))
        decoded = TestCommon::decodeWithMagick(file, png, QStringLiteral("PNG24"));
    else if (reader == QLatin1String("pillow"))
        decoded = TestCommon::decodeWithPillow(file, png, QStringLiteral("RGB"));
    else
        decoded = decodeWithNetpbm(file, dir.filePath(QStringLiteral("out.ppm")));
    QVERIFY2(!decoded.isNull(), "the independent reader failed");
    LUMO_COMPARE_IMAGES(decoded, image.convertToFormat(QImage::Format_RGB32), 0);
}

// What cannot be stored is refused before a byte is written.
void TestPcx::writeRefusals()
{
    auto refused = [](const QImage &image) {
        QByteArray data;
        QBuffer buffer(&data);
        buffer.open(QIODevice::WriteOnly);
        PCXHandler handler;
        handler.setDevice(&buffer);
        return !handler.write(image) && data.isEmpty();
    };
    QVERIFY(refused(QImage()));
    QVERIFY(refused(indexed(7, 2, 16)));
    QVERIFY(refused(photo(4, 4, QImage::Format_RGB16)));
    QVERIFY(refused(photo(4, 4, QImage::Format_Grayscale16)));
    QImage noColours(8, 1, QImage::Format_Mono);
    noColours.setColorCount(0);
    QVERIFY(refused(noColours));

    QImage mono65536(65536, 1, QImage::Format_Mono);
    mono65536.fill(0);
    QImage mono65537(65537, 1, QImage::Format_Mono);
    mono65537.fill(0);
    QVERIFY(refused(mono65537));
    bool ok = false;
    const QByteArray data = writePcx(mono65536, &ok);
    QVERIFY(ok);
    QCOMPARE(headerOf(data).xMax, quint16(65535));
    QCOMPARE(readPcx(data).width(), 65536);
    // 24-bit lines are as long as the image is wide, and 65536 does not fit.
    QImage rgb65536(65536, 1, QImage::Format_RGB32);
    rgb65536.fill(Qt::blue);
    QVERIFY(refused(rgb65536));
    QImage tall(1, 65537, QImage::Format_Mono);
    tall.fill(0);
    QVERIFY(refused(tall));
}

void TestPcx::writeFailingDevice()
{
    for (const QImage &image : {photo(300, 200), indexed(300, 200, 200), indexed(300, 200, 16),
                                photo(300, 200).convertToFormat(QImage::Format_Mono)}) {
        bool ok = false;
        const qint64 size = writePcx(image, &ok).size();
        QVERIFY(ok);
        for (qint64 limit : {qint64(0), qint64(127), qint64(128), size / 2, size - 1}) {
            TestCommon::FailingDevice device(limit);
            PCXHandler handler;
            handler.setDevice(&device);
            QVERIFY2(!handler.write(image), qPrintable(QString::number(limit)));
        }
    }
    QFile full(QStringLiteral("/dev/full"));
    if (full.open(QIODevice::WriteOnly)) {
        PCXHandler handler;
        handler.setDevice(&full);
        QVERIFY(!handler.write(photo(10, 10)));
    }
}

// A requested size comes back exactly. At most half the image's on both sides the rows go
// straight into the reduction: it differs from the full decode scaled with
// Qt::SmoothTransformation by under 1 on average and at most 3 in 8-bit units (for palette and
// one-bit images from Qt's scaling in RGB32, which the reduction keeps instead of quantising
// back). Nearer the full size, and for 256-colour rows from a pipe, whose palette comes only
// after them, it is the full decode scaled, to the bit.
void TestPcx::scaledSize_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<bool>("pipe");
    QTest::addColumn<bool>("reduced");
    const char *const files[] = { "netpbm-mono", "pil-mono", "netpbm-16", "netpbm-256", "pil-256", "pil-grey",
        "netpbm-24", "im-24", "made-24-cross-planes" };
    for (const char *name : files) {
        const QString file = QString::fromLatin1(name);
        const QByteArray data = TestCommon::readFixture("pcx/" + file + ".pcx");
        const bool paletteAtEnd = headerOf(data).bitsPerPixel == 8 && headerOf(data).planes == 1;
        QTest::addRow("%s, to half or less", name) << file << QSize(12, 9) << false << true;
        QTest::addRow("%s, to 18x5", name) << file << QSize(18, 5) << false << true;
        QTest::addRow("%s, by less than 2", name) << file << QSize(30, 20) << false << false;
        QTest::addRow("%s, from a pipe, to half or less", name) << file << QSize(12, 9) << true << !paletteAtEnd;
    }
}

void TestPcx::scaledSize()
{
    QFETCH(QString, name);
    QFETCH(QSize, size);
    QFETCH(bool, pipe);
    QFETCH(bool, reduced);
    const QByteArray file = TestCommon::readFixture("pcx/" + name + ".pcx");
    const QImage full = readPcxScaled(file, QSize(), pipe);
    QVERIFY(!full.isNull());
    const QImage image = readPcxScaled(file, size, pipe);
    const QString mismatch = TestCommon::compareScaledRead(image, full, size, reduced);
    QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));
    QCOMPARE(image.dotsPerMeterX(), full.dotsPerMeterX());
    QCOMPARE(image.dotsPerMeterY(), full.dotsPerMeterY());
}

// A 48-megapixel true-colour file (a 192 MiB image when decoded whole) under Qt's default
// allocation limit of 128 MiB: the full decode is refused, a thumbnail is made, with the
// quadrants' greys where the reduction's areas fall inside them.
void TestPcx::largeFileUnderTheAllocationLimit()
{
    const int width = 8000;
    const int height = 6000;
    QByteArray top;
    QByteArray bottom;
    for (int plane = 0; plane < 3; ++plane) {
        top.append(halvesPlaneLine(width, 0x20, 0x60));
        bottom.append(halvesPlaneLine(width, 0xA0, 0xE0));
    }
    QByteArray file = pcxHeader(8, 3, width, height, width);
    file.reserve(file.size() + (top.size() + bottom.size()) * height / 2);
    for (int y = 0; y < height; ++y)
        file.append(y < height / 2 ? top : bottom);

    const TestCommon::LimitedReads reads = TestCommon::readUnderDefaultAllocationLimit(
        [&](const QSize &size) { return readPcxScaled(file, size); }, QSize(250, 150));
    QVERIFY(reads.full.isNull());
    const QImage &thumbnail = reads.scaled;
    QCOMPARE(thumbnail.size(), QSize(250, 150));
    QCOMPARE(thumbnail.format(), QImage::Format_RGB32);
    // 8000 / 250 and 6000 / 150 are whole: every result pixel lies inside one quadrant.
    QCOMPARE(thumbnail,
        TestCommon::quadrants(thumbnail.size(), qRgb(0x20, 0x20, 0x20), qRgb(0x60, 0x60, 0x60), qRgb(0xA0, 0xA0, 0xA0),
            qRgb(0xE0, 0xE0, 0xE0)));
}

// A damaged or cut file fails with a requested size as it does without one, with the same
// messages, and one that decodes without a request (a 256-colour file whose palette is cut
// off) decodes with one, whether its rows go into a reduction or into the full image.
void TestPcx::damagedFilesWithScaledSize_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<bool>("pipe");
    QTest::addColumn<bool>("decodes");
    const QByteArray mono = TestCommon::readFixture("pcx/netpbm-mono.pcx");
    const QByteArray planar = TestCommon::readFixture("pcx/netpbm-16.pcx");
    const QByteArray palette = TestCommon::readFixture("pcx/pil-256.pcx");
    const QByteArray rgb = TestCommon::readFixture("pcx/im-24.pcx");
    const int pixels256 = int(palette.size()) - PCX::VgaPaletteSize;
    for (const QSize &size : { QSize(10, 5), QSize(30, 20) }) {
        const QByteArray sides = QByteArray::number(size.width()) + "x" + QByteArray::number(size.height());
        for (const bool pipe : { false, true }) {
            const char *from = pipe ? "pipe" : "file";
            QTest::addRow("mono, cut, %s, to %s", from, sides.constData())
                << mono.left(mono.size() - 7) << size << pipe << false;
            QTest::addRow("16 colours, cut, %s, to %s", from, sides.constData())
                << planar.left(planar.size() - 20) << size << pipe << false;
            QTest::addRow("256 colours, cut in the rows, %s, to %s", from, sides.constData())
                << palette.left(pixels256 - 30) << size << pipe << false;
            QTest::addRow("256 colours, palette cut off, %s, to %s", from, sides.constData())
                << palette.left(pixels256) << size << pipe << !pipe;
            QTest::addRow("256 colours, palette cut short, %s, to %s", from, sides.constData())
                << palette.left(palette.size() - 100) << size << pipe << !pipe;
            QTest::addRow("true colour, cut, %s, to %s", from, sides.constData())
                << rgb.left(rgb.size() / 2) << size << pipe << false;
            QTest::addRow("header only, %s, to %s", from, sides.constData())
                << rgb.left(PCX::HeaderSize) << size << pipe << false;
        }
    }
}

void TestPcx::damagedFilesWithScaledSize()
{
    QFETCH(QByteArray, file);
    QFETCH(QSize, size);
    QFETCH(bool, pipe);
    QFETCH(bool, decodes);
    QImage full;
    QImage scaled;
    const QStringList fullWarnings = TestCommon::warningsOf([&] { return readPcxScaled(file, QSize(), pipe); }, &full);
    QCOMPARE(TestCommon::warningsOf([&] { return readPcxScaled(file, size, pipe); }, &scaled), fullWarnings);
    QCOMPARE(full.isNull(), !decodes);
    QCOMPARE(scaled.isNull(), !decodes);
    if (!decodes)
        return;
    QCOMPARE(scaled.size(), size);
    const QImage expected = full.convertToFormat(QImage::Format_ARGB32_Premultiplied)
                                .scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    LUMO_COMPARE_IMAGES_ON_AVERAGE(scaled.convertToFormat(QImage::Format_ARGB32_Premultiplied), expected, 1, 3);
}

LUMO_TEST_MAIN(TestPcx)
#include "tst_pcx.moc"
