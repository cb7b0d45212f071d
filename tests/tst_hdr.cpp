// SPDX-License-Identifier: MIT
// Radiance HDR reader: ImageMagick's files against its decodes, and files built here for the
// header, the resolution line, both line encodings, truncation and the RGBE conversion.
#include "testcommon.h"

#include "hdr/hdrhandler.h"

#include <QBuffer>
#include <QColorSpace>
#include <QImageReader>
#include <QLoggingCategory>
#include <QRegularExpression>

#include <cstring>

namespace {

using TestCommon::bytes;

QByteArray hdrFile(const QByteArray &resolution, const QByteArray &data, const QByteArray &format = "32-bit_rle_rgbe")
{
    return "#?RADIANCE\n# made by the test\nFORMAT=" + format + "\nEXPOSURE=1.0\n\n" + resolution + "\n" + data;
}

// The same RGBE pixel count times, in the old encoding (plain pixels).
QByteArray plainPixels(int count, std::initializer_list<int> rgbe)
{
    QByteArray out;
    for (int i = 0; i < count; ++i)
        out += bytes(rgbe);
    return out;
}

// A run-length line of width pixels, every channel one run (width up to 127).
QByteArray runLine(int width, int r, int g, int b, int e)
{
    QByteArray out = bytes({ 2, 2, width >> 8, width & 0xFF });
    for (int v : { r, g, b, e })
        out += bytes({ 128 + width, v });
    return out;
}

const float *pixelAt(const QImage &image, int x, int y)
{
    return reinterpret_cast<const float *>(image.constScanLine(y)) + 4 * x;
}

// The four components of a pixel, to compare with QCOMPARE.
QList<float> components(const QImage &image, int x, int y)
{
    const float *p = pixelAt(image, x, y);
    return { p[0], p[1], p[2], p[3] };
}

float decoded(int mantissa, int exponent)
{
    return std::min(mantissa * (std::ldexp(1.0f, std::clamp(exponent - 128, -31, 31)) / 255.0f), 1.0f);
}

using TestCommon::ReadResult;

ReadResult readHdr(const QByteArray &file)
{
    return TestCommon::readWithHandler<HDRHandler>(file);
}

QImage readHdrScaled(const QByteArray &file, const QSize &size)
{
    QBuffer buffer;
    buffer.setData(file);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "hdr");
    if (size.isValid())
        reader.setScaledSize(size);
    return reader.read();
}

// A run-length line of width pixels: grey mantissa `first` over the first half, `second` over
// the rest, exponent 128, each channel in runs of at most 127.
QByteArray greyHalvesLine(int width, int first, int second)
{
    QByteArray line = bytes({ 2, 2, width >> 8, width & 0xFF });
    for (int c = 0; c < 4; ++c) {
        for (const int value : { first, second }) {
            for (int left = width / 2; left > 0; left -= 127)
                line += bytes({ 128 + std::min(left, 127), c == 3 ? 128 : value });
        }
    }
    return line;
}

} // namespace

class TestHdr : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void imageMagickFiles_data();
    void imageMagickFiles();
    void rgbeConversion();
    void everyMantissaAndExponent();
    void readTest_data();
    void readTest();
    void resolutionLines_data();
    void resolutionLines();
    void refusedHeaders_data();
    void refusedHeaders();
    void narrowImagesUseTheOldEncoding();
    void oldEncodingRuns();
    void lineWidthMismatch();
    void truncation();
    void dataEndingEarlyLeavesBlack();
    void options();
    void scaledSize_data();
    void scaledSize();
    void largeFileUnderTheAllocationLimit();
    void damagedFilesWithScaledSize_data();
    void damagedFilesWithScaledSize();
};

void TestHdr::initTestCase()
{
    // The reader's diagnostics are debug messages, off unless enabled.
    QLoggingCategory::setFilterRules(QStringLiteral("ox.imageformats.plugins.hdr.debug=true"));
}

void TestHdr::imageMagickFiles_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("run-length photo") << "im-photo";
    QTest::newRow("run-length flat areas") << "im-flat";
    QTest::newRow("narrow, plain pixels") << "im-narrow";
}

void TestHdr::imageMagickFiles()
{
    QFETCH(QString, name);
    const QImage image = TestCommon::readImage(TestCommon::readFixture("hdr/" + name + ".hdr"), "hdr");
    QCOMPARE(image.format(), QImage::Format_RGBX32FPx4);
    QCOMPARE(image.colorSpace(), QColorSpace(QColorSpace::SRgbLinear));
    const QImage reference
        = QImage(TestCommon::fixturePath("hdr/" + name + ".png")).convertToFormat(QImage::Format_RGBX64);
    QCOMPARE(image.size(), reference.size());
    for (int y = 0; y < image.height(); ++y) {
        const auto *ref = reinterpret_cast<const quint16 *>(reference.constScanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            const float *p = pixelAt(image, x, y);
            QCOMPARE(p[3], 1.0f);
            for (int c = 0; c < 3; ++c) {
                // ImageMagick divides the mantissa by 256 where this reader divides by 255 and
                // clamps to 1; its 16-bit values are within half a step of what it decoded.
                const double want = std::min(ref[4 * x + c] / 65535.0 * 256.0 / 255.0, 1.0);
                QVERIFY2(std::abs(p[c] - want) <= 1.0 / 65535,
                    qPrintable(
                        QString("(%1, %2) channel %3: %4, expected %5").arg(x).arg(y).arg(c).arg(p[c]).arg(want)));
            }
        }
    }
}

void TestHdr::rgbeConversion()
{
    const ReadResult r
        = readHdr(hdrFile("-Y 1 +X 4", bytes({ 128, 64, 0, 129, 255, 0, 0, 130, 10, 20, 30, 0, 200, 100, 50, 255 })));
    QVERIFY(r.ok);
    QCOMPARE(components(r.image, 0, 0), QList<float>({ 1.0f, 64 * (2.0f / 255.0f), 0.0f, 1.0f }));
    QCOMPARE(qRound(pixelAt(r.image, 0, 0)[1] * 100000), 50196);
    QCOMPARE(components(r.image, 1, 0), QList<float>({ 1.0f, 0.0f, 0.0f, 1.0f }));
    // Exponents are limited to -31..31: 0 is 2^-31, 255 is 2^31 (clamped to 1).
    QCOMPARE(components(r.image, 2, 0), QList<float>({ decoded(10, 0), decoded(20, 0), decoded(30, 0), 1.0f }));
    QCOMPARE(pixelAt(r.image, 2, 0)[0], 10 * (std::ldexp(1.0f, -31) / 255.0f));
    QCOMPARE(components(r.image, 3, 0), QList<float>({ 1.0f, 1.0f, 1.0f, 1.0f }));
}

void TestHdr::everyMantissaAndExponent()
{
    // 256 x 256: row e holds exponent e, pixel x mantissas x, 255 - x and x ^ 0x55, as
    // run-length lines of literal packets. Every result must equal the formula exactly.
    QByteArray data;
    for (int e = 0; e < 256; ++e) {
        data += bytes({ 2, 2, 1, 0 });
        for (int channel = 0; channel < 4; ++channel) {
            for (int half = 0; half < 2; ++half) {
                data.append(char(128));
                for (int i = 0; i < 128; ++i) {
                    const int x = half * 128 + i;
                    const int values[4] = { x, 255 - x, x ^ 0x55, e };
                    data.append(char(values[channel]));
                }
            }
        }
    }
    const ReadResult r = readHdr(hdrFile("-Y 256 +X 256", data));
    QVERIFY(r.ok);
    for (int e = 0; e < 256; ++e) {
        for (int x = 0; x < 256; ++x) {
            const float *p = pixelAt(r.image, x, e);
            const float want[4] = { decoded(x, e), decoded(255 - x, e), decoded(x ^ 0x55, e), 1.0f };
            if (std::memcmp(p, want, sizeof want) != 0)
                QFAIL(qPrintable(QString("mantissa %1, exponent %2: %3 %4 %5 %6")
                                     .arg(x)
                                     .arg(e)
                                     .arg(p[0])
                                     .arg(p[1])
                                     .arg(p[2])
                                     .arg(p[3])));
        }
    }
}

void TestHdr::readTest_data()
{
    QTest::addColumn<QByteArray>("head");
    QTest::addColumn<bool>("readable");
    QTest::newRow("RADIANCE magic alone") << QByteArray("#?RADIANCE\n") << true;
    QTest::newRow("RGBE magic alone") << QByteArray("#?RGBE\n") << true;
    QTest::newRow("no magic, header and resolution") << QByteArray("FORMAT=32-bit_rle_rgbe\n\n-Y 2 +X 3\n") << true;
    QTest::newRow("no magic, other format") << QByteArray("FORMAT=32-bit_rle_xyze\n\n-Y 2 +X 3\n") << false;
    QTest::newRow("magic without line feed") << QByteArray("#?RADIANCE") << false;
    QTest::newRow("text") << QByteArray("hello\nworld\n\n") << false;
    QTest::newRow("empty") << QByteArray() << false;
}

void TestHdr::readTest()
{
    QFETCH(QByteArray, head);
    QFETCH(bool, readable);
    QBuffer buffer(&head);
    buffer.open(QIODevice::ReadOnly);
    if (!readable && head.contains("FORMAT"))
        QTest::ignoreMessage(QtDebugMsg, "Unknown HDR format: \"32-bit_rle_xyze\"");
    else if (!readable)
        QTest::ignoreMessage(QtDebugMsg, "Unknown HDR format: \"\"");
    QCOMPARE(HDRHandler::canRead(&buffer), readable);
    QCOMPARE(buffer.pos(), 0);
}

void TestHdr::resolutionLines_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::newRow("-Y +X") << QByteArray("-Y 10 +X 20");
    QTest::newRow("+Y -X") << QByteArray("+Y 10 -X 20");
    QTest::newRow("+Y +X") << QByteArray("+Y 10 +X 20");
    QTest::newRow("text around it") << QByteArray("size -Y 10 +X 20");
}

void TestHdr::resolutionLines()
{
    // Every orientation with Y first reads as 20 x 10 in the same row order.
    QFETCH(QByteArray, line);
    QByteArray data;
    for (int y = 0; y < 10; ++y)
        data += runLine(20, y * 10, 0, 0, 128);
    const ReadResult r = readHdr(hdrFile(line, data));
    QVERIFY(r.ok);
    QCOMPARE(r.image.size(), QSize(20, 10));
    for (int y = 0; y < 10; ++y)
        QCOMPARE(pixelAt(r.image, 19, y)[0], decoded(y * 10, 128));
}

void TestHdr::refusedHeaders_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QString>("message");
    const QByteArray pixel = bytes({ 1, 2, 3, 128 });
    QTest::newRow("X first") << hdrFile("-X 20 +Y 10", pixel) << "Unsupported image orientation in HDR file.";
    QTest::newRow("XYZE") << hdrFile("-Y 1 +X 1", pixel, "32-bit_rle_xyze")
                          << "Unknown HDR format: \"32-bit_rle_xyze\"";
    QTest::newRow("no FORMAT line") << QByteArray("#?RADIANCE\n\n-Y 1 +X 1\n") + pixel << "Unknown HDR format: \"\"";
    QTest::newRow("bad resolution")
        << hdrFile("-Y ten +X 1", pixel)
        << "Invalid HDR file, the first line after the header didn't have the expected format: \"-Y ten +X 1\\n\"";
    QTest::newRow("width 0") << hdrFile("-Y 5 +X 0", pixel) << "Couldn't create image with size 0 5 and format RGB32";
    QTest::newRow("height past 32 bits") << hdrFile("-Y 4294967296 +X 3", pixel)
                                         << "Couldn't create image with size 3 0 and format RGB32";
    QTest::newRow("over the allocation limit")
        << hdrFile("-Y 100000 +X 100000", pixel) << "Couldn't create image with size 100000 100000 and format RGB32";
}

void TestHdr::refusedHeaders()
{
    QFETCH(QByteArray, file);
    QFETCH(QString, message);
    QTest::ignoreMessage(QtDebugMsg, qPrintable(message));
    QBuffer buffer(&file);
    buffer.open(QIODevice::ReadOnly);
    HDRHandler handler;
    handler.setDevice(&buffer);
    QImage image(1, 1, QImage::Format_RGB32);
    image.fill(Qt::blue);
    QVERIFY(!handler.read(&image));
    QCOMPARE(image.pixel(0, 0), qRgb(0, 0, 255));
}

void TestHdr::narrowImagesUseTheOldEncoding()
{
    // Seven pixels wide: a line beginning 2, 2 is still seven plain pixels.
    QByteArray data = bytes({ 2, 2, 0, 7 }) + plainPixels(6, { 100, 50, 25, 128 });
    const ReadResult r = readHdr(hdrFile("-Y 1 +X 7", data));
    QVERIFY(r.ok);
    QCOMPARE(components(r.image, 0, 0), QList<float>({ decoded(2, 7), decoded(2, 7), decoded(0, 7), 1.0f }));
    QCOMPARE(pixelAt(r.image, 6, 0)[0], decoded(100, 128));

    // From eight pixels on, a line that starts with 2 but not 2, 2 is plain pixels too.
    data = bytes({ 2, 3, 4, 129 }) + plainPixels(7, { 9, 9, 9, 128 });
    const ReadResult wide = readHdr(hdrFile("-Y 1 +X 8", data));
    QVERIFY(wide.ok);
    QCOMPARE(pixelAt(wide.image, 0, 0)[1], decoded(3, 129));
    QCOMPARE(pixelAt(wide.image, 7, 0)[2], decoded(9, 128));
}

void TestHdr::oldEncodingRuns()
{
    // Pixel P, then a marker for three more.
    QByteArray data = bytes({ 10, 20, 30, 128, 1, 1, 1, 3, 40, 50, 60, 128 });
    ReadResult r = readHdr(hdrFile("-Y 1 +X 5", data));
    QVERIFY(r.ok);
    for (int x = 0; x < 4; ++x)
        QCOMPARE(pixelAt(r.image, x, 0)[0], decoded(10, 128));
    QCOMPARE(pixelAt(r.image, 4, 0)[0], decoded(40, 128));

    // Two markers in a row: 1 + (2 << 8) = 513 repeats.
    data = bytes({ 10, 20, 30, 128, 1, 1, 1, 1, 1, 1, 1, 2, 70, 80, 90, 128 });
    r = readHdr(hdrFile("-Y 1 +X 515", data));
    QVERIFY(r.ok);
    QCOMPARE(pixelAt(r.image, 513, 0)[0], decoded(10, 128));
    QCOMPARE(pixelAt(r.image, 514, 0)[0], decoded(70, 128));

    // A run longer than the line stops at its end; the next line starts after the marker.
    data = bytes({ 10, 20, 30, 128, 1, 1, 1, 9, 70, 80, 90, 128, 5, 5, 5, 128 });
    r = readHdr(hdrFile("-Y 2 +X 2", data));
    QVERIFY(r.ok);
    QCOMPARE(pixelAt(r.image, 1, 0)[0], decoded(10, 128));
    QCOMPARE(pixelAt(r.image, 0, 1)[0], decoded(70, 128));
    QCOMPARE(pixelAt(r.image, 1, 1)[0], decoded(5, 128));

    // A marker with no pixel before it ends its line, which stays black past that point; the
    // following line reads on from the next pixel.
    data = bytes({ 1, 1, 1, 4, 70, 80, 90, 128, 5, 5, 5, 128 });
    r = readHdr(hdrFile("-Y 2 +X 2", data));
    QVERIFY(r.ok);
    QCOMPARE(components(r.image, 0, 0), QList<float>({ 0.0f, 0.0f, 0.0f, 1.0f }));
    QCOMPARE(components(r.image, 1, 0), QList<float>({ 0.0f, 0.0f, 0.0f, 1.0f }));
    QCOMPARE(pixelAt(r.image, 0, 1)[0], decoded(70, 128));
    QCOMPARE(pixelAt(r.image, 1, 1)[0], decoded(5, 128));

    // A repeat as the very last pixel of the file is still carried out.
    data = bytes({ 10, 20, 30, 128, 1, 1, 1, 2 });
    r = readHdr(hdrFile("-Y 1 +X 3", data));
    QVERIFY(r.ok);
    QCOMPARE(pixelAt(r.image, 2, 0)[0], decoded(10, 128));
}

void TestHdr::lineWidthMismatch()
{
    QByteArray data = runLine(100, 1, 2, 3, 128);
    QTest::ignoreMessage(QtDebugMsg, "Line of pixels had width 100 instead of 101");
    QVERIFY(!readHdr(hdrFile("-Y 1 +X 101", data)).ok);
}

void TestHdr::truncation()
{
    // A run-length line whose blue channel is missing.
    QByteArray data = bytes({ 2, 2, 0, 8, 136, 7, 136, 8 });
    QTest::ignoreMessage(QtDebugMsg, "Truncated HDR file");
    QVERIFY(!readHdr(hdrFile("-Y 1 +X 8", data)).ok);

    // Literal packets: 8 literal red bytes, the green channel cut after its count byte.
    data = bytes({ 2, 2, 0, 8, 8, 1, 2, 3, 4, 5, 6, 7, 8, 8 });
    QTest::ignoreMessage(QtDebugMsg, "Truncated HDR file");
    QVERIFY(!readHdr(hdrFile("-Y 1 +X 8", data)).ok);
}

void TestHdr::dataEndingEarlyLeavesBlack()
{
    // Three run-length lines announced, one present: the other rows are black, not stale.
    ReadResult r = readHdr(hdrFile("-Y 3 +X 8", runLine(8, 50, 60, 70, 128)));
    QVERIFY(r.ok);
    QCOMPARE(pixelAt(r.image, 7, 0)[2], decoded(70, 128));
    for (int y = 1; y < 3; ++y) {
        for (int x = 0; x < 8; ++x)
            QCOMPARE(components(r.image, x, y), QList<float>({ 0.0f, 0.0f, 0.0f, 1.0f }));
    }

    // Plain pixels: the second line stops after one and a half pixels. Its rest is black, not
    // the first line's pixels.
    QByteArray data = plainPixels(3, { 90, 90, 90, 128 }) + bytes({ 40, 40, 40, 128, 7, 7 });
    r = readHdr(hdrFile("-Y 3 +X 3", data));
    QVERIFY(r.ok);
    QCOMPARE(pixelAt(r.image, 2, 0)[0], decoded(90, 128));
    QCOMPARE(pixelAt(r.image, 0, 1)[0], decoded(40, 128));
    for (int x = 1; x < 3; ++x)
        QCOMPARE(components(r.image, x, 1), QList<float>({ 0.0f, 0.0f, 0.0f, 1.0f }));
    for (int x = 0; x < 3; ++x)
        QCOMPARE(components(r.image, x, 2), QList<float>({ 0.0f, 0.0f, 0.0f, 1.0f }));

    // Data ending inside a line's four-byte start.
    r = readHdr(hdrFile("-Y 2 +X 8", runLine(8, 1, 1, 1, 128) + bytes({ 2, 2 })));
    QVERIFY(r.ok);
    QCOMPARE(components(r.image, 3, 1), QList<float>({ 0.0f, 0.0f, 0.0f, 1.0f }));
}

void TestHdr::options()
{
    QByteArray file = TestCommon::readFixture("hdr/im-photo.hdr");
    QBuffer buffer(&file);
    buffer.open(QIODevice::ReadOnly);
    HDRHandler handler;
    handler.setDevice(&buffer);
    QVERIFY(handler.supportsOption(QImageIOHandler::Size));
    QVERIFY(handler.supportsOption(QImageIOHandler::ImageFormat));
    QVERIFY(!handler.supportsOption(QImageIOHandler::Gamma));
    QCOMPARE(handler.option(QImageIOHandler::ImageFormat).value<QImage::Format>(), QImage::Format_RGBX32FPx4);
    QCOMPARE(handler.option(QImageIOHandler::Size).toSize(), QSize(41, 23));
    QVERIFY(!handler.option(QImageIOHandler::Gamma).isValid());
    QCOMPARE(buffer.pos(), 0);
    QVERIFY(handler.canRead());
    QCOMPARE(handler.format(), QByteArray("hdr"));
    QImage image;
    QVERIFY(handler.read(&image));
    QCOMPARE(handler.option(QImageIOHandler::Size).toSize(), QSize(41, 23));

    HDRHandler empty;
    QCOMPARE(empty.option(QImageIOHandler::ImageFormat).value<QImage::Format>(), QImage::Format_RGBX32FPx4);
    QVERIFY(!empty.option(QImageIOHandler::Size).isValid());
    QTest::ignoreMessage(QtWarningMsg, "HDRHandler::canRead() called with no device");
    QVERIFY(!empty.canRead());
}

// A requested size comes back exactly. At most half the image's on both sides the rows go
// straight into the reduction: in 8-bit units it differs from the full decode scaled with
// Qt::SmoothTransformation by under 1 on average and at most 3. Nearer the full size it is the
// full decode scaled, to the bit.
void TestHdr::scaledSize_data()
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
        { "im-photo", QSize(20, 11), QSize(30, 20) },
        { "im-flat", QSize(13, 12), QSize(50, 20) },
        { "im-narrow", QSize(2, 2), QSize(4, 3) },
    };
    for (const auto &f : files) {
        QTest::addRow("%s, to half or less", f.name) << QString::fromLatin1(f.name) << f.half << true;
        QTest::addRow("%s, by less than 2", f.name) << QString::fromLatin1(f.name) << f.near << false;
    }
}

void TestHdr::scaledSize()
{
    QFETCH(QString, name);
    QFETCH(QSize, size);
    QFETCH(bool, reduced);
    const QByteArray file = TestCommon::readFixture("hdr/" + name + ".hdr");
    const QImage full = readHdrScaled(file, QSize());
    QVERIFY(!full.isNull());
    const QImage image = readHdrScaled(file, size);
    QCOMPARE(image.colorSpace(), QColorSpace(QColorSpace::SRgbLinear));
    const QString mismatch = TestCommon::compareScaledRead(image, full, size, reduced);
    QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));
    TestCommon::SequentialDevice pipe(file, 5);
    QImageReader reader(&pipe, "hdr");
    QVERIFY(reader.supportsOption(QImageIOHandler::ScaledSize));
    reader.setScaledSize(size);
    QCOMPARE(reader.read(), image);
}

// A 48-megapixel file (768 MiB when decoded whole in floats) under Qt's default allocation
// limit of 128 MiB: the full decode is refused, a thumbnail is made, with the quadrants' greys
// where the reduction's areas fall inside them.
void TestHdr::largeFileUnderTheAllocationLimit()
{
    const int width = 8000;
    const int height = 6000;
    const QByteArray top = greyHalvesLine(width, 0x20, 0x60);
    const QByteArray bottom = greyHalvesLine(width, 0xA0, 0xE0);
    QByteArray data;
    data.reserve((top.size() + bottom.size()) * height / 2);
    for (int y = 0; y < height; ++y)
        data.append(y < height / 2 ? top : bottom);
    const QByteArray file = hdrFile("-Y 6000 +X 8000", data);

    const int old = QImageReader::allocationLimit();
    QImageReader::setAllocationLimit(128);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("exceeds the current allocation limit"));
    QTest::ignoreMessage(QtDebugMsg, "Couldn't create image with size 8000 6000 and format RGB32");
    const QImage full = readHdrScaled(file, QSize());
    const QImage thumbnail = readHdrScaled(file, QSize(250, 150));
    QImageReader::setAllocationLimit(old);
    QVERIFY(full.isNull());
    QCOMPARE(thumbnail.size(), QSize(250, 150));
    QCOMPARE(thumbnail.format(), QImage::Format_RGBX32FPx4);
    // 8000 / 250 and 6000 / 150 are whole: every result pixel lies inside one quadrant.
    for (int y = 0; y < 150; ++y) {
        for (int x = 0; x < 250; ++x) {
            const int grey = (y < 75 ? 0x20 : 0xA0) + (x < 125 ? 0 : 0x40);
            const float value = decoded(grey, 128);
            QCOMPARE(components(thumbnail, x, y), QList<float>({ value, value, value, 1.0f }));
        }
    }
}

// A file cut or damaged fails, or reads with black rows, with a requested size as it does
// without one, with the same messages, whether its rows go into a reduction or the full image.
void TestHdr::damagedFilesWithScaledSize_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<bool>("reads");
    QByteArray lines;
    for (int y = 0; y < 10; ++y)
        lines += runLine(20, y * 10, 0, 0, 128);
    const QByteArray photo = TestCommon::readFixture("hdr/im-photo.hdr");
    QTest::newRow("a channel cut") << hdrFile("-Y 11 +X 20", lines + bytes({ 2, 2, 0, 20, 148, 7, 148, 8 })) << false;
    QTest::newRow("a line of another width")
        << hdrFile("-Y 10 +X 20", lines.left(lines.size() / 2) + runLine(19, 1, 2, 3, 128)) << false;
    QTest::newRow("data ending early") << hdrFile("-Y 12 +X 20", lines) << true;
    QTest::newRow("photo cut") << photo.left(photo.size() / 2) << true;
}

void TestHdr::damagedFilesWithScaledSize()
{
    QFETCH(QByteArray, file);
    QFETCH(bool, reads);
    const auto read = [&file](const QSize &size, QStringList *messages) {
        TestCommon::MessageCapture capture;
        const QImage image = readHdrScaled(file, size);
        *messages = capture.messages();
        return image;
    };
    QStringList fullMessages;
    const QImage full = read(QSize(), &fullMessages);
    QCOMPARE(!full.isNull(), reads);
    for (const QSize &size : { QSize(10, 5), QSize(15, 8) }) {
        QStringList messages;
        const QImage scaled = read(size, &messages);
        QCOMPARE(messages, fullMessages);
        QCOMPARE(!scaled.isNull(), reads);
        if (reads)
            LUMO_COMPARE_IMAGES_ON_AVERAGE(
                scaled, full.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation), 1, 3);
    }
}

LUMO_TEST_MAIN(TestHdr)
#include "tst_hdr.moc"
