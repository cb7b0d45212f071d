// SPDX-License-Identifier: MIT
// SGI images: reading files made by ImageMagick, GIMP and Pillow against their own decodes,
// the header and run-length table faults, and writing files that ImageMagick and Pillow read
// back as the same pixels.
#include "common/testcommon.h"
#include "rgb/rgbhandler.h"
#include "rgb/rgbformat.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QImageReader>
#include <QImageWriter>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtEndian>

namespace {

const QString Python = QStringLiteral("/usr/bin/python3");

QByteArray header(quint8 storage, quint8 bpc, quint16 dimension, quint16 x, quint16 y, quint16 z, quint32 colormap = 0)
{
    QByteArray h(512, '\0');
    auto *p = reinterpret_cast<uchar *>(h.data());
    qToBigEndian<quint16>(474, p);
    p[2] = storage;
    p[3] = bpc;
    qToBigEndian<quint16>(dimension, p + 4);
    qToBigEndian<quint16>(x, p + 6);
    qToBigEndian<quint16>(y, p + 8);
    qToBigEndian<quint16>(z, p + 10);
    qToBigEndian<quint32>(colormap, p + 104);
    return h;
}

void appendBe32(QByteArray *out, quint32 v)
{
    uchar b[4];
    qToBigEndian(v, b);
    out->append(reinterpret_cast<const char *>(b), 4);
}

// A run-length file from encoded rows given in table order (channel by channel, bottom row
// first); each row is stored once after the tables, at the offsets the tables name.
QByteArray runLengthFile(quint16 x, quint16 y, quint16 z, const QList<QByteArray> &rows, quint8 bpc = 1)
{
    QByteArray file = header(1, bpc, z == 1 ? 2 : 3, x, y, z);
    quint32 offset = quint32(512 + 8 * rows.size());
    QByteArray starts, lengths, data;
    for (const QByteArray &row : rows) {
        appendBe32(&starts, offset);
        appendBe32(&lengths, quint32(row.size()));
        offset += quint32(row.size());
        data += row;
    }
    return file + starts + lengths + data;
}

// A run-length RGB file of side x side pixels of one grey value, every row of every channel
// sharing one encoded row: a few hundred kilobytes for any size.
QByteArray flatSquareFile(int side, char value)
{
    QByteArray row;
    for (int left = side; left > 0; left -= 126)
        row += char(std::min(left, 126)) + QByteArray(1, value);
    row += '\0';
    QByteArray file = header(1, 1, 3, quint16(side), quint16(side), 3);
    const quint32 start = quint32(512 + 8 * 3 * side);
    for (int i = 0; i < 3 * side; ++i)
        appendBe32(&file, start);
    for (int i = 0; i < 3 * side; ++i)
        appendBe32(&file, quint32(row.size()));
    return file + row;
}

QImage readThroughHandler(const QByteArray &data, bool *ok)
{
    const TestCommon::ReadResult result = TestCommon::readWithHandler<RGBHandler>(data);
    *ok = result.ok;
    return result.image;
}

using TestCommon::hex;

// A test image with flat areas (runs), noise (literals) and, optionally, alpha and grey.
QImage makeImage(int w, int h, bool alpha, bool grey, quint32 seed)
{
    QImage image(w, h, alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    QRandomGenerator rng(seed);
    for (int y = 0; y < h; ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < w; ++x) {
            const bool flat = y < h / 3 || (x / 7) % 3 == 0;
            int r = flat ? 40 : int(rng.bounded(256));
            int g = flat ? 200 : int(rng.bounded(256));
            int b = flat ? 90 : int(rng.bounded(256));
            if (grey)
                g = b = r;
            const int a = alpha ? (x * 255) / std::max(1, w - 1) : 255;
            line[x] = qRgba(r, g, b, a);
        }
    }
    return image;
}

quint16 be16At(const QByteArray &data, int offset)
{
    return qFromBigEndian<quint16>(data.constData() + offset);
}
quint32 be32At(const QByteArray &data, int offset)
{
    return qFromBigEndian<quint32>(data.constData() + offset);
}

// A random-access device over fixed bytes that is neither a QBuffer nor a file, so that the
// reader takes it span by span; it counts what it is asked for.
class RecordingDevice : public QIODevice
{
public:
    explicit RecordingDevice(const QByteArray &data)
        : m_data(data)
    {
        open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    }
    qint64 size() const override { return m_data.size(); }

    qint64 bytesRead = 0;
    qint64 largestRead = 0;
    int reads = 0;

protected:
    qint64 readData(char *out, qint64 maxSize) override
    {
        const qint64 count = std::min<qint64>(maxSize, m_data.size() - pos());
        if (count <= 0)
            return 0;
        std::memcpy(out, m_data.constData() + pos(), size_t(count));
        bytesRead += count;
        largestRead = std::max(largestRead, count);
        ++reads;
        return count;
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    QByteArray m_data;
};

// Reads one file through every kind of device the reader tells apart: a QBuffer (read in
// place), a file and another random-access device (read span by span), and a pipe-like
// sequential device (read whole). Each result is recorded; all must agree.
struct DeviceReads
{
    TestCommon::ReadResult buffer, file, device, pipe;
};

DeviceReads readFromEveryDevice(const QByteArray &data, const QString &path)
{
    DeviceReads r;
    r.buffer = TestCommon::readWithHandler<RGBHandler>(data);
    {
        QFile file(path);
        if (file.open(QIODevice::WriteOnly))
            file.write(data);
    }
    QFile file(path);
    file.open(QIODevice::ReadOnly);
    r.file = TestCommon::readWithHandler<RGBHandler>(&file);
    RecordingDevice device(data);
    r.device = TestCommon::readWithHandler<RGBHandler>(&device);
    TestCommon::SequentialDevice pipe(data, 1000);
    r.pipe = TestCommon::readWithHandler<RGBHandler>(&pipe);
    return r;
}

enum class Via { Buffer, Device, Pipe };

// A read through Qt's loader from a QBuffer (in place), another random-access device (span by
// span) or a pipe (read whole), at size when it is valid.
QImage readRgbScaled(const QByteArray &file, const QSize &size, Via via = Via::Buffer)
{
    QBuffer buffer;
    buffer.setData(file);
    buffer.open(QIODevice::ReadOnly);
    RecordingDevice device(file);
    TestCommon::SequentialDevice pipe(file, 1000);
    QIODevice *from = via == Via::Buffer ? static_cast<QIODevice *>(&buffer)
        : via == Via::Device             ? static_cast<QIODevice *>(&device)
                                         : static_cast<QIODevice *>(&pipe);
    QImageReader reader(from, "rgb");
    if (size.isValid())
        reader.setScaledSize(size);
    return reader.read();
}

} // namespace

class TestRgb : public QObject
{
    Q_OBJECT

private slots:
    void readIndependentFiles_data();
    void readIndependentFiles();
    void refusedHeaders_data();
    void refusedHeaders();
    void headerOptions_data();
    void headerOptions();
    void runLengthFaults_data();
    void runLengthFaults();
    void sixteenBitUsesHighByte();
    void manyChannels();
    void failedReadLeavesImage();
    void refusedAllocationWarns();
    void everyDeviceReadsAlike_data();
    void everyDeviceReadsAlike();
    void devicesReadInPieces();
    void scatteredRowsReadOnlyWhatTheyNeed();
    void readsWithoutAllocationLimit();

    void encodeRowBytes_data();
    void encodeRowBytes();
    void encodeRowMatchesRule();
    void encodeLongRowsMatchesRule();
    void writeReadByIndependentTools_data();
    void writeReadByIndependentTools();
    void writerSharesIdenticalRows();
    void writerFallsBackToVerbatim();
    void writerMatchesRule_data();
    void writerMatchesRule();
    void writerMinimumAndMaximum();
    void writerSizeLimits();
    void writerReportsDeviceFailure();
    void scaledSize_data();
    void scaledSize();
    void largeFileUnderTheAllocationLimit();
    void damagedFilesWithScaledSize_data();
    void damagedFilesWithScaledSize();
};

// Files of every layout the tools can make; each reference PNG was decoded by the tool that
// wrote the file, so the comparison is exact.
void TestRgb::readIndependentFiles_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("format");
    const int rgb = QImage::Format_RGB32;
    const int argb = QImage::Format_ARGB32;
    QTest::newRow("ImageMagick RGB run-length") << "im-rgb-rle" << rgb;
    QTest::newRow("ImageMagick RGB verbatim") << "im-rgb-verbatim" << rgb;
    QTest::newRow("ImageMagick RGBA run-length") << "im-rgba-rle" << argb;
    QTest::newRow("ImageMagick RGBA verbatim") << "im-rgba-verbatim" << argb;
    QTest::newRow("ImageMagick grey run-length") << "im-grey-rle" << rgb;
    QTest::newRow("ImageMagick grey verbatim") << "im-grey-verbatim" << rgb;
    QTest::newRow("ImageMagick grey+alpha as RGBA, run-length") << "im-greya-rle" << argb;
    QTest::newRow("ImageMagick grey+alpha as RGBA, verbatim") << "im-greya-verbatim" << argb;
    QTest::newRow("ImageMagick RGB 16-bit (verbatim)") << "im-rgb16-rle" << rgb;
    QTest::newRow("ImageMagick RGB 16-bit verbatim") << "im-rgb16-verbatim" << rgb;
    QTest::newRow("ImageMagick RGBA 16-bit") << "im-rgba16-rle" << argb;
    QTest::newRow("GIMP grey+alpha run-length") << "gimp-greya-rle" << argb;
    QTest::newRow("GIMP grey+alpha verbatim") << "gimp-greya-verbatim" << argb;
    QTest::newRow("GIMP RGBA shared-row run-length") << "gimp-rgba-arle" << argb;
    QTest::newRow("Pillow RGB") << "pil-rgb" << rgb;
    QTest::newRow("Pillow RGBA") << "pil-rgba" << argb;
    QTest::newRow("Pillow grey") << "pil-grey" << rgb;
    QTest::newRow("Pillow grey 16-bit") << "pil-grey16" << rgb;
    QTest::newRow("Pillow RGBA 16-bit") << "pil-rgba16" << argb;
    QTest::newRow("grey 16-bit run-length, decoded by Pillow") << "built-grey16-rle" << rgb;
    QTest::newRow("RGBA 16-bit run-length, decoded by Pillow") << "built-rgba16-rle" << argb;
}

void TestRgb::readIndependentFiles()
{
    QFETCH(QString, name);
    QFETCH(int, format);
    // Also from the file, where the data is read, not viewed in place.
    LUMO_CHECK_FIXTURE(QStringLiteral("rgb/") + name + QStringLiteral(".sgi"),
        QStringLiteral("rgb/") + name + QStringLiteral(".png"), format, 0, true);
}

void TestRgb::refusedHeaders_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<bool>("readable");
    const QByteArray pixels(4 * 3, 'x');
    QByteArray badMagic = header(0, 1, 3, 2, 2, 3) + pixels;
    badMagic[1] = char(0xDB);
    QTest::newRow("valid (control)") << header(0, 1, 3, 2, 2, 3) + pixels << true;
    QTest::newRow("magic") << badMagic << false;
    QTest::newRow("storage 2") << header(2, 1, 3, 2, 2, 3) + pixels << false;
    QTest::newRow("bpc 0") << header(0, 0, 3, 2, 2, 3) + pixels << false;
    QTest::newRow("bpc 3") << header(0, 3, 3, 2, 2, 3) + pixels << false;
    QTest::newRow("dimension 0") << header(0, 1, 0, 2, 2, 3) + pixels << false;
    QTest::newRow("dimension 1") << header(0, 1, 1, 2, 2, 3) + pixels << false;
    QTest::newRow("dimension 4") << header(0, 1, 4, 2, 2, 3) + pixels << false;
    QTest::newRow("colour map id 1") << header(0, 1, 3, 2, 2, 3, 1) + pixels << false;
    QTest::newRow("z size 0") << header(0, 1, 3, 2, 2, 0) + pixels << false;
    QTest::newRow("header only") << header(0, 1, 3, 2, 2, 3) << false;
    QTest::newRow("short header") << header(0, 1, 3, 2, 2, 3).left(300) << false;
    QTest::newRow("verbatim data one byte short") << header(0, 1, 3, 2, 2, 3) + pixels.left(11) << false;
    QTest::newRow("16-bit verbatim data one byte short") << header(0, 2, 3, 2, 2, 3) + QByteArray(23, 'x') << false;
    QTest::newRow("Pillow one-row grey (dimension 1)")
        << TestCommon::readFixture(QStringLiteral("rgb/pil-grey-1d.sgi")) << false;
}

void TestRgb::refusedHeaders()
{
    QFETCH(QByteArray, file);
    QFETCH(bool, readable);
    bool ok = false;
    const QImage image = readThroughHandler(file, &ok);
    QCOMPARE(ok, readable);
    QCOMPARE(image.isNull(), !readable);
}

// The size and the image format come from the header before a read, on a pipe too, without
// taking anything from the device; a header the reader refuses gives neither.
void TestRgb::headerOptions_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<bool>("answers");
    const auto fixture = [](const char *name) {
        return TestCommon::readFixture(QStringLiteral("rgb/") + QLatin1String(name) + QStringLiteral(".sgi"));
    };
    QTest::newRow("RGB run-length") << fixture("im-rgb-rle") << true;
    QTest::newRow("RGBA verbatim") << fixture("im-rgba-verbatim") << true;
    QTest::newRow("grey") << fixture("im-grey-rle") << true;
    QTest::newRow("grey and alpha") << fixture("gimp-greya-rle") << true;
    QTest::newRow("RGBA 16-bit") << fixture("pil-rgba16") << true;
    QTest::newRow("five channels") << header(0, 1, 3, 2, 2, 5) + QByteArray(4 * 5, 'x') << true;
    QByteArray badMagic = header(0, 1, 3, 2, 2, 3) + QByteArray(12, 'x');
    badMagic[1] = char(0xDB);
    QTest::newRow("magic") << badMagic << false;
    QTest::newRow("dimension 1") << fixture("pil-grey-1d") << false;
    QTest::newRow("colour map id 1") << header(0, 1, 3, 2, 2, 3, 1) + QByteArray(12, 'x') << false;
    QTest::newRow("z size 0") << header(0, 1, 3, 2, 2, 0) + QByteArray(12, 'x') << false;
    QTest::newRow("width 0") << header(0, 1, 3, 0, 2, 3) + QByteArray(12, 'x') << false;
    QTest::newRow("short header") << header(0, 1, 3, 2, 2, 3).left(300) << false;
}

void TestRgb::headerOptions()
{
    QFETCH(QByteArray, file);
    QFETCH(bool, answers);
    QImage expected;
    {
        TestCommon::MessageCapture capture; // the refused allocation of a width of 0
        expected = readRgbScaled(file, QSize());
    }
    QCOMPARE(expected.isNull(), !answers);
    const QString failure = TestCommon::compareHeaderOptions(file, "rgb", expected);
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
}

void TestRgb::runLengthFaults_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<bool>("readable");
    QTest::addColumn<QByteArray>("grey");
    // 4x1, one channel: literal A B, repeat C C, end.
    const QByteArray row = hex("824142024300");
    const QByteArray good = runLengthFile(4, 1, 1, { row });
    QTest::newRow("valid (control)") << good << true << hex("41424343");
    QTest::newRow("a packet longer than the row is cut")
        << runLengthFile(4, 1, 1, { hex("854142434445464700") }) << true << hex("41424344");
    QTest::newRow("row ends early") << runLengthFile(4, 1, 1, { hex("82414200") }) << false << QByteArray();
    QTest::newRow("row without end runs out of data")
        << runLengthFile(4, 1, 1, { hex("8241") }) << false << QByteArray();
    QTest::newRow("repeat value missing") << runLengthFile(4, 1, 1, { hex("824142 02") }) << false << QByteArray();

    // 40x1 colour: the three channels' rows are long enough to be decoded side by side, and a
    // fault in any one of them refuses the file.
    const QByteArray literal20 = QByteArray::fromHex("94") + QByteArray("ABCDEFGHIJKLMNOPQRST");
    const QByteArray red = literal20 + hex("145A00");
    const QByteArray green = hex("286100");
    const QByteArray blue = hex("A8") + QByteArray("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMN") + hex("00");
    QTest::newRow("wide colour rows (control)") << runLengthFile(40, 1, 3, { red, green, blue }) << true
                                                << QByteArray("ABCDEFGHIJKLMNOPQRST") + QByteArray(20, 'Z');
    QTest::newRow("wide colour rows, one ends early")
        << runLengthFile(40, 1, 3, { red, hex("1E6100"), blue }) << false << QByteArray();
    QTest::newRow("wide colour rows, the last runs out of data")
        << runLengthFile(40, 1, 3, { red, green, blue.left(11) }) << false << QByteArray();
    QTest::newRow("wide colour rows, a literal cut at the row's end")
        << runLengthFile(
               40, 1, 3, { literal20 + hex("96") + QByteArray("abcdefghijklmnopqrstuv") + hex("00"), green, blue })
        << true << QByteArray("ABCDEFGHIJKLMNOPQRSTabcdefghijklmnopqrst");

    QByteArray startPastEnd = good;
    qToBigEndian<quint32>(quint32(good.size()), startPastEnd.data() + 512);
    QTest::newRow("start past the data") << startPastEnd << false << QByteArray();
    QByteArray lengthPastEnd = good;
    qToBigEndian<quint32>(7, lengthPastEnd.data() + 516);
    QTest::newRow("length past the data") << lengthPastEnd << false << QByteArray();
    QByteArray startInTables = good;
    qToBigEndian<quint32>(512, startInTables.data() + 512);
    QTest::newRow("start inside the tables") << startInTables << false << QByteArray();
    QByteArray startBeforeData = good;
    qToBigEndian<quint32>(3, startBeforeData.data() + 512);
    QTest::newRow("start inside the header") << startBeforeData << false << QByteArray();
    QByteArray hugeStart = good;
    qToBigEndian<quint32>(0xFFFFFFF0u, hugeStart.data() + 512);
    QTest::newRow("start near 4 GiB") << hugeStart << false << QByteArray();
    QTest::newRow("tables cut short") << good.left(514) << false << QByteArray();

    // A 2x2 two-channel file whose rows are all the same bytes, stored once.
    QByteArray shared = header(1, 1, 3, 2, 2, 2);
    for (int i = 0; i < 4; ++i)
        appendBe32(&shared, 512 + 32);
    for (int i = 0; i < 4; ++i)
        appendBe32(&shared, 3);
    shared += hex("027F00");
    QTest::newRow("all rows sharing one encoded row") << shared << true << hex("7F7F");

    // 16-bit: headers are words, values keep their first byte.
    QTest::newRow("16-bit valid") << runLengthFile(2, 1, 1, { hex("0082 4100 4200 0000") }, 2) << true << hex("4142");
    QTest::newRow("16-bit header word cut") << runLengthFile(2, 1, 1, { hex("00") }, 2) << false << QByteArray();
    QTest::newRow("16-bit literal value cut")
        << runLengthFile(2, 1, 1, { hex("0082 4100 42") }, 2) << false << QByteArray();
}

void TestRgb::runLengthFaults()
{
    QFETCH(QByteArray, file);
    QFETCH(bool, readable);
    bool ok = false;
    const QImage image = readThroughHandler(file, &ok);
    QCOMPARE(ok, readable);
    if (!readable)
        return;
    // Bottom row of the first channel, as grey values.
    QFETCH(QByteArray, grey);
    QByteArray row;
    for (int x = 0; x < image.width(); ++x)
        row.append(char(qRed(image.pixel(x, image.height() - 1))));
    QCOMPARE(row.toHex(' '), grey.toHex(' '));
}

void TestRgb::sixteenBitUsesHighByte()
{
    // 2x1 grey verbatim, values 0x12FF and 0xAB00: the high bytes are the pixels.
    bool ok = false;
    QImage image = readThroughHandler(header(0, 2, 2, 2, 1, 1) + hex("12FFAB00"), &ok);
    QVERIFY(ok);
    QCOMPARE(image.pixel(0, 0), qRgb(0x12, 0x12, 0x12));
    QCOMPARE(image.pixel(1, 0), qRgb(0xAB, 0xAB, 0xAB));

    // Run-length with a header word whose high byte is noise: only its low byte counts.
    image = readThroughHandler(runLengthFile(3, 1, 1, { hex("FF03 5A01 0000") }, 2), &ok);
    QVERIFY(ok);
    QCOMPARE(image.pixel(2, 0), qRgb(0x5A, 0x5A, 0x5A));
}

void TestRgb::manyChannels()
{
    // 1x1 verbatim with five channels: red, green, blue, a fourth and a fifth one. The image
    // has no alpha, so neither of the last two reaches it.
    bool ok = false;
    const QImage image = readThroughHandler(header(0, 1, 3, 1, 1, 5) + hex("1020304050"), &ok);
    QVERIFY(ok);
    QCOMPARE(image.format(), QImage::Format_RGB32);
    QCOMPARE(reinterpret_cast<const quint32 *>(image.constScanLine(0))[0], 0xFF102030u);
    // Four channels need all four present; the fifth is not read.
    readThroughHandler(header(0, 1, 3, 1, 1, 5) + hex("10203040"), &ok);
    QVERIFY(ok);
    readThroughHandler(header(0, 1, 3, 1, 1, 5) + hex("102030"), &ok);
    QVERIFY(!ok);

    // Two channels are grey and alpha.
    const QImage greyAlpha = readThroughHandler(header(0, 1, 3, 1, 1, 2) + hex("8040"), &ok);
    QVERIFY(ok);
    QCOMPARE(greyAlpha.format(), QImage::Format_ARGB32);
    QCOMPARE(greyAlpha.pixel(0, 0), qRgba(0x80, 0x80, 0x80, 0x40));
}

void TestRgb::failedReadLeavesImage()
{
    QBuffer buffer;
    buffer.setData(runLengthFile(4, 1, 1, { hex("82414200") }));
    buffer.open(QIODevice::ReadOnly);
    RGBHandler handler;
    handler.setDevice(&buffer);
    QImage image(3, 3, QImage::Format_RGB32);
    image.fill(Qt::red);
    const qint64 key = image.cacheKey();
    QVERIFY(!handler.read(&image));
    QCOMPARE(image.cacheKey(), key);
    QCOMPARE(image.pixel(1, 1), qRgb(255, 0, 0));
}

void TestRgb::refusedAllocationWarns()
{
    // A complete 60000 x 60000 file, every row sharing one encoded row of zeros: the image is
    // over the allocation limit and refused with the warning.
    const int side = 60000;
    const QByteArray file = flatSquareFile(side, 0);
    QTest::ignoreMessage(QtWarningMsg, "Failed to allocate image, invalid dimensions? QSize(60000, 60000)");
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("exceeds the current allocation limit")));
    bool ok = true;
    readThroughHandler(file, &ok);
    QVERIFY(!ok);

    QTest::ignoreMessage(QtWarningMsg, "Failed to allocate image, invalid dimensions? QSize(0, 5)");
    readThroughHandler(header(0, 1, 3, 0, 5, 3) + QByteArray(16, 'x'), &ok);
    QVERIFY(!ok);

    // A header of that size with hardly any data behind it is refused before any allocation.
    QTest::failOnWarning(QRegularExpression(QStringLiteral(".*")));
    readThroughHandler(header(0, 1, 3, side, side, 3) + QByteArray(16, 'x'), &ok);
    QVERIFY(!ok);
    readThroughHandler(file.left(file.size() / 2), &ok);
    QVERIFY(!ok);
}

// Every fixture and damaged forms of it (cut at several places, a byte of its tables or data
// changed) give the same result from every kind of device.
void TestRgb::everyDeviceReadsAlike_data()
{
    QTest::addColumn<QString>("fixture");
    const QDir dir(TestCommon::fixturePath(QStringLiteral("rgb")));
    for (const QString &name : dir.entryList({ QStringLiteral("*.sgi") }, QDir::Files, QDir::Name))
        QTest::newRow(qPrintable(name)) << name;
}

void TestRgb::everyDeviceReadsAlike()
{
    QFETCH(QString, fixture);
    const QByteArray whole = TestCommon::readFixture(QStringLiteral("rgb/") + fixture);
    QVERIFY(!whole.isEmpty());
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("file.sgi"));
    QList<QByteArray> variants { whole };
    for (qsizetype cut : { qsizetype(513), qsizetype(520), whole.size() / 3, whole.size() / 2, whole.size() - 1 })
        variants << whole.left(cut);
    QRandomGenerator rng(qHash(fixture));
    for (int i = 0; i < 12; ++i) {
        QByteArray changed = whole;
        // Half of the changes land in the first kilobyte after the header (the run-length tables).
        const qsizetype at = i % 2 ? 512 + qsizetype(rng.bounded(std::min<qsizetype>(1024, whole.size() - 512)))
                                   : 512 + qsizetype(rng.bounded(whole.size() - 512));
        changed[at] = char(changed.at(at) ^ (1 << rng.bounded(8)));
        variants << changed;
    }
    for (qsizetype v = 0; v < variants.size(); ++v) {
        const DeviceReads r = readFromEveryDevice(variants.at(v), path);
        const QByteArray which = "variant " + QByteArray::number(v);
        QVERIFY2(r.file.ok == r.buffer.ok && r.device.ok == r.buffer.ok && r.pipe.ok == r.buffer.ok, which);
        // The whole file reads, but for the one-dimensional file that is refused everywhere.
        if (v == 0)
            QCOMPARE(r.buffer.ok, fixture != QLatin1String("pil-grey-1d.sgi"));
        if (!r.buffer.ok)
            continue;
        QVERIFY2(r.file.image == r.buffer.image, which);
        QVERIFY2(r.device.image == r.buffer.image, which);
        QVERIFY2(r.pipe.image == r.buffer.image, which);
    }
}

// A device that is not a buffer is read in pieces of bounded size, and no byte of a
// well-formed file more than once or twice, for both storage forms.
void TestRgb::devicesReadInPieces()
{
    const QImage image = makeImage(3000, 900, true, false, 11);
    QImage noisy(2500, 700, QImage::Format_ARGB32);
    QRandomGenerator rng(3);
    for (int y = 0; y < noisy.height(); ++y)
        for (int x = 0; x < noisy.width(); ++x)
            noisy.setPixel(x, y, rng.generate());
    for (const QImage &source : { image, noisy }) {
        bool ok = false;
        const QByteArray file = TestCommon::writeImage(source, "rgb", -1, &ok);
        QVERIFY(ok);
        RecordingDevice device(file);
        const TestCommon::ReadResult result = TestCommon::readWithHandler<RGBHandler>(&device);
        QVERIFY(result.ok);
        LUMO_COMPARE_IMAGES(result.image, source, 0);
        const QByteArray form = file.at(2) ? "run-length" : "verbatim";
        QVERIFY2(device.largestRead <= 2 * 1024 * 1024, form + " " + QByteArray::number(device.largestRead));
        QVERIFY2(device.bytesRead <= file.size() + file.size() / 8, form + " " + QByteArray::number(device.bytesRead));
        QVERIFY2(device.reads < 2000, form + " " + QByteArray::number(device.reads));
        QCOMPARE(device.pos(), file.size()); // left after the data, as a whole read would
    }
}

// Rows stored far apart, in reverse order, with large gaps between them: the gaps are never
// read, and each row costs no more than it can use.
void TestRgb::scatteredRowsReadOnlyWhatTheyNeed()
{
    const int width = 300, height = 40;
    const qsizetype gap = 50000;
    QByteArray file = header(1, 1, 2, width, height, 1);
    QList<QByteArray> rows;
    for (int k = 0; k < height; ++k) {
        QByteArray row;
        for (int left = width; left > 0; left -= 100)
            row += char(std::min(left, 100)) + QByteArray(1, char(k * 5));
        rows << row + '\0';
    }
    // Data after the tables: row height-1 first, row 0 last, each after a gap.
    const qsizetype dataStart = 512 + 8 * height;
    QByteArray data;
    QList<quint32> starts(height);
    for (int k = height - 1; k >= 0; --k) {
        data += QByteArray(gap, '\x55');
        starts[k] = quint32(dataStart + data.size());
        data += rows.at(k);
    }
    for (int k = 0; k < height; ++k)
        appendBe32(&file, starts.at(k));
    for (int k = 0; k < height; ++k)
        appendBe32(&file, quint32(rows.at(k).size()));
    file += data;

    RecordingDevice device(file);
    const TestCommon::ReadResult result = TestCommon::readWithHandler<RGBHandler>(&device);
    QVERIFY(result.ok);
    for (int k = 0; k < height; ++k)
        QCOMPARE(result.image.pixel(width / 2, height - 1 - k), qRgb(k * 5, k * 5, k * 5));
    // The tables, and for each row at most twice its width (the most a row can use).
    QVERIFY2(device.bytesRead <= 512 + 8 * height + height * 2 * width, QByteArray::number(device.bytesRead));
    QCOMPARE(TestCommon::readWithHandler<RGBHandler>(file).image, result.image);
}

// The host's allocation limit 0 means no limit: an image far above Qt's default limit reads.
void TestRgb::readsWithoutAllocationLimit()
{
    const int side = 8200; // 269 MB as 32-bit pixels, above the 256 MiB default of recent Qt
    const QByteArray file = flatSquareFile(side, 0x33);

    const int old = QImageReader::allocationLimit();
    QImageReader::setAllocationLimit(0);
    const QImage image = TestCommon::readImage(file, "rgb");
    QImageReader::setAllocationLimit(old);
    QCOMPARE(image.size(), QSize(side, side));
    QCOMPARE(image.pixel(side - 1, side - 1), qRgb(0x33, 0x33, 0x33));
    QCOMPARE(image.pixel(0, 0), qRgb(0x33, 0x33, 0x33));
}

void TestRgb::encodeRowBytes_data()
{
    QTest::addColumn<QByteArray>("row");
    QTest::addColumn<QByteArray>("encoded");
    QTest::newRow("four different") << hex("41424344") << hex("82414201430144 00");
    QTest::newRow("one") << hex("41") << hex("0141 00");
    QTest::newRow("two equal") << hex("4141") << hex("0241 00");
    QTest::newRow("run then tail") << hex("4141414243") << hex("0341 0142 0143 00");
    QTest::newRow("literal up to a triple") << hex("41424343434344") << hex("824142 0443 0144 00");
    QTest::newRow("pair inside a literal") << hex("4142424344") << hex("83414242 0143 0144 00");
    QTest::newRow("run of 300") << QByteArray(300, 'z') << hex("7E7A") + hex("7E7A") + hex("307A") + hex("00");
    QByteArray ramp;
    for (int i = 0; i < 200; ++i)
        ramp.append(char(i));
    QTest::newRow("literal of 198 and a tail of two")
        << ramp << hex("FE") + ramp.left(126) + hex("C8") + ramp.mid(126, 72) + hex("01C6 01C7 00");
}

void TestRgb::encodeRowBytes()
{
    QFETCH(QByteArray, row);
    QFETCH(QByteArray, encoded);
    QByteArray out(SGI::maxEncodedRowSize(int(row.size())), '\0');
    const qsizetype length = SGI::encodeRow(
        reinterpret_cast<const uchar *>(row.constData()), int(row.size()), reinterpret_cast<uchar *>(out.data()));
    QCOMPARE(out.left(length).toHex(' '), encoded.toHex(' '));
}

// The encoder against the rule written out plainly, on random rows with few distinct values
// (runs of every length) and with many (literals).
static QByteArray ruleEncodeRow(const QByteArray &row)
{
    const int n = int(row.size());
    QByteArray out;
    int p = 0;
    while (p < n) {
        int i = 0;
        if (n - p >= 3) {
            i = n - p - 2;
            for (int k = 0; p + k + 2 < n; ++k) {
                if (row[p + k] == row[p + k + 1] && row[p + k] == row[p + k + 2]) {
                    i = k;
                    break;
                }
            }
        }
        for (int done = 0; done < i;) {
            const int m = std::min(126, i - done);
            out += char(0x80 | m);
            out += row.mid(p + done, m);
            done += m;
        }
        p += i;
        if (p >= n)
            break;
        int count = 1;
        while (p + count < n && row[p + count] == row[p])
            ++count;
        for (int left = count; left > 0;) {
            const int m = std::min(126, left);
            out += char(m);
            out += row[p];
            left -= m;
        }
        p += count;
    }
    return out + '\0';
}

void TestRgb::encodeRowMatchesRule()
{
    QRandomGenerator rng(42);
    for (int round = 0; round < 3000; ++round) {
        const int length = int(rng.bounded(1, 400));
        const int alphabet = int(rng.bounded(1, round % 2 ? 4 : 256));
        QByteArray row(length, '\0');
        for (char &c : row)
            c = char(rng.bounded(alphabet));
        QByteArray out(SGI::maxEncodedRowSize(length), '\0');
        const qsizetype size = SGI::encodeRow(
            reinterpret_cast<const uchar *>(row.constData()), length, reinterpret_cast<uchar *>(out.data()));
        QCOMPARE(out.left(size).toHex(), ruleEncodeRow(row).toHex());
    }
}

// Rows long enough for the encoder to scan many values at a time, with triples and runs at
// every position around those steps; the counted length is the written one.
void TestRgb::encodeLongRowsMatchesRule()
{
    QRandomGenerator rng(7);
    for (int round = 0; round < 600; ++round) {
        const int length = round < 100 ? 1 + round : int(rng.bounded(100, 3000));
        QByteArray row(length, '\0');
        for (int i = 0; i < length; ++i)
            row[i] = char(rng.bounded(256));
        // A few runs of 2 to 300 equal values at random places.
        for (int r = int(rng.bounded(6)); r > 0; --r) {
            const int at = int(rng.bounded(length));
            const int n = std::min(length - at, int(rng.bounded(2, 300)));
            std::memset(row.data() + at, row.at(at), size_t(n));
        }
        const auto *values = reinterpret_cast<const uchar *>(row.constData());
        QByteArray out(SGI::maxEncodedRowSize(length), '\0');
        const qsizetype size = SGI::encodeRow(values, length, reinterpret_cast<uchar *>(out.data()));
        QCOMPARE(out.left(size).toHex(), ruleEncodeRow(row).toHex());
        QCOMPARE(SGI::encodedRowLength(values, length), size);
    }
}

// What we write is read back by ImageMagick and by Pillow (which has no grey+alpha layout) as
// the pixels we wrote, in both storage forms.
void TestRgb::writeReadByIndependentTools_data()
{
    QTest::addColumn<QImage>("image");
    QTest::addColumn<int>("storage");
    QTest::addColumn<int>("dimension");
    QTest::addColumn<int>("zsize");
    QTest::newRow("RGB, run-length") << makeImage(150, 30, false, false, 1) << 1 << 3 << 3;
    QTest::newRow("RGBA, run-length") << makeImage(150, 30, true, false, 2) << 1 << 3 << 4;
    QTest::newRow("grey, run-length") << makeImage(150, 30, false, true, 3) << 1 << 2 << 1;
    QTest::newRow("grey+alpha, run-length") << makeImage(150, 30, true, true, 4) << 1 << 3 << 2;
    QImage noise(64, 16, QImage::Format_RGB32);
    QRandomGenerator rng(5);
    for (int y = 0; y < noise.height(); ++y)
        for (int x = 0; x < noise.width(); ++x)
            noise.setPixel(x, y, rng.generate() | 0xFF000000u);
    QTest::newRow("RGB noise, verbatim") << noise << 0 << 3 << 3;
    QImage grey8 = makeImage(33, 7, false, true, 6).convertToFormat(QImage::Format_Grayscale8);
    QTest::newRow("Grayscale8 source") << grey8 << 1 << 2 << 1;
    QImage premultiplied = makeImage(40, 9, true, false, 7).convertToFormat(QImage::Format_ARGB32_Premultiplied);
    QTest::newRow("premultiplied source") << premultiplied << 1 << 3 << 4;
}

void TestRgb::writeReadByIndependentTools()
{
    QFETCH(QImage, image);
    QFETCH(int, storage);
    QFETCH(int, dimension);
    QFETCH(int, zsize);
    bool ok = false;
    const QByteArray file = TestCommon::writeImage(image, "rgb", -1, &ok);
    QVERIFY(ok);
    QCOMPARE(int(uchar(file.at(2))), storage);
    QCOMPARE(int(be16At(file, 4)), dimension);
    QCOMPARE(int(be16At(file, 10)), zsize);
    QCOMPARE(be16At(file, 6), quint16(image.width()));
    QCOMPARE(be16At(file, 8), quint16(image.height()));

    const QImage expected
        = image.convertToFormat(image.hasAlphaChannel() ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    // Our own reader first.
    LUMO_COMPARE_IMAGES(TestCommon::readImage(file, "rgb"), expected, 0);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString sgi = dir.filePath(QStringLiteral("out.sgi"));
    QFile out(sgi);
    QVERIFY(out.open(QIODevice::WriteOnly));
    out.write(file);
    out.close();

    // The independent readers from here on run as child processes.
    LUMO_REQUIRE_CHILD_PROCESSES();
    if (!TestCommon::haveTool(QStringLiteral("convert")))
        QSKIP("ImageMagick's convert is not installed");
    QByteArray output;
    if (zsize == 2) {
        // ImageMagick drops the alpha of two-channel files; GIMP reads them as grey with alpha.
        if (!TestCommon::haveTool(QStringLiteral("gimp-console")))
            QSKIP("gimp-console is not installed");
        // The procedures below are GIMP 2's; GIMP 3 (Debian 13) renamed and changed them.
        QByteArray version;
        TestCommon::runTool(QStringLiteral("gimp-console"), { QStringLiteral("--version") }, &version, 60000);
        if (!version.contains("version 2."))
            QSKIP("the gimp-console here is not GIMP 2, whose Script-Fu procedures this check uses");
        const QString gimpPng = dir.filePath(QStringLiteral("gimp.png"));
        const QString script
            = QStringLiteral("(let* ((image (car (file-sgi-load RUN-NONINTERACTIVE \"%1\" \"%1\")))) "
                             "(file-png-save RUN-NONINTERACTIVE image (car (gimp-image-get-active-layer image)) "
                             "\"%2\" \"%2\" 0 9 0 0 0 0 0) (gimp-quit 0))")
                  .arg(sgi, gimpPng);
        TestCommon::runTool(QStringLiteral("gimp-console"),
            { QStringLiteral("-i"), QStringLiteral("-d"), QStringLiteral("-f"), QStringLiteral("-b"), script }, &output,
            120000);
        LUMO_COMPARE_IMAGES(QImage(gimpPng), expected, 0);
        return;
    }
    const QImage magick
        = TestCommon::decodeWithMagick(QStringLiteral("SGI:") + sgi, dir.filePath(QStringLiteral("im.png")), QStringLiteral("PNG32"));
    QVERIFY2(!magick.isNull(), "convert failed");
    LUMO_COMPARE_IMAGES(magick, expected, 0);

    if (!QFile::exists(Python))
        return;
    const QImage pillow
        = TestCommon::decodeWithPillow(sgi, dir.filePath(QStringLiteral("pil.png")), QStringLiteral("RGBA"));
    QVERIFY2(!pillow.isNull(), "Pillow failed");
    LUMO_COMPARE_IMAGES(pillow, expected, 0);
}

void TestRgb::writerSharesIdenticalRows()
{
    // Every row the same, and the three channels different: three distinct encoded rows.
    QImage image(20, 10, QImage::Format_RGB32);
    for (int x = 0; x < 20; ++x)
        for (int y = 0; y < 10; ++y)
            image.setPixel(x, y, qRgb(x < 10 ? 5 : 9, 100, 200));
    bool ok = false;
    const QByteArray file = TestCommon::writeImage(image, "sgi", -1, &ok);
    QVERIFY(ok);
    QCOMPARE(int(file.at(2)), 1);
    const int entries = 10 * 3;
    const int dataStart = 512 + 8 * entries;
    // Red: 0x0A 05 0x0A 09 0; green: 0x14 100 0; blue: 0x14 200 0.
    QCOMPARE(file.size(), dataStart + 5 + 3 + 3);
    for (int e = 0; e < entries; ++e) {
        const int channel = e / 10;
        const quint32 expectedStart = quint32(dataStart + (channel == 0 ? 0 : channel == 1 ? 5 : 8));
        QCOMPARE(be32At(file, 512 + 4 * e), expectedStart);
        QCOMPARE(be32At(file, 512 + 4 * (entries + e)), quint32(channel == 0 ? 5 : 3));
    }
    QCOMPARE(file.mid(dataStart).toHex(' '), hex("0A050A0900 146400 14C800").toHex(' '));
    LUMO_COMPARE_IMAGES(TestCommon::readImage(file, "rgb"), image, 0);
}

void TestRgb::writerFallsBackToVerbatim()
{
    // A 3x1 row of different values costs 8 bytes of tables and 3 + 2 + 2 + 1 bytes a channel
    // in run-length form: more than the 9 verbatim bytes.
    QImage image(3, 1, QImage::Format_RGB32);
    image.setPixel(0, 0, qRgb(1, 2, 3));
    image.setPixel(1, 0, qRgb(4, 5, 6));
    image.setPixel(2, 0, qRgb(7, 8, 9));
    bool ok = false;
    const QByteArray file = TestCommon::writeImage(image, "rgb", -1, &ok);
    QVERIFY(ok);
    QCOMPARE(int(file.at(2)), 0);
    QCOMPARE(file.size(), 512 + 9);
    QCOMPARE(file.mid(512).toHex(' '), hex("010407 020508 030609").toHex(' '));

    // Where the sizes are equal, verbatim wins too: a 1x1 grey image is 8 + 3 bytes run-length
    // against 1 verbatim.
    QImage one(1, 1, QImage::Format_Grayscale8);
    one.fill(77);
    const QByteArray small = TestCommon::writeImage(one, "rgb", -1, &ok);
    QCOMPARE(int(small.at(2)), 0);
    QCOMPARE(small.size(), 513);
}

// The whole writer written out plainly: the channel rows in table order, each encoded by the
// row rule, every distinct encoded row stored once, run-length only when strictly smaller.
static QByteArray ruleWriteImage(const QImage &source)
{
    const bool grey = source.allGray();
    const bool alpha = source.hasAlphaChannel();
    const QImage image = source.convertToFormat(alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    const QList<int> shifts = grey ? (alpha ? QList<int> { 16, 24 } : QList<int> { 16 })
                                   : (alpha ? QList<int> { 16, 8, 0, 24 } : QList<int> { 16, 8, 0 });
    const int w = image.width(), h = image.height(), z = int(shifts.size());
    QList<QByteArray> rows;
    uchar lo = 255, hi = 0;
    for (const int shift : shifts) {
        for (int k = 0; k < h; ++k) {
            const auto *line = reinterpret_cast<const QRgb *>(image.constScanLine(h - 1 - k));
            QByteArray row(w, '\0');
            for (int x = 0; x < w; ++x) {
                const uchar v = uchar(line[x] >> shift);
                row[x] = char(v);
                lo = std::min(lo, v);
                hi = std::max(hi, v);
            }
            rows.append(row);
        }
    }
    QList<QByteArray> distinct;
    QHash<QByteArray, int> index;
    QList<int> entryRow;
    qint64 distinctBytes = 0;
    for (const QByteArray &row : std::as_const(rows)) {
        const QByteArray encoded = ruleEncodeRow(row);
        if (!index.contains(encoded)) {
            index.insert(encoded, int(distinct.size()));
            distinct.append(encoded);
            distinctBytes += encoded.size();
        }
        entryRow.append(index.value(encoded));
    }
    const bool runLength = 8 * rows.size() + distinctBytes < qint64(w) * h * z;
    QByteArray file = header(runLength ? 1 : 0, 1, grey && !alpha ? 2 : 3, quint16(w), quint16(h), quint16(z));
    qToBigEndian<quint32>(lo, file.data() + 12);
    qToBigEndian<quint32>(hi, file.data() + 16);
    if (!runLength)
        return file + rows.join();
    QList<quint32> offsets;
    quint32 offset = quint32(512 + 8 * rows.size());
    for (const QByteArray &row : std::as_const(distinct)) {
        offsets.append(offset);
        offset += quint32(row.size());
    }
    for (const int row : std::as_const(entryRow))
        appendBe32(&file, offsets.at(row));
    for (const int row : std::as_const(entryRow))
        appendBe32(&file, quint32(distinct.at(row).size()));
    return file + distinct.join();
}

// Grey (or colour) images of w x 2d pixels: d distinct rows with no three equal values in a
// row, each present twice. A grey row of 20 encodes as a literal of 18, two repeats of one and
// the 0: 24 bytes, so the run-length form takes 8 x 2d + 24d bytes, as many as the verbatim 20
// x 2d. Rows that end in two equal values encode two bytes shorter.
static QImage tieImage(int d, int shortened, int extraDistinct, bool colour)
{
    const int w = 20, h = 2 * d;
    QImage image(w, h, QImage::Format_RGB32);
    for (int y = 0; y < h; ++y) {
        const int r = y < d + extraDistinct ? y : y - d;
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < w; ++x) {
            const int v = (r * 31 + (r < shortened && x == w - 1 ? x - 1 : x) * 17) & 255;
            line[x] = colour ? qRgb(v, (v + 100) & 255, (v * 3 + 1) & 255) : qRgb(v, v, v);
        }
    }
    return image;
}

void TestRgb::writerMatchesRule_data()
{
    QTest::addColumn<QImage>("image");
    QTest::addColumn<int>("storage");
    QTest::newRow("equal sizes, grey: verbatim") << tieImage(5, 0, 0, false) << 0;
    QTest::newRow("two bytes short of equal, grey: run-length") << tieImage(5, 1, 0, false) << 1;
    QTest::newRow("one distinct row more: verbatim") << tieImage(5, 0, 1, false) << 0;
    QTest::newRow("equal sizes, colour: verbatim") << tieImage(5, 0, 0, true) << 0;
    QTest::newRow("two bytes short of equal, colour: run-length") << tieImage(5, 1, 0, true) << 1;
    // Green of each row is the red of the row above, blue the red two above: the rows are
    // shared across channels.
    QImage shifted(40, 12, QImage::Format_RGB32);
    for (int y = 0; y < shifted.height(); ++y) {
        for (int x = 0; x < shifted.width(); ++x) {
            const auto red = [x](int row) { return ((x * 7 + row * 13) ^ (x >> 2)) & 255; };
            shifted.setPixel(x, y, qRgb(red(y), red(y - 1), red(y - 2)));
        }
    }
    QTest::newRow("rows shared across channels") << shifted << 1;
    QTest::newRow("grey with alpha") << makeImage(150, 30, true, true, 11) << 1;
    QTest::newRow("RGBA") << makeImage(150, 30, true, false, 12) << 1;
    QImage noise(67, 9, QImage::Format_ARGB32);
    QRandomGenerator rng(13);
    for (int y = 0; y < noise.height(); ++y)
        for (int x = 0; x < noise.width(); ++x)
            noise.setPixel(x, y, rng.generate());
    QTest::newRow("noise with alpha") << noise << 0;
    QImage runs(300, 4, QImage::Format_RGB32);
    for (int y = 0; y < runs.height(); ++y)
        for (int x = 0; x < runs.width(); ++x)
            runs.setPixel(x, y, qRgb(x < 127 + y ? 10 : 20, x < 253 ? 30 : x, 40));
    QTest::newRow("runs past one packet") << runs << 1;
    QImage one(1, 1, QImage::Format_ARGB32);
    one.fill(qRgba(1, 2, 3, 4));
    QTest::newRow("1x1 RGBA") << one << 0;
}

// The file is the rule's, byte for byte, on both sides of the storage choice, whether the
// writer keeps its channels between looking at the rows and writing them or splits them out
// of the image again.
void TestRgb::writerMatchesRule()
{
    QFETCH(QImage, image);
    QFETCH(int, storage);
    const QByteArray expected = ruleWriteImage(image);
    QCOMPARE(int(expected.at(2)), storage);
    bool ok = false;
    QCOMPARE(TestCommon::writeImage(image, "rgb", -1, &ok).toHex(' '), expected.toHex(' '));
    QVERIFY(ok);
    const qint64 plane = qint64(image.width()) * image.height();
    for (const qint64 keep : { qint64(0), plane, 2 * plane, 4 * plane }) {
        QByteArray data;
        QBuffer buffer(&data);
        buffer.open(QIODevice::WriteOnly);
        QVERIFY(SGI::writeImage(&buffer, image, keep));
        QVERIFY2(data == expected, qPrintable(QStringLiteral("kept %1 bytes").arg(keep)));
    }
}

void TestRgb::writerMinimumAndMaximum()
{
    QImage image(4, 2, QImage::Format_ARGB32);
    image.fill(qRgba(50, 60, 70, 200));
    image.setPixel(1, 1, qRgba(30, 90, 60, 250));
    image.setPixel(2, 0, qRgba(40, 60, 70, 20));
    bool ok = false;
    const QByteArray file = TestCommon::writeImage(image, "rgb", -1, &ok);
    QVERIFY(ok);
    QCOMPARE(be32At(file, 12), 20u);
    QCOMPARE(be32At(file, 16), 250u);
    QCOMPARE(be32At(file, 104), 0u);
    QCOMPARE(file.mid(24, 80), QByteArray(80, '\0'));
}

void TestRgb::writerSizeLimits()
{
    QImage wide(65535, 1, QImage::Format_RGB32);
    wide.fill(qRgb(1, 2, 3));
    bool ok = false;
    const QByteArray file = TestCommon::writeImage(wide, "rgb", -1, &ok);
    QVERIFY(ok);
    QCOMPARE(be16At(file, 6), quint16(65535));
    LUMO_COMPARE_IMAGES(TestCommon::readImage(file, "rgb"), wide, 0);

    for (const QSize size : { QSize(65536, 1), QSize(1, 65536) }) {
        QImage big(size, QImage::Format_RGB32);
        big.fill(0);
        QByteArray data;
        QBuffer buffer(&data);
        buffer.open(QIODevice::WriteOnly);
        RGBHandler handler;
        handler.setDevice(&buffer);
        QVERIFY(!handler.write(big));
        QVERIFY(data.isEmpty());
    }
    QByteArray data;
    QBuffer buffer(&data);
    buffer.open(QIODevice::WriteOnly);
    RGBHandler handler;
    handler.setDevice(&buffer);
    QVERIFY(!handler.write(QImage()));
    QVERIFY(data.isEmpty());
}

void TestRgb::writerReportsDeviceFailure()
{
    const QImage image = makeImage(300, 200, true, false, 8);
    for (qint64 limit : { qint64(0), qint64(100), qint64(512), qint64(5000), qint64(100000) }) {
        TestCommon::FailingDevice device(limit);
        RGBHandler handler;
        handler.setDevice(&device);
        QVERIFY2(!handler.write(image), qPrintable(QString::number(limit)));
    }
    // With room for everything the same write succeeds.
    TestCommon::FailingDevice device(1 << 24);
    RGBHandler handler;
    handler.setDevice(&device);
    QVERIFY(handler.write(image));

    // A full disk: a buffered file takes the few bytes of a small image without complaint, so
    // only the flush at the end finds out.
    QFile full(QStringLiteral("/dev/full"));
    if (!full.open(QIODevice::WriteOnly))
        QSKIP("no /dev/full here");
    QImageWriter writer(&full, "rgb");
    QVERIFY(!writer.write(makeImage(4, 3, false, false, 9)));
}

// A requested size comes back exactly. At most half the image's on both sides the rows, which
// come bottom row first, go straight into the reduction: it differs from the full decode scaled
// with Qt::SmoothTransformation by under 1 on average and at most 3 in 8-bit units. Nearer the
// full size it is the full decode scaled, to the bit. Every kind of device gives the same.
void TestRgb::scaledSize_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<bool>("reduced");
    QTest::addColumn<int>("via");
    const char *const files[]
        = { "im-grey-rle", "im-grey-verbatim", "im-greya-rle", "im-rgb-rle", "im-rgb-verbatim", "im-rgba-rle",
              "im-rgba-verbatim", "im-rgb16-rle", "im-rgba16-rle", "gimp-rgba-arle", "pil-rgba16", "built-grey16-rle" };
    const struct
    {
        Via via;
        const char *name;
    } devices[] = { { Via::Buffer, "buffer" }, { Via::Device, "device" }, { Via::Pipe, "pipe" } };
    for (const char *name : files) {
        const QString file = QString::fromLatin1(name);
        for (const auto &d : devices) {
            QTest::addRow("%s, %s, to half", name, d.name) << file << QSize(70, 10) << true << int(d.via);
            QTest::addRow("%s, %s, to 40x3", name, d.name) << file << QSize(40, 3) << true << int(d.via);
            QTest::addRow("%s, %s, by less than 2", name, d.name) << file << QSize(100, 15) << false << int(d.via);
        }
    }
}

void TestRgb::scaledSize()
{
    QFETCH(QString, name);
    QFETCH(QSize, size);
    QFETCH(bool, reduced);
    QFETCH(int, via);
    const QByteArray file = TestCommon::readFixture("rgb/" + name + ".sgi");
    const QImage full = readRgbScaled(file, QSize());
    QVERIFY(!full.isNull());
    const QImage image = readRgbScaled(file, size, Via(via));
    const QString mismatch = TestCommon::compareScaledRead(image, full, size, reduced);
    QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));
}

// A 48-megapixel run-length file (a 192 MiB image when decoded whole) under Qt's default
// allocation limit of 128 MiB: the full decode is refused, a thumbnail is made, with the
// quadrants' colours where the reduction's areas fall inside them, the bottom rows' at the
// bottom.
void TestRgb::largeFileUnderTheAllocationLimit()
{
    const int width = 8000;
    const int height = 6000;
    // Per channel, the rows of the top and the bottom half: left and right values in runs.
    const uchar values[2][3][2]
        = { { { 0x20, 0x60 }, { 0x30, 0x70 }, { 0x40, 0x80 } }, { { 0xA0, 0xE0 }, { 0xB0, 0xF0 }, { 0xC0, 0xD0 } } };
    QList<QByteArray> rows;
    rows.reserve(3 * height);
    for (int c = 0; c < 3; ++c) {
        QByteArray halves[2];
        for (int half = 0; half < 2; ++half) {
            for (const uchar value : values[half][c]) {
                for (int left = width / 2; left > 0; left -= 126)
                    halves[half] += char(std::min(left, 126)) + QByteArray(1, char(value));
            }
            halves[half] += '\0';
        }
        // Bottom row first.
        for (int k = 0; k < height; ++k)
            rows.append(halves[k < height / 2 ? 1 : 0]);
    }
    const QByteArray file = runLengthFile(width, height, 3, rows);

    const TestCommon::LimitedReads reads = TestCommon::readUnderDefaultAllocationLimit(
        [&](const QSize &size) { return readRgbScaled(file, size); }, QSize(250, 150));
    QVERIFY(reads.full.isNull());
    const QImage &thumbnail = reads.scaled;
    QCOMPARE(thumbnail.format(), QImage::Format_RGB32);
    // 8000 / 250 and 6000 / 150 are whole: every result pixel lies inside one quadrant.
    const auto colour
        = [&](int half, int side) { return qRgb(values[half][0][side], values[half][1][side], values[half][2][side]); };
    QCOMPARE(thumbnail, TestCommon::quadrants(QSize(250, 150), colour(0, 0), colour(0, 1), colour(1, 0), colour(1, 1)));
}

// A damaged or cut file fails with a requested size as it does without one, with the same
// messages, and one that decodes without a request decodes with one, whether its rows go into
// a reduction or into the full image and from whichever device.
void TestRgb::damagedFilesWithScaledSize_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<bool>("decodes");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<int>("via");
    // 40x20 colour, run-length: a row in the middle of the green channel ends early, or runs
    // out of data as the last row of the file.
    const QByteArray good = hex("286100");
    QList<QByteArray> rows(60, good);
    QList<QByteArray> early = rows;
    early[30] = hex("1E6100");
    QList<QByteArray> last = rows;
    last[59] = hex("28");
    const QByteArray verbatim = TestCommon::readFixture("rgb/im-rgb-verbatim.sgi");
    const QByteArray encoded = TestCommon::readFixture("rgb/im-rgba-rle.sgi");
    QByteArray changedRow = encoded;
    // A byte of the encoded rows, past the tables: the file still decodes, to other pixels.
    const qsizetype at = 512 + 8 * 20 * 4 + 40;
    changedRow[at] = char(changedRow.at(at) ^ 0x10);
    const struct
    {
        const char *name;
        QByteArray file;
        bool decodes;
    } cases[] = {
        { "whole (control)", runLengthFile(40, 20, 3, rows), true },
        { "a middle row ends early", runLengthFile(40, 20, 3, early), false },
        { "the last row runs out of data", runLengthFile(40, 20, 3, last), false },
        { "verbatim, cut", verbatim.left(verbatim.size() - 1), false },
        { "run-length, cut", encoded.left(encoded.size() / 2), false },
        { "run-length, tables cut", encoded.left(520), false },
        { "run-length, a row byte changed", changedRow, true },
    };
    for (const auto &c : cases) {
        for (const QSize &size : { QSize(10, 5), QSize(35, 18) }) {
            for (const Via via : { Via::Buffer, Via::Device, Via::Pipe }) {
                QTest::addRow("%s, to %dx%d, device %d", c.name, size.width(), size.height(), int(via))
                    << c.file << c.decodes << size << int(via);
            }
        }
    }
}

void TestRgb::damagedFilesWithScaledSize()
{
    QFETCH(QByteArray, file);
    QFETCH(bool, decodes);
    QFETCH(QSize, size);
    QFETCH(int, via);
    QImage full;
    QImage scaled;
    const QStringList fullWarnings
        = TestCommon::warningsOf([&] { return readRgbScaled(file, QSize(), Via(via)); }, &full);
    QCOMPARE(TestCommon::warningsOf([&] { return readRgbScaled(file, size, Via(via)); }, &scaled), fullWarnings);
    QCOMPARE(full.isNull(), !decodes);
    QCOMPARE(scaled.isNull(), !decodes);
    if (!decodes)
        return;
    const bool reduced = 2 * size.width() <= full.width() && 2 * size.height() <= full.height();
    const QString mismatch = TestCommon::compareScaledRead(scaled, full, size, reduced);
    QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));
}

LUMO_TEST_MAIN(TestRgb)
#include "tst_rgb.moc"
