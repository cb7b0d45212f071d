// SPDX-License-Identifier: MIT
// PFM reader: ImageMagick's files against its decodes, and headers and rasters built here for
// the row order, the byte order, the clamping and the sRGB encoding of grey samples.
#include "testcommon.h"

#include "pfm/pfmhandler.h"

#include <QBuffer>
#include <QColorSpace>
#include <QFile>
#include <QImageReader>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtEndian>

#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>

namespace {

// Packs the samples into a raster with no header, four bytes each, in the byte order asked for.
// The output is sized before the loop, so sample i lands at offset 4 * i.
QByteArray floats(const QList<float> &values, bool littleEndian)
{
    QByteArray out(values.size() * 4, '\0');
    for (int i = 0; i < values.size(); ++i) {
        quint32 bits;
        // Copying the bits rather than converting the value keeps NaN and infinity samples intact
        // for the clamping test.
        std::memcpy(&bits, &values[i], 4);
        if (littleEndian)
            qToLittleEndian(bits, out.data() + 4 * i);
        else
            qToBigEndian(bits, out.data() + 4 * i);
    }
    return out;
}

// This reader's grey encoding, written out once more: sRGB transfer in double precision,
// stored as float, clamped, scaled to 16 bits.
quint16 expectedGrey(double v)
{
    // Below 0.0031308 the curve is a straight line, above it a power. For 0.5 the second branch
    // gives 0.73536, which scales to 48192, the literal that byteOrderFromScale() checks.
    const float encoded = float(v < 0.0031308 ? v * 12.92 : 1.055 * std::pow(v, 1.0 / 2.4) - 0.055);
    // A NaN fails the first comparison and so becomes 0, as a negative value does; positive
    // infinity ends at 1.
    const double c = encoded > 0 ? (encoded < 1 ? encoded : 1.0) : 0.0;
    // Adding 0.5 before the truncating cast rounds to the nearest code; at c = 1 the sum 65535.5
    // still truncates to 65535.
    return quint16(c * 65535.0 + 0.5);
}

QImage readPfm(const QByteArray &file)
{
    return TestCommon::readImage(file, "pfm");
}

QImage readPfmScaled(QIODevice *device, const QSize &size)
{
    QImageReader reader(device, "pfm");
    if (size.isValid())
        reader.setScaledSize(size);
    return reader.read();
}

QImage readPfmScaled(const QByteArray &file, const QSize &size)
{
    QBuffer buffer;
    buffer.setData(file);
    buffer.open(QIODevice::ReadOnly);
    return readPfmScaled(&buffer, size);
}

} // namespace

class TestPfm : public QObject
{
    Q_OBJECT

private slots:
    void imageMagickColour_data();
    void imageMagickColour();
    void imageMagickGrey_data();
    void imageMagickGrey();
    void rowOrder();
    void byteOrderFromScale_data();
    void byteOrderFromScale();
    void clamping();
    void colourSamplesClamped_data();
    void colourSamplesClamped();
    void largeGreyImagesUseTheTable();
    void largeGreyImagesWithEveryKindOfSample_data();
    void largeGreyImagesWithEveryKindOfSample();
    void badHeaders_data();
    void badHeaders();
    void truncatedRaster();
    void deviceEndsAfterRaster_data();
    void deviceEndsAfterRaster();
    void readTestAndOptions();
    void scaledSize_data();
    void scaledSize();
    void largeFileUnderTheAllocationLimit();
    void damagedFilesWithScaledSize_data();
    void damagedFilesWithScaledSize();
};

void TestPfm::imageMagickColour_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("big-endian") << "colour-be";
    QTest::newRow("little-endian") << "colour-le";
}

void TestPfm::imageMagickColour()
{
    QFETCH(QString, name);
    const QImage image = readPfm(TestCommon::readFixture("pfm/" + name + ".pfm"));
    QCOMPARE(image.format(), QImage::Format_RGBX32FPx4);
    // Colour samples stay linear floats and the colour space says so; grey samples are turned into
    // sRGB codes, and imageMagickGrey() expects no colour space on them.
    QCOMPARE(image.colorSpace(), QColorSpace(QColorSpace::SRgbLinear));
    const QImage expected(TestCommon::fixturePath("pfm/" + name + ".png"));
    // ImageMagick holds the samples (all within 0..1 here) as 16-bit values: half a step.
    LUMO_COMPARE_IMAGES(image, expected, 0.5 / 65535);
}

void TestPfm::imageMagickGrey_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("big-endian") << "grey-be";
    QTest::newRow("little-endian") << "grey-le";
}

void TestPfm::imageMagickGrey()
{
    QFETCH(QString, name);
    const QImage image = readPfm(TestCommon::readFixture("pfm/" + name + ".pfm"));
    QCOMPARE(image.format(), QImage::Format_Grayscale16);
    QVERIFY(!image.colorSpace().isValid());
    // RGBX64 holds four 16-bit values per pixel, so ref[4 * x] below is the red sample of pixel x,
    // which in a grey picture equals green and blue.
    const QImage reference
        = QImage(TestCommon::fixturePath("pfm/" + name + ".png")).convertToFormat(QImage::Format_RGBX64);
    QCOMPARE(image.size(), reference.size());
    for (int y = 0; y < image.height(); ++y) {
        const auto *line = reinterpret_cast<const quint16 *>(image.constScanLine(y));
        const auto *ref = reinterpret_cast<const quint16 *>(reference.constScanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            // ImageMagick wrote each sample as its 16-bit value over 65535 and reads it back to
            // the same value; one step is allowed for the file's float against that quotient.
            const int want = expectedGrey(ref[4 * x] / 65535.0);
            QVERIFY2(std::abs(int(line[x]) - want) <= 1,
                qPrintable(QString("(%1, %2): %3, expected %4").arg(x).arg(y).arg(line[x]).arg(want)));
        }
    }
}

void TestPfm::rowOrder()
{
    // Width 4, height 3; stored row i holds the value i + 1 (scaled to 0..1) in every sample.
    QList<float> samples;
    // Twelve floats make a row of four RGB pixels. The rows hold 0.25, 0.5 and 0.75, values a
    // float stores exactly.
    for (int i = 0; i < 3; ++i) {
        for (int x = 0; x < 4 * 3; ++x)
            samples.append(float(i + 1) / 4);
    }
    const QByteArray raster = floats(samples, false);
    // The two files differ only in what separates width and height, a blank or a line feed, and
    // that alone decides the row order.
    const QImage oneLine = readPfm("PF\n4 3\n1.0\n" + raster);
    const QImage twoLines = readPfm("PF\n4\n3\n1.0\n" + raster);
    QCOMPARE(oneLine.size(), QSize(4, 3));
    QCOMPARE(twoLines.size(), QSize(4, 3));
    for (int i = 0; i < 3; ++i) {
        const float want = float(i + 1) / 4;
        // Together on one line: bottom-up. On two lines: top-down.
        QCOMPARE(reinterpret_cast<const float *>(oneLine.constScanLine(2 - i))[0], want);
        QCOMPARE(reinterpret_cast<const float *>(twoLines.constScanLine(i))[0], want);
    }
}

void TestPfm::byteOrderFromScale_data()
{
    QTest::addColumn<QByteArray>("scale");
    QTest::addColumn<bool>("littleEndian");
    // The sign of the scale picks the byte order, negative meaning little-endian. Its size is not
    // applied to the samples: the same grey codes are expected for -1.0, 2.5, -0.003 and 1e3.
    QTest::newRow("-1.0") << QByteArray("-1.0") << true;
    QTest::newRow("2.5") << QByteArray("2.5") << false;
    QTest::newRow("-0.003") << QByteArray("-0.003") << true;
    QTest::newRow("1e3") << QByteArray("1e3") << false;
}

void TestPfm::byteOrderFromScale()
{
    QFETCH(QByteArray, scale);
    QFETCH(bool, littleEndian);
    const QByteArray file = "Pf\n2 1\n" + scale + "\n" + floats({ 0.25f, 0.5f }, littleEndian);
    const QImage image = readPfm(file);
    QCOMPARE(image.format(), QImage::Format_Grayscale16);
    const auto *line = reinterpret_cast<const quint16 *>(image.constScanLine(0));
    QCOMPARE(line[0], expectedGrey(0.25));
    QCOMPARE(line[1], quint16(48192)); // sRGB-encoded 0.5 is 0.73536

    QByteArray copy = file;
    QBuffer buffer(&copy);
    buffer.open(QIODevice::ReadOnly);
    PFMHandler handler;
    handler.setDevice(&buffer);
    QCOMPARE(handler.option(QImageIOHandler::Endianness).value<QDataStream::ByteOrder>(),
        littleEndian ? QDataStream::LittleEndian : QDataStream::BigEndian);
    // Answering an option must leave the device at the start of the header, so that the file can
    // still be read from there.
    QCOMPARE(buffer.pos(), 0);
}

void TestPfm::clamping()
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const QImage grey = readPfm("Pf\n6 1\n-1\n" + floats({ -0.5f, 0.0f, 0.002f, 1.0f, 7.0f, nan }, true));
    const auto *g = reinterpret_cast<const quint16 *>(grey.constScanLine(0));
    QCOMPARE(g[0], quint16(0));
    QCOMPARE(g[1], quint16(0));
    // 0.002 lies on the straight part of the curve: 0.002 * 12.92 * 65535 is 1693.4, so the code
    // is 1693.
    QCOMPARE(g[2], quint16(std::trunc(0.002f * 12.92 * 65535 + 0.5)));
    QCOMPARE(g[3], quint16(65535));
    QCOMPARE(g[4], quint16(65535));
    QCOMPARE(g[5], quint16(0)); // not a number: black, not undefined

    const QImage colour = readPfm("PF\n2 1\n-1\n" + floats({ 3.0f, -2.0f, 0.25f, inf, nan, -inf }, true));
    const auto *c = reinterpret_cast<const float *>(colour.constScanLine(0));
    // Three samples in, four floats out, the fourth being 1. The pixel (3, -2, 0.25) becomes (1,
    // 0, 0.25, 1) and (inf, NaN, -inf) becomes (1, 0, 0, 1); 0.25 is kept because colour is not
    // sRGB-encoded.
    const float want[8] = { 1.0f, 0.0f, 0.25f, 1.0f, 1.0f, 0.0f, 0.0f, 1.0f };
    for (int i = 0; i < 8; ++i)
        QCOMPARE(c[i], want[i]);
}

// Every colour sample is clamped to 0..1 as stored, whatever pixel of a row it is in (the
// last one of a row is converted apart from the others) and in either byte order: NaNs of both
// signs and negative zero become 0, infinities and values above 1 become 1, the smallest
// subnormal stays itself. The alpha is 1.
void TestPfm::colourSamplesClamped_data()
{
    QTest::addColumn<bool>("littleEndian");
    QTest::newRow("little-endian") << true;
    QTest::newRow("big-endian") << false;
}

void TestPfm::colourSamplesClamped()
{
    QFETCH(bool, littleEndian);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const float tiny = std::numeric_limits<float>::denorm_min();
    const QList<float> special = { nan, -nan, inf, -inf, -0.0f, 0.0f, tiny, -tiny, 1.0f, 1.0000001f, 0.99999994f, -3.5f,
        0.5f, 7e30f, 0.1f, 0.3f, 0.7f, 0.0031308f, 1e-30f, 0.25f, -1e-30f };
    // Every value in each of the three places of a pixel: 21 pixels, seven a row.
    QCOMPARE(special.size(), 21);
    QList<float> samples;
    for (int pixel = 0; pixel < 21; ++pixel)
        for (int place = 0; place < 3; ++place)
            samples.append(special.at((pixel + 5 * place) % 21));
    const QImage image
        = readPfm(QByteArray("PF\n7 3\n") + (littleEndian ? "-1\n" : "1\n") + floats(samples, littleEndian));
    QCOMPARE(image.format(), QImage::Format_RGBX32FPx4);
    const auto bitsOf = [](float v) {
        quint32 bits;
        std::memcpy(&bits, &v, 4);
        return bits;
    };
    for (int i = 0; i < samples.size(); ++i) {
        const int pixel = i / 3;
        const int y = 2 - pixel / 7; // stored bottom-up
        const auto *line = reinterpret_cast<const float *>(image.constScanLine(y));
        const float v = samples.at(i);
        const float expected = v > 0 ? (v < 1 ? v : 1.0f) : 0.0f;
        const float got = line[(pixel % 7) * 4 + i % 3];
        if (bitsOf(got) != bitsOf(expected))
            QFAIL(qPrintable(QStringLiteral("sample %1 (%2): %3, expected %4").arg(i).arg(v).arg(got).arg(expected)));
        QCOMPARE(bitsOf(line[(pixel % 7) * 4 + 3]), bitsOf(1.0f));
    }
}

void TestPfm::largeGreyImagesUseTheTable()
{
    // The table gives exactly the per-sample encoding: every 4099th bit pattern of a float
    // (negative values, NaNs and infinities included), both sides of every step of the value,
    // then a grey image large enough to be
    // read through the table, whose samples sweep 0..1.2 finely.
    for (quint64 i = 0; i <= 0xFFFFFFFFull; i += 4099) {
        const quint32 bits = quint32(i);
        float v;
        std::memcpy(&v, &bits, 4);
        if (PFM::greyCodeFromTable(v) != PFM::greyCode(v))
            QFAIL(qPrintable(QString("sample bits %1").arg(bits, 8, 16, QLatin1Char('0'))));
    }

    // Where the value steps up, on both sides of every step: the bits of the first sample of
    // each value, found by bisection over the exact encoding, which grows with the sample.
    auto fromBits = [](quint32 bits) {
        float v;
        std::memcpy(&v, &bits, 4);
        return v;
    };
    quint32 lowBits = 0;
    for (int k = 1; k <= 65535; ++k) {
        quint32 high = 0x3F800000; // 1.0 gives 65535
        while (lowBits < high) {
            const quint32 mid = lowBits + (high - lowBits) / 2;
            if (PFM::greyCode(fromBits(mid)) >= k)
                high = mid;
            else
                lowBits = mid + 1;
        }
        for (quint32 bits : { lowBits - 1, lowBits, lowBits + 1 }) {
            if (PFM::greyCodeFromTable(fromBits(bits)) != PFM::greyCode(fromBits(bits)))
                QFAIL(qPrintable(QString("sample bits %1").arg(bits, 8, 16, QLatin1Char('0'))));
        }
    }

    const int side = 1024;
    QVERIFY(qint64(side) * side >= PFM::MinTablePixels);
    QList<float> samples;
    samples.reserve(side * side);
    for (int i = 0; i < side * side; ++i)
        samples.append(float(i) * (1.2f / (side * side)));
    const QImage image = readPfm(
        "Pf\n" + QByteArray::number(side) + "\n" + QByteArray::number(side) + "\n-1\n" + floats(samples, true));
    QCOMPARE(image.size(), QSize(side, side));
    for (int y = 0; y < side; ++y) {
        const auto *line = reinterpret_cast<const quint16 *>(image.constScanLine(y));
        for (int x = 0; x < side; ++x) {
            if (line[x] != expectedGrey(samples[y * side + x]))
                QFAIL(qPrintable(QString("(%1, %2): %3, expected %4")
                                     .arg(x)
                                     .arg(y)
                                     .arg(line[x])
                                     .arg(expectedGrey(samples[y * side + x]))));
        }
    }
}

// A grey image large enough for the table, in either byte order, whose samples are grain over
// 0..1.2 with every kind of sample scattered through it: 0 and negative zero, exactly 1,
// infinities, NaNs, negative values and values too small for the table. Runs of samples that
// the table alone serves alternate with runs holding one of the others, at every place of a
// run; the row's width leaves a remainder. Each pixel is the sample's encoding.
void TestPfm::largeGreyImagesWithEveryKindOfSample_data()
{
    QTest::addColumn<bool>("littleEndian");
    QTest::newRow("little-endian") << true;
    QTest::newRow("big-endian") << false;
}

void TestPfm::largeGreyImagesWithEveryKindOfSample()
{
    QFETCH(bool, littleEndian);
    const int width = 1031;
    const int height = 1020;
    QVERIFY(qint64(width) * height >= PFM::MinTablePixels);
    const float special[] = { 0.0f, -0.0f, 1.0f, std::numeric_limits<float>::infinity(),
        -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN(),
        -std::numeric_limits<float>::quiet_NaN(), -0.25f, 0.003f, 1e-20f, 0.0031308f, 1.5f };
    QRandomGenerator random(3);
    QList<float> samples;
    samples.reserve(width * height);
    for (int i = 0; i < width * height; ++i) {
        const bool odd = (i / 8) % 3 == 0 && i % 8 == int(random.bounded(8));
        samples.append(odd ? special[random.bounded(int(std::size(special)))] : float(random.generateDouble() * 1.2));
    }
    const QByteArray file = "Pf\n" + QByteArray::number(width) + " " + QByteArray::number(height)
        + (littleEndian ? "\n-1\n" : "\n1\n") + floats(samples, littleEndian);
    const QImage image = readPfm(file);
    QCOMPARE(image.size(), QSize(width, height));
    for (int i = 0; i < samples.size(); ++i) {
        const int y = height - 1 - i / width; // stored bottom-up
        const int x = i % width;
        const quint16 got = reinterpret_cast<const quint16 *>(image.constScanLine(y))[x];
        if (got != expectedGrey(samples.at(i)))
            QFAIL(qPrintable(QStringLiteral("sample %1 (%2): %3, expected %4")
                                 .arg(i)
                                 .arg(samples.at(i))
                                 .arg(got)
                                 .arg(expectedGrey(samples.at(i)))));
    }
}

void TestPfm::badHeaders_data()
{
    QTest::addColumn<QByteArray>("file");
    // One whole RGB pixel, so that a header wrongly taken as 1 x 1 would find its raster complete
    // and the test would notice.
    const QByteArray pixel = floats({ 0.5f, 0.5f, 0.5f }, false);
    QTest::newRow("carriage return") << "PF\r\n1 1\n1.0\n" + pixel;
    QTest::newRow("lower-case") << "pf\n1 1\n1.0\n" + pixel;
    QTest::newRow("two blanks") << "PF\n1  1\n1.0\n" + pixel;
    QTest::newRow("trailing blank") << "PF\n1 1 \n1.0\n" + pixel;
    QTest::newRow("three numbers") << "PF\n1 1 1\n1.0\n" + pixel;
    QTest::newRow("scale 0") << "PF\n1 1\n0.0\n" + pixel;
    QTest::newRow("scale not a number") << "PF\n1 1\nx\n" + pixel;
    QTest::newRow("width 0") << "PF\n0 1\n1.0\n" + pixel;
    QTest::newRow("negative height") << "PF\n1 -1\n1.0\n" + pixel;
    // 4294967297 is 2^32 + 1; cut to 32 bits it would be 1 and match the pixel that follows.
    QTest::newRow("width past 32 bits") << "PF\n4294967297 1\n1.0\n" + pixel;
    QTest::newRow("hex width") << "PF\n0x10 1\n1.0\n" + pixel;
    QTest::newRow("empty") << QByteArray();
}

void TestPfm::badHeaders()
{
    QFETCH(QByteArray, file);
    QBuffer buffer(&file);
    buffer.open(QIODevice::ReadOnly);
    QVERIFY(!PFMHandler::canRead(&buffer));
    QCOMPARE(buffer.pos(), 0);
    PFMHandler handler;
    handler.setDevice(&buffer);
    QVERIFY(!handler.option(QImageIOHandler::Size).isValid());
    // QtTest fails the test when an ignored message does not arrive, so this also demands the
    // warning. It must be registered before the read() that prints it.
    QTest::ignoreMessage(QtWarningMsg, "PFMHandler::read() invalid header");
    QImage image;
    QVERIFY(!handler.read(&image));
    QVERIFY(image.isNull());
}

void TestPfm::deviceEndsAfterRaster_data()
{
    QTest::addColumn<bool>("sequential");
    QTest::newRow("in memory") << false;
    QTest::newRow("from a pipe") << true;
}

void TestPfm::deviceEndsAfterRaster()
{
    // The device is left just after the last row, in memory as from a pipe: what follows the
    // image is still there to read.
    QFETCH(bool, sequential);
    const QByteArray image = "Pf\n3 2\n-1\n" + floats({ 0.0f, 0.25f, 0.5f, 0.75f, 1.0f, 0.125f }, true);
    QByteArray file = image + "after";
    QBuffer buffer(&file);
    buffer.open(QIODevice::ReadOnly);
    TestCommon::SequentialDevice pipe(file);
    QIODevice *device = sequential ? static_cast<QIODevice *>(&pipe) : &buffer;
    PFMHandler handler;
    handler.setDevice(device);
    QImage read;
    QVERIFY(handler.read(&read));
    QCOMPARE(read.size(), QSize(3, 2));
    // Rows stored bottom-up: the first one stored is the last line.
    QCOMPARE(reinterpret_cast<const quint16 *>(read.constScanLine(1))[2], PFM::greyCode(0.5f));
    QCOMPARE(device->readAll(), QByteArray("after"));
}

void TestPfm::truncatedRaster()
{
    // Two by two RGB pixels need 12 samples, 48 bytes; 11 are given.
    QByteArray file = "PF\n2 2\n1.0\n" + floats(QList<float>(11, 0.5f), false);
    QBuffer buffer(&file);
    buffer.open(QIODevice::ReadOnly);
    PFMHandler handler;
    handler.setDevice(&buffer);
    // A failed read() must leave the caller's image alone: the green pixel is still there
    // afterwards.
    QImage image(1, 1, QImage::Format_RGB32);
    image.fill(Qt::green);
    QTest::ignoreMessage(QtWarningMsg, "PFMHandler::read() detected corrupted data");
    QVERIFY(!handler.read(&image));
    QCOMPARE(image.pixel(0, 0), qRgb(0, 255, 0));

    // Refused by the allocation limit, with its own message.
    QByteArray huge = "PF\n100000 100000\n1.0\n" + floats({ 0.5f }, false);
    // At 16 bytes a pixel the image would take 160 GB. The raster is far too short as well, yet
    // the allocation message is the one expected.
    QBuffer hugeBuffer(&huge);
    hugeBuffer.open(QIODevice::ReadOnly);
    PFMHandler hugeHandler;
    hugeHandler.setDevice(&hugeBuffer);
    QTest::ignoreMessage(QtWarningMsg, "PFMHandler::read() error while allocating the image");
    QVERIFY(!hugeHandler.read(&image));
}

void TestPfm::readTestAndOptions()
{
    QByteArray file = TestCommon::readFixture("pfm/grey-le.pfm");
    QBuffer buffer(&file);
    buffer.open(QIODevice::ReadOnly);
    QVERIFY(PFMHandler::canRead(&buffer));
    QCOMPARE(buffer.pos(), 0);
    PFMHandler handler;
    handler.setDevice(&buffer);
    for (auto option : { QImageIOHandler::Size, QImageIOHandler::ImageFormat, QImageIOHandler::Endianness })
        QVERIFY(handler.supportsOption(option));
    QVERIFY(!handler.supportsOption(QImageIOHandler::Quality));
    QCOMPARE(handler.option(QImageIOHandler::Size).toSize(), QSize(13, 7));
    QCOMPARE(handler.option(QImageIOHandler::ImageFormat).value<QImage::Format>(), QImage::Format_Grayscale16);
    QVERIFY(!handler.option(QImageIOHandler::Quality).isValid());
    QCOMPARE(buffer.pos(), 0);
    QVERIFY(handler.canRead());
    QCOMPARE(handler.format(), QByteArray("pfm"));
    QImage image;
    QVERIFY(handler.read(&image));
    QCOMPARE(image.size(), QSize(13, 7));

    QByteArray colour = TestCommon::readFixture("pfm/colour-be.pfm");
    QBuffer colourBuffer(&colour);
    colourBuffer.open(QIODevice::ReadOnly);
    PFMHandler colourHandler;
    colourHandler.setDevice(&colourBuffer);
    // The format depends on the header of the file at hand: the grey file answered Grayscale16
    // above.
    QCOMPARE(colourHandler.option(QImageIOHandler::ImageFormat).value<QImage::Format>(), QImage::Format_RGBX32FPx4);

    QTest::ignoreMessage(QtWarningMsg, "PFMHandler::canRead() called with no device");
    QVERIFY(!PFMHandler::canRead(nullptr));
}

// A requested size comes back exactly. At most half the image's on both sides the rows go
// straight into the reduction, bottom-up or top-down as stored: in 8-bit units it differs from
// the full decode scaled with Qt::SmoothTransformation by under 1 on average and at most 3.
// Nearer the full size it is the full decode scaled, to the bit.
void TestPfm::scaledSize_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<bool>("reduced");
    QList<float> samples;
    for (int i = 0; i < 9 * 6 * 3; ++i)
        samples.append(float(i % 23) / 22);
    const QByteArray topDown = "PF\n9\n6\n1.0\n" + floats(samples, false);
    for (const char *name : { "colour-be", "colour-le", "grey-be", "grey-le" }) {
        const QByteArray file = TestCommon::readFixture(QStringLiteral("pfm/%1.pfm").arg(QLatin1String(name)));
        QTest::addRow("%s, to half or less", name) << file << QSize(6, 3) << true;
        QTest::addRow("%s, by less than 2", name) << file << QSize(10, 5) << false;
    }
    QTest::newRow("stored top-down, to half or less") << topDown << QSize(4, 2) << true;
    QTest::newRow("stored top-down, by less than 2") << topDown << QSize(7, 4) << false;
}

void TestPfm::scaledSize()
{
    QFETCH(QByteArray, file);
    QFETCH(QSize, size);
    QFETCH(bool, reduced);
    const QImage full = readPfmScaled(file, QSize());
    QVERIFY(!full.isNull());
    const QImage image = readPfmScaled(file, size);
    QCOMPARE(image.colorSpace(), full.colorSpace());
    const QString mismatch = TestCommon::compareScaledRead(image, full, size, reduced);
    QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));
    TestCommon::SequentialDevice pipe(file);
    QImageReader reader(&pipe, "pfm");
    QVERIFY(reader.supportsOption(QImageIOHandler::ScaledSize));
    reader.setScaledSize(size);
    QCOMPARE(reader.read(), image);
}

// A 12-megapixel grey file (48 MB of floats, 24 MiB when decoded whole) read from a file under
// an allocation limit of 16 MiB: the full decode is refused, a thumbnail is made, with the
// quadrants' greys where the reduction's areas fall inside them. The rows are stored bottom-up.
void TestPfm::largeFileUnderTheAllocationLimit()
{
    const int width = 4000;
    const int height = 3000;
    const float values[4] = { 0.1f, 0.3f, 0.6f, 0.9f }; // top left, top right, bottom left, bottom right
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QFile file(dir.filePath(QStringLiteral("large.pfm")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    QVERIFY(file.write("Pf\n4000 3000\n-1.0\n") > 0);
    QByteArray rows[2];
    for (int half = 0; half < 2; ++half) {
        QList<float> row(width, values[2 * half]);
        std::fill(row.begin() + width / 2, row.end(), values[2 * half + 1]);
        rows[half] = floats(row, true);
    }
    for (int i = 0; i < height; ++i)
        QVERIFY(file.write(rows[i < height / 2 ? 1 : 0]) == rows[0].size());
    file.close();

    const int old = QImageReader::allocationLimit();
    QImageReader::setAllocationLimit(16);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("exceeds the current allocation limit"));
    QTest::ignoreMessage(QtWarningMsg, "PFMHandler::read() error while allocating the image");
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QImage full = readPfmScaled(&file, QSize());
    file.close();
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QImage thumbnail = readPfmScaled(&file, QSize(250, 150));
    QImageReader::setAllocationLimit(old);
    QVERIFY(full.isNull());
    QCOMPARE(thumbnail.size(), QSize(250, 150));
    QCOMPARE(thumbnail.format(), QImage::Format_Grayscale16);
    // 4000 / 250 and 3000 / 150 are whole: every result pixel lies inside one quadrant.
    for (int y = 0; y < 150; ++y) {
        const auto *line = reinterpret_cast<const quint16 *>(thumbnail.constScanLine(y));
        for (int x = 0; x < 250; ++x)
            QCOMPARE(line[x], PFM::greyCode(values[(y < 75 ? 0 : 2) + (x < 125 ? 0 : 1)]));
    }
}

// A damaged or cut file fails with a requested size as it does without one, with the same
// messages, whether its rows go into a reduction or into the full image.
void TestPfm::damagedFilesWithScaledSize_data()
{
    QTest::addColumn<QByteArray>("file");
    const QByteArray colour = TestCommon::readFixture("pfm/colour-le.pfm");
    const QByteArray grey = TestCommon::readFixture("pfm/grey-be.pfm");
    QTest::newRow("colour, cut in the last row") << colour.left(colour.size() - 7);
    QTest::newRow("colour, cut halfway") << colour.left(colour.size() / 2);
    QTest::newRow("grey, cut in the last row") << grey.left(grey.size() - 1);
    QTest::newRow("no raster") << QByteArray("PF\n13 7\n1.0\n");
    QTest::newRow("bad header") << QByteArray("PF\n13 -7\n1.0\n") + colour.mid(13);
}

void TestPfm::damagedFilesWithScaledSize()
{
    QFETCH(QByteArray, file);
    const auto failsWith = [](QIODevice *device, const QSize &size) {
        TestCommon::MessageCapture capture;
        return readPfmScaled(device, size).isNull() ? capture.messages() : QStringList { "read" };
    };
    QBuffer buffer(&file);
    buffer.open(QIODevice::ReadOnly);
    const QStringList fullMessages = failsWith(&buffer, QSize());
    QVERIFY(!fullMessages.isEmpty());
    QVERIFY(!fullMessages.contains("read"));
    for (const QSize &size : { QSize(6, 3), QSize(10, 5) }) {
        QBuffer scaled(&file);
        scaled.open(QIODevice::ReadOnly);
        QCOMPARE(failsWith(&scaled, size), fullMessages);
        TestCommon::SequentialDevice pipe(file);
        QCOMPARE(failsWith(&pipe, size), fullMessages);
    }
}

LUMO_TEST_MAIN(TestPfm)
#include "tst_pfm.moc"
