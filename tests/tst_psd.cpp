// SPDX-License-Identifier: MIT
// Tests of the PSD/PSB reader: files written by ImageMagick and GIMP against those programs' own
// decodes, and small documents built here for the cases those programs do not write.
#include "psd/psdcomposite.h"
#include "psd/psdformat.h"
#include "psd/psdhandler.h"
#include "psd/psdpixels.h"
#include "testcommon.h"

#include <QBuffer>
#include <QColorSpace>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImageReader>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtEndian>

#include <cstring>
#include <memory>

namespace {

enum Mode : quint16 { Bitmap = 0, Gray = 1, Indexed = 2, Rgb = 3, Cmyk = 4, Multi = 7, Duotone = 8, Lab = 9 };

void put16(QByteArray &b, quint16 v)
{
    b.append(char(v >> 8)).append(char(v));
}
void put32(QByteArray &b, quint32 v)
{
    put16(b, quint16(v >> 16));
    put16(b, quint16(v));
}
void put64(QByteArray &b, quint64 v)
{
    put32(b, quint32(v >> 32));
    put32(b, quint32(v));
}
void putLength(QByteArray &b, quint64 v, bool wide)
{
    if (wide)
        put64(b, v);
    else
        put32(b, quint32(v));
}

// PackBits the plain way: runs of three or more equal bytes, literals for the rest.
QByteArray packBits(const QByteArray &row)
{
    QByteArray out;
    qsizetype i = 0;
    while (i < row.size()) {
        qsizetype run = 1;
        while (i + run < row.size() && run < 128 && row[i + run] == row[i])
            ++run;
        if (run >= 3) {
            out.append(char(1 - run)).append(row[i]);
            i += run;
            continue;
        }
        qsizetype start = i;
        qsizetype len = 0;
        while (i < row.size() && len < 128) {
            if (i + 2 < row.size() && row[i] == row[i + 1] && row[i] == row[i + 2])
                break;
            ++i;
            ++len;
        }
        out.append(char(len - 1)).append(row.mid(start, len));
    }
    return out;
}

// Samples of one channel, stored big-endian in the file's width.
QByteArray plane8(std::initializer_list<int> values)
{
    QByteArray b;
    for (int v : values)
        b.append(char(v));
    return b;
}
QByteArray plane16(std::initializer_list<int> values)
{
    QByteArray b;
    for (int v : values)
        put16(b, quint16(v));
    return b;
}
QByteArray plane32(std::initializer_list<float> values)
{
    QByteArray b;
    for (float v : values) {
        quint32 bits;
        std::memcpy(&bits, &v, 4);
        put32(b, bits);
    }
    return b;
}

// A document built field by field.
struct Psd
{
    quint16 version = 1;
    quint16 channels = 3;
    quint32 height = 1;
    quint32 width = 1;
    quint16 depth = 8;
    quint16 mode = Rgb;
    QByteArray colorModeData;
    QByteArray resources;
    QByteArray layerSection; // its content; the length is written in front
    quint16 compression = 0;
    QList<QByteArray> planes; // one per channel, all rows of it
    QByteArray imageData; // when set, replaces the row counts and rows after the compression

    bool psb() const { return version == 2; }
    quint32 rowBytes() const { return (width * depth + 7) / 8; }

    void addResource(quint16 id, const QByteArray &data, const char *signature = "8BIM")
    {
        resources.append(signature, 4);
        put16(resources, id);
        resources.append(char(0)).append(char(0)); // empty name, padded
        put32(resources, quint32(data.size()));
        resources.append(data);
        if (data.size() % 2)
            resources.append(char(0));
    }

    QByteArray header() const
    {
        QByteArray b("8BPS");
        put16(b, version);
        b.append(6, char(0));
        put16(b, channels);
        put32(b, height);
        put32(b, width);
        put16(b, depth);
        put16(b, mode);
        return b;
    }

    QByteArray build() const
    {
        QByteArray b = header();
        put32(b, quint32(colorModeData.size()));
        b.append(colorModeData);
        put32(b, quint32(resources.size()));
        b.append(resources);
        putLength(b, quint64(layerSection.size()), psb());
        b.append(layerSection);
        put16(b, compression);
        if (!imageData.isEmpty()) {
            b.append(imageData);
            return b;
        }
        if (compression == 0) {
            for (const QByteArray &plane : planes)
                b.append(plane);
            return b;
        }
        QByteArray counts;
        QByteArray rows;
        for (const QByteArray &plane : planes) {
            for (quint32 y = 0; y < height; ++y) {
                const QByteArray packed = packBits(plane.mid(qsizetype(y * rowBytes()), rowBytes()));
                if (psb())
                    put32(counts, quint32(packed.size()));
                else
                    put16(counts, quint16(packed.size()));
                rows.append(packed);
            }
        }
        return b + counts + rows;
    }
};

// A layer-and-mask section: a layer information block holding only the layer count, an empty
// global mask, then the given additional-information entries.
QByteArray layerSection(qint16 layerCount, bool psb, const QByteArray &extra = QByteArray())
{
    QByteArray s;
    putLength(s, 2, psb);
    put16(s, quint16(layerCount));
    put32(s, 0);
    return s + extra;
}

QByteArray extraEntry(const char *signature, const char *key, const QByteArray &data)
{
    QByteArray e(signature, 4);
    e.append(key, 4);
    putLength(e, quint64(data.size()), qstrcmp(signature, "8B64") == 0);
    return e + data;
}

QByteArray resolution(qint32 h, qint32 v, quint16 unit = 1)
{
    QByteArray b;
    put32(b, quint32(h));
    put16(b, unit);
    put16(b, unit);
    put32(b, quint32(v));
    put16(b, unit);
    put16(b, unit);
    return b;
}

QImage readPsd(const QByteArray &data, bool *ok = nullptr)
{
    const QImage image = TestCommon::readImage(data, "psd");
    if (ok)
        *ok = !image.isNull();
    return image;
}

// Compares premultiplied 8-bit values: what a premultiplied reader stores, without the large
// steps that un-premultiplying adds at low alpha.
QString comparePremultiplied(const QImage &actual, const QImage &expected, int tolerance)
{
    const QImage a = actual.convertToFormat(QImage::Format_RGBA8888_Premultiplied);
    const QImage e = expected.convertToFormat(QImage::Format_RGBA8888_Premultiplied);
    if (a.size() != e.size())
        return QStringLiteral("size differs");
    for (int y = 0; y < a.height(); ++y) {
        for (int i = 0; i < a.width() * 4; ++i) {
            const int pa = a.constScanLine(y)[i];
            const int pe = e.constScanLine(y)[i];
            if (qAbs(pa - pe) > tolerance)
                return QStringLiteral("pixel (%1, %2) channel %3: %4, expected %5")
                    .arg(i / 4)
                    .arg(y)
                    .arg(i % 4)
                    .arg(pa)
                    .arg(pe);
        }
    }
    return QString();
}

// The raw components of pixel x in scan line y.
QList<int> components8(const QImage &image, int x, int y, int count)
{
    QList<int> out;
    const uchar *p = image.constScanLine(y) + x * count;
    for (int i = 0; i < count; ++i)
        out << p[i];
    return out;
}
QList<int> components16(const QImage &image, int x, int y, int count)
{
    QList<int> out;
    const auto *p = reinterpret_cast<const quint16 *>(image.constScanLine(y)) + x * count;
    for (int i = 0; i < count; ++i)
        out << p[i];
    return out;
}

// A one-row document whose channels are the given planes; the width follows from the first one.
// By default its layer section holds one layer and no transparency marks.
Psd document(
    quint16 mode, quint16 depth, const QList<QByteArray> &planes, const QByteArray &layers = layerSection(1, false))
{
    Psd psd;
    psd.mode = mode;
    psd.depth = depth;
    psd.channels = quint16(planes.size());
    psd.width = quint32(planes.first().size() * 8 / depth);
    psd.planes = planes;
    psd.layerSection = layers;
    return psd;
}

// An 8-bit RGB document without a layer section, one pixel per sample value.
Psd rgb8(std::initializer_list<int> r, std::initializer_list<int> g, std::initializer_list<int> b)
{
    return document(Rgb, 8, { plane8(r), plane8(g), plane8(b) }, QByteArray());
}

} // namespace

class PsdTest : public QObject
{
    Q_OBJECT

private slots:
    void handlerOptions();
    void readTestAndSequentialDevices_data();
    void readTestAndSequentialDevices();
    void refusedHeaders_data();
    void refusedHeaders();
    void multichannelTwoChannels();
    void oneBitOutsideBitmap();
    void independentFiles_data();
    void independentFiles();
    void bitmapMode();
    void bitmapLinePadding();
    void transparency_data();
    void transparency();
    void mergedMatte_data();
    void mergedMatte();
    void premultipliedStaysValid_data();
    void premultipliedStaysValid();
    void sixteenBitFourthChannelIsX();
    void cmykValues();
    void cmykTwoChannels();
    void cmykAlphaUnmatte();
    void labValues();
    void conversionsExact();
    void labGetsSrgb();
    void float32();
    void resolutionAndMetadata();
    void colorModeDataLength();
    void transparencyIndex_data();
    void transparencyIndex();
    void versionInfo_data();
    void versionInfo();
    void duplicateResources();
    void wideEntries();
    void psbFraming();
    void packBitsEdges_data();
    void packBitsEdges();
    void packBitsRoundTrip();
    void rgbPlanesToPixels_data();
    void rgbPlanesToPixels();
    void shortRgbRowsAsOnAPipe();
    void longRowsOnAPipe_data();
    void longRowsOnAPipe();
    void truncatedFiles_data();
    void truncatedFiles();
    void hostileLengths_data();
    void hostileLengths();
    void unknownCompression();
    void interleavedOrderNeedsSeeking();
    void zipFixtures_data();
    void zipFixtures();
    void zipMatchesRaw_data();
    void zipMatchesRaw();
    void zipBadStreams_data();
    void zipBadStreams();
    void zipOnPipes();
    void layeredGimpFiles_data();
    void layeredGimpFiles();
    void blendFormulas();
    void layeredDocuments_data();
    void layeredDocuments();
    void layeredCompressions_data();
    void layeredCompressions();
    void layeredDeepAndWide();
    void layeredDissolve();
    void layeredPixellessAndModes();
    void layeredBadInput_data();
    void layeredBadInput();
    void layeredBounds();
    void mergedImageWins();
    void layeredOnPipes();
    void layeredBands_data();
    void layeredBands();
    void layeredBandsBadInput_data();
    void layeredBandsBadInput();
    void layeredBandsReportTheirFailure();
    void layeredBandsManyLayers();
    void layerEffects_data();
    void layerEffects();
    void layerEffectsBounds();
    void layeredWorkByCanvas_data();
    void layeredWorkByCanvas();
    void layeredWorkBudget_data();
    void layeredWorkBudget();
    void scaledSizeOption();
    void scaledThumbnail_data();
    void scaledThumbnail();
    void thumbnailLooksLikeMergedScaled_data();
    void thumbnailLooksLikeMergedScaled();
    void damagedThumbnailNeverFailsARead();
    void mergedReduction_data();
    void mergedReduction();
    void mergedReductionUnderLimit_data();
    void mergedReductionUnderLimit();
    void largeDocumentUnderDefaultLimit_data();
    void largeDocumentUnderDefaultLimit();
    void layeredReduction_data();
    void layeredReduction();
    void layeredReductionUnderLimit();
};

void PsdTest::handlerOptions()
{
    // The size from the header, no image format before the read.
    QByteArray data = rgb8({ 1 }, { 2 }, { 3 }).build();
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    PSDHandler handler;
    handler.setDevice(&buffer);
    QVERIFY(handler.supportsOption(QImageIOHandler::Size));
    QVERIFY(!handler.supportsOption(QImageIOHandler::ImageFormat));
    QCOMPARE(handler.option(QImageIOHandler::Size).toSize(), QSize(1, 1));
    QImage image;
    QVERIFY(handler.read(&image));
    QCOMPARE(image.pixel(0, 0), qRgb(1, 2, 3));
}

// The modes that gather rows across channels seek, so a sequential device must not claim them.
void PsdTest::readTestAndSequentialDevices_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<int>("channels");
    QTest::addColumn<bool>("sequentialOk");
    QTest::newRow("RGB 3 channels") << int(Rgb) << 3 << true;
    QTest::newRow("RGB 4 channels") << int(Rgb) << 4 << false;
    QTest::newRow("grey") << int(Gray) << 1 << true;
    QTest::newRow("CMYK") << int(Cmyk) << 4 << false;
    QTest::newRow("Lab") << int(Lab) << 3 << false;
    QTest::newRow("multichannel") << int(Multi) << 3 << false;
}

void PsdTest::readTestAndSequentialDevices()
{
    QFETCH(int, mode);
    QFETCH(int, channels);
    QFETCH(bool, sequentialOk);
    Psd psd;
    psd.mode = quint16(mode);
    psd.channels = quint16(channels);
    psd.width = 2;
    psd.layerSection = layerSection(1, false);
    for (int c = 0; c < channels; ++c)
        psd.planes << plane8({ 10 * c, 20 * c });
    const QByteArray data = psd.build();

    QBuffer buffer;
    buffer.setData(data);
    buffer.open(QIODevice::ReadOnly);
    QVERIFY(PSDHandler::canRead(&buffer));
    QCOMPARE(buffer.pos(), 0);

    TestCommon::SequentialDevice sequential(data);
    QCOMPARE(PSDHandler::canRead(&sequential), sequentialOk);
    QCOMPARE(sequential.bytesAvailable(), qint64(data.size()));
    if (sequentialOk) {
        // The planar order reads front to back, so the whole read works on a pipe.
        PSDHandler handler;
        handler.setDevice(&sequential);
        QImage image;
        QVERIFY(handler.read(&image));
        QCOMPARE(image.size(), QSize(2, 1));
    }
}

void PsdTest::refusedHeaders_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QString>("message");
    auto with = [](auto change) {
        Psd psd = rgb8({ 1 }, { 2 }, { 3 });
        change(psd);
        return psd.build();
    };
    QTest::newRow("signature") << QByteArray("8BPX" + with([](Psd &) {}).mid(4)) << QString();
    QTest::newRow("version 3") << with([](Psd &p) { p.version = 3; }) << "PSD header: invalid version 3";
    QTest::newRow("depth 4") << with([](Psd &p) { p.depth = 4; }) << "PSD header: invalid depth 4";
    QTest::newRow("mode 5") << with([](Psd &p) { p.mode = 5; }) << "PSD header: invalid color mode 5";
    QTest::newRow("0 channels") << with([](Psd &p) { p.channels = 0; }) << "PSD header: invalid number of channels 0";
    QTest::newRow("58 channels") << with([](Psd &p) { p.channels = 58; })
                                 << "PSD header: invalid number of channels 58";
    QTest::newRow("width") << with([](Psd &p) { p.width = 300001; }) << "PSD header: invalid image size 300001 x 1";
    QTest::newRow("height") << with([](Psd &p) { p.height = 0x80000000u; })
                            << "PSD header: invalid image size 1 x 2147483648";
    QTest::newRow("header only") << with([](Psd &) {}).left(26) << QString();
    QTest::newRow("short header") << with([](Psd &) {}).left(25) << QString();
}

void PsdTest::refusedHeaders()
{
    QFETCH(QByteArray, data);
    QFETCH(QString, message);
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    PSDHandler handler;
    handler.setDevice(&buffer);
    if (!message.isEmpty())
        QTest::ignoreMessage(QtDebugMsg, qPrintable(message));
    QImage image(1, 1, QImage::Format_RGB32);
    image.fill(Qt::red);
    QVERIFY(!handler.read(&image));
    QCOMPARE(image.pixel(0, 0), qRgb(255, 0, 0)); // untouched on failure
}

// The size is reported from the header alone, though read refuses the file.
void PsdTest::multichannelTwoChannels()
{
    Psd psd;
    psd.mode = Multi;
    psd.channels = 2;
    psd.width = 5;
    psd.height = 4;
    psd.planes = { QByteArray(20, 'a'), QByteArray(20, 'b') };
    QByteArray data = psd.build();
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    QVERIFY(!PSDHandler::canRead(&buffer));
    QImageReader reader(&buffer, "psd");
    QCOMPARE(reader.size(), QSize(5, 4));
    QCOMPARE(buffer.pos(), 0);
    QVERIFY(reader.read().isNull());

    psd.channels = 3;
    psd.planes << QByteArray(20, 'c');
    QVERIFY(!readPsd(psd.build()).isNull());
}

// One-bit samples mean something only in Bitmap mode; other modes at depth 1 are refused.
void PsdTest::oneBitOutsideBitmap()
{
    Psd psd = document(Gray, 1, { plane8({ 0x0F }) });
    QTest::ignoreMessage(QtWarningMsg, "Unsupported image format. color_mode: 1 depth: 1 channel_count: 1");
    bool ok = true;
    readPsd(psd.build(), &ok);
    QVERIFY(!ok);

    psd.mode = Rgb;
    psd.channels = 3;
    psd.planes = { plane8({ 1 }), plane8({ 2 }), plane8({ 3 }) };
    QTest::ignoreMessage(QtWarningMsg, "Unsupported image format. color_mode: 3 depth: 1 channel_count: 3");
    readPsd(psd.build(), &ok);
    QVERIFY(!ok);
}

// Files written by other programs against those programs' own decodes (reference PNGs made by
// tests/data/psd/make-fixtures.sh). Images with alpha are compared premultiplied, as we store
// them. Tolerances, in 8-bit units:
//   CMYK 1: ImageMagick rounds its (1 - C)(1 - K) product differently in its 16-bit quantum.
//   RGBA 1: ImageMagick un-blends the white matte in floating point and stores straight colour,
//           which premultiplied again rounds once more.
//   GIMP 1: GIMP composites its layers in floating point; the merged image it stores in the
//           file was rounded once more than its own PNG export.
void PsdTest::independentFiles_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QImage::Format>("format");
    QTest::addColumn<double>("tolerance");
    QTest::newRow("RGB 8 RLE") << "im-rgb8-rle.psd" << QImage::Format_RGB888 << 0.0;
    QTest::newRow("RGB 8 raw") << "im-rgb8-raw.psd" << QImage::Format_RGB888 << 0.0;
    QTest::newRow("RGB 16 RLE") << "im-rgb16-rle.psd" << QImage::Format_RGBX64 << 0.0;
    QTest::newRow("RGBA 8 RLE") << "im-rgba8-rle.psd" << QImage::Format_RGBA8888_Premultiplied << 1.0;
    QTest::newRow("grey 8 RLE") << "im-gray8-rle.psd" << QImage::Format_Grayscale8 << 0.0;
    QTest::newRow("grey 16 raw") << "im-gray16-raw.psd" << QImage::Format_Grayscale16 << 0.0;
    QTest::newRow("CMYK 8 RLE") << "im-cmyk8-rle.psd" << QImage::Format_RGB888 << 1.0;
    QTest::newRow("indexed RLE") << "im-indexed-rle.psd" << QImage::Format_Indexed8 << 0.0;
    QTest::newRow("PSB RGB 8 RLE") << "im-rgb8-rle.psb" << QImage::Format_RGB888 << 0.0;
    QTest::newRow("GIMP layered") << "gimp-layered.psd" << QImage::Format_RGB888 << 1.0;
    QTest::newRow("GIMP layered, transparent")
        << "gimp-layered-alpha.psd" << QImage::Format_RGBA8888_Premultiplied << 1.0;
}

void PsdTest::independentFiles()
{
    QFETCH(QString, file);
    QFETCH(QImage::Format, format);
    QFETCH(double, tolerance);
    const QByteArray data = TestCommon::readFixture(QStringLiteral("psd/") + file);
    QVERIFY(!data.isEmpty());
    const QImage image = TestCommon::readImage(data); // found by content
    QVERIFY(!image.isNull());
    QCOMPARE(image.format(), format);
    // From a file too: its device reads through a buffer that the interleaved order's seeks drop.
    QCOMPARE(QImage(TestCommon::fixturePath(QStringLiteral("psd/") + file)), image);
    const QImage reference(TestCommon::fixturePath(QStringLiteral("psd/%1.png").arg(file)));
    QVERIFY(!reference.isNull());
    if (image.hasAlphaChannel()) {
        const QString diff = comparePremultiplied(image, reference, int(tolerance));
        QVERIFY2(diff.isEmpty(), qPrintable(diff));
    } else {
        LUMO_COMPARE_IMAGES(image, reference, tolerance);
    }
}

void PsdTest::bitmapMode()
{
    Psd psd = document(Bitmap, 1, { plane8({ 0xA0, 0x40, 0xFF, 0xC0 }) });
    psd.width = 10;
    psd.height = 2;
    const QImage image = readPsd(psd.build());
    QCOMPARE(image.format(), QImage::Format_Mono);
    // A set bit is ink: black.
    const QList<QRgb> row0 = { qRgb(0, 0, 0), qRgb(255, 255, 255), qRgb(0, 0, 0), qRgb(255, 255, 255) };
    for (int x = 0; x < 4; ++x)
        QCOMPARE(image.pixel(x, 0), row0[x]);
    QCOMPARE(image.pixel(9, 0), qRgb(0, 0, 0));
    QCOMPARE(image.pixel(8, 0), qRgb(255, 255, 255));
    QCOMPARE(image.pixel(7, 1), qRgb(0, 0, 0));
    QCOMPARE(image.pixel(9, 1), qRgb(0, 0, 0));
    QCOMPARE(image.pixel(8, 1), qRgb(0, 0, 0));
    // A document of one row is decoded as any other.
    psd.height = 1;
    psd.planes = { plane8({ 0xA0, 0x40 }) };
    const QImage oneRow = readPsd(psd.build());
    QCOMPARE(oneRow.size(), QSize(10, 1));
    for (int x = 0; x < 4; ++x)
        QCOMPARE(oneRow.pixel(x, 0), row0[x]);
    QCOMPARE(oneRow.pixel(9, 0), qRgb(0, 0, 0));
}

// The bytes after a one-bit line's last pixel belong to no pixel, but they are part of the
// image's memory, which a host hashes or compares: they are zero, not what the allocation held.
void PsdTest::bitmapLinePadding()
{
    const int width = 1001; // 126 bytes a line in the file, 128 in the image
    const int height = 64;
    Psd psd = document(Bitmap, 1, { QByteArray(width / 8 + 1, char(0x5A)) });
    psd.width = width;
    psd.height = height;
    psd.planes = { QByteArray((width / 8 + 1) * height, char(0x5A)) };
    const QByteArray file = psd.build();
    for (int round = 0; round < 4; ++round) {
        // Leave memory of the image's size dirty, where the next allocation is likely to land.
        {
            QImage dirty(width, height, QImage::Format_Mono);
            std::memset(dirty.bits(), 0xA5, size_t(dirty.sizeInBytes()));
        }
        const QImage image = readPsd(file);
        QCOMPARE(image.format(), QImage::Format_Mono);
        const int used = (width + 7) / 8;
        for (int y = 0; y < height; ++y) {
            const uchar *line = image.constScanLine(y);
            for (qsizetype i = used; i < image.bytesPerLine(); ++i)
                QCOMPARE(int(line[i]), 0);
        }
    }
}

// Whether the fourth channel is alpha, and taking the white matte off the merged image.
void PsdTest::transparency_data()
{
    QTest::addColumn<QByteArray>("layers");
    QTest::addColumn<bool>("transparent");
    QTest::newRow("no layer section") << QByteArray() << true;
    QTest::newRow("layers, no marks") << layerSection(2, false) << false;
    QTest::newRow("negative layer count") << layerSection(-1, false) << true;
    QTest::newRow("Mtrn") << layerSection(0, false, extraEntry("8BIM", "Mtrn", QByteArray(4, 0))) << true;
    QTest::newRow("Mt16") << layerSection(0, false, extraEntry("8BIM", "Mt16", QByteArray())) << true;
    QTest::newRow("Mt32") << layerSection(0, false, extraEntry("8BIM", "Mt32", QByteArray())) << true;
    QTest::newRow("other key") << layerSection(0, false, extraEntry("8BIM", "Lr16", QByteArray(6, 0))) << false;
}

void PsdTest::transparency()
{
    QFETCH(QByteArray, layers);
    QFETCH(bool, transparent);
    Psd psd = rgb8({ 255, 255, 10 }, { 255, 200, 20 }, { 255, 128, 30 });
    psd.channels = 4;
    psd.layerSection = layers;
    psd.planes << plane8({ 0, 128, 255 });
    QByteArray data = psd.build();
    if (!transparent)
        data.chop(3); // the fourth channel is not read at all
    const QImage image = readPsd(data);
    QVERIFY(!image.isNull());
    if (!transparent) {
        QCOMPARE(image.format(), QImage::Format_RGB888);
        QCOMPARE(components8(image, 1, 0, 3), QList<int>({ 255, 200, 128 }));
        return;
    }
    QCOMPARE(image.format(), QImage::Format_RGBA8888_Premultiplied);
    QCOMPARE(components8(image, 0, 0, 4), QList<int>({ 0, 0, 0, 0 }));
    QCOMPARE(components8(image, 1, 0, 4), QList<int>({ 128, 73, 1, 128 }));
    QCOMPARE(components8(image, 2, 0, 4), QList<int>({ 10, 20, 30, 255 }));

    // The same in 16 bits: s + a - 65535, and 0 where that is below 0 (a colour darker than its
    // alpha allows).
    const Psd deep = document(Rgb, 16,
        { plane16({ 65535, 65535 }), plane16({ 65535, 40000 }), plane16({ 65535, 30000 }), plane16({ 0, 32768 }) },
        layers);
    const QImage image16 = readPsd(deep.build());
    QCOMPARE(image16.format(), QImage::Format_RGBA64_Premultiplied);
    QCOMPARE(components16(image16, 0, 0, 4), QList<int>({ 0, 0, 0, 0 }));
    QCOMPARE(components16(image16, 1, 0, 4), QList<int>({ 32768, 7233, 0, 32768 }));
}

namespace {

// The raw components of pixel x in line y, whatever the sample type of the format.
QList<double> rawComponents(const QImage &image, int x, int y)
{
    const int n = image.pixelFormat().channelCount();
    const uchar *line = image.constScanLine(y);
    QList<double> out;
    for (int i = 0; i < n; ++i) {
        switch (image.pixelFormat().bitsPerPixel() / n) {
        case 8:
            out << line[x * n + i];
            break;
        case 16:
            out << reinterpret_cast<const quint16 *>(line)[x * n + i];
            break;
        default:
            out << reinterpret_cast<const float *>(line)[x * n + i];
        }
    }
    return out;
}

bool isPremultiplied(QImage::Format format)
{
    return QImage::toPixelFormat(format).premultiplied() == QPixelFormat::Premultiplied;
}

} // namespace

// Merged images stored on white, some pixels darker than their alpha allows (make-matte-fixtures.py):
// the matte comes off as s + a - N and stops at 0, for RGB and for grey and Duotone with alpha,
// which keep their transparency. Both rows hold the same five pixels.
void PsdTest::mergedMatte_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QImage::Format>("format");
    QTest::addColumn<QList<QList<double>>>("pixels");
    const QImage::Format rgba8 = QImage::Format_RGBA8888_Premultiplied;
    const QImage::Format rgba16 = QImage::Format_RGBA64_Premultiplied;
    using Pixels = QList<QList<double>>;
    QTest::newRow("RGB 8, PackBits") << "matte-rgb8.psd" << rgba8
                                     << Pixels { { 0, 0, 0, 0 }, { 0, 0, 0, 0 }, { 128, 73, 1, 128 },
                                            { 0, 127, 0, 128 }, { 10, 20, 30, 255 } };
    QTest::newRow("RGB 16") << "matte-rgb16.psd" << rgba16
                            << Pixels { { 0, 0, 0, 0 }, { 0, 0, 0, 0 }, { 32896, 18761, 257, 32896 },
                                   { 0, 32639, 0, 32896 }, { 2570, 5140, 7710, 65535 } };
    QTest::newRow("RGB 32") << "matte-rgb32.psd" << QImage::Format_RGBA32FPx4_Premultiplied
                            << Pixels { { 0, 0, 0, 0 }, { 0, 0, 0, 0 }, { 0.5, 0.25, 0, 0.5 }, { 0, 0.5, 0, 0.5 },
                                   { 0.25, 0.5, 0.75, 1 } };
    const Pixels grey8 { { 0, 0, 0, 0 }, { 0, 0, 0, 0 }, { 128, 128, 128, 128 }, { 0, 0, 0, 128 },
        { 10, 10, 10, 255 } };
    QTest::newRow("grey 8, PackBits") << "matte-gray8.psd" << rgba8 << grey8;
    QTest::newRow("Duotone 8") << "matte-duotone8.psd" << rgba8 << grey8;
    QTest::newRow("grey 16, ZIP") << "matte-gray16.psd" << rgba16
                                  << Pixels { { 0, 0, 0, 0 }, { 0, 0, 0, 0 }, { 32896, 32896, 32896, 32896 },
                                         { 0, 0, 0, 32896 }, { 2570, 2570, 2570, 65535 } };
    QTest::newRow("grey 32") << "matte-gray32.psd" << rgba16
                             << Pixels { { 0, 0, 0, 0 }, { 0, 0, 0, 0 }, { 32768, 32768, 32768, 32768 },
                                    { 0, 0, 0, 32768 }, { 16384, 16384, 16384, 65535 } };
    QTest::newRow("grey, second channel no alpha") << "matte-gray8-no-alpha.psd" << QImage::Format_Grayscale8
                                                   << Pixels { { 0 }, { 254 }, { 255 }, { 100 }, { 10 } };
}

void PsdTest::mergedMatte()
{
    QFETCH(QString, file);
    QFETCH(QImage::Format, format);
    QFETCH(QList<QList<double>>, pixels);
    const QByteArray data = TestCommon::readFixture(QStringLiteral("psd/") + file);
    QVERIFY(!data.isEmpty());
    const QImage image = readPsd(data);
    QCOMPARE(image.format(), format);
    QCOMPARE(image.size(), QSize(int(pixels.size()), 2));
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < pixels.size(); ++x)
            QCOMPARE(rawComponents(image, x, y), pixels[x]);
    if (file.startsWith(QLatin1String("matte-duotone")))
        QCOMPARE(image.text(QStringLiteral("PSDDuotoneOptions")),
            QStringLiteral("000102030405060708090a0b0c0d0e0f1011121314151617"));
    // Grey is read plane after plane, so a pipe gives the same image.
    if (file.contains(QLatin1String("gray")) || file.contains(QLatin1String("duotone"))) {
        TestCommon::SequentialDevice pipe(data);
        const TestCommon::ReadResult piped = TestCommon::readWithHandler<PSDHandler>(&pipe);
        QVERIFY(piped.ok);
        QCOMPARE(piped.image, image);
    }
}

// Every fixture that decodes to a premultiplied format holds valid premultiplied pixels: no
// colour above its alpha.
void PsdTest::premultipliedStaysValid_data()
{
    QTest::addColumn<QString>("file");
    const QDir dir(TestCommon::fixturePath(QStringLiteral("psd")));
    int rows = 0;
    for (const QString &file : dir.entryList({ QStringLiteral("*.psd"), QStringLiteral("*.psb") }, QDir::Files)) {
        QImageReader reader(dir.filePath(file), "psd");
        if (!isPremultiplied(reader.read().format()))
            continue;
        QTest::newRow(qPrintable(file)) << file;
        ++rows;
    }
    // the matte fixtures at least
    QVERIFY(rows >= 6);
}

void PsdTest::premultipliedStaysValid()
{
    QFETCH(QString, file);
    const QImage image = readPsd(TestCommon::readFixture(QStringLiteral("psd/") + file));
    QVERIFY(isPremultiplied(image.format()));
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QList<double> p = rawComponents(image, x, y);
            const int alpha = image.pixelFormat().alphaPosition() == QPixelFormat::AtBeginning ? 0 : 3;
            for (int c = 0; c < 4; ++c)
                if (c != alpha && !(p[c] <= p[alpha]))
                    QFAIL(qPrintable(
                        QStringLiteral("pixel (%1, %2): %3 above alpha %4").arg(x).arg(y).arg(p[c]).arg(p[alpha])));
        }
    }
}

void PsdTest::sixteenBitFourthChannelIsX()
{
    Psd psd
        = document(Rgb, 16, { plane16({ 1, 2 }), plane16({ 300, 400 }), plane16({ 50000, 60000 }), plane16({ 7, 8 }) });
    const QImage image = readPsd(psd.build());
    QCOMPARE(image.format(), QImage::Format_RGBX64);
    QCOMPARE(components16(image, 0, 0, 4), QList<int>({ 1, 300, 50000, 7 }));
    QCOMPARE(components16(image, 1, 0, 4), QList<int>({ 2, 400, 60000, 8 }));

    psd.channels = 3;
    psd.planes.removeLast();
    QCOMPARE(components16(readPsd(psd.build()), 1, 0, 4), QList<int>({ 2, 400, 60000, 65535 }));
}

// The stored CMYK samples are inverted: 255 is no ink. Each component is S x K / N, rounded.
void PsdTest::cmykValues()
{
    Psd psd = document(Cmyk, 8,
        { plane8({ 255, 0, 128, 200 }), plane8({ 255, 0, 255, 100 }), plane8({ 255, 0, 0, 50 }),
            plane8({ 255, 0, 128, 255 }) });
    QImage image = readPsd(psd.build());
    QCOMPARE(image.format(), QImage::Format_RGB888);
    QCOMPARE(components8(image, 0, 0, 3), QList<int>({ 255, 255, 255 }));
    QCOMPARE(components8(image, 1, 0, 3), QList<int>({ 0, 0, 0 }));
    QCOMPARE(components8(image, 2, 0, 3), QList<int>({ 64, 128, 0 })); // 128 * 128 / 255 = 64.25
    QCOMPARE(components8(image, 3, 0, 3), QList<int>({ 200, 100, 50 }));

    // CMY: no black channel, k = 0.
    psd.channels = 3;
    psd.planes.removeLast();
    image = readPsd(psd.build());
    QCOMPARE(components8(image, 2, 0, 3), QList<int>({ 128, 255, 0 }));
    QCOMPARE(components8(image, 1, 0, 3), QList<int>({ 0, 0, 0 }));

    // 16 bits, through the same formula without the 8-bit table.
    Psd deep = document(Cmyk, 16,
        { plane16({ 65535, 32768 }), plane16({ 65535, 65535 }), plane16({ 65535, 0 }), plane16({ 65535, 32768 }) });
    image = readPsd(deep.build());
    QCOMPARE(image.format(), QImage::Format_RGBX64);
    QCOMPARE(components16(image, 0, 0, 4), QList<int>({ 65535, 65535, 65535, 65535 }));
    QCOMPARE(components16(image, 1, 0, 4), QList<int>({ 16384, 32768, 0, 65535 })); // 32768^2 / 65535 = 16384.25

    // Multichannel takes the same conversion.
    deep.mode = Multi;
    QCOMPARE(components16(readPsd(deep.build()), 1, 0, 4), QList<int>({ 16384, 32768, 0, 65535 }));
}

void PsdTest::cmykTwoChannels()
{
    Psd psd = document(Cmyk, 8, { plane8({ 9, 9, 9, 9 }), plane8({ 9, 9, 9, 9 }) });
    psd.width = 2;
    psd.height = 2;
    QTest::ignoreMessage(QtDebugMsg, "cmykToRgb: image is not a valid CMY/CMYK!");
    QTest::ignoreMessage(QtDebugMsg, "cmykToRgb: image is not a valid CMY/CMYK!");
    const QImage image = readPsd(psd.build());
    QCOMPARE(image.format(), QImage::Format_RGB888);
    QCOMPARE(components8(image, 1, 1, 3), QList<int>({ 0, 0, 0 }));
}

// A CMYK merged image with alpha was composited on white; the matte comes off before the
// conversion, and the alpha sample is the fourth component.
void PsdTest::cmykAlphaUnmatte()
{
    const Psd psd = document(Cmyk, 8,
        { plane8({ 255, 200, 0, 100 }), plane8({ 255, 200, 0, 100 }), plane8({ 255, 200, 0, 100 }),
            plane8({ 255, 255, 0, 255 }), plane8({ 0, 128, 255, 128 }) },
        layerSection(-1, false));
    const QImage image = readPsd(psd.build());
    QCOMPARE(image.format(), QImage::Format_RGBA8888);
    // Alpha 0 keeps its samples: no ink, white.
    QCOMPARE(components8(image, 0, 0, 4), QList<int>({ 255, 255, 255, 0 }));
    // ((200 + 128) * 255 + 64 - 65025) / 128 = 145 for C, M, Y; K stays 255.
    QCOMPARE(components8(image, 1, 0, 4), QList<int>({ 145, 145, 145, 128 }));
    QCOMPARE(components8(image, 2, 0, 4), QList<int>({ 0, 0, 0, 255 }));
    // ((100 + 128) * 255 + 64 - 65025) / 128 is below 0: full ink, not a sample wrapped round
    // to a light one.
    QCOMPARE(components8(image, 3, 0, 4), QList<int>({ 0, 0, 0, 128 }));

    // Lab: samples darker than the alpha allows (a* and b* below the grey matte) stop at 0, as
    // if stored so in an opaque document.
    const Psd lab
        = document(Lab, 8, { plane8({ 0 }), plane8({ 0 }), plane8({ 0 }), plane8({ 128 }) }, layerSection(-1, false));
    const QImage labImage = readPsd(lab.build());
    QCOMPARE(labImage.format(), QImage::Format_RGBA8888);
    const QImage opaque = readPsd(document(Lab, 8, { plane8({ 0 }), plane8({ 0 }), plane8({ 0 }) }).build());
    QCOMPARE(components8(labImage, 0, 0, 4), components8(opaque, 0, 0, 3) << 128);
}

// Lab through the fixed sRGB approximation: L = 100 comes out at 250, not 255.
void PsdTest::labValues()
{
    const Psd psd = document(
        Lab, 8, { plane8({ 255, 0, 128, 128 }), plane8({ 128, 128, 128, 200 }), plane8({ 128, 128, 128, 200 }) });
    QImage image = readPsd(psd.build());
    QCOMPARE(image.format(), QImage::Format_RGB888);
    QCOMPARE(components8(image, 0, 0, 3), QList<int>({ 250, 250, 250 }));
    QCOMPARE(components8(image, 1, 0, 3), QList<int>({ 0, 0, 0 }));
    QCOMPARE(components8(image, 2, 0, 3), QList<int>({ 115, 115, 115 }));
    // A strong red-yellow: clamped below at 0 in blue.
    const QList<int> warm = components8(image, 3, 0, 3);
    QVERIFY2(
        warm[0] > 200 && warm[2] == 0, qPrintable(QStringLiteral("%1 %2 %3").arg(warm[0]).arg(warm[1]).arg(warm[2])));

    // Exact to the last bit (QCOMPARE on doubles would allow a fuzzy match): near 1 the
    // approximation gives 0.983.
    QVERIFY(PSD::approxPow(1.0) == 0.9830875396728516);
    QVERIFY(PSD::approxPow(0.5) == 0.774754524230957);

    // 16 bits scale A and B back to 0..255 before the offset.
    const Psd deep
        = document(Lab, 16, { plane16({ 65535, 32896 }), plane16({ 32896, 32896 }), plane16({ 32896, 32896 }) });
    image = readPsd(deep.build());
    QCOMPARE(image.format(), QImage::Format_RGBX64);
    const QList<int> white = components16(image, 0, 0, 4);
    QCOMPARE(white[3], 65535);
    for (int c = 0; c < 3; ++c)
        QVERIFY(qAbs(white[c] - 250 * 257) < 257);
}

// Results to the last rounding step, against a separate double-precision implementation of the
// same formulas (tests/data/psd/conversion-reference.py).
void PsdTest::conversionsExact()
{
    const Psd lab8 = document(Lab, 8,
        { plane8({ 200, 30, 90, 170, 5 }), plane8({ 60, 250, 128, 0, 140 }), plane8({ 220, 10, 0, 255, 120 }) });
    QImage image = readPsd(lab8.build());
    const QList<QList<int>> expected8
        = { { 93, 220, 0 }, { 37, 0, 212 }, { 0, 105, 255 }, { 0, 205, 0 }, { 23, 0, 22 } };
    for (int x = 0; x < 5; ++x)
        QCOMPARE(components8(image, x, 0, 3), expected8[x]);

    const Psd lab16 = document(
        Lab, 16, { plane16({ 12345, 40000, 300 }), plane16({ 60000, 20000, 32768 }), plane16({ 1000, 50000, 32768 }) });
    image = readPsd(lab16.build());
    QCOMPARE(components16(image, 0, 0, 4), QList<int>({ 0, 0, 61493, 65535 }));
    QCOMPARE(components16(image, 1, 0, 4), QList<int>({ 21084, 43397, 0, 65535 }));
    QCOMPARE(components16(image, 2, 0, 4), QList<int>({ 0, 541, 735, 65535 }));

    const Psd cmyk16 = document(Cmyk, 16,
        { plane16({ 12345, 65535, 30000 }), plane16({ 12345, 65535, 30000 }), plane16({ 12345, 65535, 30000 }),
            plane16({ 54321, 1, 30000 }) });
    image = readPsd(cmyk16.build());
    QCOMPARE(components16(image, 0, 0, 4), QList<int>({ 10233, 10233, 10233, 65535 }));
    QCOMPARE(components16(image, 1, 0, 4), QList<int>({ 1, 1, 1, 65535 }));
    QCOMPARE(components16(image, 2, 0, 4), QList<int>({ 13733, 13733, 13733, 65535 }));
}

void PsdTest::labGetsSrgb()
{
    Psd psd = document(Lab, 8, { plane8({ 128 }), plane8({ 128 }), plane8({ 128 }) });
    psd.addResource(1039, QColorSpace(QColorSpace::AdobeRgb).iccProfile());
    QCOMPARE(readPsd(psd.build()).colorSpace(), QColorSpace(QColorSpace::SRgb));

    Psd rgb = rgb8({ 1 }, { 2 }, { 3 });
    rgb.addResource(1039, QColorSpace(QColorSpace::AdobeRgb).iccProfile());
    QCOMPARE(readPsd(rgb.build()).colorSpace().primaries(), QColorSpace::Primaries::AdobeRgb);
    Psd broken = rgb8({ 1 }, { 2 }, { 3 });
    broken.addResource(1039, "not a profile");
    QVERIFY(!readPsd(broken.build()).colorSpace().isValid());
}

void PsdTest::float32()
{
    Psd grey = document(Gray, 32, { plane32({ 1.0f, 0.5f, 0.0f, 2.0f, -0.25f, 1.0f / 65535 }) });
    QImage image = readPsd(grey.build());
    QCOMPARE(image.format(), QImage::Format_Grayscale16);
    // Negative samples give black rather than wrapping round to bright values.
    QCOMPARE(components16(image, 0, 0, 6), QList<int>({ 65535, 32768, 0, 65535, 0, 1 }));
    grey.mode = Duotone;
    QCOMPARE(components16(readPsd(grey.build()), 0, 0, 6), QList<int>({ 65535, 32768, 0, 65535, 0, 1 }));

    Psd rgb = document(Rgb, 32, { plane32({ 0.25f, 1.5f }), plane32({ 0.5f, -1.0f }), plane32({ 0.75f, 0.0f }) });
    image = readPsd(rgb.build());
    QCOMPARE(image.format(), QImage::Format_RGBX32FPx4);
    const auto *p = reinterpret_cast<const float *>(image.constScanLine(0));
    QCOMPARE(QList<float>(p, p + 8), QList<float>({ 0.25f, 0.5f, 0.75f, 1.0f, 1.5f, -1.0f, 0.0f, 1.0f }));

    rgb.channels = 4;
    rgb.planes << plane32({ 0.5f, 1.0f });
    rgb.layerSection = layerSection(-1, false);
    image = readPsd(rgb.build());
    QCOMPARE(image.format(), QImage::Format_RGBA32FPx4_Premultiplied);
    p = reinterpret_cast<const float *>(image.constScanLine(0));
    // The colour stays between 0 and the alpha, whatever the samples.
    QCOMPARE(QList<float>(p, p + 8), QList<float>({ 0.0f, 0.0f, 0.25f, 0.5f, 1.0f, 0.0f, 0.0f, 1.0f }));
}

void PsdTest::resolutionAndMetadata()
{
    Psd psd = rgb8({ 1 }, { 2 }, { 3 });
    psd.addResource(1005, resolution(72 << 16, 300 << 16 | 0x8000, 2)); // unit "cm" is ignored
    psd.addResource(1060, QByteArray("<x:xmpmeta>\xc3\xa9</x:xmpmeta>"));
    QImage image = readPsd(psd.build());
    QCOMPARE(image.dotsPerMeterX(), 2834);
    QCOMPARE(image.dotsPerMeterY(), 11830); // 300.5 ppi
    QCOMPARE(image.text(QStringLiteral("XML:com.adobe.xmp")), QString::fromUtf8("<x:xmpmeta>\xc3\xa9</x:xmpmeta>"));

    // A vertical resolution of 0 sets neither axis.
    Psd zero = rgb8({ 1 }, { 2 }, { 3 });
    zero.addResource(1005, resolution(72 << 16, 0));
    image = readPsd(zero.build());
    QVERIFY(image.dotsPerMeterX() != 2834);
}

// 768 bytes are a palette; any other length is kept as duotone options text.
void PsdTest::colorModeDataLength()
{
    Psd psd = document(Indexed, 8, { plane8({ 0, 255 }) }, QByteArray());
    psd.colorModeData = QByteArray(768, 0);
    psd.colorModeData[0] = char(10);
    psd.colorModeData[256] = char(20);
    psd.colorModeData[512] = char(30);
    psd.colorModeData[255] = char(40);
    QImage image = readPsd(psd.build());
    QCOMPARE(image.format(), QImage::Format_Indexed8);
    QCOMPARE(image.colorCount(), 256);
    QCOMPARE(image.pixel(0, 0), qRgb(10, 20, 30));
    QCOMPARE(image.pixel(1, 0), qRgb(40, 0, 0));
    QVERIFY(image.text(QStringLiteral("PSDDuotoneOptions")).isEmpty());

    Psd duo;
    duo.mode = Duotone;
    duo.channels = 1;
    duo.planes = { plane8({ 77 }) };
    duo.colorModeData = QByteArray(769, char(0xAB));
    duo.colorModeData[0] = char(0x01);
    image = readPsd(duo.build());
    QCOMPARE(image.format(), QImage::Format_Grayscale8);
    QCOMPARE(image.colorCount(), 0);
    const QString hex = image.text(QStringLiteral("PSDDuotoneOptions"));
    QCOMPARE(hex.size(), 769 * 2);
    QVERIFY(hex.startsWith(QLatin1String("01abab")));
    QCOMPARE(image.pixel(0, 0), qRgb(77, 77, 77));

    Psd shortData = duo;
    QByteArray data = shortData.build();
    data.truncate(26 + 4 + 100);
    QTest::ignoreMessage(QtDebugMsg, "Error while skipping Color Mode Data section");
    QVERIFY(readPsd(data).isNull());
}

void PsdTest::transparencyIndex_data()
{
    QTest::addColumn<QByteArray>("index");
    QTest::addColumn<int>("transparentEntry");
    QTest::newRow("0") << QByteArray("\x00\x00", 2) << 0;
    QTest::newRow("5") << QByteArray("\x00\x05", 2) << 5;
    QTest::newRow("300 is outside") << QByteArray("\x01\x2c", 2) << -1;
    QTest::newRow("short data is 0") << QByteArray("\x05", 1) << 0;
}

void PsdTest::transparencyIndex()
{
    QFETCH(QByteArray, index);
    QFETCH(int, transparentEntry);
    Psd psd = document(Indexed, 8, { plane8({ 5 }) }, QByteArray());
    psd.colorModeData = QByteArray(768, char(0x80));
    psd.addResource(1047, index);
    const QImage image = readPsd(psd.build());
    QCOMPARE(image.colorCount(), 256);
    for (int i = 0; i < 256; ++i)
        QCOMPARE(qAlpha(image.color(i)), i == transparentEntry ? 0 : 255);
    QCOMPARE(image.color(0) & 0xFFFFFF, 0x808080u);
}

void PsdTest::versionInfo_data()
{
    QTest::addColumn<QByteArray>("info");
    QTest::addColumn<bool>("readable");
    QTest::newRow("4 bytes") << QByteArray("\x00\x00\x00\x01", 4) << false;
    QTest::newRow("byte 4 is 0") << QByteArray("\x00\x00\x00\x01\x00", 5) << false;
    QTest::newRow("byte 4 is 1") << QByteArray("\x00\x00\x00\x01\x01", 5) << true;
}

void PsdTest::versionInfo()
{
    QFETCH(QByteArray, info);
    QFETCH(bool, readable);
    Psd psd = rgb8({ 1 }, { 2 }, { 3 });
    psd.addResource(1057, info);
    if (!readable)
        QTest::ignoreMessage(QtDebugMsg, "No merged data found");
    QCOMPARE(readPsd(psd.build()).isNull(), !readable);
}

void PsdTest::duplicateResources()
{
    Psd psd = rgb8({ 1 }, { 2 }, { 3 });
    psd.addResource(1005, resolution(72 << 16, 72 << 16));
    psd.addResource(1234, QByteArray(7, 'x'), "MeSa"); // unused, odd size with its pad byte
    psd.addResource(1005, resolution(144 << 16, 144 << 16));
    QCOMPARE(readPsd(psd.build()).dotsPerMeterX(), 5669);

    Psd foreign = rgb8({ 1 }, { 2 }, { 3 });
    foreign.addResource(1005, resolution(72 << 16, 72 << 16), "8BIX");
    QTest::ignoreMessage(QtDebugMsg, "Invalid Image Resource Block Signature!");
    QTest::ignoreMessage(QtDebugMsg, "Error while reading Image Resources Section");
    QVERIFY(readPsd(foreign.build()).isNull());
}

// An "8B64" entry has an 8-byte length even in a PSD file; read with 4, the "Mtrn" after it
// would be missed.
void PsdTest::wideEntries()
{
    Psd psd = rgb8({ 255 }, { 200 }, { 128 });
    psd.channels = 4;
    psd.planes << plane8({ 128 });
    psd.layerSection = layerSection(
        0, false, extraEntry("8B64", "LMsk", QByteArray(6, 0)) + extraEntry("8BIM", "Mtrn", QByteArray()));
    QImage image = readPsd(psd.build());
    QCOMPARE(image.format(), QImage::Format_RGBA8888_Premultiplied);
    QCOMPARE(components8(image, 0, 0, 4), QList<int>({ 128, 73, 1, 128 }));
}

// PSB: 8-byte section lengths, a 4-byte global mask length and 4-byte row byte counts.
void PsdTest::psbFraming()
{
    Psd psd = rgb8({ 255, 1, 2, 2, 2, 2 }, { 200, 3, 3, 3, 3, 3 }, { 128, 4, 5, 6, 7, 8 });
    psd.version = 2;
    psd.channels = 4;
    psd.compression = 1;
    psd.planes << plane8({ 128, 255, 255, 255, 255, 255 });
    psd.layerSection = layerSection(0, true, extraEntry("8BIM", "Mt16", QByteArray()));
    QImage image = readPsd(psd.build());
    QCOMPARE(image.format(), QImage::Format_RGBA8888_Premultiplied);
    QCOMPARE(components8(image, 0, 0, 4), QList<int>({ 128, 73, 1, 128 }));
    QCOMPARE(components8(image, 5, 0, 4), QList<int>({ 2, 3, 8, 255 }));
}

void PsdTest::packBitsEdges_data()
{
    QTest::addColumn<int>("width");
    QTest::addColumn<QByteArray>("rows"); // two rows: their counts, then their data
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QList<int>>("pixels"); // the grey values of both rows
    auto rows = [](const QByteArray &a, const QByteArray &b) {
        QByteArray out;
        put16(out, quint16(a.size()));
        put16(out, quint16(b.size()));
        return out + a + b;
    };
    QTest::newRow("literal and repeat") << 4 << rows("\x01\x0a\x0b\xff\x0c", QByteArray("\xfd\x07", 2)) << true
                                        << QList<int>({ 10, 11, 12, 12, 7, 7, 7, 7 });
    // 0x7F asks for 128 bytes where 4 are left: the row ends, the rest keeps the buffer's bytes,
    // which start zeroed and then are those of the row before.
    QTest::newRow("literal too long for the row")
        << 4 << rows(QByteArray("\x00\x05\x7f", 3) + QByteArray(128, 9), QByteArray("\x7f", 1) + QByteArray(128, 9))
        << true << QList<int>({ 5, 0, 0, 0, 5, 0, 0, 0 });
    // The same header with room in the row, but fewer than 128 bytes after it: an error.
    QTest::newRow("literal cut short by the input")
        << 130 << rows(QByteArray("\x7f", 1) + QByteArray(100, 9), QByteArray("\x00\x01", 2)) << false << QList<int>();
    QTest::newRow("short literal cut short")
        << 4 << rows(QByteArray("\x03\x01\x02", 3), QByteArray("\x03\x01\x02\x03\x04", 5)) << false << QList<int>();
    QTest::newRow("repeat too long for the row")
        << 4 << rows(QByteArray("\x01\x03\x04\xfd\x09", 5), QByteArray("\xfe\x08\x81\x01", 4)) << true
        << QList<int>({ 3, 4, 0, 0, 8, 8, 8, 0 });
    QTest::newRow("-128 is no operation")
        << 4 << rows(QByteArray("\x80\x80\xfd\x02", 4), QByteArray("\x80\x03\x01\x02\x03\x04", 6)) << true
        << QList<int>({ 2, 2, 2, 2, 1, 2, 3, 4 });
    QTest::newRow("repeat without its byte") << 4 << rows(QByteArray("\x01\x03\x04\xfe", 4), QByteArray("\xfd\x01", 2))
                                             << true << QList<int>({ 3, 4, 0, 0, 1, 1, 1, 1 });
    QTest::newRow("empty rows") << 4 << rows(QByteArray(), QByteArray()) << true
                                << QList<int>({ 0, 0, 0, 0, 0, 0, 0, 0 });
    QTest::newRow("row data missing") << 4 << rows(QByteArray("\x03\x01\x02\x03\x04", 5), QByteArray()).chopped(1)
                                      << false << QList<int>();
}

void PsdTest::packBitsEdges()
{
    QFETCH(int, width);
    QFETCH(QByteArray, rows);
    QFETCH(bool, ok);
    QFETCH(QList<int>, pixels);
    Psd psd;
    psd.mode = Gray;
    psd.channels = 1;
    psd.width = quint32(width);
    psd.height = 2;
    psd.compression = 1;
    psd.imageData = rows;
    const QImage image = readPsd(psd.build());
    QCOMPARE(!image.isNull(), ok);
    if (!ok)
        return;
    QList<int> values;
    for (int y = 0; y < 2; ++y)
        values += components8(image, 0, y, 4);
    QCOMPARE(values, pixels);
}

// Rows of literals and runs of every length from 1 to 130, at every position in the row and
// in the input, decode to what was encoded.
void PsdTest::packBitsRoundTrip()
{
    QRandomGenerator random(1234);
    const int width = 301;
    const int height = 40;
    QByteArray plane;
    while (plane.size() < width * height) {
        const int length = random.bounded(1, 131);
        if (random.bounded(2)) {
            plane.append(QByteArray(length, char(random.bounded(256))));
        } else {
            for (int k = 0; k < length; ++k)
                plane.append(char(random.bounded(256)));
        }
    }
    plane.truncate(width * height);
    Psd psd = document(Gray, 8, { plane });
    psd.width = width;
    psd.height = height;
    psd.compression = 1;
    const QImage image = readPsd(psd.build());
    QCOMPARE(image.size(), QSize(width, height));
    for (int y = 0; y < height; ++y)
        QCOMPARE(
            QByteArray(reinterpret_cast<const char *>(image.constScanLine(y)), width), plane.mid(y * width, width));
}

// Every prefix of a valid file fails cleanly, raw and PackBits, planar and interleaved.
void PsdTest::truncatedFiles_data()
{
    QTest::addColumn<QByteArray>("data");
    Psd rgb = rgb8({ 1, 2, 3 }, { 4, 5, 6 }, { 7, 8, 9 });
    rgb.height = 1;
    rgb.addResource(1005, resolution(72 << 16, 72 << 16));
    QTest::newRow("RGB raw") << rgb.build();
    rgb.compression = 1;
    QTest::newRow("RGB PackBits") << rgb.build();
    Psd cmyk;
    cmyk.mode = Cmyk;
    cmyk.channels = 4;
    cmyk.width = 3;
    cmyk.height = 2;
    cmyk.compression = 1;
    cmyk.layerSection = layerSection(1, false, extraEntry("8BIM", "Lr16", QByteArray(2, 0)));
    for (int c = 0; c < 4; ++c)
        cmyk.planes << plane8({ 1, 2, 3, 4, 5, 6 });
    QTest::newRow("CMYK PackBits") << cmyk.build();
    cmyk.version = 2;
    cmyk.layerSection = layerSection(1, true);
    QTest::newRow("PSB CMYK PackBits") << cmyk.build();
}

void PsdTest::truncatedFiles()
{
    QFETCH(QByteArray, data);
    QVERIFY(!readPsd(data).isNull());
    for (qsizetype n = 0; n < data.size(); ++n) {
        bool ok = true;
        readPsd(data.left(n), &ok);
        QVERIFY2(!ok, qPrintable(QStringLiteral("prefix of %1 bytes").arg(n)));
    }
}

// Lengths that claim far more than the file holds fail at once, without allocating for them.
void PsdTest::hostileLengths_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<bool>("readable");
    Psd base = rgb8({ 1 }, { 2 }, { 3 });
    const QByteArray header = base.header();
    {
        QByteArray d = header;
        put32(d, 0x7FFFFFF0u); // colour-mode data
        QTest::newRow("colour-mode data") << d + QByteArray(64, 0) << false;
    }
    {
        QByteArray d = header;
        put32(d, 0xFFFFFFFFu); // negative as signed
        QTest::newRow("negative colour-mode data") << d + QByteArray(64, 0) << false;
    }
    {
        Psd p = base;
        p.resources.append("8BIM", 4);
        put16(p.resources, 1039);
        put16(p.resources, 0);
        put32(p.resources, 0xFFFFFFF0u);
        QTest::newRow("resource data") << p.build() << false;
    }
    {
        Psd p = base;
        p.version = 2;
        QByteArray d = p.header();
        put32(d, 0);
        put32(d, 0);
        put64(d, 0x4000000000000000ull); // layer-and-mask section
        d += layerSection(0, true);
        QTest::newRow("PSB section") << d + QByteArray(16, 0) << false;
    }
    {
        Psd p = base;
        p.version = 2;
        QByteArray extra = extraEntry("8B64", "Lr16", QByteArray());
        extra.chop(8);
        put64(extra, 0x7FFFFFFFFFFFFFFFull);
        p.layerSection = layerSection(0, true, extra);
        // Errors inside the scan of the layer section never fail the read by themselves.
        QTest::newRow("PSB entry") << p.build() << true;
    }
    {
        Psd p = base;
        p.version = 2;
        p.compression = 1;
        QByteArray rows;
        for (int i = 0; i < 3; ++i)
            put32(rows, 0x7FFFFF00u); // row byte counts
        p.imageData = rows + QByteArray(32, 0);
        QTest::newRow("row byte count") << p.build() << false;
    }
    {
        Psd p = base;
        p.channels = 57;
        p.height = 300000;
        p.compression = 1;
        p.imageData = QByteArray(64, 0); // the byte count table is missing
        QTest::newRow("byte count table") << p.build() << false;
    }
    {
        Psd p = base;
        p.width = 300000;
        p.height = 300000;
        QTest::newRow("image size") << p.build() << false;
    }
}

void PsdTest::hostileLengths()
{
    QFETCH(QByteArray, data);
    QFETCH(bool, readable);
    QElapsedTimer timer;
    timer.start();
    bool ok = !readable;
    readPsd(data, &ok);
    QCOMPARE(ok, readable);
    TestCommon::SequentialDevice sequential(data);
    PSDHandler handler;
    handler.setDevice(&sequential);
    QImage image;
    QCOMPARE(handler.read(&image), readable);
    QVERIFY2(timer.elapsed() < TestCommon::workBound(2000), "a hostile length made the reader work for its size");
}

void PsdTest::unknownCompression()
{
    Psd psd = rgb8({ 1 }, { 2 }, { 3 });
    psd.compression = 4; // ZIP (2) and ZIP with prediction (3) are known
    QTest::ignoreMessage(QtDebugMsg, "Unknown compression type");
    QVERIFY(readPsd(psd.build()).isNull());
}

// Read on a pipe anyway (a host that skips the read test), a CMYK document fails where it would
// seek to the second channel, and a planar one is read front to back.
void PsdTest::interleavedOrderNeedsSeeking()
{
    const Psd cmyk = document(Cmyk, 8, { plane8({ 1, 2 }), plane8({ 3, 4 }), plane8({ 5, 6 }), plane8({ 7, 8 }) });
    TestCommon::SequentialDevice pipe(cmyk.build());
    PSDHandler handler;
    handler.setDevice(&pipe);
    QImage image;
    QTest::ignoreMessage(QtDebugMsg, "Error while seeking the stream of channel 1 line 0");
    QVERIFY(!handler.read(&image));
    QVERIFY(image.isNull());

    const Psd grey = document(Gray, 16, { plane16({ 1000, 2000 }) });
    TestCommon::SequentialDevice greyPipe(grey.build());
    handler.setDevice(&greyPipe);
    QVERIFY(handler.read(&image));
    QCOMPARE(components16(image, 0, 0, 2), QList<int>({ 1000, 2000 }));
}

// Merged images stored as one zlib stream, made from the data model by make-zip-fixtures.py,
// against PNGs of the same pixels (no independent program decodes ZIP merged images).
void PsdTest::zipFixtures_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QImage::Format>("format");
    QTest::newRow("RGB 8") << "zip-rgb8.psd" << QImage::Format_RGB888;
    QTest::newRow("RGB 8 predicted") << "zip-rgb8-predict.psd" << QImage::Format_RGB888;
    QTest::newRow("RGB 16 predicted") << "zip-rgb16-predict.psd" << QImage::Format_RGBX64;
    QTest::newRow("grey 8 predicted") << "zip-gray8-predict.psd" << QImage::Format_Grayscale8;
    QTest::newRow("grey 16 predicted") << "zip-gray16-predict.psd" << QImage::Format_Grayscale16;
    QTest::newRow("grey 32 predicted") << "zip-gray32-predict.psd" << QImage::Format_Grayscale16;
    QTest::newRow("CMYK 8 predicted") << "zip-cmyk8-predict.psd" << QImage::Format_RGB888;
}

void PsdTest::zipFixtures()
{
    QFETCH(QString, file);
    QFETCH(QImage::Format, format);
    LUMO_CHECK_FIXTURE(QStringLiteral("psd/") + file, QStringLiteral("psd/%1.png").arg(file), format, 0, true);
}

namespace {

// A zlib stream of the bytes (qCompress puts the inflated size in front of it).
QByteArray zlibStream(const QByteArray &bytes, int level = 9)
{
    return qCompress(bytes, level).mid(4);
}

// The planes as ZIP with prediction stores them: every row as differences of its samples, the
// 32-bit samples split into byte planes first.
QByteArray predictPlanes(const QList<QByteArray> &planes, int width, int depth)
{
    const int rowBytes = width * depth / 8;
    QByteArray out;
    for (const QByteArray &plane : planes) {
        for (qsizetype start = 0; start < plane.size(); start += rowBytes) {
            QByteArray row = plane.mid(start, rowBytes);
            if (depth == 32) {
                QByteArray planar;
                for (int b = 0; b < 4; ++b)
                    for (int x = 0; x < width; ++x)
                        planar.append(row[4 * x + b]);
                row = planar;
            }
            const int step = depth == 16 ? 2 : 1;
            for (int i = row.size() / step - 1; i > 0; --i) {
                if (step == 1) {
                    row[i] = char(uchar(row[i]) - uchar(row[i - 1]));
                } else {
                    const quint16 d = quint16(qFromBigEndian<quint16>(row.constData() + 2 * i)
                        - qFromBigEndian<quint16>(row.constData() + 2 * i - 2));
                    qToBigEndian(d, row.data() + 2 * i);
                }
            }
            out += row;
        }
    }
    return out;
}

// Random planes of a width x height document.
QList<QByteArray> randomPlanes(int count, int width, int height, int depth, quint32 seed = 42)
{
    QList<QByteArray> planes;
    QRandomGenerator random(seed);
    for (int c = 0; c < count; ++c) {
        QByteArray plane(width * height * depth / 8, Qt::Uninitialized);
        for (char &byte : plane)
            byte = char(random.bounded(256));
        if (depth == 32) { // floats between 0 and 1
            for (int i = 0; i < width * height; ++i) {
                const float f = float(random.bounded(1.0));
                quint32 bits;
                std::memcpy(&bits, &f, 4);
                qToBigEndian(bits, plane.data() + 4 * i);
            }
        }
        planes << plane;
    }
    return planes;
}

} // namespace

// Every mode and depth gives, through either ZIP form, exactly the image of the raw planes.
void PsdTest::zipMatchesRaw_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<int>("depth");
    QTest::addColumn<int>("channels");
    QTest::addColumn<QByteArray>("layers");
    const QByteArray opaque = layerSection(1, false);
    const QByteArray transparent = layerSection(-1, false);
    QTest::newRow("RGB 8") << int(Rgb) << 8 << 3 << opaque;
    QTest::newRow("RGBA 8") << int(Rgb) << 8 << 4 << transparent;
    QTest::newRow("RGBA 16") << int(Rgb) << 16 << 4 << transparent;
    QTest::newRow("RGBA 32") << int(Rgb) << 32 << 4 << transparent;
    QTest::newRow("RGB 32") << int(Rgb) << 32 << 3 << opaque;
    QTest::newRow("RGB 8, unread fourth channel") << int(Rgb) << 8 << 4 << opaque;
    QTest::newRow("grey 16") << int(Gray) << 16 << 1 << opaque;
    QTest::newRow("CMYK 16 with alpha") << int(Cmyk) << 16 << 5 << transparent;
    QTest::newRow("Lab 8") << int(Lab) << 8 << 3 << opaque;
    QTest::newRow("indexed") << int(Indexed) << 8 << 1 << opaque;
    QTest::newRow("multichannel 8") << int(Multi) << 8 << 3 << opaque;
    QTest::newRow("bitmap") << int(Bitmap) << 1 << 1 << opaque;
}

void PsdTest::zipMatchesRaw()
{
    QFETCH(int, mode);
    QFETCH(int, depth);
    QFETCH(int, channels);
    QFETCH(QByteArray, layers);
    const int width = depth == 1 ? 24 : 19;
    const int height = 7;
    Psd psd = document(quint16(mode), quint16(depth), randomPlanes(channels, width, height, depth), layers);
    psd.width = quint32(width);
    psd.height = quint32(height);
    if (mode == Indexed) // QImage cannot compare indexed images without a colour table
        psd.colorModeData = randomPlanes(1, 768, 1, 8).first();
    bool ok = false;
    const QImage raw = readPsd(psd.build(), &ok);
    QVERIFY(ok);

    QByteArray planes;
    for (const QByteArray &plane : psd.planes)
        planes += plane;
    psd.compression = 2;
    psd.imageData = zlibStream(planes);
    QCOMPARE(readPsd(psd.build()), raw);
    if (depth == 1)
        return; // prediction is not defined for one-bit samples
    psd.compression = 3;
    psd.imageData = zlibStream(predictPlanes(psd.planes, width, depth));
    QCOMPARE(readPsd(psd.build()), raw);
}

// Streams that are cut, damaged, go on past the image or inflate to far more than it: the read
// fails at once, without a crash or an image.
void PsdTest::zipBadStreams_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QString>("message");
    Psd base = document(Rgb, 8, randomPlanes(3, 16, 8, 8), layerSection(1, false));
    base.width = 16;
    base.height = 8;
    base.compression = 2;
    QByteArray planes;
    for (const QByteArray &plane : base.planes)
        planes += plane;
    const QByteArray good = zlibStream(planes);
    const QString lastRow = QStringLiteral("Error while reading the stream of channel 2 line 7");
    auto with = [&](const QByteArray &stream, quint16 compression = 2) {
        Psd p = base;
        p.compression = compression;
        p.imageData = stream;
        return p.build();
    };
    QTest::newRow("cut") << with(good.left(good.size() / 2)) << QString();
    QTest::newRow("checksum") << with(good.chopped(1) + char(good.back() ^ 1)) << lastRow;
    QTest::newRow("damaged") << with(good.left(2) + QByteArray(good.size() - 2, char(0xFF))) << QString();
    QTest::newRow("short of the last row") << with(zlibStream(planes.chopped(16))) << QString();
    QTest::newRow("one byte too many") << with(zlibStream(planes + 'x')) << lastRow;
    QTest::newRow("bomb") << with(zlibStream(planes + QByteArray(64 << 20, 'x'))) << lastRow;
    QTest::newRow("empty") << with(QByteArray()) << "Error while reading the stream of channel 0 line 0";
    Psd bitmap = document(Bitmap, 1, { QByteArray(2, 0) });
    bitmap.compression = 3;
    QTest::newRow("one-bit prediction") << bitmap.build() << "Unknown compression type";
}

void PsdTest::zipBadStreams()
{
    QFETCH(QByteArray, data);
    QFETCH(QString, message);
    if (!message.isEmpty())
        QTest::ignoreMessage(QtDebugMsg, qPrintable(message));
    QElapsedTimer timer;
    timer.start();
    bool ok = true;
    const QImage image = readPsd(data, &ok);
    QVERIFY(!ok);
    QVERIFY(image.isNull());
    QVERIFY2(timer.elapsed() < TestCommon::workBound(2000), "the stream made the reader work past the image");
}

// The planar order inflates front to back and works on a pipe; the interleaved order needs a
// stream per channel, which a pipe cannot serve.
void PsdTest::zipOnPipes()
{
    Psd grey = document(Gray, 16, randomPlanes(1, 9, 5, 16));
    grey.width = 9;
    grey.height = 5;
    const QImage expected = readPsd(grey.build());
    grey.compression = 3;
    grey.imageData = zlibStream(predictPlanes(grey.planes, 9, 16));
    TestCommon::SequentialDevice pipe(grey.build(), 7);
    PSDHandler handler;
    handler.setDevice(&pipe);
    QImage image;
    QVERIFY(handler.read(&image));
    QCOMPARE(image, expected);

    Psd cmyk = document(Cmyk, 8, randomPlanes(4, 3, 2, 8));
    cmyk.width = 3;
    cmyk.height = 2;
    QByteArray planes;
    for (const QByteArray &plane : cmyk.planes)
        planes += plane;
    cmyk.compression = 2;
    cmyk.imageData = zlibStream(planes);
    TestCommon::SequentialDevice cmykPipe(cmyk.build());
    handler.setDevice(&cmykPipe);
    QTest::ignoreMessage(QtDebugMsg, "Error while seeking the stream of channel 1 line 0");
    QVERIFY(!handler.read(&image));
}

// ---- Documents without a merged image --------------------------------------------------------

// GIMP's and ImageMagick's layered documents with the merged image taken out
// (make-layered-fixtures.sh), against the tool's own merge, or for the modes whose formula GIMP
// does not share with Photoshop against the double-precision composite of blend-reference.py.
// One step of rounding apart at most.
void PsdTest::layeredGimpFiles_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("reference");
    QTest::addColumn<QImage::Format>("format");
    QTest::addColumn<double>("tolerance");
    const QStringList gimpFormula = { "normal", "multiply", "screen", "overlay", "difference", "addition", "subtract",
        "darken", "lighten", "divide", "dodge", "burn", "hardlight", "vividlight", "pinlight", "linearlight", "hardmix",
        "exclusion", "linearburn" };
    const QStringList ownFormula
        = { "hue", "saturation", "color", "value", "luminance", "lumadarken", "lumalighten", "softlight" };
    for (const QString &mode : gimpFormula)
        QTest::newRow(qPrintable(mode)) << "gimp-mode-" + mode + ".psd"
                                        << "gimp-mode-" + mode + ".psd.png" << QImage::Format_RGB888 << 1.0;
    for (const QString &mode : ownFormula)
        QTest::newRow(qPrintable(mode)) << "gimp-mode-" + mode + ".psd"
                                        << "gimp-mode-" + mode + ".psd.ref.png" << QImage::Format_RGB888 << 1.0;
    QTest::newRow("mask, groups, pass-through, hidden, offsets")
        << "gimp-structure.psd"
        << "gimp-structure.psd.png" << QImage::Format_RGB888 << 1.0;
    QTest::newRow("grey") << "gimp-gray.psd"
                          << "gimp-gray.psd.png" << QImage::Format_Grayscale8 << 1.0;
    // ImageMagick's layers at 16 bits (one 8-bit step, as its flattening rounds to 16 bits
    // between steps), in CMYK (converted by its own formula, like the merged reader's) and PSB.
    QTest::newRow("ImageMagick RGB 16") << "im-layers-rgb16.psd"
                                        << "im-layers-rgb16.psd.png" << QImage::Format_RGBX64 << 257.0;
    QTest::newRow("ImageMagick grey 16") << "im-layers-gray16.psd"
                                         << "im-layers-gray16.psd.png" << QImage::Format_Grayscale16 << 257.0;
    QTest::newRow("ImageMagick CMYK 8") << "im-layers-cmyk8.psd"
                                        << "im-layers-cmyk8.psd.png" << QImage::Format_RGB888 << 1.0;
    QTest::newRow("ImageMagick CMYK 16") << "im-layers-cmyk16.psd"
                                         << "im-layers-cmyk16.psd.png" << QImage::Format_RGBX64 << 257.0;
    QTest::newRow("ImageMagick PSB") << "im-layers-rgb8.psb"
                                     << "im-layers-rgb8.psb.png" << QImage::Format_RGB888 << 1.0;
}

void PsdTest::layeredGimpFiles()
{
    QFETCH(QString, file);
    QFETCH(QString, reference);
    QFETCH(QImage::Format, format);
    QFETCH(double, tolerance);
    LUMO_CHECK_FIXTURE(QStringLiteral("psd/") + file, QStringLiteral("psd/") + reference, format, tolerance, true);
}

namespace {

PSD::BlendMode blendModeNamed(const QByteArray &name)
{
    static const QHash<QByteArray, PSD::BlendMode> modes = {
        { "normal", PSD::BlendMode::Normal },
        { "darken", PSD::BlendMode::Darken },
        { "multiply", PSD::BlendMode::Multiply },
        { "colorburn", PSD::BlendMode::ColorBurn },
        { "linearburn", PSD::BlendMode::LinearBurn },
        { "lighten", PSD::BlendMode::Lighten },
        { "screen", PSD::BlendMode::Screen },
        { "colordodge", PSD::BlendMode::ColorDodge },
        { "lineardodge", PSD::BlendMode::LinearDodge },
        { "overlay", PSD::BlendMode::Overlay },
        { "softlight", PSD::BlendMode::SoftLight },
        { "hardlight", PSD::BlendMode::HardLight },
        { "vividlight", PSD::BlendMode::VividLight },
        { "linearlight", PSD::BlendMode::LinearLight },
        { "pinlight", PSD::BlendMode::PinLight },
        { "hardmix", PSD::BlendMode::HardMix },
        { "difference", PSD::BlendMode::Difference },
        { "exclusion", PSD::BlendMode::Exclusion },
        { "subtract", PSD::BlendMode::Subtract },
        { "divide", PSD::BlendMode::Divide },
        { "hue", PSD::BlendMode::Hue },
        { "saturation", PSD::BlendMode::Saturation },
        { "color", PSD::BlendMode::Color },
        { "luminosity", PSD::BlendMode::Luminosity },
        { "darkercolor", PSD::BlendMode::DarkerColor },
        { "lightercolor", PSD::BlendMode::LighterColor },
    };
    return modes.value(name, PSD::BlendMode::PassThrough);
}

} // namespace

// The blend arithmetic against blend-reference.py's table of the published formulas: 8-bit
// results exactly, the single-precision ones of 16- and 32-bit documents within a thousandth.
void PsdTest::blendFormulas()
{
    const QByteArray table = TestCommon::readFixture(QStringLiteral("psd/blend-table.txt"));
    QVERIFY(!table.isEmpty());
    int rows = 0;
    for (const QByteArray &line : table.split('\n')) {
        const QList<QByteArray> f = line.split(' ');
        if (f.size() < 2)
            continue;
        const PSD::BlendMode mode = blendModeNamed(f[1]);
        QVERIFY2(mode != PSD::BlendMode::PassThrough, line.constData());
        QList<int> v;
        for (qsizetype i = 2; i < f.size(); ++i)
            v << f[i].toInt();
        if (f[0] == "sep") {
            QVERIFY(!PSD::isNonSeparable(mode));
            QCOMPARE(int(PSD::blendChannel8(mode, quint8(v[0]), quint8(v[1]))), v[2]);
            const float single = PSD::blendChannel<float>(mode, v[0] / 255.0f, v[1] / 255.0f);
            // hard mix jumps at b + s = 1, where single precision may fall on the other side
            if (mode != PSD::BlendMode::HardMix || v[0] + v[1] != 255)
                QVERIFY2(qAbs(single * 255.0f - v[2]) <= 0.5f + 1e-3f, line.constData());
        } else {
            QVERIFY(PSD::isNonSeparable(mode));
            const double b[3] = { v[0] / 255.0, v[1] / 255.0, v[2] / 255.0 };
            const double s[3] = { v[3] / 255.0, v[4] / 255.0, v[5] / 255.0 };
            double out[3];
            PSD::blendColor(mode, b, s, out);
            for (int c = 0; c < 3; ++c)
                QCOMPARE(int(std::floor(std::clamp(out[c], 0.0, 1.0) * 255.0 + 0.5)), v[6 + c]);
        }
        ++rows;
    }
    QVERIFY(rows > 3000);
}

namespace {

// One layer of a hand-built document: its rectangle, channels (id and the samples of the
// rectangle, as stored), blend key, opacity, clipping, flags, mask record and extra blocks.
struct TestLayer
{
    qint32 top = 0, left = 0, bottom = 0, right = 0;
    QList<QPair<qint16, QByteArray>> channels;
    QByteArray key = "norm";
    quint8 opacity = 255;
    quint8 clipping = 0;
    quint8 flags = 0;
    QByteArray mask; // the mask record without its length
    QByteArray blocks; // additional information
    quint16 compression = 0; // 0 raw, 1 PackBits, 2 ZIP, 3 ZIP with prediction
    int zipLevel = 9; // of the ZIP streams' deflate
    int depth = 8;

    // Both masks of a layer share one rectangle here.
    qint32 width(qint16 id) const { return id <= -2 ? maskRight - maskLeft : right - left; }
    qint32 height(qint16 id) const { return id <= -2 ? maskBottom - maskTop : bottom - top; }
    qint32 maskTop = 0, maskLeft = 0, maskBottom = 0, maskRight = 0;

    QByteArray channelData(qint16 id, const QByteArray &samples, bool psb) const
    {
        QByteArray out;
        put16(out, compression);
        const int w = width(id);
        const int h = height(id);
        const int rowBytes = w * depth / 8;
        if (compression == 0)
            return out + samples;
        if (compression == 1) {
            QByteArray counts;
            QByteArray rows;
            for (int y = 0; y < h; ++y) {
                const QByteArray packed = packBits(samples.mid(y * rowBytes, rowBytes));
                psb ? put32(counts, quint32(packed.size())) : put16(counts, quint16(packed.size()));
                rows += packed;
            }
            return out + counts + rows;
        }
        const QByteArray stored = compression == 3 ? predictPlanes({ samples }, w, depth) : samples;
        return out + zlibStream(stored, zipLevel);
    }
};

QByteArray block(const char *key, const QByteArray &data)
{
    return extraEntry("8BIM", key, data);
}

QByteArray sectionDivider(quint32 type, const char *mode = nullptr)
{
    QByteArray d;
    put32(d, type);
    if (mode)
        d.append("8BIM", 4).append(mode, 4);
    return block("lsct", d);
}

// The layer information block's content: count, records, channel data.
QByteArray layerRecords(const QList<TestLayer> &layers, bool psb)
{
    QByteArray records;
    QByteArray data;
    put16(records, quint16(layers.size()));
    for (const TestLayer &layer : layers) {
        put32(records, quint32(layer.top));
        put32(records, quint32(layer.left));
        put32(records, quint32(layer.bottom));
        put32(records, quint32(layer.right));
        put16(records, quint16(layer.channels.size()));
        for (const auto &channel : layer.channels) {
            const QByteArray stored = layer.channelData(channel.first, channel.second, psb);
            put16(records, quint16(channel.first));
            putLength(records, quint64(stored.size()), psb);
            data += stored;
        }
        records.append("8BIM", 4).append(layer.key.leftJustified(4, ' ', true));
        records.append(char(layer.opacity)).append(char(layer.clipping)).append(char(layer.flags)).append(char(0));
        QByteArray extra;
        put32(extra, quint32(layer.mask.size()));
        extra += layer.mask;
        put32(extra, 0); // blending ranges
        extra.append(char(0)).append(3, char(0)); // empty name, padded
        extra += layer.blocks;
        put32(records, quint32(extra.size()));
        records += extra;
    }
    return records + data;
}

// A layer-and-mask section holding the layers in its layer information block, or for deep
// documents in an "Lr16" block after the global mask.
QByteArray layeredSection(const QList<TestLayer> &layers, bool psb, const char *deepKey = nullptr)
{
    const QByteArray info = layerRecords(layers, psb);
    QByteArray s;
    if (deepKey) {
        putLength(s, 0, psb);
        put32(s, 0); // global mask
        QByteArray e(deepKey == nullptr ? "" : "8BIM");
        e.append(deepKey, 4);
        putLength(e, quint64(info.size()), psb);
        return s + e + info;
    }
    putLength(s, quint64(info.size()), psb);
    s += info;
    put32(s, 0); // global mask
    return s;
}

QByteArray noMergedData()
{
    return QByteArray("\x00\x00\x00\x01\x00", 5) + QByteArray(8, 0);
}

// A document of the layers, without a merged image, its image data section blank.
Psd layered(quint16 mode, quint16 depth, quint16 channels, quint32 width, quint32 height,
    const QList<TestLayer> &layers, bool psb = false, const char *deepKey = nullptr)
{
    Psd psd;
    psd.version = psb ? 2 : 1;
    psd.mode = mode;
    psd.depth = depth;
    psd.channels = channels;
    psd.width = width;
    psd.height = height;
    psd.addResource(1057, noMergedData());
    psd.layerSection = layeredSection(layers, psb, deepKey);
    for (int c = 0; c < channels; ++c)
        psd.planes << QByteArray(int(psd.rowBytes() * height), char(0x55));
    return psd;
}

// A layer of one colour (8-bit RGB) over a rectangle, with an optional transparency value.
TestLayer solid(qint32 left, qint32 top, qint32 right, qint32 bottom, QList<int> rgb, int alpha = -1)
{
    TestLayer layer;
    layer.left = left;
    layer.top = top;
    layer.right = right;
    layer.bottom = bottom;
    const int n = (right - left) * (bottom - top);
    if (alpha >= 0)
        layer.channels << qMakePair(qint16(-1), QByteArray(n, char(alpha)));
    for (int c = 0; c < rgb.size(); ++c)
        layer.channels << qMakePair(qint16(c), QByteArray(n, char(rgb[c])));
    return layer;
}

QByteArray maskRecord(qint32 left, qint32 top, qint32 right, qint32 bottom, quint8 defaultColor, quint8 flags)
{
    QByteArray m;
    put32(m, quint32(top));
    put32(m, quint32(left));
    put32(m, quint32(bottom));
    put32(m, quint32(right));
    m.append(char(defaultColor)).append(char(flags)).append(2, char(0));
    return m;
}

TestLayer masked(TestLayer layer, qint32 left, qint32 top, qint32 right, qint32 bottom, const QByteArray &values,
    quint8 defaultColor, quint8 flags = 0)
{
    layer.mask = maskRecord(left, top, right, bottom, defaultColor, flags);
    layer.maskLeft = left;
    layer.maskTop = top;
    layer.maskRight = right;
    layer.maskBottom = bottom;
    layer.channels << qMakePair(qint16(-2), values);
    return layer;
}

QList<int> rgbaAt(const QImage &image, int x, int y)
{
    const QRgb p = image.convertToFormat(QImage::Format_ARGB32).pixel(x, y);
    return { qRed(p), qGreen(p), qBlue(p), qAlpha(p) };
}

} // namespace

// Hand-built documents for what GIMP does not write: clipping, fill opacity, mask defaults and
// flags, transparency, nested groups, pass-through opacity, hidden groups.
void PsdTest::layeredDocuments_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QImage::Format>("format");
    QTest::addColumn<QList<QList<int>>>("pixels"); // x, y, r, g, b, a
    const TestLayer red = solid(0, 0, 4, 2, { 255, 0, 0 }, 255);
    {
        // blue with alpha 128 over opaque red: (127, 0, 128), as every compositor makes it
        const QList<TestLayer> layers = { red, solid(1, 0, 3, 2, { 0, 0, 255 }, 128) };
        QTest::newRow("normal, alpha") << layered(Rgb, 8, 3, 4, 2, layers).build() << QImage::Format_RGB888
                                       << QList<QList<int>> { { 0, 0, 255, 0, 0, 255 }, { 1, 1, 127, 0, 128, 255 } };
    }
    {
        TestLayer half = solid(0, 0, 4, 2, { 0, 255, 0 });
        half.opacity = 255;
        half.blocks = block("iOpa", QByteArray(1, char(128)) + QByteArray(3, 0));
        QTest::newRow("fill opacity") << layered(Rgb, 8, 3, 4, 2, { red, half }).build() << QImage::Format_RGB888
                                      << QList<QList<int>> { { 2, 1, 127, 128, 0, 255 } };
        half.opacity = 128; // opacity times fill: a quarter
        QTest::newRow("opacity x fill") << layered(Rgb, 8, 3, 4, 2, { red, half }).build() << QImage::Format_RGB888
                                        << QList<QList<int>> { { 2, 1, 191, 64, 0, 255 } };
    }
    {
        // The mask covers x 1..2 with 255 and 0; outside it the default colour rules.
        const TestLayer blue = solid(0, 0, 4, 2, { 0, 0, 255 });
        const QByteArray values("\xff\x00\xff\x00", 4);
        QTest::newRow("mask, default 0")
            << layered(Rgb, 8, 3, 4, 2, { red, masked(blue, 1, 0, 3, 2, values, 0) }).build() << QImage::Format_RGB888
            << QList<QList<int>> { { 0, 0, 255, 0, 0, 255 }, { 1, 0, 0, 0, 255, 255 }, { 2, 1, 255, 0, 0, 255 },
                   { 3, 0, 255, 0, 0, 255 } };
        QTest::newRow("mask, default 255")
            << layered(Rgb, 8, 3, 4, 2, { red, masked(blue, 1, 0, 3, 2, values, 255) }).build() << QImage::Format_RGB888
            << QList<QList<int>> { { 0, 0, 0, 0, 255, 255 }, { 2, 0, 255, 0, 0, 255 } };
        QTest::newRow("mask disabled")
            << layered(Rgb, 8, 3, 4, 2, { red, masked(blue, 1, 0, 3, 2, values, 0, 0x02) }).build()
            << QImage::Format_RGB888 << QList<QList<int>> { { 0, 0, 0, 0, 255, 255 }, { 2, 0, 0, 0, 255, 255 } };
        // With a vector mask too, the user mask is the "real" one, channel -3.
        TestLayer both = masked(blue, 1, 0, 3, 2, QByteArray(4, char(0)), 0);
        both.mask = maskRecord(1, 0, 3, 2, 0, 0).left(18) + QByteArray(1, char(0)) + QByteArray(1, char(0))
            + maskRecord(1, 0, 3, 2, 0, 0).left(16);
        both.channels << qMakePair(qint16(-3), values);
        QTest::newRow("real user mask") << layered(Rgb, 8, 3, 4, 2, { red, both }).build() << QImage::Format_RGB888
                                        << QList<QList<int>> { { 1, 0, 0, 0, 255, 255 }, { 2, 0, 255, 0, 0, 255 } };
        QTest::newRow("mask inverted")
            << layered(Rgb, 8, 3, 4, 2, { red, masked(blue, 1, 0, 3, 2, values, 0, 0x04) }).build()
            << QImage::Format_RGB888 << QList<QList<int>> { { 0, 0, 0, 0, 255, 255 }, { 1, 0, 255, 0, 0, 255 } };
    }
    {
        // The base covers the left half; the clipped green layer shows only there, and a
        // hidden base hides what is clipped to it.
        const TestLayer base = solid(0, 0, 2, 2, { 0, 0, 255 }, 255);
        TestLayer clipped = solid(0, 0, 4, 2, { 0, 255, 0 }, 255);
        clipped.clipping = 1;
        QTest::newRow("clipping") << layered(Rgb, 8, 3, 4, 2, { red, base, clipped }).build() << QImage::Format_RGB888
                                  << QList<QList<int>> { { 1, 0, 0, 255, 0, 255 }, { 2, 0, 255, 0, 0, 255 } };
        // A base wholly outside the document shows nothing of what is clipped to it.
        QTest::newRow("clipping base outside")
            << layered(Rgb, 8, 3, 4, 2, { red, solid(100, 100, 102, 102, { 0, 0, 255 }, 255), clipped }).build()
            << QImage::Format_RGB888 << QList<QList<int>> { { 1, 0, 255, 0, 0, 255 } };
        TestLayer hiddenBase = base;
        hiddenBase.flags = 0x02;
        QTest::newRow("hidden clipping base")
            << layered(Rgb, 8, 3, 4, 2, { red, hiddenBase, clipped }).build() << QImage::Format_RGB888
            << QList<QList<int>> { { 1, 0, 255, 0, 0, 255 }, { 2, 0, 255, 0, 0, 255 } };
    }
    {
        // Transparent where nothing covers: premultiplied RGBA, as the merged reader gives.
        const QList<TestLayer> layers = { solid(1, 0, 3, 1, { 200, 100, 50 }, 128) };
        QTest::newRow("transparent") << layered(Rgb, 8, 3, 4, 2, layers).build()
                                     << QImage::Format_RGBA8888_Premultiplied
                                     << QList<QList<int>> { { 0, 0, 0, 0, 0, 0 }, { 1, 0, 100, 50, 25, 128 } };
    }
    {
        // An isolated group at half opacity holding a multiply layer: the layer multiplies only
        // what is inside the group (nothing), so it is drawn as normal at half opacity.
        TestLayer multiply = solid(0, 0, 4, 2, { 0, 0, 255 }, 255);
        multiply.key = "mul ";
        TestLayer end = solid(0, 0, 0, 0, {});
        end.blocks = sectionDivider(3);
        TestLayer group = solid(0, 0, 0, 0, {});
        group.opacity = 128;
        group.blocks = sectionDivider(1, "norm");
        QTest::newRow("isolated group") << layered(Rgb, 8, 3, 4, 2, { red, end, multiply, group }).build()
                                        << QImage::Format_RGB888 << QList<QList<int>> { { 0, 0, 127, 0, 128, 255 } };
        // Pass-through: the multiply layer sees the red backdrop (giving black), and the
        // group's half opacity mixes that with the backdrop.
        group.blocks = sectionDivider(1, "pass");
        QTest::newRow("pass-through group") << layered(Rgb, 8, 3, 4, 2, { red, end, multiply, group }).build()
                                            << QImage::Format_RGB888 << QList<QList<int>> { { 0, 0, 127, 0, 0, 255 } };
        // Nested: an isolated group inside a hidden one draws nothing.
        TestLayer hidden = group;
        hidden.flags = 0x02;
        hidden.blocks = sectionDivider(2, "norm");
        QTest::newRow("nested in a hidden group")
            << layered(Rgb, 8, 3, 4, 2, { red, end, end, multiply, group, hidden }).build() << QImage::Format_RGB888
            << QList<QList<int>> { { 0, 0, 255, 0, 0, 255 } };

        // A group as a clipping base: the green layer clipped to it shows only where the group's
        // blue layer (the left half) is.
        TestLayer left = solid(0, 0, 2, 2, { 0, 0, 255 }, 255);
        TestLayer green = solid(0, 0, 4, 2, { 0, 255, 0 }, 255);
        green.clipping = 1;
        TestLayer base = group;
        base.opacity = 255;
        base.blocks = sectionDivider(1, "norm");
        QTest::newRow("group as clipping base")
            << layered(Rgb, 8, 3, 4, 2, { red, end, left, base, green }).build() << QImage::Format_RGB888
            << QList<QList<int>> { { 0, 0, 0, 255, 0, 255 }, { 1, 1, 0, 255, 0, 255 }, { 2, 0, 255, 0, 0, 255 },
                   { 3, 1, 255, 0, 0, 255 } };
        // A pass-through group clips to the union of what is drawn inside it: here its blue
        // layer at half alpha over the left half, and a nested isolated group's opaque blue on
        // the top row of the right half.
        TestLayer passBase = base;
        passBase.blocks = sectionDivider(1, "pass");
        TestLayer halfLeft = solid(0, 0, 2, 2, { 0, 0, 255 }, 128);
        TestLayer topRight = solid(2, 0, 4, 1, { 0, 0, 255 }, 255);
        QTest::newRow("pass-through group as clipping base")
            << layered(Rgb, 8, 3, 4, 2, { red, end, halfLeft, end, topRight, base, passBase, green }).build()
            << QImage::Format_RGB888
            << QList<QList<int>> { { 0, 0, 63, 128, 64, 255 }, { 1, 1, 63, 128, 64, 255 }, { 2, 0, 0, 255, 0, 255 },
                   { 3, 1, 255, 0, 0, 255 } };
        // A hidden group hides what is clipped to it, whatever lies below the group.
        base.flags = 0x02;
        QTest::newRow("hidden group as clipping base")
            << layered(Rgb, 8, 3, 4, 2, { red, end, left, base, green }).build() << QImage::Format_RGB888
            << QList<QList<int>> { { 0, 0, 255, 0, 0, 255 }, { 3, 1, 255, 0, 0, 255 } };
    }
    {
        // Grey with transparency: straight RGBA, the grey exact at any alpha.
        QTest::newRow("grey, transparent")
            << layered(Gray, 8, 1, 4, 2, { solid(1, 0, 3, 1, { 201 }, 3) }).build() << QImage::Format_RGBA8888
            << QList<QList<int>> { { 0, 0, 0, 0, 0, 0 }, { 1, 0, 201, 201, 201, 3 } };
    }
}

void PsdTest::layeredDocuments()
{
    QFETCH(QByteArray, data);
    QFETCH(QImage::Format, format);
    QFETCH(QList<QList<int>>, pixels);
    bool ok = false;
    const QImage image = readPsd(data, &ok);
    QVERIFY(ok);
    QCOMPARE(image.format(), format);
    for (const QList<int> &p : pixels) {
        QList<int> actual = rgbaAt(image, p[0], p[1]);
        if (format == QImage::Format_RGBA8888_Premultiplied) // compare what is stored
            actual = components8(image, p[0], p[1], 4);
        QCOMPARE(actual, p.mid(2));
    }
}

// Every channel compression gives the same composite: raw, PackBits, ZIP, ZIP with prediction.
void PsdTest::layeredCompressions_data()
{
    QTest::addColumn<int>("depth");
    for (int depth : { 8, 16, 32 })
        QTest::newRow(qPrintable(QStringLiteral("%1 bit").arg(depth))) << depth;
}

void PsdTest::layeredCompressions()
{
    QFETCH(int, depth);
    const int w = 7;
    const int h = 5;
    QList<TestLayer> layers;
    const QList<QByteArray> bgPlanes = randomPlanes(4, w, h, depth);
    TestLayer bg;
    bg.right = w;
    bg.bottom = h;
    bg.depth = depth;
    for (int c = -1; c < 3; ++c)
        bg.channels << qMakePair(qint16(c), bgPlanes[c + 1]);
    TestLayer top = bg;
    top.key = "scrn";
    top.left = 2;
    top.top = 1;
    top.channels.clear();
    const QList<QByteArray> topPlanes = randomPlanes(4, w - 2, h - 1, depth);
    for (int c = -1; c < 3; ++c)
        top.channels << qMakePair(qint16(c), topPlanes[c + 1]);
    const Psd raw = layered(Rgb, quint16(depth), 3, w, h, { bg, top }, false, depth == 8 ? nullptr : "Lr16");
    bool ok = false;
    const QImage expected = readPsd(raw.build(), &ok);
    QVERIFY(ok);
    QCOMPARE(expected.hasAlphaChannel(), true);
    for (quint16 compression : { 1, 2, 3 }) {
        bg.compression = top.compression = compression;
        const Psd other = layered(Rgb, quint16(depth), 3, w, h, { bg, top }, false, depth == 8 ? nullptr : "Lr16");
        QCOMPARE(readPsd(other.build()), expected);
    }
}

// 16-bit documents as the layer information block itself or as an "Lr16" block, a 32-bit
// grey one, a PSB, and CMYK: the formats the merged reader gives, and the arithmetic in float.
void PsdTest::layeredDeepAndWide()
{
    // 16-bit multiply of 0.5 by 0.5, on opaque pixels: 0.25.
    TestLayer bg;
    bg.right = 2;
    bg.bottom = 1;
    bg.depth = 16;
    for (int c = 0; c < 3; ++c)
        bg.channels << qMakePair(qint16(c), plane16({ 32768, 65535 }));
    TestLayer top = bg;
    top.key = "mul ";
    for (const char *deep : { static_cast<const char *>(nullptr), "Lr16" }) {
        const QImage image = readPsd(layered(Rgb, 16, 3, 2, 1, { bg, top }, false, deep).build());
        QCOMPARE(image.format(), QImage::Format_RGBX64);
        QCOMPARE(components16(image, 0, 0, 4), QList<int>({ 16384, 16384, 16384, 65535 }));
        QCOMPARE(components16(image, 1, 0, 4), QList<int>({ 65535, 65535, 65535, 65535 }));
    }
    // 32-bit grey, as the merged reader, gives 16-bit grey; a PSB (8-byte lengths) too.
    TestLayer grey;
    grey.right = 2;
    grey.bottom = 1;
    grey.depth = 32;
    grey.channels << qMakePair(qint16(0), plane32({ 0.5f, 1.0f }));
    for (bool psb : { false, true }) {
        const QImage image = readPsd(layered(Gray, 32, 1, 2, 1, { grey }, psb, "Lr32").build());
        QCOMPARE(image.format(), QImage::Format_Grayscale16);
        QCOMPARE(components16(image, 0, 0, 2), QList<int>({ 32768, 65535 }));
    }
    // A PSB at 8 bits keeps its layers in the layer information block, with 8-byte lengths.
    const QImage psb8 = readPsd(layered(Rgb, 8, 3, 4, 2, { solid(0, 0, 4, 2, { 10, 20, 30 }) }, true).build());
    QCOMPARE(components8(psb8, 3, 1, 3), QList<int>({ 10, 20, 30 }));
    // CMYK: the stored samples are inverted ink; no ink is white, full black is black.
    TestLayer ink;
    ink.right = 2;
    ink.bottom = 1;
    for (int c = 0; c < 4; ++c)
        ink.channels << qMakePair(qint16(c), plane8({ 255, c == 3 ? 0 : 255 }));
    const QImage cmyk = readPsd(layered(Cmyk, 8, 4, 2, 1, { ink }).build());
    QCOMPARE(cmyk.format(), QImage::Format_RGB888);
    QCOMPARE(components8(cmyk, 0, 0, 3), QList<int>({ 255, 255, 255 }));
    QCOMPARE(components8(cmyk, 1, 0, 3), QList<int>({ 0, 0, 0 }));
}

// Dissolve draws each pixel fully or not at all; about as many as the opacity says.
void PsdTest::layeredDissolve()
{
    TestLayer top = solid(0, 0, 64, 64, { 0, 0, 255 });
    top.key = "diss";
    top.opacity = 64;
    const QImage image = readPsd(layered(Rgb, 8, 3, 64, 64, { solid(0, 0, 64, 64, { 255, 0, 0 }), top }).build());
    QCOMPARE(image.format(), QImage::Format_RGB888);
    int blue = 0;
    for (int y = 0; y < 64; ++y) {
        for (int x = 0; x < 64; ++x) {
            const QList<int> p = components8(image, x, y, 3);
            QVERIFY(p == QList<int>({ 255, 0, 0 }) || p == QList<int>({ 0, 0, 255 }));
            blue += p[2] == 255;
        }
    }
    QVERIFY2(blue > 4096 / 4 - 200 && blue < 4096 / 4 + 200, qPrintable(QString::number(blue)));
    QCOMPARE(readPsd(layered(Rgb, 8, 3, 64, 64, { solid(0, 0, 64, 64, { 255, 0, 0 }), top }).build()), image);
}

// Adjustment layers are skipped with one message; documents without layers, and colour modes
// without a composite, are refused with theirs.
void PsdTest::layeredPixellessAndModes()
{
    TestLayer adjustment = solid(0, 0, 4, 2, { 0, 0, 0 });
    adjustment.blocks = block("levl", QByteArray(4, 0));
    const QList<TestLayer> layers = { solid(0, 0, 4, 2, { 9, 8, 7 }), adjustment, adjustment };
    QTest::ignoreMessage(QtDebugMsg, "Skipped layers without pixel data (adjustment or fill layers): 2");
    const QImage image = readPsd(layered(Rgb, 8, 3, 4, 2, layers).build());
    QCOMPARE(components8(image, 0, 0, 3), QList<int>({ 9, 8, 7 }));

    TestLayer unknown = solid(0, 0, 4, 2, { 1, 2, 3 });
    unknown.key = "zzzz";
    QTest::ignoreMessage(QtDebugMsg, "Composited layers of unknown blend modes as normal: 1");
    QCOMPARE(components8(readPsd(layered(Rgb, 8, 3, 4, 2, { unknown }).build()), 3, 1, 3), QList<int>({ 1, 2, 3 }));

    QTest::ignoreMessage(QtWarningMsg, "Cannot composite the layers of this document. color_mode: 9 depth: 8");
    QVERIFY(readPsd(layered(Lab, 8, 3, 4, 2, { solid(0, 0, 4, 2, { 9, 8, 7 }) }).build()).isNull());

    Psd none = layered(Rgb, 8, 3, 4, 2, {});
    none.layerSection = layerSection(0, false);
    QTest::ignoreMessage(QtDebugMsg, "No merged data found");
    QVERIFY(readPsd(none.build()).isNull());
}

// Hostile layer sections fail cleanly and at once.
void PsdTest::layeredBadInput_data()
{
    QTest::addColumn<QByteArray>("data");
    const Psd good = layered(Rgb, 8, 3, 4, 2, { solid(0, 0, 4, 2, { 1, 2, 3 }, 200) });
    const QByteArray bytes = good.build();
    for (int cut : { 40, 120, 200 })
        QTest::newRow(qPrintable(QStringLiteral("cut at %1").arg(cut)))
            << bytes.left(bytes.size() - good.planes.size() * 8 - cut);
    {
        TestLayer huge = solid(0, 0, 4, 2, { 1, 2, 3 });
        huge.right = 300001;
        huge.channels.clear();
        QTest::newRow("layer wider than any document") << layered(Rgb, 8, 3, 4, 2, { huge }).build();
    }
    {
        Psd p = good;
        QByteArray s = p.layerSection;
        s[4 + 2 + 16 + 2 + 2] = char(0x7F); // the first channel's length
        p.layerSection = s;
        QTest::newRow("channel longer than the section") << p.build();
    }
    {
        TestLayer zip = solid(0, 0, 4, 2, { 1, 2, 3 });
        zip.compression = 2;
        Psd p = layered(Rgb, 8, 3, 4, 2, { zip });
        QByteArray s = p.layerSection;
        const qsizetype at = s.lastIndexOf(QByteArray::fromHex("78da")); // the last channel's stream
        QVERIFY(at > 0);
        s[at + 4] = char(s[at + 4] ^ 0x55);
        p.layerSection = s;
        QTest::newRow("damaged zlib channel") << p.build();
    }
    {
        TestLayer bomb = solid(0, 0, 4, 2, { 1, 2, 3 });
        bomb.compression = 2;
        Psd p = layered(Rgb, 8, 3, 4, 2, { bomb });
        bomb.channels[0].second += QByteArray(32 << 20, 'x'); // inflates far past the channel
        p = layered(Rgb, 8, 3, 4, 2, { bomb });
        QTest::newRow("zlib bomb") << p.build();
    }
    {
        Psd p = good;
        p.layerSection = layeredSection({ solid(0, 0, 4, 2, { 1, 2, 3 }) }, false).left(30);
        QTest::newRow("records cut by the section") << p.build();
    }
}

void PsdTest::layeredBadInput()
{
    QFETCH(QByteArray, data);
    QElapsedTimer timer;
    timer.start();
    bool ok = true;
    QTest::failOnWarning(QRegularExpression(QStringLiteral("^(?!Too many|Compositing)")));
    const QImage image = readPsd(data, &ok);
    QVERIFY(!ok);
    QVERIFY(image.isNull());
    TestCommon::SequentialDevice pipe(data);
    PSDHandler handler;
    handler.setDevice(&pipe);
    QImage piped;
    QVERIFY(!handler.read(&piped));
    QVERIFY2(timer.elapsed() < TestCommon::workBound(3000), "a hostile layer section made the reader work");
}

// The allocation limit covers the canvas and the layer buffers, and many large layers meet the
// work budget before any is decoded.
void PsdTest::layeredBounds()
{
    TestLayer big = solid(0, 0, 0, 0, {});
    big.right = 4000;
    big.bottom = 4000;
    big.compression = 2;
    for (int c = 0; c < 3; ++c)
        big.channels << qMakePair(qint16(c), QByteArray());
    // Each channel's data is one byte short of a stream: the limit refuses the document first.
    const int oldLimit = QImageReader::allocationLimit();
    QImageReader::setAllocationLimit(64);
    QTest::ignoreMessage(QtWarningMsg,
        QRegularExpression(QStringLiteral("^Compositing the layers needs more memory than the allocation limit")));
    QVERIFY(readPsd(layered(Rgb, 8, 3, 4000, 4000, { big }).build()).isNull());
    QImageReader::setAllocationLimit(oldLimit);

    QList<TestLayer> many;
    big.right = big.bottom = 300000;
    for (int i = 0; i < 40; ++i)
        many << big;
    QElapsedTimer timer;
    timer.start();
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Too many layer samples to composite")));
    QVERIFY(readPsd(layered(Rgb, 8, 3, 16, 16, many).build()).isNull());
    QVERIFY(timer.elapsed() < TestCommon::workBound(2000));
}

// A document with a merged image is read from it, whatever its layers hold.
void PsdTest::mergedImageWins()
{
    Psd psd = rgb8({ 10, 20 }, { 30, 40 }, { 50, 60 });
    psd.layerSection = layeredSection({ solid(0, 0, 2, 1, { 200, 200, 200 }) }, false);
    psd.addResource(1057, QByteArray("\x00\x00\x00\x01\x01", 5));
    const QImage image = readPsd(psd.build());
    QCOMPARE(components8(image, 0, 0, 3), QList<int>({ 10, 30, 50 }));
}

// Records and channels are read front to back, in the order the file stores them (GIMP puts
// transparency first): a pipe gives the same composite as a buffer.
void PsdTest::layeredOnPipes()
{
    for (const char *file :
        { "psd/gimp-structure.psd", "psd/im-layers-rgb16.psd", "psd/im-layers-rgb8.psb", "psd/fx-all.psd" }) {
        const QByteArray data = TestCommon::readFixture(QString::fromLatin1(file));
        QVERIFY(!data.isEmpty());
        TestCommon::SequentialDevice pipe(data, 100);
        PSDHandler handler;
        handler.setDevice(&pipe);
        QImage image;
        QVERIFY2(handler.read(&image), file);
        QCOMPARE(image, readPsd(data));
    }
}

namespace {

// The tall documents' ZIP streams are deflated quickly: their random samples would keep the
// best compression busy for most of the tests' time.
constexpr int TallZipLevel = 1;

// A layer of a tall document, its samples from a seed of its own so that no two layers match.
TestLayer tallLayer(quint32 seed, qint32 left, qint32 top, qint32 right, qint32 bottom, int depth, bool alpha,
    const char *key, quint16 compression)
{
    TestLayer layer;
    layer.left = left;
    layer.top = top;
    layer.right = right;
    layer.bottom = bottom;
    layer.depth = depth;
    layer.key = key;
    layer.compression = compression;
    layer.zipLevel = TallZipLevel;
    for (int c = alpha ? -1 : 0; c < 3; ++c)
        layer.channels << qMakePair(
            qint16(c), randomPlanes(1, right - left, bottom - top, depth, seed * 7 + quint32(c + 1))[0]);
    return layer;
}

// The compositor's bands of an RGB document TallWidth pixels wide hold 4096 rows at 8 bits,
// 2048 at 16 and 1024 in floats.
constexpr int TallWidth = 64;
int tallHeight(int depth)
{
    return depth == 8 ? 6000 : 3000; // two bands at 8 and 16 bits, three in floats
}

// Taller than one band of the compositor at every depth: layers and masks that begin and end
// inside bands and past the document's edges, clipping (to layers and to groups), a pass-through
// group with a mask and an isolated group at part opacity, dissolve. Without the background the result has
// transparency; with "late" only its last rows have.
QByteArray tallDocument(int depth, quint16 compression, bool background, bool late)
{
    const int w = TallWidth;
    const int h = tallHeight(depth);
    QList<TestLayer> layers;
    if (background)
        layers << tallLayer(1, 0, 0, w, late ? h - 3 : h, depth, false, "norm", compression);
    layers << tallLayer(2, 0, -50, w, h / 2 + 7, depth, true, "mul ", compression);
    TestLayer masked = tallLayer(3, -1, h / 3, w + 1, h + 40, depth, true, "scrn", compression);
    masked.opacity = 200;
    masked.mask = maskRecord(0, h / 4, w, 2 * h / 3, 255, 0);
    masked.maskLeft = 0;
    masked.maskTop = h / 4;
    masked.maskRight = w;
    masked.maskBottom = 2 * h / 3;
    masked.channels << qMakePair(qint16(-2), randomPlanes(1, w, 2 * h / 3 - h / 4, depth, 4)[0]);
    layers << masked;
    TestLayer clipped = tallLayer(5, 0, 0, w, h, depth, true, "hue ", compression);
    clipped.clipping = 1;
    layers << clipped;
    TestLayer end;
    end.blocks = sectionDivider(3);
    end.depth = depth;
    end.compression = compression;
    layers << end << tallLayer(6, 0, h / 5, w, h - h / 7, depth, true, "over", compression);
    TestLayer pass;
    pass.blocks = sectionDivider(1, "pass");
    pass.depth = depth;
    pass.compression = compression;
    pass.zipLevel = TallZipLevel;
    pass.opacity = 180;
    pass.mask = maskRecord(0, h / 6, w, h / 2, 0, 0);
    pass.maskLeft = 0;
    pass.maskTop = h / 6;
    pass.maskRight = w;
    pass.maskBottom = h / 2;
    pass.channels << qMakePair(qint16(-2), randomPlanes(1, w, h / 2 - h / 6, depth, 7)[0]);
    // Both groups are clipping bases.
    TestLayer overPass = tallLayer(10, 0, h / 9, w, h, depth, true, "mul ", compression);
    overPass.clipping = 1;
    layers << pass << overPass;
    TestLayer dissolve = tallLayer(8, 0, 1000, w, h - 1000, depth, true, "diss", compression);
    dissolve.opacity = 100;
    layers << dissolve << end << tallLayer(9, 0, h / 8, w, h / 8 * 7, depth, true, "lite", compression);
    TestLayer group;
    group.blocks = sectionDivider(1, "norm");
    group.opacity = 150;
    TestLayer overGroup = tallLayer(11, 0, 0, w, h / 3 * 2, depth, true, "norm", compression);
    overGroup.clipping = 1;
    layers << group << overGroup;
    return layered(Rgb, quint16(depth), 3, w, h, layers, false, depth == 8 ? nullptr : "Lr16").build();
}

// A file that counts the seeks back to data before its position.
class CountingFile : public TestCommon::RandomAccessDevice
{
public:
    using RandomAccessDevice::RandomAccessDevice;
    bool seek(qint64 pos) override
    {
        backwardSeeks += pos < this->pos();
        return RandomAccessDevice::seek(pos);
    }
    int backwardSeeks = 0;
    qint64 bytesRead = 0;

protected:
    qint64 readData(char *out, qint64 maxSize) override
    {
        const qint64 got = RandomAccessDevice::readData(out, maxSize);
        bytesRead += std::max<qint64>(got, 0);
        return got;
    }
};

// The whole-layer composite of a pipe, which holds every layer at once.
QImage readPiped(const QByteArray &data, bool *ok)
{
    TestCommon::SequentialDevice pipe(data, 1 << 16);
    PSDHandler handler;
    handler.setDevice(&pipe);
    QImage image;
    *ok = handler.read(&image);
    return image;
}

} // namespace

// A file is composited a band of rows at a time, a pipe one whole layer after another: every
// compression and depth, with and without transparency, must give the same image.
void PsdTest::layeredBands_data()
{
    QTest::addColumn<int>("depth");
    QTest::addColumn<int>("compression");
    QTest::addColumn<bool>("background");
    QTest::addColumn<bool>("late");
    QTest::addColumn<QImage::Format>("format");
    const QImage::Format opaque[] = { QImage::Format_RGB888, QImage::Format_RGBX64, QImage::Format_RGBX32FPx4 };
    const QImage::Format transparent[] = { QImage::Format_RGBA8888_Premultiplied, QImage::Format_RGBA64_Premultiplied,
        QImage::Format_RGBA32FPx4_Premultiplied };
    for (int d = 0; d < 3; ++d) {
        const int depth = 8 << d;
        for (int compression = 0; compression < 4; ++compression) {
            const QString name = QStringLiteral("%1 bit, compression %2").arg(depth).arg(compression);
            QTest::newRow(qPrintable(name + QStringLiteral(", opaque")))
                << depth << compression << true << false << opaque[d];
            if (compression % 2) // PackBits and ZIP with prediction stand for both kinds of rows
                QTest::newRow(qPrintable(name + QStringLiteral(", transparent")))
                    << depth << compression << false << false << transparent[d];
        }
        // Transparency found only in the last band: the composite starts again with alpha.
        QTest::newRow(qPrintable(QStringLiteral("%1 bit, transparent in the last rows").arg(depth)))
            << depth << 1 << true << true << transparent[d];
    }
}

void PsdTest::layeredBands()
{
    QFETCH(int, depth);
    QFETCH(int, compression);
    QFETCH(bool, background);
    QFETCH(bool, late);
    QFETCH(QImage::Format, format);
    const QByteArray data = tallDocument(depth, quint16(compression), background, late);
    bool ok = false;
    const QImage image = readPsd(data, &ok);
    QVERIFY(ok);
    QCOMPARE(image.format(), format);
    const QImage piped = readPiped(data, &ok);
    QVERIFY(ok);
    QCOMPARE(image, piped);
    // On a file the layers were read band by band, every band going back to the rows of the
    // layers below, and not whole, front to back, as a pipe reads them.
    CountingFile file(data);
    PSDHandler handler;
    handler.setDevice(&file);
    QImage fromFile;
    QVERIFY(handler.read(&fromFile));
    QCOMPARE(fromFile, image);
    QVERIFY(file.backwardSeeks > 0);
    if (late) { // opaque down to the last rows, which hold only the layers with transparency
        QCOMPARE(image.pixelColor(0, image.height() - 4).alpha(), 255);
        QVERIFY(image.pixelColor(0, image.height() - 1).alpha() < 255);
    }
}

// Damage that only a late band reaches: the file, read in bands, refuses the document with the
// message, naming the layer, that reading the layers whole gives.
void PsdTest::layeredBandsBadInput_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<int>("layer");
    const QByteArray zip = tallDocument(8, 2, true, false);
    const qsizetype mergedBytes = 3 * TallWidth * tallHeight(8) + 2; // the blank merged image after the layers
    {
        // The stream of the background's first channel, damaged a little before its end: in
        // the rows of the second band. The stream is found whole, as a zlib header could also
        // turn up inside the deflated samples.
        const TestLayer background = tallLayer(1, 0, 0, TallWidth, tallHeight(8), 8, false, "norm", 2);
        const QByteArray stream = zlibStream(background.channels[0].second, TallZipLevel);
        QByteArray damaged = zip;
        const qsizetype at = damaged.indexOf(stream);
        QVERIFY(at > 0);
        const qsizetype near = at + stream.size() - 10;
        damaged[near] = char(damaged[near] ^ 0x5A);
        QTest::newRow("zlib stream damaged in its last rows") << damaged << 0;
    }
    {
        // A PackBits document cut inside the data of its top pixel layer (the one clipped to the
        // last group).
        const QByteArray packed = tallDocument(8, 1, true, false);
        const qsizetype layersEnd = packed.size() - mergedBytes - 4; // the global mask's length
        QTest::newRow("cut in the top layer") << packed.left(layersEnd - 100) << 12;
    }
}

void PsdTest::layeredBandsBadInput()
{
    QFETCH(QByteArray, data);
    QFETCH(int, layer);
    const QByteArray message = "Error while reading the channels of layer " + QByteArray::number(layer);
    QTest::ignoreMessage(QtDebugMsg, message.constData());
    bool ok = true;
    QVERIFY(readPsd(data, &ok).isNull());
    QTest::ignoreMessage(QtDebugMsg, message.constData());
    QVERIFY(readPiped(data, &ok).isNull());
    QVERIFY(!ok);
}

// A zlib stream damaged in the last band, in a layer above the others: the bands have read every
// layer below it by then, so they report its record as a whole read does, without reading the
// layers again.
void PsdTest::layeredBandsReportTheirFailure()
{
    const int h = tallHeight(8);
    const TestLayer lighten = tallLayer(9, 0, h / 8, TallWidth, h / 8 * 7, 8, true, "lite", 2);
    const QByteArray stream = zlibStream(lighten.channels[0].second, TallZipLevel);
    QByteArray data = tallDocument(8, 2, true, false);
    const qsizetype at = data.indexOf(stream);
    QVERIFY(at > 0);
    const qsizetype near = at + stream.size() - 10;
    data[near] = char(data[near] ^ 0x5A);
    const char *message = "Error while reading the channels of layer 10";
    QTest::ignoreMessage(QtDebugMsg, message);
    bool ok = true;
    QVERIFY(readPiped(data, &ok).isNull());
    QVERIFY(!ok);
    CountingFile file(data);
    PSDHandler handler;
    handler.setDevice(&file);
    QImage image;
    QTest::ignoreMessage(QtDebugMsg, message);
    QVERIFY(!handler.read(&image));
    QVERIFY(image.isNull());
    QVERIFY(file.backwardSeeks > 0); // read in bands
    // Reading the layers whole after the bands would take their bytes a second time.
    QVERIFY2(file.bytesRead < data.size() * 3 / 2, qPrintable(QString::number(file.bytesRead)));
}

namespace {

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define LUMO_PSD_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(LUMO_PSD_ASAN)
#define LUMO_PSD_ASAN 1
#endif

// The process's peak resident size in KiB (VmHWM), and a reset of it; -1 where Linux does not
// tell or the peak cannot be reset. AddressSanitizer keeps freed memory resident for a while,
// which makes the peak say nothing about a read.
qint64 peakResidentKib()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

bool resetPeakResident()
{
#ifdef LUMO_PSD_ASAN
    return false;
#endif
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    return clear.open(QIODevice::WriteOnly) && clear.write("5") == 1;
}

} // namespace

// Thousands of small ZIP layers across the boundary of two bands would each keep a zlib stream
// from one band to the next: far more memory than the whole layers need. The composite stays
// within what reading them whole takes, and gives the same image.
void PsdTest::layeredBandsManyLayers()
{
    const int w = 2;
    const int h = 140000; // two bands of 8-bit RGB, the second from row 131072
    QList<TestLayer> layers;
    layers << tallLayer(1, 0, 0, w, h, 8, false, "norm", 2);
    for (int i = 0; i < 4000; ++i) {
        TestLayer small = solid(0, 131070, w, 131074, { i % 256, 7, 200 }, 100);
        small.compression = 2;
        layers << small;
    }
    const QByteArray data = layered(Rgb, 8, 3, w, h, layers).build();
    const bool measured = resetPeakResident();
    const qint64 before = peakResidentKib();
    bool ok = false;
    const QImage image = readPsd(data, &ok);
    const qint64 grown = peakResidentKib() - before;
    QVERIFY(ok);
    QCOMPARE(readPiped(data, &ok), image);
    if (!measured || before < 0)
        QSKIP("the peak resident size is not available here");
    // 12000 open streams would take well over 100 MiB.
    QVERIFY2(grown < 48 * 1024, qPrintable(QStringLiteral("%1 KiB").arg(grown)));
}

// Layer effects, drawn when a document is composited from its layers: documents built by
// make-effects-fixtures.py from the effects blocks' layout, against the pixels that script computes
// for the reader's approximation with distances of its own.
void PsdTest::layerEffects_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QImage::Format>("format");
    QTest::addColumn<double>("tolerance");
    QTest::addColumn<QString>("message");
    const QString none;
    const QString skipped = QStringLiteral("Skipped layer effects that are not drawn: FrFX ebbl");
    const QString damaged = QStringLiteral("Skipped a damaged or unknown layer effects block");
    QTest::newRow("colour overlay") << "fx-overlay.psd" << QImage::Format_RGB888 << 2.0 << none;
    QTest::newRow("colour overlay, multiply") << "fx-overlay-multiply.psd" << QImage::Format_RGB888 << 2.0 << none;
    QTest::newRow("colour overlay, fill opacity") << "fx-overlay-fill.psd" << QImage::Format_RGB888 << 2.0 << none;
    QTest::newRow("outline: no fill, stroke, shadow knocked out")
        << "fx-outline.psd" << QImage::Format_RGB888 << 2.0 << none;
    QTest::newRow("stroke outside") << "fx-stroke-outside.psd" << QImage::Format_RGB888 << 2.0 << none;
    QTest::newRow("stroke inside") << "fx-stroke-inside.psd" << QImage::Format_RGB888 << 2.0 << none;
    QTest::newRow("stroke centre") << "fx-stroke-center.psd" << QImage::Format_RGB888 << 2.0 << none;
    QTest::newRow("drop shadow, spread, layer opacity") << "fx-shadow.psd" << QImage::Format_RGB888 << 2.0 << none;
    QTest::newRow("drop shadow at the global angle") << "fx-shadow-global.psd" << QImage::Format_RGB888 << 2.0 << none;
    QTest::newRow("outer glow") << "fx-glow.psd" << QImage::Format_RGB888 << 2.0 << none;
    QTest::newRow("four effects") << "fx-all.psd" << QImage::Format_RGB888 << 2.0 << none;
    QTest::newRow("four effects, grey") << "fx-all-gray.psd" << QImage::Format_Grayscale8 << 2.0 << none;
    QTest::newRow("four effects, 16 bits") << "fx-all-16.psd" << QImage::Format_RGBX64 << 300.0 << none;
    QTest::newRow("one effect off") << "fx-one-off.psd" << QImage::Format_RGB888 << 2.0 << none;
    QTest::newRow("master switch off") << "fx-master-off.psd" << QImage::Format_RGB888 << 1.0 << none;
    QTest::newRow("older block") << "fx-lrfx.psd" << QImage::Format_RGB888 << 2.0
                                 << QStringLiteral("Skipped layer effects that are not drawn: isdw");
    QTest::newRow("older block hidden") << "fx-lrfx-hidden.psd" << QImage::Format_RGB888 << 1.0 << none;
    QTest::newRow("newer block wins") << "fx-lrfx-and-lfx2.psd" << QImage::Format_RGB888 << 2.0 << none;
    QTest::newRow("effects not drawn") << "fx-skipped.psd" << QImage::Format_RGB888 << 2.0 << skipped;
    QTest::newRow("damaged count") << "fx-damaged-count.psd" << QImage::Format_RGB888 << 1.0 << damaged;
    QTest::newRow("damaged type") << "fx-damaged-type.psd" << QImage::Format_RGB888 << 1.0 << damaged;
    QTest::newRow("damaged older block") << "fx-damaged-lrfx.psd" << QImage::Format_RGB888 << 1.0 << damaged;
    QTest::newRow("sizes clamped") << "fx-clamped.psd" << QImage::Format_RGB888 << 2.0 << none;
    QTest::newRow("merged image unchanged") << "fx-merged.psd" << QImage::Format_RGB888 << 0.0 << none;
}

void PsdTest::layerEffects()
{
    QFETCH(QString, file);
    QFETCH(QImage::Format, format);
    QFETCH(double, tolerance);
    QFETCH(QString, message);
    if (!message.isEmpty()) { // read from memory, then from the file
        QTest::ignoreMessage(QtDebugMsg, qPrintable(message));
        QTest::ignoreMessage(QtDebugMsg, qPrintable(message));
    }
    LUMO_CHECK_FIXTURE(QStringLiteral("psd/") + file, QStringLiteral("psd/") + file + ".png", format, tolerance, true);
}

namespace {

// An "lfx2" block of effects, each a class key and its number items (units of pixels or
// percent), and a black colour.
QByteArray effectsBlock(const QList<QPair<const char *, QList<QPair<const char *, double>>>> &effects)
{
    const auto key = [](QByteArray &b, const char *k) {
        put32(b, 0);
        b.append(k, 4);
    };
    const auto descriptorStart = [&](QByteArray &b, const char *cls, quint32 count) {
        put32(b, 1); // an empty name with its null
        put16(b, 0);
        key(b, cls);
        put32(b, count);
    };
    QByteArray d;
    put32(d, 0);
    put32(d, 16);
    descriptorStart(d, "null", quint32(effects.size()));
    for (const auto &effect : effects) {
        key(d, effect.first);
        d.append("Objc", 4);
        descriptorStart(d, effect.first, quint32(effect.second.size() + 1));
        for (const auto &item : effect.second) {
            key(d, item.first);
            d.append("UntF#Pxl", 8);
            quint64 bits;
            std::memcpy(&bits, &item.second, sizeof bits);
            put64(d, bits);
        }
        key(d, "Clr ");
        d.append("Objc", 4);
        descriptorStart(d, "RGBC", 0);
    }
    return block("lfx2", d);
}

// The documents of make-bombs.py, written once into a folder of the test's own; empty when
// python is missing or the script fails.
QString bombFolder()
{
    static QTemporaryDir dir;
    static const bool made = [] {
        if (!dir.isValid())
            return false;
        QProcess script;
        script.start(QStringLiteral("/usr/bin/python3"),
            { TestCommon::fixturePath(QStringLiteral("psd/make-bombs.py")), dir.path() });
        return script.waitForFinished(120000) && script.exitStatus() == QProcess::NormalExit && script.exitCode() == 0;
    }();
    return made ? dir.path() : QString();
}

} // namespace

// The effects' buffers and work count against the compositor's bounds before anything is decoded.
void PsdTest::layerEffectsBounds()
{
    const QByteArray glow = effectsBlock({ { "OrGl", { { "blur", 20 } } } });
    TestLayer layer = solid(0, 0, 2000, 2000, { 200, 30, 30 });
    layer.compression = 2;
    const int oldLimit = QImageReader::allocationLimit();
    QImageReader::setAllocationLimit(60); // above the plain composite, below it with the glow's planes
    QVERIFY(!readPsd(layered(Rgb, 8, 3, 2000, 2000, { layer }).build()).isNull());
    layer.blocks = glow;
    QTest::ignoreMessage(QtWarningMsg,
        QRegularExpression(QStringLiteral("^Compositing the layers needs more memory than the allocation limit")));
    QVERIFY(readPsd(layered(Rgb, 8, 3, 2000, 2000, { layer }).build()).isNull());
    QImageReader::setAllocationLimit(oldLimit);

    // Layers whose effects each go over the whole document: refused at once, though their samples
    // alone stay within the work budget (and without a limit on the memory). Each channel's data
    // is one byte short of a stream.
    TestLayer big = solid(0, 0, 0, 0, {});
    big.right = big.bottom = 4000;
    big.compression = 2;
    for (int c = 0; c < 3; ++c)
        big.channels << qMakePair(qint16(c), QByteArray());
    big.blocks = effectsBlock({ { "DrSh", { { "blur", 250 }, { "Dstn", 1e9 } } }, { "OrGl", { { "blur", 1e6 } } },
        { "SoFi", {} }, { "FrFX", { { "Sz  ", 250 } } } });
    QList<TestLayer> many;
    for (int i = 0; i < 24; ++i)
        many << big;
    QImageReader::setAllocationLimit(0);
    QElapsedTimer timer;
    timer.start();
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Too many layer samples to composite")));
    QVERIFY(readPsd(layered(Rgb, 8, 3, 4000, 4000, many).build()).isNull());
    QVERIFY(timer.elapsed() < TestCommon::workBound(2000));
    QImageReader::setAllocationLimit(oldLimit);

    // A descriptor of more values than any layer's effects take is refused, not held, and the
    // layer is drawn without it.
    QList<QPair<const char *, double>> items;
    for (int i = 0; i < 30000; ++i)
        items << qMakePair("blur", 5.0);
    TestLayer swollen = solid(0, 0, 2, 1, { 200, 30, 30 });
    swollen.blocks = effectsBlock({ { "OrGl", items } });
    QTest::ignoreMessage(QtDebugMsg, "Skipped a damaged or unknown layer effects block");
    const QImage image = readPsd(layered(Rgb, 8, 3, 2, 1, { swollen }).build());
    QCOMPARE(image.pixel(0, 0), qRgb(200, 30, 30));
}

// Layers are charged for what they decode against a budget that grows with the canvas: a few
// megabytes of ZIP layers far larger than their canvas, or thousands of layers of its size, are
// refused at once; a long thin document whose one layer fills it is charged for the bands it
// holds, not for a whole canvas and layer, and reads.
void PsdTest::layeredWorkByCanvas_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<bool>("refused");
    QTest::newRow("nine 30000x30000 ZIP layers on a 1x1 canvas") << "bomb-huge-layers.psd" << true;
    QTest::newRow("2000 ZIP layers of a 1024x1024 canvas") << "bomb-many-layers.psd" << true;
    QTest::newRow("300000x100 PSB, one full layer") << "wide-one-layer.psb" << false;
}

void PsdTest::layeredWorkByCanvas()
{
    QFETCH(QString, file);
    QFETCH(bool, refused);
    const QString folder = bombFolder();
    if (folder.isEmpty())
        QSKIP("python3 could not write the documents");
    const QByteArray data = TestCommon::readFile(folder + QLatin1Char('/') + file);
    QVERIFY(!data.isEmpty());
    if (refused)
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Too many layer samples to composite")));
    QElapsedTimer timer;
    timer.start();
    bool ok = false;
    const QImage image = readPsd(data, &ok);
    const qint64 elapsed = timer.elapsed();
    QCOMPARE(ok, !refused);
    if (refused) {
        QVERIFY2(elapsed < TestCommon::workBound(1000), qPrintable(QStringLiteral("%1 ms").arg(elapsed)));
        // A pipe, where no channel's compression can be looked at beforehand, refuses as early.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Too many layer samples to composite")));
        timer.start();
        QVERIFY(readPiped(data, &ok).isNull());
        QVERIFY2(
            timer.elapsed() < TestCommon::workBound(1000), qPrintable(QStringLiteral("%1 ms").arg(timer.elapsed())));
        return;
    }
    QCOMPARE(image.size(), QSize(300000, 100));
    QCOMPARE(image.format(), QImage::Format_RGBA8888_Premultiplied);
    // Half transparent red on the left, opaque red on the right.
    for (int y : { 0, 99 }) {
        QCOMPARE(components8(image, 0, y, 4), QList<int>({ 128, 0, 0, 128 }));
        QCOMPARE(components8(image, 149999, y, 4), QList<int>({ 128, 0, 0, 128 }));
        QCOMPARE(components8(image, 150000, y, 4), QList<int>({ 255, 0, 0, 255 }));
        QCOMPARE(components8(image, 299999, y, 4), QList<int>({ 255, 0, 0, 255 }));
    }
}

// The budget's floor lets a small canvas hold layers larger than it; the host's allocation limit
// caps the budget of a larger one.
void PsdTest::layeredWorkBudget_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<int>("limit"); // MiB, 0 for none
    QTest::addColumn<bool>("refused");
    auto layers = [](int count, int side, int colours) {
        QList<TestLayer> list;
        for (int i = 0; i < count; ++i) {
            TestLayer layer = solid(0, 0, side, side, QList<int>(colours, i % 256), 255);
            layer.compression = 2;
            list << layer;
        }
        return list;
    };
    // 2^26 layer pixels at least: 64 layers of 1000x1000 on a 16x16 canvas, not 70.
    QTest::newRow("small canvas, within the floor")
        << layered(Gray, 8, 1, 16, 16, layers(64, 1000, 1)).build() << 0 << false;
    QTest::newRow("small canvas, beyond the floor")
        << layered(Gray, 8, 1, 16, 16, layers(70, 1000, 1)).build() << 0 << true;
    // 70 layers of a 512x512 canvas: within 256 a canvas pixel, beyond 16 a byte of a 1 MiB limit.
    const QByteArray many = layered(Rgb, 8, 3, 512, 512, layers(70, 512, 3)).build();
    QTest::newRow("no allocation limit") << many << 0 << false;
    QTest::newRow("1 MiB allocation limit") << many << 1 << true;
}

void PsdTest::layeredWorkBudget()
{
    QFETCH(QByteArray, data);
    QFETCH(int, limit);
    QFETCH(bool, refused);
    const int oldLimit = QImageReader::allocationLimit();
    QImageReader::setAllocationLimit(limit);
    if (refused)
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Too many layer samples to composite")));
    bool ok = false;
    readPsd(data, &ok);
    QImageReader::setAllocationLimit(oldLimit);
    QCOMPARE(ok, !refused);
}

// Three 8-bit planes of random samples and runs become 3-byte pixels in order, whatever the
// width (whole blocks of sixteen pixels and the rest), the compression and the device.
void PsdTest::rgbPlanesToPixels_data()
{
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("compression");
    QTest::addColumn<bool>("pipe");
    for (int width : { 1, 15, 16, 37, 301 }) {
        for (int compression : { 0, 1 }) {
            for (bool pipe : { false, true }) {
                QTest::addRow("%d wide, %s, %s", width, compression ? "PackBits" : "raw", pipe ? "pipe" : "buffer")
                    << width << compression << pipe;
            }
        }
    }
}

void PsdTest::rgbPlanesToPixels()
{
    QFETCH(int, width);
    QFETCH(int, compression);
    QFETCH(bool, pipe);
    const int height = 5;
    QRandomGenerator random(quint32(width * 2 + compression));
    QList<QByteArray> planes;
    for (int c = 0; c < 3; ++c) {
        QByteArray plane;
        while (plane.size() < width * height) {
            const int length = random.bounded(1, 20);
            if (random.bounded(3) == 0)
                plane.append(QByteArray(length, char(random.bounded(256))));
            else
                for (int k = 0; k < length; ++k)
                    plane.append(char(random.bounded(256)));
        }
        plane.truncate(width * height);
        planes.append(plane);
    }
    Psd psd = document(Rgb, 8, planes);
    psd.width = quint32(width);
    psd.height = quint32(height);
    psd.compression = quint16(compression);
    bool ok = false;
    const QImage image = pipe ? readPiped(psd.build(), &ok) : readPsd(psd.build(), &ok);
    QVERIFY(ok);
    QCOMPARE(image.format(), QImage::Format_RGB888);
    QCOMPARE(image.size(), QSize(width, height));
    for (int y = 0; y < height; ++y) {
        const uchar *line = image.constScanLine(y);
        for (int x = 0; x < width; ++x) {
            for (int c = 0; c < 3; ++c) {
                if (line[3 * x + c] != uchar(planes[c].at(y * width + x)))
                    QFAIL(qPrintable(QStringLiteral("pixel %1,%2 component %3").arg(x).arg(y).arg(c)));
            }
        }
    }
}

// PackBits rows that stop short of the width keep the buffer's bytes of the row read before
// them; a file read from a buffer gives what the same file gives on a pipe, read channel by
// channel.
void PsdTest::shortRgbRowsAsOnAPipe()
{
    const int width = 20;
    const int height = 3;
    QList<QByteArray> rows;
    for (int c = 0; c < 3; ++c) {
        for (int y = 0; y < height; ++y) {
            QByteArray row;
            // Rows 0 of green and 1 of blue hold 5 bytes of their 20.
            const int length = (c == 1 && y == 0) || (c == 2 && y == 1) ? 5 : width;
            row.append(char(length - 1));
            for (int x = 0; x < length; ++x)
                row.append(char(40 * c + 10 * y + x));
            rows.append(row);
        }
    }
    QByteArray data;
    for (const QByteArray &row : rows)
        put16(data, quint16(row.size()));
    for (const QByteArray &row : rows)
        data += row;
    Psd psd;
    psd.mode = Rgb;
    psd.channels = 3;
    psd.width = quint32(width);
    psd.height = quint32(height);
    psd.compression = 1;
    psd.imageData = data;
    bool ok = false;
    const QImage buffered = readPsd(psd.build(), &ok);
    QVERIFY(ok);
    const QImage piped = readPiped(psd.build(), &ok);
    QVERIFY(ok);
    QCOMPARE(buffered.format(), QImage::Format_RGB888);
    LUMO_COMPARE_IMAGES(buffered, piped, 0);
    // Green's first row ends with the last row of red, read just before it on a pipe.
    QCOMPARE(components8(buffered, 5, 0, 3).value(1), 0 + 10 * 2 + 5);
}

// Rows that do not divide the pieces a reader takes from its device, long enough that many rows
// cross their ends: read from a buffer, from a file and on a pipe, every sample is the stored one.
void PsdTest::longRowsOnAPipe_data()
{
    QTest::addColumn<int>("compression");
    QTest::addColumn<int>("depth");
    QTest::newRow("raw, 8-bit") << 0 << 8;
    QTest::newRow("PackBits, 8-bit") << 1 << 8;
    QTest::newRow("raw, 16-bit") << 0 << 16;
    QTest::newRow("PackBits, 16-bit") << 1 << 16;
}

void PsdTest::longRowsOnAPipe()
{
    QFETCH(int, compression);
    QFETCH(int, depth);
    const int width = 997;
    const int height = 61;
    Psd psd;
    psd.mode = Rgb;
    psd.channels = 3;
    psd.width = quint32(width);
    psd.height = quint32(height);
    psd.depth = quint16(depth);
    psd.compression = quint16(compression);
    psd.planes = randomPlanes(3, width, height, depth);
    // Runs among the literals, so that packed rows differ in length.
    for (QByteArray &plane : psd.planes)
        for (qsizetype i = 0; i + 40 < plane.size(); i += 301)
            std::memset(plane.data() + i, plane.at(i), 40);
    const QByteArray data = psd.build();
    bool ok = false;
    const QImage buffered = readPsd(data, &ok);
    QVERIFY(ok);
    QTemporaryDir dir;
    QFile file(dir.filePath(QStringLiteral("long-rows.psd")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(data), data.size());
    file.close();
    const QImage fromFile = QImageReader(file.fileName(), "psd").read();
    const QImage piped = readPiped(data, &ok);
    QVERIFY(ok);
    QCOMPARE(fromFile, buffered);
    QCOMPARE(piped, buffered);
    const int bytes = depth / 8;
    const int components = depth == 8 ? 3 : 4;
    for (int y = 0; y < height; ++y) {
        const uchar *line = buffered.constScanLine(y);
        for (int x = 0; x < width; ++x) {
            for (int c = 0; c < 3; ++c) {
                const char *stored = psd.planes[c].constData() + (y * width + x) * bytes;
                const int expected = bytes == 1 ? uchar(*stored) : qFromBigEndian<quint16>(stored);
                const int actual
                    = bytes == 1 ? line[3 * x + c] : reinterpret_cast<const quint16 *>(line)[components * x + c];
                if (actual != expected)
                    QFAIL(qPrintable(QStringLiteral("pixel %1,%2 component %3").arg(x).arg(y).arg(c)));
            }
        }
    }
}

// ---- Requested sizes ------------------------------------------------------------------------

namespace {

// The flat colour of the "marked" thumbnail resources, far from every pixel of their merged image.
constexpr QRgb ThumbnailMark = 0xFF1428E6u; // (20, 40, 230)

QImage readPsdScaled(const QString &fixture, const QSize &size, QString *error = nullptr)
{
    QByteArray data = TestCommon::readFixture(QStringLiteral("psd/") + fixture);
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "psd");
    reader.setScaledSize(size);
    const QImage image = reader.read();
    if (error)
        *error = reader.errorString();
    return image;
}

// The merged image of the thumbnail fixtures, decoded whole by our reader and scaled as Qt scales.
QImage mergedScaled(const QSize &size)
{
    return readPsd(TestCommon::readFixture(QStringLiteral("psd/thumbnail-empty.psd")))
        .scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

} // namespace

void PsdTest::scaledSizeOption()
{
    QByteArray data = TestCommon::readFixture(QStringLiteral("psd/thumbnail-1036.psd"));
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    PSDHandler handler;
    handler.setDevice(&buffer);
    QVERIFY(handler.supportsOption(QImageIOHandler::ScaledSize));
    QVERIFY(!handler.option(QImageIOHandler::ScaledSize).isValid());
    handler.setOption(QImageIOHandler::ScaledSize, QSize(16, 12));
    QCOMPARE(handler.option(QImageIOHandler::ScaledSize).toSize(), QSize(16, 12));
    // The header's size stays the document's.
    QCOMPARE(handler.option(QImageIOHandler::Size).toSize(), QSize(64, 48));
    handler.setOption(QImageIOHandler::ScaledSize, QSize());
    QVERIFY(!handler.option(QImageIOHandler::ScaledSize).isValid());
    QImage image;
    QVERIFY(handler.read(&image));
    QCOMPARE(image.size(), QSize(64, 48));
}

// A requested size takes the thumbnail resource when it is at least that size on both sides and
// a reduction of the document in its proportions; otherwise, and whenever the resource is
// damaged, empty or of other sides, the merged image scaled. The marked thumbnails are one flat
// colour, so the pixels show which was read; either way the result has exactly the requested
// size. The merged image's road is a reduction as the image is decoded, within the reducer's
// rounding of Qt's smooth scaling of the full decode (under 1 on average, at most 3 in 8-bit
// units); above half the document's size, the full decode scaled as Qt scales, to the last bit.
void PsdTest::scaledThumbnail_data()
{
    QTest::addColumn<QString>("fixture");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<bool>("fromThumbnail");
    QTest::newRow("thumbnail's own size") << "thumbnail-1036.psd" << QSize(32, 24) << true;
    QTest::newRow("smaller") << "thumbnail-1036.psd" << QSize(16, 12) << true;
    QTest::newRow("other proportions, within the thumbnail") << "thumbnail-1036.psd" << QSize(32, 5) << true;
    QTest::newRow("red and blue swapped (1033)") << "thumbnail-1033.psd" << QSize(16, 12) << true;
    QTest::newRow("a column wider than the thumbnail") << "thumbnail-1036.psd" << QSize(33, 24) << false;
    QTest::newRow("a row taller than the thumbnail") << "thumbnail-1036.psd" << QSize(32, 25) << false;
    QTest::newRow("1033, larger than the thumbnail") << "thumbnail-1033.psd" << QSize(40, 30) << false;
    QTest::newRow("the document's size") << "thumbnail-1036.psd" << QSize(64, 48) << false;
    QTest::newRow("beyond the document") << "thumbnail-1036.psd" << QSize(100, 75) << false;
    QTest::newRow("empty resource") << "thumbnail-empty.psd" << QSize(16, 12) << false;
    QTest::newRow("JPEG cut short") << "thumbnail-truncated.psd" << QSize(16, 12) << false;
    QTest::newRow("JPEG longer than the resource") << "thumbnail-short-data.psd" << QSize(16, 12) << false;
    QTest::newRow("raw thumbnail format") << "thumbnail-raw-format.psd" << QSize(16, 12) << false;
    QTest::newRow("JPEG markers damaged") << "thumbnail-damaged-jpeg.psd" << QSize(16, 12) << false;
    QTest::newRow("header's sides not the JPEG's") << "thumbnail-sides-differ.psd" << QSize(16, 12) << false;
    QTest::newRow("thumbnail of other proportions") << "thumbnail-wrong-aspect.psd" << QSize(16, 12) << false;
    QTest::newRow("thumbnail larger than the document") << "thumbnail-larger.psd" << QSize(16, 12) << false;
}

void PsdTest::scaledThumbnail()
{
    QFETCH(QString, fixture);
    QFETCH(QSize, size);
    QFETCH(bool, fromThumbnail);
    QString error;
    const QImage image = readPsdScaled(fixture, size, &error);
    QVERIFY2(!image.isNull(), qPrintable(error));
    QCOMPARE(image.size(), size);
    if (fromThumbnail) {
        // JPEG's rounding of a flat colour, nothing more.
        QImage mark(size, QImage::Format_RGB32);
        mark.fill(ThumbnailMark);
        LUMO_COMPARE_IMAGES(image, mark, 2);
    } else if (size.width() > 32 || size.height() > 24) {
        LUMO_COMPARE_IMAGES(image, mergedScaled(size), 0);
    } else {
        LUMO_COMPARE_IMAGES_ON_AVERAGE(image, mergedScaled(size), 1, 3);
    }
    // A pipe gives the same thumbnail; the merged image of three channels it cannot gather a
    // scan line at a time, and decodes whole and scales.
    QByteArray data = TestCommon::readFixture(QStringLiteral("psd/") + fixture);
    TestCommon::SequentialDevice pipe(data, 100);
    PSDHandler handler;
    handler.setDevice(&pipe);
    handler.setOption(QImageIOHandler::ScaledSize, size);
    QImage fromPipe;
    QVERIFY(handler.read(&fromPipe));
    if (fromThumbnail)
        LUMO_COMPARE_IMAGES(fromPipe, image, 0);
    else
        LUMO_COMPARE_IMAGES(fromPipe, mergedScaled(size), 0);
}

// A faithful thumbnail (a Lanczos reduction of the merged image, through JPEG) gives what the
// merged image scaled would, within the differences of the two reductions and JPEG: on average
// 4 in 8-bit units, the sharp edges of the checks at most 32 apart.
void PsdTest::thumbnailLooksLikeMergedScaled_data()
{
    QTest::addColumn<QSize>("size");
    QTest::newRow("thumbnail's own size") << QSize(32, 24);
    QTest::newRow("half of it") << QSize(16, 12);
    QTest::newRow("other proportions") << QSize(20, 20);
}

void PsdTest::thumbnailLooksLikeMergedScaled()
{
    QFETCH(QSize, size);
    const QImage image = readPsdScaled(QStringLiteral("thumbnail-faithful.psd"), size);
    QCOMPARE(image.size(), size);
    LUMO_COMPARE_IMAGES_ON_AVERAGE(image, mergedScaled(size), 4, 32);
}

// Damage anywhere in a document with a thumbnail resource (a byte flipped, or the file cut,
// every 3 bytes) never makes a read at a requested size fail where the full read succeeds, and
// what it gives has exactly the requested size.
void PsdTest::damagedThumbnailNeverFailsARead()
{
    const QByteArray whole = TestCommon::readFixture(QStringLiteral("psd/thumbnail-1036.psd"));
    const QSize size(16, 12);
    QtMessageHandler old = qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
    int fullReads = 0;
    QString failure;
    const QList<QByteArray> copies = TestCommon::damagedCopies(whole, 3);
    for (qsizetype i = 0; i < copies.size() && failure.isEmpty(); ++i) {
        QByteArray data = copies[i];
        QBuffer buffer(&data);
        buffer.open(QIODevice::ReadOnly);
        PSDHandler handler;
        handler.setDevice(&buffer);
        handler.setOption(QImageIOHandler::ScaledSize, size);
        QImage scaled;
        const bool scaledOk = handler.read(&scaled);
        const QString damage = QStringLiteral("damage %1 at %2").arg(i % 2 ? "cut" : "flipped").arg(i / 2 * 3);
        if (scaledOk && scaled.size() != size)
            failure = damage + QStringLiteral(" gave an image of another size");
        if (!TestCommon::readWithHandler<PSDHandler>(data).ok)
            continue;
        ++fullReads;
        if (!scaledOk)
            failure = damage + QStringLiteral(" fails only at a requested size");
    }
    qInstallMessageHandler(old);
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    QVERIFY(fullReads > 100);
}

// A merged image read at a size of at most half the document on both sides is reduced a scan
// line at a time as it is decoded, in every order of the channel rows: what it gives has the
// full decode's format and is within the reducer's rounding of the full decode scaled smoothly
// (under 1 on average, at most 3 in 8-bit units; 4 for premultiplied values, compared after
// un-premultiplying). Larger sizes (where Qt's smooth scaling interpolates), formats the reducer
// does not average (palettes, one bit, straight alpha) and sequential devices with several
// channels take the full decode, scaled: the same pixels as Qt's scaling.
void PsdTest::mergedReduction_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<int>("depth");
    QTest::addColumn<int>("channels");
    QTest::addColumn<QByteArray>("layers");
    QTest::addColumn<int>("compression");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<int>("maxDifference"); // 0: the full decode's road
    const QByteArray opaque = layerSection(1, false);
    const QByteArray transparent = layerSection(-1, false);
    QTest::newRow("RGB 8, PackBits, by 2 across") << int(Rgb) << 8 << 3 << opaque << 1 << QSize(12, 7) << 3;
    QTest::newRow("RGB 8, raw, a row more than half") << int(Rgb) << 8 << 3 << opaque << 0 << QSize(5, 11) << 0;
    QTest::newRow("RGB 8, ZIP, unread fourth channel") << int(Rgb) << 8 << 4 << opaque << 2 << QSize(9, 9) << 3;
    QTest::newRow("RGB 8, ZIP with prediction") << int(Rgb) << 8 << 3 << opaque << 3 << QSize(9, 9) << 3;
    QTest::newRow("RGBA 8, premultiplied") << int(Rgb) << 8 << 4 << transparent << 1 << QSize(11, 6) << 4;
    QTest::newRow("RGB 16") << int(Rgb) << 16 << 3 << opaque << 1 << QSize(10, 10) << 3;
    QTest::newRow("RGBA 16, ZIP") << int(Rgb) << 16 << 4 << transparent << 2 << QSize(10, 4) << 3;
    QTest::newRow("RGB 32") << int(Rgb) << 32 << 3 << opaque << 0 << QSize(7, 8) << 3;
    QTest::newRow("grey 8") << int(Gray) << 8 << 1 << opaque << 1 << QSize(6, 6) << 3;
    QTest::newRow("grey 16 with alpha") << int(Gray) << 16 << 2 << transparent << 1 << QSize(8, 5) << 3;
    QTest::newRow("CMYK 8") << int(Cmyk) << 8 << 4 << opaque << 1 << QSize(12, 10) << 3;
    QTest::newRow("Lab 16") << int(Lab) << 16 << 3 << opaque << 0 << QSize(12, 3) << 3;
    QTest::newRow("multichannel 8") << int(Multi) << 8 << 3 << opaque << 1 << QSize(4, 4) << 3;
    QTest::newRow("CMYK 8 with alpha: straight alpha") << int(Cmyk) << 8 << 5 << transparent << 1 << QSize(9, 9) << 0;
    QTest::newRow("indexed") << int(Indexed) << 8 << 1 << opaque << 1 << QSize(9, 9) << 0;
    QTest::newRow("bitmap") << int(Bitmap) << 1 << 1 << opaque << 1 << QSize(9, 9) << 0;
    QTest::newRow("wider than the document") << int(Rgb) << 8 << 3 << opaque << 1 << QSize(30, 9) << 0;
}

void PsdTest::mergedReduction()
{
    QFETCH(int, mode);
    QFETCH(int, depth);
    QFETCH(int, channels);
    QFETCH(QByteArray, layers);
    QFETCH(int, compression);
    QFETCH(QSize, size);
    QFETCH(int, maxDifference);
    const int width = 24;
    const int height = 21;
    Psd psd = document(quint16(mode), quint16(depth), randomPlanes(channels, width, height, depth), layers);
    psd.width = quint32(width);
    psd.height = quint32(height);
    if (mode == Indexed)
        psd.colorModeData = randomPlanes(1, 768, 1, 8).first();
    psd.compression = quint16(compression);
    QByteArray planes;
    for (const QByteArray &plane : psd.planes)
        planes += plane;
    if (compression == 2)
        psd.imageData = zlibStream(planes);
    else if (compression == 3)
        psd.imageData = zlibStream(predictPlanes(psd.planes, width, depth));
    QByteArray data = psd.build();
    const QImage full = readPsd(data);
    QVERIFY(!full.isNull());
    const QImage expected = full.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);

    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "psd");
    reader.setScaledSize(size);
    const QImage image = reader.read();
    QVERIFY2(!image.isNull(), qPrintable(reader.errorString()));
    QCOMPARE(image.size(), size);
    QCOMPARE(image.format(), full.colorCount() ? expected.format() : full.format());
    if (maxDifference == 0)
        LUMO_COMPARE_IMAGES(image, expected, 0);
    else
        LUMO_COMPARE_IMAGES_ON_AVERAGE(image, expected, 1, maxDifference);
}

// What a reduction holds is the result and a scan line: a document the host's allocation limit
// refuses whole still reads at a small size, from a pipe too where it has one channel; one of
// several channels on a pipe decodes whole, and is refused as without a requested size.
void PsdTest::mergedReductionUnderLimit_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<int>("channels");
    QTest::addColumn<bool>("pipe");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<bool>("reads");
    QTest::newRow("RGB") << int(Rgb) << 3 << false << QSize(100, 60) << true;
    QTest::newRow("grey from a pipe") << int(Gray) << 1 << true << QSize(100, 60) << true;
    QTest::newRow("RGB from a pipe") << int(Rgb) << 3 << true << QSize(100, 60) << false;
    QTest::newRow("RGB, larger than the document") << int(Rgb) << 3 << false << QSize(2400, 2000) << false;
    QTest::newRow("RGB, no requested size") << int(Rgb) << 3 << false << QSize() << false;
}

void PsdTest::mergedReductionUnderLimit()
{
    QFETCH(int, mode);
    QFETCH(int, channels);
    QFETCH(bool, pipe);
    QFETCH(QSize, size);
    QFETCH(bool, reads);
    // 2000x1600: 9.6 MB in RGB, 3.2 MB in grey, against a limit of 2 MiB.
    const int width = 2000;
    const int height = 1600;
    QList<QByteArray> planes;
    for (int c = 0; c < channels; ++c) {
        QByteArray plane(width * height, Qt::Uninitialized);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                plane[y * width + x] = char((x / 20 + y / 16 + c * 60) % 256);
        planes << plane;
    }
    Psd psd = document(quint16(mode), 8, planes, layerSection(1, false));
    psd.width = quint32(width);
    psd.height = quint32(height);
    psd.compression = 1;
    const QByteArray data = psd.build();
    const int oldLimit = QImageReader::allocationLimit();
    QImageReader::setAllocationLimit(2);
    QtMessageHandler old = qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
    QImage image;
    QBuffer buffer;
    TestCommon::SequentialDevice sequential(data, 65536);
    buffer.setData(data);
    buffer.open(QIODevice::ReadOnly);
    PSDHandler handler;
    handler.setDevice(pipe ? static_cast<QIODevice *>(&sequential) : &buffer);
    if (size.isValid())
        handler.setOption(QImageIOHandler::ScaledSize, size);
    const bool ok = handler.read(&image);
    qInstallMessageHandler(old);
    QImageReader::setAllocationLimit(oldLimit);
    QCOMPARE(ok, reads);
    if (!reads)
        return;
    QCOMPARE(image.size(), size);
    // Each result pixel covers 20x26.7 document pixels: the stripes' values averaged over that
    // area, as a reduction of the document built here at full size computes them.
    QImage whole(width, height, mode == Gray ? QImage::Format_Grayscale8 : QImage::Format_RGB888);
    for (int y = 0; y < height; ++y) {
        uchar *line = whole.scanLine(y);
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < channels; ++c)
                line[x * channels + c] = uchar(planes[c].at(y * width + x));
    }
    LUMO_COMPARE_IMAGES_ON_AVERAGE(image, whole.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation), 1, 3);
}

// A 48-megapixel document (8000x6000 RGB, 144 MB decoded whole) reads at thumbnail sizes under
// the 128 MiB allocation limit that Qt 6.4 sets by default, through its merged image or its
// thumbnail resource; without a requested size it is refused. The document and Pillow's box
// reduction of its merged image (area averaging, as ours) are made by the fixtures' script in a
// folder of the test's own; ours is within 4 of Pillow's (which rounds in a fixed point of its
// own), under 1 on average.
void PsdTest::largeDocumentUnderDefaultLimit_data()
{
    QTest::addColumn<int>("thumbnailWidth");
    QTest::addColumn<QSize>("size");
    QTest::newRow("merged image") << 0 << QSize(256, 192);
    QTest::newRow("thumbnail resource") << 320 << QSize(256, 192);
}

void PsdTest::largeDocumentUnderDefaultLimit()
{
    LUMO_REQUIRE_CHILD_PROCESSES();
    QFETCH(int, thumbnailWidth);
    QFETCH(QSize, size);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString document = dir.filePath(QStringLiteral("large.psd"));
    const QString box = dir.filePath(QStringLiteral("box.png"));
    QByteArray output;
    const int exit = TestCommon::runTool(QStringLiteral("/usr/bin/python3"),
        { TestCommon::fixturePath(QStringLiteral("psd/make-thumbnail-fixtures.py")), QStringLiteral("large"), document,
            QStringLiteral("8000"), QStringLiteral("6000"), QString::number(thumbnailWidth), box,
            QString::number(size.width()), QString::number(size.height()) },
        &output, 120000);
    QVERIFY2(exit == 0, output.constData());
    const QImage reference(box);
    QCOMPARE(reference.size(), size);

    const int oldLimit = QImageReader::allocationLimit();
    QImageReader::setAllocationLimit(128);
    QImageReader reader(document, "psd");
    reader.setScaledSize(size);
    const QImage image = reader.read();
    const QString error = reader.errorString();
    QtMessageHandler old = qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
    QImageReader whole(document, "psd");
    const bool wholeRead = !whole.read().isNull();
    qInstallMessageHandler(old);
    QImageReader::setAllocationLimit(oldLimit);
    QVERIFY2(!image.isNull(), qPrintable(error));
    QVERIFY(!wholeRead);
    QCOMPARE(image.size(), size);
    if (thumbnailWidth == 0)
        LUMO_COMPARE_IMAGES_ON_AVERAGE(image, reference, 1, 4);
    else // Pillow's bilinear thumbnail through JPEG, then Qt's scaling: a looser likeness.
        LUMO_COMPARE_IMAGES_ON_AVERAGE(image, reference, 4, 48);
}

// A document without a merged image, composited in bands from a file, goes band after band into
// the reduction at a size of at most half of it: within the reducer's rounding of its full
// composite scaled smoothly (under 1 on average and at most 3 in 8-bit units; premultiplied
// values at most 3 apart). From a pipe its layers are composited whole and scaled: Qt's pixels
// exactly.
void PsdTest::layeredReduction_data()
{
    QTest::addColumn<int>("depth");
    QTest::addColumn<int>("compression");
    QTest::addColumn<bool>("background");
    QTest::addColumn<bool>("late");
    QTest::addColumn<QSize>("size");
    QTest::newRow("8 bit, opaque, PackBits") << 8 << 1 << true << false << QSize(16, 500);
    QTest::newRow("8 bit, transparent, ZIP with prediction") << 8 << 3 << false << false << QSize(30, 100);
    QTest::newRow("8 bit, transparent in the last rows") << 8 << 1 << true << true << QSize(32, 3000);
    QTest::newRow("16 bit, opaque, ZIP") << 16 << 2 << true << false << QSize(20, 300);
    QTest::newRow("16 bit, transparent, raw") << 16 << 0 << false << false << QSize(20, 300);
    QTest::newRow("32 bit, transparent in the last rows") << 32 << 1 << true << true << QSize(10, 1000);
}

void PsdTest::layeredReduction()
{
    QFETCH(int, depth);
    QFETCH(int, compression);
    QFETCH(bool, background);
    QFETCH(bool, late);
    QFETCH(QSize, size);
    QByteArray data = tallDocument(depth, quint16(compression), background, late);
    const QImage full = readPsd(data);
    QVERIFY(!full.isNull());
    const QImage expected = full.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    PSDHandler handler;
    handler.setDevice(&buffer);
    handler.setOption(QImageIOHandler::ScaledSize, size);
    QImage image;
    QVERIFY(handler.read(&image));
    QCOMPARE(image.size(), size);
    QCOMPARE(image.format(), full.format());
    if (full.hasAlphaChannel()) {
        const QString difference = comparePremultiplied(image, expected, 3);
        QVERIFY2(difference.isEmpty(), qPrintable(difference));
    } else {
        LUMO_COMPARE_IMAGES_ON_AVERAGE(image, expected, 1, 3);
    }
    TestCommon::SequentialDevice pipe(data, 1 << 16);
    PSDHandler piped;
    piped.setDevice(&pipe);
    piped.setOption(QImageIOHandler::ScaledSize, size);
    QImage fromPipe;
    QVERIFY(piped.read(&fromPipe));
    LUMO_COMPARE_IMAGES(fromPipe, expected, 0);
}

// The reduction holds the result and a band, not the composite: a 2000x2000 document of one
// layer, 12 MB composited whole, reads at 100x100 under an allocation limit of 8 MiB that
// refuses it without a requested size.
void PsdTest::layeredReductionUnderLimit()
{
    TestLayer layer = solid(0, 0, 2000, 2000, { 200, 30, 30 });
    layer.compression = 1;
    const QByteArray data = layered(Rgb, 8, 3, 2000, 2000, { layer }).build();
    const int oldLimit = QImageReader::allocationLimit();
    QImageReader::setAllocationLimit(8);
    QtMessageHandler old = qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
    const bool wholeRead = !readPsd(data).isNull();
    QBuffer buffer;
    buffer.setData(data);
    buffer.open(QIODevice::ReadOnly);
    PSDHandler handler;
    handler.setDevice(&buffer);
    handler.setOption(QImageIOHandler::ScaledSize, QSize(100, 100));
    QImage image;
    const bool ok = handler.read(&image);
    qInstallMessageHandler(old);
    QImageReader::setAllocationLimit(oldLimit);
    QVERIFY(!wholeRead);
    QVERIFY(ok);
    QImage expected(100, 100, QImage::Format_RGB888);
    expected.fill(qRgb(200, 30, 30));
    LUMO_COMPARE_IMAGES(image, expected, 0);
}

LUMO_TEST_MAIN(PsdTest)
#include "tst_psd.moc"
