// SPDX-License-Identifier: MIT
// The XCF reader: GIMP's own documents against GIMP's own flattened images, hand-built documents
// for what GIMP never writes, the exact blend arithmetic, and hostile input.
#include "tests/common/testcommon.h"
#include "xcf/xcfblend.h"
#include "xcf/xcfformat.h"
#include "xcf/xcfhandler.h"

#include <QBuffer>
#include <QColorSpace>
#include <QDir>
#include <QElapsedTimer>
#include <QImageReader>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QtGui/qrgbafloat.h>

namespace {

QByteArray gimpFile(const QString &name)
{
    return TestCommon::readFixture(QStringLiteral("xcf/%1.xcf").arg(name));
}

QByteArray handmade(const QString &name)
{
    return TestCommon::readFixture(QStringLiteral("xcf/handmade/%1.xcf").arg(name));
}

QByteArray zlibFile(const QString &name)
{
    return TestCommon::readFixture(QStringLiteral("xcf/zlib/%1.xcf").arg(name));
}

// Reads through the handler itself (no read test first), as a host that trusts the key does.
bool readDirect(const QByteArray &data, QImage *image)
{
    QBuffer buffer;
    buffer.setData(data);
    buffer.open(QIODevice::ReadOnly);
    XCFHandler handler;
    handler.setDevice(&buffer);
    return handler.read(image);
}

QImage readXcf(const QByteArray &data)
{
    return TestCommon::readImage(data, "xcf");
}

// Runs fn with the reader's debug messages on and returns every message logged meanwhile.
template <typename Fn> QStringList captureMessages(Fn &&fn)
{
    static QStringList *sink;
    QStringList messages;
    sink = &messages;
    QLoggingCategory::setFilterRules(QStringLiteral("ox.imageformats.plugins.xcf.debug=true"));
    const QtMessageHandler previous = qInstallMessageHandler(
        [](QtMsgType, const QMessageLogContext &, const QString &text) { sink->append(text); });
    fn();
    qInstallMessageHandler(previous);
    QLoggingCategory::setFilterRules(QString());
    return messages;
}

// A sentinel the failed reads must leave alone.
QImage sentinel()
{
    QImage image(3, 2, QImage::Format_ARGB32);
    image.fill(qRgba(1, 2, 3, 4));
    return image;
}

// Reads data expecting a refusal that logs message: the image handed in stays as it was.
void checkRefused(const QByteArray &data, const QString &message)
{
    QImage image = sentinel();
    bool ok = true;
    const QStringList messages = captureMessages([&] { ok = readDirect(data, &image); });
    QVERIFY(!ok);
    QCOMPARE(image, sentinel());
    QVERIFY2(messages.join(QLatin1Char('\n')).contains(message), qPrintable(messages.join(QLatin1Char('\n'))));
}

// Sets the host's allocation limit for one scope.
class AllocationLimit
{
public:
    explicit AllocationLimit(int megabytes)
        : m_previous(QImageReader::allocationLimit())
    {
        QImageReader::setAllocationLimit(megabytes);
    }
    ~AllocationLimit() { QImageReader::setAllocationLimit(m_previous); }

private:
    int m_previous;
};

// Writes version 3 documents (32-bit offsets, run-length tiles) from the XCF data model, for
// layer stacks too large to commit as files. Records are appended in any order and refer to each
// other by offset, so that many layers can share one hierarchy, as a hostile file would.
class XcfWriter
{
public:
    // The pixel bytes of layer pixel (x, y), bpp of them.
    using PixelFn = std::function<void(int x, int y, uchar *out)>;

    XcfWriter(quint32 width, quint32 height)
    {
        m_data.append("gimp xcf v003", 14);
        be32(width);
        be32(height);
        be32(0);
        be32(17); // PROP_COMPRESSION: run-length
        be32(1);
        m_data.append(char(1));
        be32(0); // PROP_END
        be32(0);
        m_layerList = m_data.size();
    }

    // Reserves the layer list, topmost layer first, and an empty channel list.
    void reserveLayers(int count)
    {
        m_layerCount = count;
        m_data.append(QByteArray((count + 2) * 4, '\0'));
    }
    void setLayer(int index, qint64 offset) { put32(m_layerList + 4 * index, quint32(offset)); }

    // A hierarchy with one level whose tiles hold the pixels of `pixel`; tiles listed in
    // `garbage` (row-major indices) hold bytes that are no run-length data at all. The list of
    // the smaller levels, which readers skip, has `smallerLevels` entries.
    qint64 hierarchy(quint32 width, quint32 height, int bpp, const PixelFn &pixel, const QList<int> &garbage = {},
        int smallerLevels = 0)
    {
        const qint64 at = m_data.size();
        be32(width);
        be32(height);
        be32(quint32(bpp));
        be32(quint32(at + 20 + 4 * smallerLevels)); // the level, after this record and its list
        for (int i = 0; i < smallerLevels; ++i)
            be32(1);
        be32(0);
        be32(width);
        be32(height);
        const int columns = int((width + 63) / 64);
        const int rows = int((height + 63) / 64);
        const qint64 table = m_data.size();
        m_data.append(QByteArray((rows * columns + 1) * 4, '\0'));
        for (int r = 0; r < rows; ++r) {
            for (int c = 0; c < columns; ++c) {
                put32(table + 4 * (r * columns + c), quint32(m_data.size()));
                if (garbage.contains(r * columns + c)) {
                    m_data.append(QByteArray(8, char(0x7f)));
                    continue;
                }
                const int w = int(qMin<quint32>(64, width - 64 * c));
                const int h = int(qMin<quint32>(64, height - 64 * r));
                std::vector<uchar> pixels(size_t(w * h * bpp));
                for (int y = 0; y < h; ++y)
                    for (int x = 0; x < w; ++x)
                        pixel(64 * c + x, 64 * r + y, &pixels[size_t((y * w + x) * bpp)]);
                appendRle(pixels, w * h, bpp);
            }
        }
        return at;
    }

    // A layer record with PROP_OFFSETS, PROP_MODE and PROP_OPACITY, and the mask channel record
    // at maskOffset (0: no mask).
    qint64 layer(quint32 width, quint32 height, qint32 type, qint64 hierarchyOffset, qint32 x = 0, qint32 y = 0,
        quint32 mode = 0, quint32 opacity = 255, qint64 maskOffset = 0)
    {
        const qint64 at = m_data.size();
        be32(width);
        be32(height);
        be32(quint32(type));
        be32(2);
        m_data.append("L", 2);
        be32(15); // PROP_OFFSETS
        be32(8);
        be32(quint32(x));
        be32(quint32(y));
        be32(7); // PROP_MODE
        be32(4);
        be32(mode);
        be32(6); // PROP_OPACITY
        be32(4);
        be32(opacity);
        be32(0);
        be32(0);
        be32(quint32(hierarchyOffset));
        be32(quint32(maskOffset));
        return at;
    }

    // A mask channel record without properties whose pixels are the hierarchy's (bpp 1).
    qint64 channel(quint32 width, quint32 height, qint64 hierarchyOffset)
    {
        const qint64 at = m_data.size();
        be32(width);
        be32(height);
        be32(2);
        m_data.append("M", 2);
        be32(0);
        be32(0);
        be32(quint32(hierarchyOffset));
        return at;
    }

    // A layer record with no property at all: everything takes its default.
    qint64 bareLayer(quint32 width, quint32 height, qint32 type, qint64 hierarchyOffset)
    {
        const qint64 at = m_data.size();
        be32(width);
        be32(height);
        be32(quint32(type));
        be32(2);
        m_data.append("L", 2);
        be32(0);
        be32(0);
        be32(quint32(hierarchyOffset));
        be32(0);
        return at;
    }

    QByteArray data() const { return m_data; }

private:
    void be32(quint32 v)
    {
        const char b[4] = { char(v >> 24), char(v >> 16), char(v >> 8), char(v) };
        m_data.append(b, 4);
    }
    void put32(qint64 at, quint32 v)
    {
        for (int i = 0; i < 4; ++i)
            m_data[at + i] = char(v >> (24 - 8 * i));
    }
    // Each plane as long repeat runs where the bytes repeat, literal runs elsewhere.
    void appendRle(const std::vector<uchar> &pixels, int count, int bpp)
    {
        for (int k = 0; k < bpp; ++k) {
            int i = 0;
            while (i < count) {
                int run = 1;
                while (i + run < count && pixels[size_t((i + run) * bpp + k)] == pixels[size_t(i * bpp + k)])
                    ++run;
                if (run >= 3) {
                    m_data.append(char(127));
                    m_data.append(char(run >> 8));
                    m_data.append(char(run));
                    m_data.append(char(pixels[size_t(i * bpp + k)]));
                    i += run;
                    continue;
                }
                const int n = qMin(count - i, 127);
                m_data.append(char(256 - n));
                for (int j = 0; j < n; ++j)
                    m_data.append(char(pixels[size_t((i + j) * bpp + k)]));
                i += n;
            }
        }
    }

    QByteArray m_data;
    qint64 m_layerList = 0;
    int m_layerCount = 0;
};

// A stack of `layers` layers of layerSide x layerSide opaque grey RGBA pixels at (0, 0), all of
// them sharing one hierarchy, on a canvas of canvasSide x canvasSide.
QByteArray sharedLayerStack(quint32 canvasSide, int layers, quint32 layerSide)
{
    XcfWriter writer(canvasSide, canvasSide);
    writer.reserveLayers(layers);
    const qint64 hierarchy = writer.hierarchy(layerSide, layerSide, 4, [](int, int, uchar *out) {
        out[0] = out[1] = out[2] = 200;
        out[3] = 255;
    });
    for (int i = 0; i < layers; ++i)
        writer.setLayer(i, writer.layer(layerSide, layerSide, XCFImageFormat::RGBA_GIMAGE, hierarchy));
    return writer.data();
}

} // namespace

class XcfTest : public QObject
{
    Q_OBJECT

private slots:
    void handlerOptions();
    void readTest();
    void sizeOption();
    void scaledSize_data();
    void scaledSize();
    void scaledSizeRefused();
    void reducedUnderLimit_data();
    void reducedUnderLimit();
    void scaledDamagedDocuments_data();
    void scaledDamagedDocuments();

    void gimpDocuments_data();
    void gimpDocuments();
    void gimpDoublePrecision();
    void gimp3Records();
    void passThroughBackdrops();
    void gimpColorSpaces();

    void refused_data();
    void refused();
    void versionsAndPrecisions();
    void properties();
    void tiles();
    void exactBlends_data();
    void exactBlends();
    void greyAndIndexedSamples();
    void parasites();
    void layerLimits();

    void blendArithmetic();
    void hsvAndHsl();
    void rleDecoder();
    void heldMessages_data();
    void heldMessages();
    void traceNamesEnumerators();
    void tileLinesMatchPixel();
    void dissolve();

    void zlibDocuments_data();
    void zlibDocuments();
    void zlibTiles();
    void zlibRefused_data();
    void zlibRefused();
    void tilesOutsideTheCanvas();
    void layersOfManyTileRows();
    void masksOfManyTileRows();
    void brokenMasksOfManyTileRows();
    void indexedAlphaFirstLayerRows();
    void workBudget_data();
    void workBudget();
    void noAllocationLimit();

    void truncatedDocuments();
    void corruptedDocuments();
    void fuzzRegressions();
};

// ---------------------------------------------------------------------------------------------
// Plug-in and handler

void XcfTest::handlerOptions()
{
    // The handler offers the size and a requested size, and writes nothing.
    XCFHandler handler;
    QVERIFY(handler.supportsOption(QImageIOHandler::Size));
    QVERIFY(handler.supportsOption(QImageIOHandler::ScaledSize));
    QVERIFY(!handler.supportsOption(QImageIOHandler::Quality));
    QVERIFY(!handler.write(QImage(1, 1, QImage::Format_RGB32)));
    QVERIFY(!handler.option(QImageIOHandler::ScaledSize).isValid());
    handler.setOption(QImageIOHandler::ScaledSize, QSize(16, 12));
    QCOMPARE(handler.option(QImageIOHandler::ScaledSize).toSize(), QSize(16, 12));
    handler.setOption(QImageIOHandler::ScaledSize, QSize(0, 12));
    QVERIFY(!handler.option(QImageIOHandler::ScaledSize).isValid());
}

void XcfTest::readTest()
{
    QVERIFY(!XCFHandler::canRead(nullptr));

    // A sequential device is refused without being read.
    QByteArray data = gimpFile("rgb-opaque");
    QBuffer plain(&data);
    plain.open(QIODevice::ReadOnly);
    QVERIFY(XCFHandler::canRead(&plain));
    QCOMPARE(plain.pos(), 0);

    TestCommon::SequentialDevice sequential(data);
    QVERIFY(!XCFHandler::canRead(&sequential));
    QCOMPARE(sequential.pos(), 0);

    // Double precision, and sides beyond the limit, fail the test; the limit itself passes.
    for (const char *name : { "rgb-double" }) {
        QByteArray d = gimpFile(name);
        QBuffer b(&d);
        b.open(QIODevice::ReadOnly);
        QVERIFY(!XCFHandler::canRead(&b));
    }
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("The maximum image size is limited to"));
    for (auto [name, expected] : { std::pair { "side-300000", true }, { "side-300001", false },
             { "tag-not-terminated", false }, { "version-024", false } }) {
        QByteArray d = handmade(name);
        QBuffer b(&d);
        b.open(QIODevice::ReadOnly);
        QCOMPARE(XCFHandler::canRead(&b), expected);
    }
}

void XcfTest::sizeOption()
{
    QByteArray data = gimpFile("rgb-opaque");
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    XCFHandler handler;
    handler.setDevice(&buffer);
    // Before a read: peeked from the header, device untouched.
    QCOMPARE(handler.option(QImageIOHandler::Size).toSize(), QSize(100, 70));
    QCOMPARE(buffer.pos(), 0);
    QImage image;
    QVERIFY(handler.read(&image));
    buffer.seek(0);
    buffer.close();
    // After it: the stored size, without the device.
    QCOMPARE(handler.option(QImageIOHandler::Size).toSize(), QSize(100, 70));
    QVERIFY(!handler.option(QImageIOHandler::Quality).isValid());

    // A failed read answers from the header again, not with the size of the image it was given.
    QByteArray cut = data.left(data.size() / 2);
    QBuffer cutBuffer(&cut);
    cutBuffer.open(QIODevice::ReadOnly);
    XCFHandler failing;
    failing.setDevice(&cutBuffer);
    QImage untouched = sentinel();
    QVERIFY(!failing.read(&untouched));
    QCOMPARE(untouched, sentinel());
    cutBuffer.seek(0);
    QCOMPARE(failing.option(QImageIOHandler::Size).toSize(), QSize(100, 70));

    QByteArray png;
    QBuffer pngBuffer(&png);
    pngBuffer.open(QIODevice::WriteOnly);
    QImage(4, 4, QImage::Format_RGB32).save(&pngBuffer, "PNG");
    pngBuffer.close();
    pngBuffer.open(QIODevice::ReadOnly);
    XCFHandler other;
    other.setDevice(&pngBuffer);
    QVERIFY(!other.option(QImageIOHandler::Size).isValid());
}

// A requested size gives the composite at exactly that size, in its format (a palette result
// in the format Qt's smooth scaling gives it), looking like the full composite scaled smoothly.
// At most half the canvas on both sides the composite goes a band of rows at a time into an
// area-averaged result: within the reducer's rounding of Qt's scaling (under 1 on average, at
// most 3 in 8-bit units, 4 with alpha, compared premultiplied). Larger sizes and palette results (grey and indexed
// documents) take the whole composite, scaled: Qt's own pixels. The size option stays the
// document's.
void XcfTest::scaledSize_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<int>("maxDifference"); // 0: the whole composite, scaled
    QTest::newRow("RGB, by 4") << "rgb-opaque" << QSize(25, 17) << 3;
    QTest::newRow("RGB, by 2") << "rgb-opaque" << QSize(50, 35) << 3;
    QTest::newRow("RGB, by less than 2") << "rgb-opaque" << QSize(70, 50) << 0;
    QTest::newRow("RGB, by 2 across only") << "rgb-opaque" << QSize(50, 36) << 0;
    QTest::newRow("RGB, larger") << "rgb-opaque" << QSize(150, 71) << 0;
    QTest::newRow("RGB 16-bit, by 3") << "rgb-u16" << QSize(23, 22) << 3;
    QTest::newRow("RGB half, linear") << "rgb-half-linear" << QSize(20, 30) << 3;
    QTest::newRow("RGB float, to one pixel") << "rgb-float" << QSize(1, 1) << 3;
    QTest::newRow("grey, by 2") << "grey" << QSize(50, 35) << 0;
    QTest::newRow("grey with alpha, other proportions") << "grey-alpha" << QSize(9, 30) << 0;
    QTest::newRow("indexed, by 3") << "indexed" << QSize(33, 23) << 0;
    QTest::newRow("indexed with alpha, by less than 2") << "indexed-alpha" << QSize(61, 41) << 0;
    QTest::newRow("layers with alpha, offset") << "rgba-layers-offset" << QSize(31, 19) << 4;
    QTest::newRow("layers with alpha, transparent") << "rgba-transparent" << QSize(12, 12) << 4;
    QTest::newRow("GIMP 3 group mask") << "gimp3-group-mask" << QSize(40, 28) << 4;
    QTest::newRow("GIMP 3 pass-through group") << "gimp3-group-passthrough" << QSize(40, 28) << 4;
    QTest::newRow("masks over many tile rows") << "masked-rows" << QSize(30, 50) << 4;
    QTest::newRow("backdrops of pass-through groups") << "handmade/pass-through-backdrops" << QSize(128, 100) << 4;
    QTest::newRow("dissolve") << "dissolve" << QSize(16, 16) << 4;
}

void XcfTest::scaledSize()
{
    QFETCH(QString, name);
    QFETCH(QSize, size);
    QFETCH(int, maxDifference);
    const QImage full = readXcf(gimpFile(name));
    QVERIFY(!full.isNull());
    QVERIFY(full.size() != size);
    const QImage expected = full.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);

    QByteArray data = gimpFile(name);
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "xcf");
    reader.setScaledSize(size);
    const QImage image = reader.read();
    QVERIFY2(!image.isNull(), qPrintable(reader.errorString()));
    QCOMPARE(image.size(), size);
    QCOMPARE(image.format(), full.colorCount() ? expected.format() : full.format());
    QCOMPARE(image.colorSpace(), full.colorSpace());
    QCOMPARE(image.dotsPerMeterX(), full.dotsPerMeterX());
    QCOMPARE(image.textKeys(), full.textKeys());
    if (maxDifference == 0)
        LUMO_COMPARE_IMAGES(image, expected, 0);
    else {
        const QString difference = TestCommon::compareImagesOnAverage(
            image, expected, 1, maxDifference, QImage::Format_ARGB32_Premultiplied);
        QVERIFY2(difference.isEmpty(), qPrintable(difference));
    }
    QCOMPARE(reader.size(), full.size());
}

// A requested size whose result the host's allocation limit refuses fails the read, as a full
// composite beyond it does; one within it reads.
void XcfTest::scaledSizeRefused()
{
    const AllocationLimit limit(1);
    for (const auto &[size, reads] : { std::pair { QSize(400, 700), false }, { QSize(40, 70), true } }) {
        QByteArray data = gimpFile("rgb-opaque");
        QBuffer buffer(&data);
        buffer.open(QIODevice::ReadOnly);
        QImageReader reader(&buffer, "xcf");
        reader.setScaledSize(size);
        QCOMPARE(!reader.read().isNull(), reads);
    }
}

namespace {

// A layered document of (width x height) * scale whose picture does not depend on the scale:
// an opaque background of four flat quadrants, a half-transparent normal layer and a multiply
// layer at half opacity, at offsets that are no multiple of a tile, one of them to the left of
// the canvas. Sides of 4 or more; width a multiple of 4, height of 12.
QByteArray quadrantDocument(quint32 width, quint32 height, quint32 scale)
{
    const quint32 w = width * scale;
    const quint32 h = height * scale;
    XcfWriter writer(w, h);
    writer.reserveLayers(3);
    const qint64 background = writer.hierarchy(w, h, 3, [=](int x, int y, uchar *out) {
        const bool right = quint32(x) >= w / 2;
        const bool low = quint32(y) >= h / 2;
        out[0] = right ? 230 : 30;
        out[1] = low ? 200 : 60;
        out[2] = right != low ? 180 : 20;
    });
    const qint64 glass = writer.hierarchy(w / 2, h / 3, 4, [](int, int, uchar *out) {
        out[0] = 250;
        out[1] = 250;
        out[2] = 40;
        out[3] = 128;
    });
    const qint64 shade = writer.hierarchy(
        3 * w / 4, h / 4, 3, [=](int x, int, uchar *out) { out[0] = out[1] = out[2] = quint32(x) < w / 4 ? 90 : 160; });
    writer.setLayer(2, writer.layer(w, h, XCFImageFormat::RGB_GIMAGE, background));
    writer.setLayer(1,
        writer.layer(
            w / 2, h / 3, XCFImageFormat::RGBA_GIMAGE, glass, qint32(w / 4 + 3 * scale), qint32(h / 4 + 5 * scale)));
    writer.setLayer(0,
        writer.layer(3 * w / 4, h / 4, XCFImageFormat::RGB_GIMAGE, shade, -qint32(w / 4), qint32(h / 2 + 7 * scale),
            XCFImageFormat::GIMP_LAYER_MODE_MULTIPLY_LEGACY, 128));
    return writer.data();
}

} // namespace

// What the reduced read holds is the result and a band of the canvas: a layered document that
// the host's allocation limit refuses whole reads at a small size, and as the same picture at a
// quarter of its sides read whole and scaled smoothly. A 48-megapixel document (192 MB decoded)
// thumbnails under Qt's default limit of 128 MiB.
void XcfTest::reducedUnderLimit_data()
{
    QTest::addColumn<QSize>("canvas"); // a quarter of the document's sides
    QTest::addColumn<int>("limit");
    QTest::addColumn<QSize>("size");
    QTest::newRow("2000 x 1632 under 2 MiB") << QSize(500, 408) << 2 << QSize(100, 80);
    QTest::newRow("48 megapixels under 128 MiB") << QSize(2000, 1500) << 128 << QSize(256, 192);
}

void XcfTest::reducedUnderLimit()
{
    QFETCH(QSize, canvas);
    QFETCH(int, limit);
    QFETCH(QSize, size);
    if (canvas.width() > 1000 && TestCommon::workBound(1) >= 10)
        QSKIP("a 48-megapixel document is too slow to make and read here");
    QByteArray data = quadrantDocument(quint32(canvas.width()), quint32(canvas.height()), 4);
    const QImage quarter = readXcf(quadrantDocument(quint32(canvas.width()), quint32(canvas.height()), 1));
    QVERIFY(!quarter.isNull());
    const QImage expected = quarter.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);

    const AllocationLimit bound(limit);
    QImage image;
    {
        QBuffer buffer(&data);
        buffer.open(QIODevice::ReadOnly);
        QImageReader reader(&buffer, "xcf");
        QVERIFY(reader.read().isNull());
    }
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "xcf");
    reader.setScaledSize(size);
    image = reader.read();
    QVERIFY2(!image.isNull(), qPrintable(reader.errorString()));
    QCOMPARE(image.size(), size);
    QCOMPARE(image.format(), quarter.format());
    const QString difference
        = TestCommon::compareImagesOnAverage(image, expected, 1, 4, QImage::Format_ARGB32_Premultiplied);
    QVERIFY2(difference.isEmpty(), qPrintable(difference));
}

// A damaged document reads at a requested size exactly where it reads whole: the bands fail
// where the whole read fails, and give way to it otherwise.
void XcfTest::scaledDamagedDocuments_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("step");
    QTest::newRow("layers with alpha, offset") << "rgba-layers-offset" << 97;
    QTest::newRow("masks over many tile rows") << "masked-rows" << 211;
    QTest::newRow("GIMP 3 group mask") << "gimp3-group-mask" << 151;
}

void XcfTest::scaledDamagedDocuments()
{
    QFETCH(QString, name);
    QFETCH(int, step);
    const QByteArray whole = gimpFile(name);
    const QtMessageHandler previous
        = qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
    const auto restore = qScopeGuard([previous] { qInstallMessageHandler(previous); });
    int reads = 0;
    const QList<QByteArray> copies = TestCommon::damagedCopies(whole, step);
    for (const QByteArray &copy : copies) {
        const QImage full = readXcf(copy);
        QByteArray data = copy;
        QBuffer buffer(&data);
        buffer.open(QIODevice::ReadOnly);
        QImageReader reader(&buffer, "xcf");
        const QSize size(full.isNull() ? 30 : full.width() / 3, full.isNull() ? 20 : full.height() / 3);
        reader.setScaledSize(size);
        const QImage image = reader.read();
        QCOMPARE(image.isNull(), full.isNull());
        if (full.isNull())
            continue;
        ++reads;
        QCOMPARE(image.size(), size);
    }
    QVERIFY(reads > 0 && reads < copies.size());
}

// ---------------------------------------------------------------------------------------------
// GIMP's documents against GIMP's flattened images

void XcfTest::gimpDocuments_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<double>("tolerance");

    // Stacks of opaque normal-mode layers (offsets, a layer partly outside, an invisible one)
    // and the indexed and grey conversions of them are copied pixel for pixel: exact.
    for (const char *name : { "rgb-opaque", "rgb-u8-linear", "grey", "indexed", "indexed-alpha" })
        QTest::newRow(name) << QString::fromLatin1(name) << 0.0;
    // Wide precisions: GIMP rounds its 16-bit reference to 8 bits, this reader narrows by
    // integer division; they differ by at most one.
    for (const char *name : { "rgb-u16", "rgb-u16-linear", "rgb-u32", "rgb-u32-linear", "rgb-half", "rgb-half-linear",
             "rgb-float", "rgb-float-linear" })
        QTest::newRow(name) << QString::fromLatin1(name) << 1.0;
    // Opacity, antialiased alpha and a half-grey mask go through QPainter's and this reader's
    // 8-bit mixing, GIMP's through its own: rounding apart, within 2.
    QTest::newRow("rgba-layers") << QStringLiteral("rgba-layers") << 2.0;
    QTest::newRow("grey-alpha") << QStringLiteral("grey-alpha") << 2.0;
    // The same with the masked layer reaching past the left and top edges: rows start inside
    // its tiles and its mask.
    QTest::newRow("rgba-layers-offset") << QStringLiteral("rgba-layers-offset") << 2.0;
    QTest::newRow("grey-alpha-offset") << QStringLiteral("grey-alpha-offset") << 2.0;
    QTest::newRow("indexed-alpha-offset") << QStringLiteral("indexed-alpha-offset") << 0.0;
    // Masked layers of three tile rows, one at an offset that is no multiple of the tile size:
    // each mask is applied a tile row at a time. Three masked layers stacked, each through this
    // reader's 8-bit mixing and GIMP's own, seen unpremultiplied where alpha is below 255:
    // rounding apart, within 3.5. A mask row out of place is off by tens of levels.
    QTest::newRow("masked-rows") << QStringLiteral("masked-rows") << 3.5;
    // Antialiased discs over a transparent background, against GIMP's merge of the visible
    // layers (alpha kept): one premultiplied step of rounding apart, which the comparison sees
    // unpremultiplied, a little over 1 where alpha is below 255.
    QTest::newRow("rgba-transparent") << QStringLiteral("rgba-transparent") << 1.5;
    // Semi-transparent layers (half opacity, an antialiased disc at 70%) of GIMP 2.10's normal,
    // multiply, screen and overlay modes, which GIMP composites in linear light: within 1, where
    // mixing the perceptual values would be off by up to 59. A layer that states perceptual
    // spaces is mixed by the 8-bit formulas, within 2.
    for (const char *name : { "gimp210-normal", "gimp210-multiply", "gimp210-screen", "gimp210-overlay" })
        QTest::newRow(name) << QString::fromLatin1(name) << 1.0;
    QTest::newRow("gimp210-multiply-perceptual") << QStringLiteral("gimp210-multiply-perceptual") << 2.0;
    // Modes GIMP 2.10 blends on perceptual values and composites in linear light: difference
    // within 1, hard and soft light within 2; the colour-model modes within 10 (different HSV
    // and HSL rounding, as in their legacy twins), where mixing perceptual values is off by 60.
    const std::pair<const char *, double> blendedPerceptually[]
        = { { "gimp210-difference", 1 }, { "gimp210-hardlight", 2 }, { "gimp210-softlight", 2 }, { "gimp210-hue", 4 },
              { "gimp210-saturation", 10 }, { "gimp210-value", 5 }, { "gimp210-color", 6 } };
    for (const auto &[name, tolerance] : blendedPerceptually)
        QTest::newRow(name) << QString::fromLatin1(name) << tolerance;
    // GIMP 3.0 documents (version 13) with a mask on a layer group, in normal mode, and with a
    // masked group nested in it: the groups' own pixels, masked, composited in linear light as
    // GIMP does; rounding apart, within 1.
    QTest::newRow("gimp3-group-mask") << QStringLiteral("gimp3-group-mask") << 1.0;
    QTest::newRow("gimp3-group-nested") << QStringLiteral("gimp3-group-nested") << 1.0;
    // A masked pass-through group: its multiply item blends with the layers below the group,
    // and the group's mask mixes the outcome into them.
    QTest::newRow("gimp3-group-passthrough") << QStringLiteral("gimp3-group-passthrough") << 1.0;
    // Version 22: a layer with a non-destructive filter, against GIMP's image before the filter.
    QTest::newRow("gimp3-filter") << QStringLiteral("gimp3-filter") << 1.0;
    // Version 23: a screen layer whose blend space is GIMP 3's sRGB-curve perceptual one, over
    // a text layer and a background.
    QTest::newRow("gimp3-text") << QStringLiteral("gimp3-text") << 1.0;
    // The legacy modes: GIMP's formulas are not quite this reader's. Most agree to within 1;
    // the colour-model modes within 7 (different HSV/HSL rounding), divide within 14 (GIMP
    // divides by s rather than s + 1), and GIMP's legacy overlay is really its soft light, which
    // differs from both formulas here by up to 28.
    const std::pair<const char *, double> modes[] = { { "multiply", 1 }, { "screen", 0 }, { "overlay", 28 },
        { "difference", 0 }, { "addition", 0 }, { "subtract", 0 }, { "darken", 0 }, { "lighten", 0 }, { "hue", 5 },
        { "saturation", 5 }, { "color", 7 }, { "value", 5 }, { "divide", 14 }, { "dodge", 1 }, { "burn", 1 },
        { "hardlight", 1 }, { "softlight", 28 }, { "grainextract", 0 }, { "grainmerge", 0 } };
    for (const auto &[mode, tolerance] : modes)
        QTest::newRow(mode) << QStringLiteral("mode-%1").arg(QLatin1String(mode)) << tolerance;
}

void XcfTest::gimpDocuments()
{
    QFETCH(QString, name);
    QFETCH(double, tolerance);
    const QImage image = readXcf(gimpFile(name));
    QVERIFY(!image.isNull());
    const QImage reference(TestCommon::fixturePath(QStringLiteral("xcf/%1.png").arg(name)));
    QVERIFY(!reference.isNull());
    // Compared in 8 bits a channel, premultiplied: the colour of a transparent pixel is no part
    // of the picture.
    LUMO_COMPARE_IMAGES(image.convertToFormat(QImage::Format_ARGB32_Premultiplied),
        reference.convertToFormat(QImage::Format_ARGB32_Premultiplied), tolerance);
}

void XcfTest::gimp3Records()
{
    // GIMP 3's lock of visibility on every item is skipped by its length and named; the layer
    // with a non-destructive filter is composited with its own pixels, and says so once.
    QImage image;
    const QStringList messages = captureMessages([&] { image = readXcf(gimpFile("gimp3-filter")); });
    QVERIFY(!image.isNull());
    const QString all = messages.join(QLatin1Char('\n'));
    QVERIFY2(all.contains(QLatin1String("unimplemented layer property  PROP_LOCK_VISIBILITY ( 42 )")), qPrintable(all));
    QCOMPARE(messages.filter(QStringLiteral("has non-destructive filters")).size(), 1);
    QVERIFY(messages.filter(QStringLiteral("has non-destructive filters"))
                .constFirst()
                .contains(QLatin1String("\"filtered\"")));
    // The items of a group are left to the group's own pixels.
    const QStringList group = captureMessages([&] { image = readXcf(gimpFile("gimp3-group-nested")); });
    QCOMPARE(group.filter(QStringLiteral("is shown through the pixels of its group")).size(), 4);
}

void XcfTest::passThroughBackdrops()
{
    // Two nested pass-through groups of opacity 128 over an empty layer: the pixel's alpha is mixed
    // twice, 255 * (128/255)^2 = 64.25, its colour kept. Each group keeps a copy of the 4 MiB
    // result: the copies and the result must fit the host's allocation limit.
    {
        AllocationLimit limit(16);
        const QImage image = readXcf(handmade("pass-through-backdrops"));
        QCOMPARE(image.size(), QSize(1024, 1024));
        QCOMPARE(QString::number(image.pixel(0, 0), 16), QString::number(qRgba(10, 20, 30, 64), 16));
        QCOMPARE(qAlpha(image.pixel(1, 0)), 0);
    }
    AllocationLimit limit(8);
    checkRefused(handmade("pass-through-backdrops"), QStringLiteral("exceed the current allocation limit of 8"));
}

void XcfTest::gimpDoublePrecision()
{
    // Double-precision documents fail the read test and the read.
    QImage image = sentinel();
    QVERIFY(!readDirect(gimpFile("rgb-double"), &image));
    QCOMPARE(image, sentinel());
    QVERIFY(readXcf(gimpFile("rgb-double")).isNull());
}

void XcfTest::gimpColorSpaces()
{
    // The result format is always 8 bits a channel; the colour space follows the profile GIMP
    // stored or, without one, the precision.
    const QImage u16 = readXcf(gimpFile("rgb-u16"));
    QCOMPARE(u16.format(), QImage::Format_RGBX8888);
    const QImage half = readXcf(gimpFile("rgb-half-linear"));
    QCOMPARE(half.format(), QImage::Format_RGBX8888);
    QCOMPARE(half.colorSpace().transferFunction(), QColorSpace::TransferFunction::Linear);
    const QImage grey = readXcf(gimpFile("grey"));
    QCOMPARE(grey.format(), QImage::Format_Indexed8);
    const QImage indexed = readXcf(gimpFile("indexed"));
    QCOMPARE(indexed.format(), QImage::Format_Indexed8);
    QCOMPARE(indexed.colorCount(), 16);
    QCOMPARE(readXcf(gimpFile("rgb-opaque")).colorSpace().transferFunction(), QColorSpace::TransferFunction::SRgb);
}

// ---------------------------------------------------------------------------------------------
// Hand-built documents

void XcfTest::refused_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("message");
    QTest::newRow("version 24") << "version-024"
                                << "Unsupported version";
    QTest::newRow("tag without zero") << "tag-not-terminated"
                                      << "XCF: read called on non-XCF file";
    QTest::newRow("newer property past the end of the file")
        << "property-42-past-end"
        << "XCF: property PROP_LOCK_VISIBILITY ( 42 ) of size 1048576 runs past the end";
    QTest::newRow("item path of 6 bytes") << "item-path-odd"
                                          << "XCF: invalid item path of size 6";
    // 300 pass-through groups of half opacity nested in each other, each keeping a copy of the
    // canvas to mix into: refused before anything is read.
    QTest::newRow("pass-through groups nested past the work budget")
        << "nested-pass-through" << "Rejecting image as its layers exceed the work budget";
    QTest::newRow("group mask of another size") << "group-mask-size"
                                                << "XCF: group mask of 3 x 2 does not match its group";
    QTest::newRow("legacy precision 7") << "legacy-precision-7"
                                        << "Invalid precision read";
    QTest::newRow("side 300001") << "side-300001"
                                 << "The maximum image size is limited to";
    QTest::newRow("oversized property") << "property-oversized"
                                        << "due to size being too large";
    QTest::newRow("no layers") << "no-layers"
                               << "XCF: no layers!";
    QTest::newRow("all invisible") << "all-invisible"
                                   << "XCF: no visible layers!";
    QTest::newRow("uncompressed in version 12") << "uncompressed-v12"
                                                << "Component reading not supported yet";
    QTest::newRow("too few tiles") << "too-few-tiles"
                                   << "XCF: incorrect number of tiles in layer ";
    // zlib tiles are read now; these are run-length bytes under the zlib flag.
    QTest::newRow("zlib flag over run-length data") << "zlib-compression"
                                                    << "Failed to read zlib tile";
    QTest::newRow("run past the tile") << "rle-overrun"
                                       << "The run length encoding could not be decoded properly";
    QTest::newRow("RGB layer of bpp 4") << "rgb-bpp-mismatch"
                                        << "Found layer of type RGB but with bpp != 3";
    QTest::newRow("double grey") << "grey-double"
                                 << "Unsupported precision";
    QTest::newRow("layer 300001 wide") << "layer-300001"
                                       << "The maximum layer size is limited to";
    QTest::newRow("unknown layer type") << "unknown-layer-type"
                                        << "Unhandled layer type";
}

void XcfTest::refused()
{
    QFETCH(QString, name);
    QFETCH(QString, message);
    checkRefused(handmade(name), message);
}

void XcfTest::versionsAndPrecisions()
{
    // "file" is version 0, v011 has 64-bit offsets; a version-0 document without a profile is sRGB.
    const QImage v0 = readXcf(handmade("version-file"));
    QCOMPARE(v0.pixel(1, 1), qRgb(10, 20, 30));
    QCOMPARE(v0.colorSpace(), QColorSpace(QColorSpace::SRgb));
    QCOMPARE(readXcf(handmade("version-011")).pixel(0, 0), qRgb(10, 20, 30));

    // Legacy code 2 in version 5 is 32-bit linear: samples narrowed to 16 bits (4294967295 to
    // 65535, 65536 to 0, 6553700 to 100, which is 0 in 8 bits).
    const QImage u32 = readXcf(handmade("legacy-precision-2"));
    QCOMPARE(u32.pixel(0, 0), qRgb(255, 0, 0));
    QCOMPARE(u32.colorSpace(), QColorSpace(QColorSpace::SRgbLinear));
    QCOMPARE(readXcf(handmade("legacy-precision-150")).pixel(0, 0), qRgb(10, 20, 30));

    const QImage wide = readXcf(handmade("side-300000"));
    QCOMPARE(wide.size(), QSize(300000, 1));
    QCOMPARE(wide.pixel(0, 0), qRgb(1, 2, 3));
    QCOMPARE(wide.pixel(1, 0), qRgb(255, 255, 255)); // the white fill of an opaque result
}

void XcfTest::properties()
{
    // An unknown property type is skipped; the resolution after it still applies. Messages name
    // the enumerators.
    QImage skipped;
    const QStringList messages = captureMessages([&] { skipped = readXcf(handmade("property-type-57")); });
    QVERIFY(messages.join(QLatin1Char('\n')).contains(QLatin1String("MAX_SUPPORTED_PROPTYPE")));
    QCOMPARE(skipped.pixel(0, 0), qRgb(10, 20, 30));
    QCOMPARE(skipped.dotsPerMeterX(), int(72 * 39.370079f));
    QCOMPARE(skipped.dotsPerMeterY(), 2834);

    // A colour map whose size field is wrong is read by its colour count.
    const QImage indexed = readXcf(handmade("colormap-wrong-size"));
    QCOMPARE(indexed.format(), QImage::Format_Indexed8);
    QCOMPARE(indexed.pixel(0, 0), qRgb(255, 0, 0));
    QCOMPARE(indexed.pixel(1, 0), qRgb(0, 255, 0));
    QCOMPARE(indexed.pixel(0, 1), qRgb(0, 0, 255));
    QCOMPARE(indexed.pixel(1, 1), qRgb(9, 9, 9));

    // Mode 62 is out of range and becomes normal: the blue layer covers the red one.
    QCOMPARE(readXcf(handmade("mode-62")).pixel(0, 0), qRgb(0, 0, 255));

    // A layer that states no property has the defaults, as GIMP makes it, not what the layer
    // below stated: a bare opaque blue layer over a half-opaque multiply layer at (2, 0) covers
    // the whole canvas in blue.
    XcfWriter writer(4, 1);
    writer.reserveLayers(3);
    auto solid = [&writer](uchar r, uchar g, uchar b, quint32 width) {
        return writer.hierarchy(width, 1, 3, [r, g, b](int, int, uchar *out) {
            out[0] = r;
            out[1] = g;
            out[2] = b;
        });
    };
    const qint64 red = solid(255, 0, 0, 4);
    const qint64 green = solid(0, 255, 0, 2);
    const qint64 blue = solid(0, 0, 255, 4);
    writer.setLayer(2, writer.layer(4, 1, XCFImageFormat::RGB_GIMAGE, red));
    writer.setLayer(1,
        writer.layer(
            2, 1, XCFImageFormat::RGB_GIMAGE, green, 2, 0, XCFImageFormat::GIMP_LAYER_MODE_MULTIPLY_LEGACY, 128));
    writer.setLayer(0, writer.bareLayer(4, 1, XCFImageFormat::RGB_GIMAGE, blue));
    const QImage fresh = readXcf(writer.data());
    QCOMPARE(fresh.size(), QSize(4, 1));
    for (int x = 0; x < 4; ++x)
        QCOMPARE(fresh.pixel(x, 0), qRgb(0, 0, 255));
}

void XcfTest::tiles()
{
    // Uncompressed tiles (before version 12).
    const QImage raw = readXcf(handmade("uncompressed"));
    QCOMPARE(raw.size(), QSize(5, 3));
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 5; ++x)
            QCOMPARE(raw.pixel(x, y), qRgb(x * 40, y * 40, 200));

    // A level whose first tile offset is 0 is transparent: the layer below shows unchanged.
    QCOMPARE(readXcf(handmade("empty-level")).pixel(1, 1), qRgb(50, 60, 70));

    // A repeat run with the long count 300, then a literal run of 20, over 64 x 5 grey pixels.
    const QImage run = readXcf(handmade("rle-long-run"));
    QCOMPARE(run.format(), QImage::Format_Indexed8);
    QCOMPARE(run.pixelIndex(0, 0), 77);
    QCOMPARE(run.pixelIndex(43, 4), 77);
    QCOMPARE(run.pixelIndex(44, 4), 0);
    QCOMPARE(run.pixelIndex(63, 4), 19);

    // A mask hierarchy of the wrong depth is only logged; its first byte still masks.
    QCOMPARE(readXcf(handmade("mask-bpp-mismatch")).pixel(0, 0), qRgb(1, 2, 3));
}

void XcfTest::exactBlends_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<uint>("expected");
    QTest::addColumn<QString>("warning");
    // Opaque red under blue of alpha 128: a = 128, u = 255, ratio 128 / 255.
    QTest::newRow("normal") << "blend-normal" << uint(qRgba(127, 0, 128, 255)) << QString();
    // mul255 of each channel with 100.
    QTest::newRow("multiply") << "blend-multiply" << uint(qRgba(78, 39, 20, 255)) << QString();
    // The same two documents with the spaces left to GIMP 2.10's choice, linear light, where the
    // sRGB curve takes each value (255: 1, 200: 0.57758, 100: 0.12744, 50: 0.031896) and back:
    // normal mixes red 1 - 128/255 = 0.49804 (187) and blue 0.50196 (188); multiply, clipped to
    // the backdrop, gives 0.57758 * 0.12744 = 0.073607 (77), 0.016241 (34), 0.0040648 (13).
    QTest::newRow("normal in linear light") << "blend-normal-linear" << uint(qRgba(187, 0, 188, 255)) << QString();
    QTest::newRow("multiply in linear light") << "blend-multiply-linear" << uint(qRgba(77, 34, 13, 255)) << QString();
    // s = 200 over d = 100: red d + 2s - 256, green and blue d + 2s - 254.
    QTest::newRow("linear light") << "blend-linear-light" << uint(qRgba(244, 246, 246, 255)) << QString();
    // A grey layer pixel has hue 0: the red result keeps its hue, saturation and value.
    QTest::newRow("HSV hue of grey") << "blend-hsv-hue-grey" << uint(qRgba(255, 0, 0, 255)) << QString();
    // The LCH hue layer has no formula and contributes nothing; the masked layer above it
    // (mask 128) still blends: blue 200 at ratio 128 / 255 over red.
    // A grey-alpha layer over an RGB result works on the result's grey, (11r + 16g + 5b) >> 5 =
    // 126, and replaces its colour by a grey: mul255(126, 100) = 49.
    QTest::newRow("grey-alpha multiply over RGB")
        << "greya-over-rgb-multiply" << uint(qRgba(49, 49, 49, 255)) << QString();
    // HSV hue has no grey-alpha formula: the layer contributes nothing.
    QTest::newRow("grey-alpha HSV hue over RGB")
        << "greya-over-rgb-hue" << uint(qRgba(200, 100, 50, 255)) << "Unhandled mode .*HSV_HUE";
    // A first RGBA layer with an applied mask: alpha mul255(128, mul255(255, 200)) = 100.
    QTest::newRow("first layer masked") << "first-layer-masked" << uint(qRgba(10, 20, 30, 100)) << QString();
    QTest::newRow("unhandled mode, then a layer")
        << "blend-lch-hue" << uint(qRgba(127, 0, 100, 255)) << "Unhandled mode .*LCH_HUE";
}

void XcfTest::exactBlends()
{
    QFETCH(QString, name);
    QFETCH(uint, expected);
    QFETCH(QString, warning);
    if (!warning.isEmpty())
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(warning));
    const QImage image = readXcf(handmade(name));
    QVERIFY(!image.isNull());
    QCOMPARE(QString::number(image.pixel(0, 0), 16), QString::number(expected, 16));
}

void XcfTest::greyAndIndexedSamples()
{
    // 16-bit grey: 65535 gives 255, 256 gives 0 (integer division by 257).
    const QImage grey = readXcf(handmade("grey-u16"));
    QCOMPARE(grey.format(), QImage::Format_Indexed8);
    QCOMPARE(grey.pixelIndex(0, 0), 255);
    QCOMPARE(grey.pixelIndex(1, 0), 0);

    // Float grey-alpha: alpha 0.5 is stored as 127 (truncated), into an RGBA result.
    const QImage greya = readXcf(handmade("greya-float"));
    QCOMPARE(greya.format(), QImage::Format_RGBA8888);
    QCOMPARE(QString::number(greya.pixel(0, 0), 16), QString::number(qRgba(255, 255, 255, 127), 16));

    // Indexed-alpha first layer: the result palette gains a transparent white entry 0; an index
    // beyond the colour count stays 0 (never undefined memory), here the first colour.
    const QImage indexed = readXcf(handmade("indexed-alpha-first"));
    QCOMPARE(indexed.format(), QImage::Format_Indexed8);
    QCOMPARE(indexed.colorCount(), 3);
    QCOMPARE(indexed.pixel(0, 0), qRgb(40, 50, 60));
    QCOMPARE(indexed.pixel(1, 0), qRgba(255, 255, 255, 0));
    QCOMPARE(indexed.pixel(2, 0), qRgb(10, 20, 30));
}

void XcfTest::parasites()
{
    const QImage image = readXcf(handmade("parasites"));
    QCOMPARE(image.text(QStringLiteral("Comment")), QStringLiteral("hello"));
    QCOMPARE(image.text(QStringLiteral("XML:org.gimp.xml")), QStringLiteral("<x/>"));
    // Linear precision without a profile.
    QCOMPARE(image.colorSpace(), QColorSpace(QColorSpace::SRgbLinear));
    QCOMPARE(image.dotsPerMeterX(), 2834);
}

void XcfTest::layerLimits()
{
    // The allocation limit applies to every layer, before any tile is made.
    const int limit = QImageReader::allocationLimit();
    QVERIFY(!readXcf(handmade("big-empty-layer")).isNull());
    QImageReader::setAllocationLimit(1);
    QImage image = sentinel();
    QVERIFY(!readDirect(handmade("big-empty-layer"), &image));
    QCOMPARE(image, sentinel());
    QImageReader::setAllocationLimit(limit);
}

// ---------------------------------------------------------------------------------------------
// Blend arithmetic

void XcfTest::blendArithmetic()
{
    using namespace XcfBlend;
    QCOMPARE(mul255(128, 128), 64);
    QCOMPARE(mul255(255, 255), 255);
    QCOMPARE(mul255(0, 255), 0);
    QCOMPARE(channelResult<Difference>(10, 250, 0), 240);
    QCOMPARE(channelResult<GrainMerge>(200, 200, 0), 255);
    QCOMPARE(channelResult<GrainExtract>(10, 250, 0), 0);
    QCOMPARE(channelResult<LinearLight>(100, 200, 0), 244);
    QCOMPARE(channelResult<LinearLight>(100, 200, 1), 246);
    QCOMPARE(channelResult<LinearLight>(100, 100, 1), 45);
    QCOMPARE(channelResult<LinearLight>(10, 100, 1), 0);

    // Multiply over a result pixel of alpha 0: ratio 1, the colour becomes the mode result and
    // the alpha stays 0.
    const QRgb out = blendRgb<Multiply>(qRgba(100, 100, 100, 255), qRgba(200, 100, 50, 0), 255, -1, false, false);
    QCOMPARE(QString::number(out, 16), QString::number(qRgba(78, 39, 20, 0), 16));

    // The routing table of the modes.
    QCOMPARE(formulaFor(XCFImageFormat::GIMP_LAYER_MODE_HSV_HUE, Routine::RgbOverRgb), HsvHue);
    QCOMPARE(formulaFor(XCFImageFormat::GIMP_LAYER_MODE_HSV_HUE, Routine::GreyAlphaOverRgb), NoFormula);
    QCOMPARE(formulaFor(XCFImageFormat::GIMP_LAYER_MODE_EXCLUSION, Routine::RgbOverRgb), NoFormula);
    QCOMPARE(formulaFor(XCFImageFormat::GIMP_LAYER_MODE_DISSOLVE, Routine::GreyAlphaOverGrey), Normal);
    QVERIFY(modeSetsAlpha(XCFImageFormat::GIMP_LAYER_MODE_BEHIND_LEGACY));
    QVERIFY(!modeSetsAlpha(XCFImageFormat::GIMP_LAYER_MODE_MULTIPLY));

    // Grey-alpha over grey: f = a / 255 in single precision.
    QCOMPARE(blendGreyAlphaOverGrey<Normal>(0, 128, 255, 255, -1), 127);
}

void XcfTest::hsvAndHsl()
{
    using namespace XcfBlend;
    const Hsx grey = rgbToHsv8(128, 128, 128);
    QCOMPARE(grey.h, 0);
    QCOMPARE(grey.s, 0);
    QCOMPARE(grey.x, 128);
    const Hsx red = rgbToHsv8(255, 0, 0);
    QCOMPARE(red.h, 0);
    QCOMPARE(red.s, 255);
    QCOMPARE(hsvToRgb8(red.h, red.s, red.x), qRgb(255, 0, 0));
    const Hsx blue = rgbToHsv8(0, 0, 255);
    QCOMPARE(blue.h, 170);
    QCOMPARE(hsvToRgb8(blue.h, blue.s, blue.x), qRgb(0, 0, 255));
    const Hsx magenta = rgbToHsv8(255, 0, 128);
    QCOMPARE(magenta.h, 233); // red is the maximum: (g - b) / delta * 42.5 + 255, truncated

    const Hsx light = rgbToHsl8(255, 128, 128);
    QCOMPARE(light.x, 191);
    QCOMPARE(light.s, 253); // 127 * 255 / (511 - 383)
    QCOMPARE(hslToRgb8(0, 0, 77), qRgb(77, 77, 77));
    const QRgb back = hslToRgb8(light.h, light.s, light.x);
    QVERIFY(qAbs(qRed(back) - 255) <= 1 && qAbs(qGreen(back) - 128) <= 1 && qAbs(qBlue(back) - 128) <= 1);
}

void XcfTest::rleDecoder()
{
    std::vector<uchar> out(4 * 16, 0);
    qsizetype spanned = 0, consumed = 0;
    // A run with a count of 0 (long form) writes nothing and is accepted, then 16 pixels of 9.
    const uchar zeroRun[] = { 127, 0, 0, 5, 15, 9 };
    QVERIFY(XcfTiles::decodeRleTile(
        zeroRun, sizeof(zeroRun), out.data(), qsizetype(out.size()), 16, 1, &spanned, &consumed));
    QCOMPARE(out[0], uchar(9));
    QCOMPARE(out[60], uchar(9));
    QCOMPARE(consumed, qsizetype(sizeof(zeroRun)));
    // A literal run longer than the data is refused.
    const uchar shortLiteral[] = { 256 - 10, 1, 2, 3 };
    QVERIFY(!XcfTiles::decodeRleTile(
        shortLiteral, sizeof(shortLiteral), out.data(), qsizetype(out.size()), 16, 1, &spanned, &consumed));
    // Writes that would land past a too small destination are refused, not made.
    const uchar fill[] = { 15, 7 };
    QVERIFY(!XcfTiles::decodeRleTile(fill, sizeof(fill), out.data(), 20, 16, 1, &spanned, &consumed));
}

void XcfTest::heldMessages_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("appear");
    QTest::newRow("held and handed over") << int(XcfLog::Mode::Held) << true;
    QTest::newRow("dropped") << int(XcfLog::Mode::Dropped) << false;
}

void XcfTest::heldMessages()
{
    // A mask's rows read ahead of their turn hold their messages and hand them over with their
    // failure: they must read exactly as the same messages logged at once, warnings as warnings,
    // in their order and each once. A walk ahead of the read's turn drops its messages.
    QFETCH(int, mode);
    QFETCH(bool, appear);
    static QStringList *sink;
    auto capture = [](auto &&fn) {
        QStringList messages;
        sink = &messages;
        QLoggingCategory::setFilterRules(QStringLiteral("ox.imageformats.plugins.xcf.debug=true"));
        const QtMessageHandler previous
            = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &, const QString &text) {
                  sink->append(QString::number(int(type)) + QLatin1Char(' ') + text);
              });
        fn();
        qInstallMessageHandler(previous);
        QLoggingCategory::setFilterRules(QString());
        return messages;
    };
    auto say = [](XcfLog &log) {
        log.debug() << "XCF: incorrect number of tiles in layer " << QStringLiteral("mask \"a\"");
        log.warning() << "Unsupported precision" << XCFImageFormat::GIMP_PRECISION_DOUBLE_LINEAR;
        log.debug() << "Tile data too big, we can only fit" << 98304 << "but need" << qint64(1) << 0.5;
    };
    const QStringList atOnce = capture([&] {
        XcfLog log;
        say(log);
    });
    QCOMPARE(atOnce.size(), 3);
    QVERIFY(atOnce.at(1).startsWith(QString::number(int(QtWarningMsg)) + QLatin1Char(' ')));

    XcfLog later { XcfLog::Mode(mode) };
    const QStringList whileHeld = capture([&] { say(later); });
    QVERIFY2(whileHeld.isEmpty(), qPrintable(whileHeld.join(QLatin1Char('\n'))));
    const QStringList handedOver = capture([&] { later.release(); });
    QCOMPARE(handedOver, appear ? atOnce : QStringList());
    QVERIFY(capture([&] { later.release(); }).isEmpty());
}

void XcfTest::traceNamesEnumerators()
{
    // The trace of each layer names its type, mode and compression by enumerator, under the
    // reader's class name, as it always has.
    QImage image;
    bool ok = false;
    const QStringList messages = captureMessages([&] { ok = readDirect(gimpFile("dissolve"), &image); });
    QVERIFY(ok);
    const QString prefix = QStringLiteral("layer: \"\"");
    const QStringList layers = messages.filter(QRegularExpression(QStringLiteral("^layer: ")));
    QCOMPARE(layers,
        QStringList({ prefix
                + "background\"\", size: 70 x 66, type: XCFImageFormat::RGB_GIMAGE, mode: "
                  "XCFImageFormat::GIMP_LAYER_MODE_NORMAL_LEGACY, opacity: 255, visible: 1, offset: 0, 0, "
                  "compressionXCFImageFormat::COMPRESS_RLE",
            prefix
                + "dissolve\"\", size: 70 x 66, type: XCFImageFormat::RGBA_GIMAGE, mode: "
                  "XCFImageFormat::GIMP_LAYER_MODE_DISSOLVE, opacity: 127, visible: 1, offset: 0, 0, "
                  "compressionXCFImageFormat::COMPRESS_RLE" }));
    QVERIFY(messages.contains(QStringLiteral("Blend color space XCFImageFormat::RgbLinearSpace")));
}

void XcfTest::tileLinesMatchPixel()
{
    // The row conversion gives what QImage::pixel() gives, for every tile format.
    QRandomGenerator random(7);
    const QImage::Format formats[] = { QImage::Format_RGBX8888, QImage::Format_RGBA8888, QImage::Format_RGBX64,
        QImage::Format_RGBA64, QImage::Format_RGBX16FPx4, QImage::Format_RGBA16FPx4, QImage::Format_RGBX32FPx4,
        QImage::Format_RGBA32FPx4 };
    for (QImage::Format format : formats) {
        QImage tile(17, 3, format);
        for (int y = 0; y < tile.height(); ++y) {
            uchar *line = tile.scanLine(y);
            if (format == QImage::Format_RGBX32FPx4 || format == QImage::Format_RGBA32FPx4) {
                auto *f = reinterpret_cast<float *>(line);
                for (int i = 0; i < tile.width() * 4; ++i)
                    f[i] = float(random.bounded(1.2) - 0.1);
            } else if (format == QImage::Format_RGBX16FPx4 || format == QImage::Format_RGBA16FPx4) {
                auto *h = reinterpret_cast<qfloat16 *>(line);
                for (int i = 0; i < tile.width() * 4; ++i)
                    h[i] = qfloat16(float(random.bounded(1.2) - 0.1));
            } else {
                for (int i = 0; i < tile.bytesPerLine(); ++i)
                    line[i] = uchar(random.bounded(256));
            }
        }
        for (int y = 0; y < tile.height(); ++y) {
            QRgb line[17];
            XcfTiles::tileLineToArgb(tile, y, 2, 15, line);
            for (int x = 0; x < 15; ++x)
                QVERIFY2(line[x] == tile.pixel(x + 2, y), qPrintable(QString::number(format)));
        }
    }
}

void XcfTest::dissolve()
{
    const quint32 *seeds = XcfTiles::dissolveSeeds();
    QCOMPARE(seeds[0], 0x56C95CD1u);
    QCOMPARE(seeds[1], 0x018B187Du);
    QCOMPARE(seeds[2], 0x07D377DDu);
    QCOMPARE(seeds[3], 0x496C8DAFu);
    QCOMPARE(seeds[4095], 0x5F03E5D5u);

    // GIMP's dissolve document reads the same twice.
    const QImage first = readXcf(gimpFile("dissolve"));
    QVERIFY(!first.isNull());
    QCOMPARE(readXcf(gimpFile("dissolve")), first);

    // Black of alpha 128 over white: a pixel is kept, and blends to grey 127, when the threshold
    // drawn for its position does not exceed 128; otherwise it is cleared and the white stays.
    // The threshold of layer pixel (x, y): the seed of row y advanced x + 1 steps.
    const QImage half = readXcf(handmade("dissolve-alpha-128"));
    QCOMPARE(half.size(), QSize(130, 64));
    int kept = 0;
    for (int y = 0; y < half.height(); ++y) {
        quint32 state = seeds[y];
        for (int x = 0; x < half.width(); ++x) {
            state = state * 0x807DBCB5u + 0xA70427DFu;
            const bool keep = int((state >> 16) & 0xFF) <= 128;
            QCOMPARE(half.pixel(x, y), keep ? qRgb(127, 127, 127) : qRgb(255, 255, 255));
            kept += keep;
        }
    }
    QVERIFY2(kept > 130 * 64 * 4 / 10 && kept < 130 * 64 * 6 / 10, qPrintable(QString::number(kept)));
    QCOMPARE(readXcf(handmade("dissolve-alpha-128")), half);

    // A 300000-pixel-wide dissolve layer reads in a moment (the seeds are advanced by squaring).
    QElapsedTimer timer;
    timer.start();
    QCOMPARE(readXcf(handmade("dissolve-wide")).size(), QSize(300000, 2));
    QVERIFY(timer.elapsed() < TestCommon::workBound(5000));
}

// ---------------------------------------------------------------------------------------------
// zlib tiles

void XcfTest::zlibDocuments_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<double>("tolerance");
    // GIMP's documents with their tiles stored again as zlib streams (make-zlib.py), against
    // GIMP's flattened images of the run-length originals, with the originals' tolerances.
    const std::pair<const char *, double> documents[]
        = { { "rgb-opaque", 0 }, { "rgb-u8-linear", 0 }, { "rgb-u16", 1 }, { "rgb-u16-linear", 1 }, { "rgb-u32", 1 },
              { "rgb-u32-linear", 1 }, { "rgb-half", 1 }, { "rgb-half-linear", 1 }, { "rgb-float", 1 },
              { "rgb-float-linear", 1 }, { "rgba-layers", 2 }, { "rgba-layers-offset", 2 }, { "rgba-transparent", 1.5 },
              { "grey", 0 }, { "grey-alpha", 2 }, { "indexed", 0 }, { "indexed-alpha", 0 }, { "mode-multiply", 1 } };
    for (const auto &[name, tolerance] : documents)
        QTest::newRow(name) << QString::fromLatin1(name) << tolerance;
}

void XcfTest::zlibDocuments()
{
    QFETCH(QString, name);
    QFETCH(double, tolerance);
    QByteArray data = zlibFile(name);
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "xcf");
    QVERIFY(reader.canRead());
    const QSize announced = reader.size();
    const QImage image = reader.read();
    QVERIFY2(!image.isNull(), qPrintable(reader.errorString()));
    QCOMPARE(announced, image.size());
    // No format is announced before the read (the handler answers Size only), so none can
    // disagree with it.
    QVERIFY(!XCFHandler().supportsOption(QImageIOHandler::ImageFormat));

    // The same pixels, format and colour space as the run-length original, ...
    const QImage original = readXcf(gimpFile(name));
    QCOMPARE(image.format(), original.format());
    QCOMPARE(image.colorSpace(), original.colorSpace());
    QCOMPARE(image, original);
    // ... and so GIMP's own flattened image.
    const QImage reference(TestCommon::fixturePath(QStringLiteral("xcf/%1.png").arg(name)));
    QVERIFY(!reference.isNull());
    LUMO_COMPARE_IMAGES(image.convertToFormat(QImage::Format_ARGB32_Premultiplied),
        reference.convertToFormat(QImage::Format_ARGB32_Premultiplied), tolerance);
}

void XcfTest::zlibTiles()
{
    // A 2 x 2 RGB tile of 12 inflated bytes.
    const QImage small = readXcf(zlibFile("zlib-rgb-2x2"));
    QCOMPARE(small.size(), QSize(2, 2));
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 2; ++x)
            QCOMPARE(small.pixel(x, y), qRgb(1, 2, 3));
    // A full tile of bytes that do not compress (its cut copy is refused below).
    QCOMPARE(readXcf(zlibFile("zlib-noise")).size(), QSize(64, 64));
    // GIMP's dissolve document: the same pattern from zlib tiles as from run-length ones.
    const QImage dissolved = readXcf(zlibFile("dissolve"));
    QVERIFY(!dissolved.isNull());
    QCOMPARE(dissolved, readXcf(gimpFile("dissolve")));
}

void XcfTest::zlibRefused_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("message");
    // A tile of 2 x 2 RGB pixels is 12 bytes: the stream must give exactly those.
    QTest::newRow("ends early") << "zlib-short"
                                << "does not inflate to 12 bytes: it ends early or is cut";
    QTest::newRow("runs on") << "zlib-long"
                             << "does not inflate to 12 bytes: it runs past them";
    QTest::newRow("8 MB in 8 KB") << "zlib-bomb"
                                  << "does not inflate to 12 bytes: it runs past them";
    QTest::newRow("damaged") << "zlib-damaged"
                             << "Failed to read zlib tile";
    QTest::newRow("cut by the end of the file") << "zlib-cut"
                                                << "does not inflate to 12288 bytes: it ends early or is cut";
    QTest::newRow("longer than a tile may be") << "zlib-overlong-data"
                                               << "XCF: invalid tile data length";
    QTest::newRow("double precision") << "rgb-double"
                                      << "Layer has invalid bpc";
    QTest::newRow("fractal") << "fractal-compression"
                             << "Unhandled compression";
}

void XcfTest::zlibRefused()
{
    QFETCH(QString, name);
    QFETCH(QString, message);
    QElapsedTimer timer;
    timer.start();
    checkRefused(zlibFile(name), message);
    if (QTest::currentTestFailed())
        return;
    QVERIFY(timer.elapsed() < TestCommon::workBound(1000));

    // Every shorter file ends cleanly too: a failure leaves the image alone. (A file cut inside
    // the level record reads as an empty level, as the format's zero-filled headers make it.)
    const QByteArray data = zlibFile(name);
    for (qsizetype cut = 0; cut < data.size(); cut += qMax<qsizetype>(1, data.size() / 200)) {
        QImage partial = sentinel();
        if (!readDirect(data.left(cut), &partial))
            QCOMPARE(partial, sentinel());
    }
}

// ---------------------------------------------------------------------------------------------
// Work bounds

void XcfTest::layersOfManyTileRows()
{
    // Grey layers of several tile rows on a 100 x 200 canvas: a patterned bottom layer at
    // (0, -30), a half-transparent black veil over rows 70 .. 169, and on top a layer in hue mode,
    // which has no formula over grey, transparent but for one pixel in its third tile row. The
    // rows of every layer must land where they belong, and the hue layer warns once, after the
    // messages of its blend, as a layer read whole does.
    auto build = [](bool brokenTopRow) {
        XcfWriter writer(100, 200);
        writer.reserveLayers(3);
        const qint64 bottom
            = writer.hierarchy(100, 230, 1, [](int x, int y, uchar *out) { out[0] = uchar(x + 2 * y); });
        const qint64 veil = writer.hierarchy(100, 100, 2, [](int, int, uchar *out) {
            out[0] = 0;
            out[1] = 128;
        });
        const qint64 top = writer.hierarchy(
            100, 200, 2,
            [](int x, int y, uchar *out) {
                out[0] = 255;
                out[1] = x == 5 && y == 150 ? 255 : 0;
            },
            brokenTopRow ? QList<int> { 3 } : QList<int> {});
        writer.setLayer(2, writer.layer(100, 230, XCFImageFormat::GRAY_GIMAGE, bottom, 0, -30));
        writer.setLayer(1, writer.layer(100, 100, XCFImageFormat::GRAYA_GIMAGE, veil, 0, 70));
        writer.setLayer(0,
            writer.layer(100, 200, XCFImageFormat::GRAYA_GIMAGE, top, 0, 0, XCFImageFormat::GIMP_LAYER_MODE_HSV_HUE));
        return writer.data();
    };

    QImage image;
    bool ok = false;
    const QStringList messages = captureMessages([&] { ok = readDirect(build(false), &image); });
    QVERIFY(ok);
    QCOMPARE(image.size(), QSize(100, 200));
    for (int y = 0; y < 200; ++y) {
        for (int x = 0; x < 100; ++x) {
            const int below = (x + 2 * (y + 30)) & 0xFF;
            const QRgb pixel = image.pixel(x, y);
            QCOMPARE(qRed(pixel), qBlue(pixel));
            if (y < 70 || y >= 170) {
                QCOMPARE(qRed(pixel), below);
            } else {
                // Black at half opacity over the pattern halves it, within rounding.
                QVERIFY2(qAbs(qRed(pixel) - below / 2) <= 1, qPrintable(QStringLiteral("pixel %1, %2").arg(x).arg(y)));
            }
        }
    }
    QCOMPARE(messages.filter(QStringLiteral("Unhandled mode")).size(), 1);
    QCOMPARE(messages.filter(QStringLiteral("Blend color space")).size(), 2);
    const qsizetype warning = messages.indexOf(QRegularExpression(QStringLiteral("Unhandled mode.*")));
    QVERIFY(warning > messages.lastIndexOf(QRegularExpression(QStringLiteral("Blend color space.*"))));
    QCOMPARE(warning, messages.size() - 1);

    // A broken tile in the top layer's second tile row fails the whole read after its first row
    // was blended: the sentinel stays, and neither the blend's messages nor the warning appear.
    image = sentinel();
    const QStringList failed = captureMessages([&] { ok = readDirect(build(true), &image); });
    QVERIFY(!ok);
    QCOMPARE(image, sentinel());
    QVERIFY(failed.filter(QStringLiteral("Unhandled mode")).isEmpty());
    QCOMPARE(failed.filter(QStringLiteral("Blend color space")).size(), 1);
}

namespace {

// A 70 x 150 canvas (three tile rows): a masked RGBA first layer over all of it, and above it a
// masked RGB layer at (-5, 21) whose mask is 255 and 0 in a pattern across its tile rows. Tiles
// listed in the broken lists hold no run-length data.
QByteArray maskedRowsDocument(const QList<int> &brokenFirstLayer = {}, const QList<int> &brokenFirstMask = {})
{
    XcfWriter writer(70, 150);
    writer.reserveLayers(2);
    const qint64 first = writer.hierarchy(
        70, 150, 4,
        [](int x, int y, uchar *out) {
            out[0] = uchar(3 * x);
            out[1] = uchar(y);
            out[2] = 200;
            out[3] = uchar(255 - (y & 63));
        },
        brokenFirstLayer);
    const qint64 firstMask = writer.hierarchy(
        70, 150, 1, [](int x, int y, uchar *out) { out[0] = uchar(1 + (x + 2 * y) % 255); }, brokenFirstMask);
    const qint64 top = writer.hierarchy(60, 120, 3, [](int x, int y, uchar *out) {
        out[0] = 10;
        out[1] = uchar(250 - y);
        out[2] = uchar(4 * x);
    });
    const qint64 topMask
        = writer.hierarchy(60, 120, 1, [](int x, int y, uchar *out) { out[0] = (x / 4 + y / 3) % 2 ? 255 : 0; });
    writer.setLayer(
        1, writer.layer(70, 150, XCFImageFormat::RGBA_GIMAGE, first, 0, 0, 0, 255, writer.channel(70, 150, firstMask)));
    writer.setLayer(0,
        writer.layer(60, 120, XCFImageFormat::RGB_GIMAGE, top, -5, 21, XCFImageFormat::GIMP_LAYER_MODE_NORMAL, 255,
            writer.channel(60, 120, topMask)));
    return writer.data();
}

} // namespace

void XcfTest::masksOfManyTileRows()
{
    // Each mask is applied a tile row at a time as its layer's rows come in: every pixel must
    // take the mask value of its own position, in every tile row of both layers, the top one's
    // rows starting 21 pixels into the canvas's tile rows.
    QImage image;
    QVERIFY(readDirect(maskedRowsDocument(), &image));
    QCOMPARE(image.size(), QSize(70, 150));
    for (int y = 0; y < 150; ++y) {
        for (int x = 0; x < 70; ++x) {
            QRgb expected = qRgba(3 * x, y, 200, XcfBlend::mul255(1 + (x + 2 * y) % 255, 255 - (y & 63)));
            const int tx = x + 5;
            const int ty = y - 21;
            // The normal layer replaces what it covers through a mask of 255, and leaves the
            // rest as it was.
            if (tx < 60 && ty >= 0 && ty < 120 && (tx / 4 + ty / 3) % 2)
                expected = qRgb(10, 250 - ty, 4 * tx);
            QVERIFY2(image.pixel(x, y) == expected,
                qPrintable(QStringLiteral("pixel %1, %2: %3 instead of %4")
                               .arg(x)
                               .arg(y)
                               .arg(image.pixel(x, y), 8, 16)
                               .arg(expected, 8, 16)));
        }
    }

    // A mask whose level has no tiles clears its layer, in every row: the layer over three tile
    // rows adds nothing to the grey below it.
    const QImage cleared = readXcf(handmade(QStringLiteral("empty-mask-level")));
    QCOMPARE(cleared.size(), QSize(5, 130));
    for (int y = 0; y < 130; ++y)
        for (int x = 0; x < 5; ++x)
            QCOMPARE(cleared.pixel(x, y), qRgb(40, 50, 60));
}

void XcfTest::brokenMasksOfManyTileRows()
{
    // A mask read beside its layer's rows fails the read exactly as it would after them: the
    // layer's own broken tile in a later row is the failure that is reported, and a mask's broken
    // tile is reported once, after the mask's hierarchy is traced.
    const QRegularExpression maskTrace(QStringLiteral("width 70 height 150 bpp 1 offset \\d+"));
    auto read = [](const QByteArray &data, bool *ok) {
        QImage image = sentinel();
        const QStringList messages = captureMessages([&] { *ok = readDirect(data, &image); });
        return image == sentinel() ? messages : QStringList { QStringLiteral("image changed") };
    };

    bool ok = true;
    const QStringList layerFirst = read(maskedRowsDocument({ 4 }, { 0 }), &ok);
    QVERIFY(!ok);
    QCOMPARE(layerFirst.filter(QStringLiteral("Failed to read RLE")).size(), 1);
    QCOMPARE(layerFirst.indexOf(maskTrace), -1);

    const QStringList maskOnly = read(maskedRowsDocument({}, { 0 }), &ok);
    QVERIFY(!ok);
    QCOMPARE(maskOnly.filter(QStringLiteral("Failed to read RLE")).size(), 1);
    const qsizetype trace = maskOnly.indexOf(maskTrace);
    QVERIFY2(trace >= 0, qPrintable(maskOnly.join(QLatin1Char('\n'))));
    QVERIFY(trace < maskOnly.indexOf(QStringLiteral("Failed to read RLE")));
    QVERIFY(maskOnly.filter(QStringLiteral("Blend color space")).isEmpty());

    // The same broken mask tile in the last row fails the read the same way.
    const QStringList lastRow = read(maskedRowsDocument({}, { 5 }), &ok);
    QVERIFY(!ok);
    QCOMPARE(lastRow.filter(QStringLiteral("Failed to read RLE")).size(), 1);
    QVERIFY(lastRow.indexOf(maskTrace) >= 0);
}

void XcfTest::indexedAlphaFirstLayerRows()
{
    // The first indexed-alpha layer gives the result a transparent entry 0 in front of the
    // palette when it creates it at its first row; its later rows still store only the indices
    // of the document's own two colours. Index 2 in the second tile row is not stored: the pixel
    // keeps index 0 and lands as entry 1, as in the first row.
    const QImage image = readXcf(handmade(QStringLiteral("indexed-alpha-rows")));
    QCOMPARE(image.format(), QImage::Format_Indexed8);
    QCOMPARE(image.colorCount(), 3);
    QCOMPARE(image.pixelIndex(0, 63), 1);
    QCOMPARE(image.pixelIndex(0, 64), 1);
    QCOMPARE(image.pixelIndex(1, 64), 2);
    QCOMPARE(image.pixelIndex(2, 64), 0);
}

void XcfTest::tilesOutsideTheCanvas()
{
    // A 64 x 64 canvas under layers reaching far past it on every side: only the tiles that reach
    // the canvas are decoded (here the others hold no run-length data at all), and those are
    // placed, and dissolved, by their position in the layer.
    XcfWriter writer(64, 64);
    writer.reserveLayers(3);
    auto pattern = [](int x, int y, uchar *out) {
        out[0] = uchar(x);
        out[1] = uchar(y);
        out[2] = uchar(x ^ y);
    };
    // 300 x 260 RGB at (-100, -130): tile columns 1 and 2 and rows 2 and 3 reach the canvas.
    QList<int> outside;
    for (int r = 0; r < 5; ++r)
        for (int c = 0; c < 5; ++c)
            if (c < 1 || c > 2 || r < 2 || r > 3)
                outside.append(r * 5 + c);
    const qint64 bottom = writer.hierarchy(300, 260, 3, pattern, outside);
    // A grey layer at (-70, 40) whose right column of tiles, outside, is broken.
    const qint64 grey
        = writer.hierarchy(200, 30, 1, [](int x, int y, uchar *out) { out[0] = uchar(3 * x + y); }, { 3 });
    // Black of alpha 128 in dissolve mode at (-130, -200), 400 x 400.
    const qint64 dissolve = writer.hierarchy(400, 400, 4, [](int, int, uchar *out) {
        out[0] = out[1] = out[2] = 0;
        out[3] = 128;
    });
    writer.setLayer(2, writer.layer(300, 260, XCFImageFormat::RGB_GIMAGE, bottom, -100, -130));
    writer.setLayer(1, writer.layer(200, 30, XCFImageFormat::GRAY_GIMAGE, grey, -70, 40, 0, 255));
    writer.setLayer(0,
        writer.layer(
            400, 400, XCFImageFormat::RGBA_GIMAGE, dissolve, -130, -200, XCFImageFormat::GIMP_LAYER_MODE_DISSOLVE));

    QImage image;
    QVERIFY(readDirect(writer.data(), &image));
    QCOMPARE(image.size(), QSize(64, 64));
    const quint32 *seeds = XcfTiles::dissolveSeeds();
    for (int y = 0; y < 64; ++y) {
        quint32 state = seeds[y + 200];
        for (int x = 0; x < 130; ++x)
            state = state * 0x807DBCB5u + 0xA70427DFu;
        for (int x = 0; x < 64; ++x) {
            state = state * 0x807DBCB5u + 0xA70427DFu;
            const bool kept = int((state >> 16) & 0xFF) <= 128;
            QRgb below = qRgb(uchar(x + 100), uchar(y + 130), uchar((x + 100) ^ (y + 130)));
            if (y >= 40 && y < 70) {
                const int g = uchar(3 * (x + 70) + (y - 40));
                below = qRgba(g, g, g, 255);
            }
            // Normal-mode arithmetic of black at alpha 128 over an opaque pixel: 127 / 255.
            const QRgb expected
                = kept ? qRgb(qRed(below) * 127 / 255, qGreen(below) * 127 / 255, qBlue(below) * 127 / 255) : below;
            const QRgb got = image.pixel(x, y);
            QVERIFY2(qAbs(qRed(got) - qRed(expected)) <= 1 && qAbs(qGreen(got) - qGreen(expected)) <= 1
                    && qAbs(qBlue(got) - qBlue(expected)) <= 1,
                qPrintable(
                    QStringLiteral("(%1, %2): %3, expected %4").arg(x).arg(y).arg(got, 8, 16).arg(expected, 8, 16)));
        }
    }
}

void XcfTest::workBudget_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<bool>("reads");
    // 2000 layers of 4000 x 4000 on a 64 x 64 canvas: one tile of each reaches it.
    QTest::newRow("2000 layers of 16 Mpx on 64 x 64") << sharedLayerStack(64, 2000, 4000) << true;
    QTest::newRow("30 layers of 4 Mpx on 64 x 64 (fixture)") << handmade("shared-layers") << true;
    // 200 such layers on a 4000 x 4000 canvas: 3.2 Gpx of work, refused before the first tile.
    QTest::newRow("200 layers of 16 Mpx on 16 Mpx") << sharedLayerStack(4000, 200, 4000) << false;
    // 30000 layer entries for one small layer record on a 64 x 64 canvas: refused too.
    XcfWriter repeated(64, 64);
    repeated.reserveLayers(30000);
    const qint64 record = repeated.layer(64, 64, XCFImageFormat::RGBA_GIMAGE,
        repeated.hierarchy(64, 64, 4, [](int, int, uchar *out) { out[0] = out[1] = out[2] = out[3] = 200; }));
    for (int i = 0; i < 30000; ++i)
        repeated.setLayer(i, record);
    QTest::newRow("one record 30000 times") << repeated.data() << false;
    // 1000 layers sharing one hierarchy whose list of smaller levels is 50000 entries long:
    // walking the lists is the work, refused after a few hundred layers.
    XcfWriter levels(64, 64);
    levels.reserveLayers(1000);
    const qint64 hierarchy = levels.hierarchy(
        64, 64, 4, [](int, int, uchar *out) { out[0] = out[1] = out[2] = out[3] = 200; }, {}, 50000);
    for (int i = 0; i < 1000; ++i)
        levels.setLayer(i, levels.layer(64, 64, XCFImageFormat::RGBA_GIMAGE, hierarchy));
    QTest::newRow("level lists of 50000 entries") << levels.data() << false;
}

void XcfTest::workBudget()
{
    QFETCH(QByteArray, data);
    QFETCH(bool, reads);
    AllocationLimit usual(128); // Qt 6.4's default; later versions have a larger one
    QImage image = sentinel();
    bool ok = !reads;
    QElapsedTimer timer;
    timer.start();
    if (reads) {
        ok = readDirect(data, &image);
    } else {
        QTest::ignoreMessage(QtWarningMsg,
            QRegularExpression(QStringLiteral("Rejecting image as its layers exceed the work budget of \\d+ pixels")));
        ok = readDirect(data, &image);
    }
    const qint64 elapsed = timer.elapsed();
    QVERIFY2(elapsed < TestCommon::workBound(1000), qPrintable(QString::number(elapsed)));
    QCOMPARE(ok, reads);
    if (reads) {
        QCOMPARE(image.size(), QSize(64, 64));
        QCOMPARE(image.pixel(0, 0), qRgb(200, 200, 200));
        QCOMPARE(image.pixel(63, 63), qRgb(200, 200, 200));
    } else {
        QCOMPARE(image, sentinel());
    }
}

void XcfTest::noAllocationLimit()
{
    // A limit of 0 is no limit: the layer estimate is not checked, and the work budget is the
    // canvas's alone.
    AllocationLimit none(0);
    QVERIFY(!readXcf(handmade("big-empty-layer")).isNull());
    for (const char *name : { "rgba-layers", "rgb-u16", "indexed-alpha" }) {
        const QImage image = readXcf(gimpFile(name));
        QVERIFY(!image.isNull());
        AllocationLimit usual(128);
        QCOMPARE(image, readXcf(gimpFile(name)));
    }
    QVERIFY(!readXcf(zlibFile("rgba-layers")).isNull());
    QCOMPARE(XCFImageFormat::workBudget(4000, 4000, 0), qint64(256) * 4000 * 4000);
    QCOMPARE(XCFImageFormat::workBudget(4000, 4000, 128), qint64(4) * 128 * 1024 * 1024);
    QCOMPARE(XCFImageFormat::workBudget(64, 64, 128), qint64(1) << 26);
}

// ---------------------------------------------------------------------------------------------
// Hostile input

void XcfTest::truncatedDocuments()
{
    // A document cut anywhere either still reads to the same image (only unread data was cut)
    // or fails and leaves the image alone.
    for (const char *name : { "rgba-layers", "grey-alpha", "indexed-alpha", "rgb-u32" }) {
        const QByteArray data = gimpFile(name);
        QImage full;
        QVERIFY(readDirect(data, &full));
        for (qsizetype cut = 0; cut < data.size(); cut += qMax<qsizetype>(1, data.size() / 300)) {
            QImage image = sentinel();
            if (readDirect(data.left(cut), &image))
                QCOMPARE(image, full);
            else
                QCOMPARE(image, sentinel());
        }
    }
}

void XcfTest::corruptedDocuments()
{
    // Bytes flipped at random: whatever happens, no crash, and a failed read leaves the image.
    QRandomGenerator random(12345);
    for (const char *name : { "rgba-layers", "indexed-alpha", "grey-alpha", "rgb-half", "mode-hue" }) {
        const QByteArray data = gimpFile(name);
        for (int round = 0; round < 60; ++round) {
            QByteArray bad = data;
            for (int i = 0; i < 4; ++i)
                bad[int(random.bounded(int(bad.size())))] = char(random.bounded(256));
            QImage image = sentinel();
            if (!readDirect(bad, &image))
                QCOMPARE(image, sentinel());
        }
    }
}

void XcfTest::fuzzRegressions()
{
    // Inputs the fuzzer once broke the reader with; they are read with every debug message on,
    // as the fuzzer reads them, and must end cleanly either way.
    const QDir dir(TestCommon::fixturePath(QStringLiteral("xcf/regressions")));
    const QStringList names = dir.entryList({ QStringLiteral("*.xcf") });
    QVERIFY(!names.isEmpty());
    for (const QString &name : names) {
        QImage image = sentinel();
        bool ok = false;
        captureMessages([&] { ok = readDirect(TestCommon::readFile(dir.filePath(name)), &image); });
        if (!ok)
            QCOMPARE(image, sentinel());
    }
}

LUMO_TEST_MAIN(XcfTest)
#include "tst_xcf.moc"
