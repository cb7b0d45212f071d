// SPDX-License-Identifier: MIT
// Softimage PIC: fixtures built from the file layout, read against the pixels the layout
// defines and against stb_image; the decoder's refusals and messages; the writer's exact
// packets, its options, and files that stb_image reads back as the pixels written.
#include "common/testcommon.h"
#include "pic/picformat.h"
#include "pic/pichandler.h"

#include <QBuffer>
#include <QFile>
#include <QImageReader>
#include <QImageWriter>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtEndian>

#include <algorithm>
#include <cstring>
#include <memory>

#ifdef LUMO_HAVE_STB
#include <stb_image.h>
#endif

namespace {

using TestCommon::hex;

// Builds the 104 bytes that precede the channel records: magic and version (8), an empty comment
// (80), the id (4), width and height (4), then ratio 1.0, fields 3 and two bytes of padding (8).
// Callers append the records and rows themselves, so a test can follow a good header with bad
// data, or pass another id to spoil just that field.
QByteArray picHeader(quint16 width, quint16 height, const QByteArray &id = "PICT")
{
    QByteArray h = hex("5380F634 406D70A4");
    h += QByteArray(80, '\0');
    h += id;
    // Width and height are big-endian 16-bit values at offsets 92 and 94 of the finished header,
    // the places writerLayouts() reads them from.
    uchar size[4];
    qToBigEndian(width, size);
    qToBigEndian(height, size + 2);
    h.append(reinterpret_cast<const char *>(size), 4);
    h += hex("3F800000 0003 0000");
    return h;
}

#ifdef LUMO_HAVE_STB
// Decodes with stb_image into RGBA8888; null when stb refuses the file.
QImage stbDecode(const QByteArray &data)
{
    int w = 0, h = 0, comp = 0;
    stbi_uc *pixels = stbi_load_from_memory(
        reinterpret_cast<const stbi_uc *>(data.constData()), int(data.size()), &w, &h, &comp, 4);
    // Nothing was allocated on failure, so there is nothing to free on this path.
    if (!pixels)
        return QImage();
    // The QImage built on the pixels only wraps stb's buffer. The deep copy has to be taken before
    // stbi_image_free(), or the returned image would point at freed memory. The stride is w * 4
    // because four channels were requested, whatever the file holds.
    QImage image = QImage(pixels, w, h, w * 4, QImage::Format_RGBA8888).copy();
    stbi_image_free(pixels);
    return image;
}
#endif

using TestCommon::ReadResult;

// Gives the decoder's own verdict (ok) beside the image, without QImageReader in between, so
// readFailures() can check both.
ReadResult readThroughHandler(const QByteArray &data)
{
    return TestCommon::readWithHandler<SoftimagePICHandler>(data);
}

// Writes through the handler directly, so a test sees the bare bytes and the result of write().
// The bytes are returned after a failure too, which is how writerSizeLimits() checks that a
// refused image leaves no output; a caller that cares about success must pass ok.
QByteArray writeThroughHandler(
    const QImage &image, bool compress = true, const QString &description = QString(), bool *ok = nullptr)
{
    QByteArray data;
    QBuffer buffer(&data);
    buffer.open(QIODevice::WriteOnly);
    SoftimagePICHandler handler;
    handler.setDevice(&buffer);
    handler.setOption(QImageIOHandler::CompressionRatio, compress);
    // A null description leaves the option unset, while an empty but non-null one would be set.
    if (!description.isNull())
        handler.setOption(QImageIOHandler::Description, description);
    const bool written = handler.write(image);
    if (ok)
        *ok = written;
    return data;
}

// An image of one row from 0xRRGGBB (or 0xAARRGGBB with alpha) values.
QImage rowImage(const QList<quint32> &pixels, bool alpha)
{
    QImage image(int(pixels.size()), 1, alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    // For RGB32 the top byte is forced to FF, so callers can give bare 0xRRGGBB values.
    for (int x = 0; x < pixels.size(); ++x)
        image.setPixel(x, 0, alpha ? pixels.at(x) : (0xFF000000u | pixels.at(x)));
    return image;
}

// Repeatable test picture that gives the run-length writer both runs and literals. The same
// arguments give the same pixels, but colour and alpha draw from one generator, so asking for
// alpha also changes the noise that follows.
QImage makeImage(int w, int h, bool alpha, quint32 seed)
{
    QImage image(w, h, alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    QRandomGenerator rng(seed);
    for (int y = 0; y < h; ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < w; ++x) {
            // Rows 0, 5, 10 and so on are one flat colour. In the other rows, blocks of 11 columns
            // alternate: 0 to 10 flat, 11 to 21 noise, 22 to 32 flat again.
            const bool flat = y % 5 == 0 || (x / 11) % 2 == 0;
            const quint32 colour = flat ? 0x3366CCu : (rng.generate() & 0xFFFFFFu);
            // With alpha, the left half is opaque, one long run, and the right half takes 0, 60,
            // 120 or 180 at random. Colour stays set under alpha 0, so a reader or writer that
            // drops the colour of transparent pixels is noticed.
            const quint32 a = alpha ? (x < w / 2 ? 255u : quint32(rng.bounded(4)) * 60u) : 255u;
            line[x] = (a << 24) | colour;
        }
    }
    return image;
}

// Reads through QImageReader, as an application would. An invalid size means no scaling is
// requested, which gives the full decode that the scaled results are compared with; a failed read
// gives a null image.
QImage readPicScaled(const QByteArray &file, const QSize &size, bool sequential = false)
{
    QBuffer buffer;
    buffer.setData(file);
    buffer.open(QIODevice::ReadOnly);
    // Both devices are built, but one of them is read. The pipe hands out the file in pieces of
    // 1000 bytes.
    TestCommon::SequentialDevice pipe(file, 1000);
    QImageReader reader(sequential ? static_cast<QIODevice *>(&pipe) : &buffer, "pic");
    if (size.isValid())
        reader.setScaledSize(size);
    return reader.read();
}

// A row of mixed run-length packets for an image of width pixels: a long run of first over the
// left half, one of second over the rest, each with count bytes of value.
QByteArray halvesRow(int width, const QByteArray &first, const QByteArray &second)
{
    QByteArray row;
    for (const QByteArray &value : { first, second }) {
        // Both packets use the same count, so width has to be even for the row to be filled: a
        // width of 7 would give 3 + 3 pixels and leave the row one short.
        const int n = width / 2;
        // The byte 80 announces a 16-bit big-endian count. For a width of 8000, n is 4000 =
        // 0x0FA0, and the packet starts with 80 0F A0.
        row += char(0x80);
        row += char(n >> 8);
        row += char(n & 0xFF);
        row += value;
    }
    return row;
}

} // namespace

// Qt Test runs the private slots in the order declared. A slot whose name ends in _data is not a
// test: it fills the table for the slot of the same name, which then runs once per row and takes
// its values with QFETCH, so column names and types must agree between the two.
class TestPic : public QObject
{
    Q_OBJECT

private slots:
    void readFixtures_data();
    void readFixtures();
    void readsImagesOneAfterAnother();
    void shortLiteralsBetweenRuns_data();
    void shortLiteralsBetweenRuns();
    void runLengthAcrossReads_data();
    void runLengthAcrossReads();
    void optionsBeforeRead();
    void readFailures_data();
    void readFailures();
    void failureIsFinal();

    // From here on the tests cover the writer: its exact bytes, then its options, limits and
    // failures.
    void writerPackets_data();
    void writerPackets();
    void writerLayouts_data();
    void writerLayouts();
    void writerDescription();
    void writerCompressionOption();
    void writerSizeLimits();
    void writerReportsDeviceFailure();

    // The remaining tests request a scaled size from the reader.
    void scaledSizeOption();
    void scaledSize_data();
    void scaledSize();
    void largeFileUnderTheAllocationLimit_data();
    void largeFileUnderTheAllocationLimit();
    void damagedFilesWithScaledSize_data();
    void damagedFilesWithScaledSize();
};

// Each fixture's PNG holds the pixels the file layout defines; stb_image is a second,
// independent decoder where it agrees with the layout (it starts pixels white, not black, so
// files that leave green and blue unset differ from it).
void TestPic::readFixtures_data()
{
    // The values streamed into a row below must follow the order of these columns.
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("format");
    // False leaves out the comparison with stb_image for a fixture on which stb's result
    // legitimately differs.
    QTest::addColumn<bool>("compareStb");
    const int rgb = QImage::Format_RGB32;
    const int argb = QImage::Format_ARGB32;
    QTest::newRow("colour, uncompressed") << "rgb-uncompressed" << rgb << true;
    QTest::newRow("colour, mixed run-length with every chunk kind") << "rgb-mixed" << rgb << true;
    QTest::newRow("alpha in a second record") << "rgba-two-records" << argb << true;
    QTest::newRow("colour and alpha in one record") << "rgba-one-record" << argb << true;
    QTest::newRow("a record per channel, encodings mixed") << "channels-apart" << argb << true;
    QTest::newRow("red only") << "red-only" << rgb << false;
    QTest::newRow("uncompressed colour, run-length alpha") << "colour-uncompressed-alpha-mixed" << argb << true;
    QTest::newRow("green stored twice, the later wins") << "green-twice" << argb << true;
    QTest::newRow("alpha record before the colour record") << "alpha-first" << argb << true;
    QTest::newRow("long runs with 16-bit counts") << "long-runs" << rgb << true;
}

// The fixture is checked against its PNG first; the image that check hands back is then compared
// with stb_image's decode, without tolerance.
void TestPic::readFixtures()
{
    QFETCH(QString, name);
    QFETCH(int, format);
    QFETCH(bool, compareStb);
    // Also from the file, where the rows are read in chunks instead of in place.
    QImage image;
    LUMO_CHECK_FIXTURE(QStringLiteral("pic/") + name + QStringLiteral(".pic"),
        QStringLiteral("pic/") + name + QStringLiteral(".png"), format, 0, true, &image);
#ifdef LUMO_HAVE_STB
    if (compareStb) {
        const QImage stb = stbDecode(TestCommon::readFixture(QStringLiteral("pic/") + name + QStringLiteral(".pic")));
        QVERIFY(!stb.isNull());
        LUMO_COMPARE_IMAGES(image, stb, 0);
    }
#else
    // Without stb_image the column is still fetched, and this keeps the compiler from warning
    // about it.
    Q_UNUSED(compareStb);
#endif
}

// One handler reads two images from the same device, so it must start over with a new header after
// a successful read and must find the device exactly at that header. This is repeated for three
// kinds of device.
void TestPic::readsImagesOneAfterAnother()
{
    // Each image leaves the device exactly after its rows, whether the decoder reads the data
    // in place (memory), in chunks and seeks back (file) or in chunks and ungets (pipe).
    const QString path = TestCommon::fixturePath(QStringLiteral("pic/two-images.pic"));
    QByteArray data = TestCommon::readFile(path);
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    TestCommon::SequentialDevice pipe(data, 1000); // small pieces, as a pipe gives them
    // The casts give the braces one element type; a list of three different pointer types would
    // not compile.
    for (QIODevice *device :
        { static_cast<QIODevice *>(&buffer), static_cast<QIODevice *>(&file), static_cast<QIODevice *>(&pipe) }) {
        SoftimagePICHandler handler;
        handler.setDevice(device);
        QImage first, second;
        QVERIFY(handler.read(&first));
        LUMO_COMPARE_IMAGES(first, QImage(TestCommon::fixturePath(QStringLiteral("pic/rgb-mixed.png"))), 0);
        QVERIFY(handler.read(&second));
        LUMO_COMPARE_IMAGES(second, QImage(TestCommon::fixturePath(QStringLiteral("pic/red-only.png"))), 0);
        // Bytes read ahead and not given back, or left unread, would show up here or in the second
        // image above.
        QVERIFY(device->atEnd());
        QImage third;
        // At the end of the data a further read has to fail and must not return the previous image
        // again.
        QVERIFY(!handler.read(&third));
    }
}

void TestPic::shortLiteralsBetweenRuns_data()
{
    QTest::addColumn<bool>("sequential");
    QTest::newRow("in memory") << false;
    QTest::newRow("from a pipe") << true;
}

// Writes grainy images with QImageWriter, reads them back from memory or from a pipe, and expects
// the same pixels.
void TestPic::shortLiteralsBetweenRuns()
{
    // Literals of every length from 1 to 9 between runs of two, as grain gives them, on rows
    // whose widths are no multiple of four: the row's end comes at every point of a literal.
    QFETCH(bool, sequential);
    // A fixed seed gives the same pixels in every run, so a failure can be repeated.
    QRandomGenerator rng(28);
    // These widths leave 1, 2, 3 and 0 pixels over after groups of four.
    for (int width : { 97, 98, 99, 100 }) {
        QImage image(width, 9, QImage::Format_RGB32);
        for (int y = 0; y < image.height(); ++y) {
            auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
            // Row y starts with a literal of 1 + y pixels, so the nine rows start at the nine
            // different lengths and reach the right edge at different points of the pattern.
            int literal = 1 + y;
            // The loop has no step of its own: the two inner loops advance x. Both test x < width
            // again, because a literal or a pair may be cut by the row's end.
            for (int x = 0; x < width;) {
                for (int i = 0; i < literal && x < width; ++i)
                    line[x++] = 0xFF000000u | (rng.generate() & 0xFFFFFFu);
                const QRgb pair = 0xFF000000u | (rng.generate() & 0xFFFFFFu);
                for (int i = 0; i < 2 && x < width; ++i)
                    line[x++] = pair;
                // Goes from 1 up to 9 and back to 1: 8 % 9 + 1 is 9, and 9 % 9 + 1 is 1.
                literal = literal % 9 + 1;
            }
        }
        QByteArray data;
        QBuffer buffer(&data);
        buffer.open(QIODevice::WriteOnly);
        QVERIFY(QImageWriter(&buffer, "pic").write(image));
        QImage read;
        // The pipe can be neither rewound nor seeked, so the reader has to manage with one pass
        // over the data.
        if (sequential) {
            TestCommon::SequentialDevice pipe(data);
            read = QImageReader(&pipe, "pic").read();
        } else {
            read = TestCommon::readImage(data, "pic");
        }
        LUMO_COMPARE_IMAGES(read, image, 0);
    }
}

// Run-length rows of grain (short literals between short runs) with an alpha record, large
// enough that the reader's buffer ends inside chunks many times: from memory, from a file read
// in pieces of 64 KiB, and from a pipe giving pieces of odd sizes, each image exactly as written.
void TestPic::runLengthAcrossReads_data()
{
    // An index into the devices array of the test; 2 also selects the size of the pipe's pieces.
    QTest::addColumn<int>("device");
    QTest::newRow("memory") << 0;
    QTest::newRow("file") << 1;
    QTest::newRow("pipe, pieces of 777 bytes") << 2;
    QTest::newRow("pipe, pieces of 65537 bytes") << 3;
}

// Writes one noisy image, offers the same bytes on the chosen device, and expects identical pixels
// and a device that is read to its end.
void TestPic::runLengthAcrossReads()
{
    QFETCH(int, device);
    QImage image(1501, 97, QImage::Format_ARGB32);
    QRandomGenerator rng(5);
    for (int y = 0; y < image.height(); ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            // Equal neighbours now and then, in colour and in alpha apart.
            const bool repeat = x > 0 && rng.bounded(6) == 0;
            // About one pixel in six copies its left neighbour's colour, which makes short runs.
            // The x > 0 test above comes first and keeps line[x - 1] inside the row.
            const quint32 colour = repeat ? line[x - 1] & 0xFFFFFFu : rng.generate() & 0xFFFFFFu;
            // Of every twelve pixels the first three are opaque. The other nine take 100 to 163 at
            // random, or exactly 100 in rows whose number divides by three, where the factor is 0.
            // Alpha rows thus hold both long runs and noise, independent of the colour runs.
            const quint32 alpha = (x / 3) % 4 == 0 ? 255u : 100u + (rng.generate() & 0x3Fu) * (y % 3 != 0);
            line[x] = (alpha << 24) | colour;
        }
    }
    const QByteArray data = writeThroughHandler(image);
    // Guards the purpose of the test: with more than 256 KiB of data, pieces of 64 KiB must end
    // inside the rows several times. A change to the pattern that compresses better would fail
    // here and not quietly weaken the test.
    QVERIFY(data.size() > 4 * 65536);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QFile file(dir.filePath(QStringLiteral("grain.pic")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(data), qint64(data.size()));
    // Closing flushes the bytes to disk and lets the same QFile be opened again from its start for
    // reading.
    file.close();
    QBuffer buffer;
    buffer.setData(data);
    // 65537 is one byte more than 64 KiB, so the pipe's pieces drift against blocks of that size
    // and their ends do not keep coinciding.
    TestCommon::SequentialDevice pipe(data, device == 2 ? 777 : 65537);
    QIODevice *devices[] = { &buffer, &file, &pipe, &pipe };
    QIODevice *from = devices[device];
    // The buffer and the file are still closed at this point; the pipe is used as constructed.
    if (from != &pipe)
        QVERIFY(from->open(QIODevice::ReadOnly));
    SoftimagePICHandler handler;
    handler.setDevice(from);
    QImage read;
    QVERIFY(handler.read(&read));
    LUMO_COMPARE_IMAGES(read, image, 0);
    // The last row's packets must be consumed to the byte.
    QVERIFY(from->atEnd());
}

// The header options have to be answered from the header and records before any pixel is decoded,
// and asking for them must not spoil the read that follows.
void TestPic::optionsBeforeRead()
{
    QByteArray data = TestCommon::readFixture(QStringLiteral("pic/rgba-two-records.pic"));
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    SoftimagePICHandler handler;
    handler.setDevice(&buffer);
    for (auto option : { QImageIOHandler::Size, QImageIOHandler::Description, QImageIOHandler::CompressionRatio,
             QImageIOHandler::ImageFormat })
        QVERIFY(handler.supportsOption(option));
    QVERIFY(!handler.supportsOption(QImageIOHandler::Quality));
    QCOMPARE(handler.option(QImageIOHandler::Size), QVariant(QSize(300, 6)));
    QCOMPARE(handler.option(QImageIOHandler::ImageFormat), QVariant(int(QImage::Format_ARGB32)));
    // Qt passes image texts through this option as "key: value" parts, each closed by a blank
    // line. QImageReader splits that form again, which is why text("Description") further down
    // returns the bare words.
    QCOMPARE(handler.option(QImageIOHandler::Description),
        QVariant(QStringLiteral("Description: two records, alpha second\n\n")));
    QCOMPARE(handler.option(QImageIOHandler::CompressionRatio), QVariant(true));
    // Asked again, the answers come from the records already parsed.
    QCOMPARE(handler.option(QImageIOHandler::ImageFormat), QVariant(int(QImage::Format_ARGB32)));
    QImage image;
    QVERIFY(handler.read(&image));
    LUMO_COMPARE_IMAGES(image, QImage(TestCommon::fixturePath(QStringLiteral("pic/rgba-two-records.png"))), 0);

    // The description reaches QImageReader's texts; without a comment it is an empty string.
    QImageReader reader(TestCommon::fixturePath(QStringLiteral("pic/rgba-two-records.pic")));
    QCOMPARE(reader.text(QStringLiteral("Description")), QStringLiteral("two records, alpha second"));
    QCOMPARE(reader.size(), QSize(300, 6));
    QCOMPARE(reader.imageFormat(), QImage::Format_ARGB32);
    LUMO_COMPARE_IMAGES(reader.read(), QImage(TestCommon::fixturePath(QStringLiteral("pic/rgba-two-records.png"))), 0);
    QByteArray plain = TestCommon::readFixture(QStringLiteral("pic/rgb-mixed.pic"));
    QBuffer plainBuffer(&plain);
    plainBuffer.open(QIODevice::ReadOnly);
    SoftimagePICHandler plainHandler;
    plainHandler.setDevice(&plainBuffer);
    const QVariant none = plainHandler.option(QImageIOHandler::Description);
    // The type is checked as well as the content, because an invalid QVariant would also convert
    // to an empty string.
    QCOMPARE(none.typeId(), QMetaType::QString);
    QVERIFY(none.toString().isEmpty());
    QCOMPARE(plainHandler.option(QImageIOHandler::ImageFormat), QVariant(int(QImage::Format_RGB32)));
}

// One row for each way a file can be refused. The messages are listed from the innermost cause
// outwards; an empty list stands for files turned down at the header or records, for which the
// test expects no particular message.
void TestPic::readFailures_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QStringList>("messages");
    // Marks the row for which Qt's own allocation warning is expected on top of the listed
    // messages.
    QTest::addColumn<bool>("overLimit");
    // A record is four bytes: whether another follows, the channel size in bits, the encoding (0
    // raw, 2 mixed run-length) and the channel mask (E0 for red, green and blue, 10 for alpha).
    // This one is the last record, 8 bits, run-length, colour.
    const QByteArray rgbRecord = hex("0008 02E0");
    const QByteArray head = picHeader(3, 1);

    // One bit of the magic is changed; the rest of the file is a good 3x1 image, so nothing else
    // can be the cause.
    QTest::newRow("wrong magic") << hex("5380F635") + head.mid(4) + rgbRecord + hex("82 010203") << QStringList()
                                 << false;
    QTest::newRow("wrong id") << picHeader(3, 1, "PICS") + rgbRecord + hex("82 010203") << QStringList() << false;
    // Four bytes short of the full 104.
    QTest::newRow("short header") << head.left(100) << QStringList() << false;
    QByteArray chain8;
    // The leading 01 makes each of the eight records announce another.
    for (int i = 0; i < 8; ++i)
        chain8 += hex("0108 02E0");
    QTest::newRow("eight chained records") << head + chain8 + QByteArray(64, '\x82') << QStringList() << false;
    // The first record promises a second, of which a single byte exists.
    QTest::newRow("records cut short") << head + hex("0108 02E0 00") << QStringList() << false;
    QTest::newRow("no records") << head << QStringList() << false;
    // The size byte 10 is hexadecimal, hence the 16 in the message.
    QTest::newRow("channel size 16") << head + hex("0010 02E0") + hex("82 010203")
                                     << QStringList { "Channel size was 16" } << false;
    // The record is accepted when parsed; the encoding is refused when the first row is decoded,
    // so readRow reports it. The same holds for encoding 3 below.
    QTest::newRow("pure run-length encoding")
        << head + hex("0008 01E0") + hex("02 010203") << QStringList { "Unknown encoding", "readRow failed" } << false;
    QTest::newRow("encoding 3") << head + hex("0008 03E0") + hex("02 010203")
                                << QStringList { "Unknown encoding", "readRow failed" } << false;
    // A short run's length is its first byte less 127: 83 is 131, so 4 pixels for a row of 3.
    QTest::newRow("short run past the row")
        << head + rgbRecord + hex("83 010203")
        << QStringList { "Row overrun: 4 > 3", "decodeRLEData failed", "readRow failed" } << false;
    // 00 is a literal of one pixel, which leaves room for two; 02 then announces three. The
    // message compares the count with the room left, not with the width.
    QTest::newRow("literal past the row")
        << head + rgbRecord + hex("00 010203 02 010203 040506 070809")
        << QStringList { "Row overrun: 3 > 2", "decodeRLEData failed", "readRow failed" } << false;
    // The long form: 80, then the 16-bit count 0004.
    QTest::newRow("long run past the row")
        << head + rgbRecord + hex("80 0004 010203")
        << QStringList { "Row overrun: 4 > 3", "decodeRLEData failed", "readRow failed" } << false;
    // The same with many rows after the bad one, where the chunks are taken from the bytes at
    // hand without going through the input for each.
    QByteArray goodRows;
    // 82 is a run of 3 pixels, one complete row in four bytes. The 400 rows put about 1600 bytes
    // after the fault.
    for (int i = 0; i < 400; ++i)
        goodRows += hex("82 010203");
    // The height counts the bad row and the 400 good ones, so the overrun is the only fault in the
    // file.
    QTest::newRow("short run past the row, rows after it")
        << picHeader(3, 401) + rgbRecord + hex("83 010203") + goodRows
        << QStringList { "Row overrun: 4 > 3", "decodeRLEData failed", "readRow failed" } << false;
    QTest::newRow("literal past the row, rows after it")
        << picHeader(3, 401) + rgbRecord + hex("00 010203 02 010203 040506 070809") + goodRows
        << QStringList { "Row overrun: 3 > 2", "decodeRLEData failed", "readRow failed" } << false;
    // Two records, so a row is a colour packet followed by an alpha packet. The first row is good
    // (82 010203, then 82 7F); the second has good colour, and its alpha run claims 4 of 3 pixels.
    QTest::newRow("long run past the row in the second record, rows after it")
        << picHeader(3, 402) + hex("0108 02E0 0008 0210") + goodRows.left(4) + hex("82 7F") + goodRows.left(4)
            + hex("80 0004 7F") + goodRows
        << QStringList { "Row overrun: 4 > 3", "decodeRLEData failed", "readRow failed" } << false;
    // The literal needs nine bytes and gets five. Status 1 is QDataStream::ReadPastEnd.
    QTest::newRow("run-length data cut in a literal")
        << head + rgbRecord + hex("02 010203 0405")
        << QStringList { "DataStream status was 1", "decodeRLEData failed", "readRow failed" } << false;
    // One of the two count bytes is there.
    QTest::newRow("run-length data cut in a long count")
        << head + rgbRecord + hex("80 00")
        << QStringList { "DataStream status was 1", "decodeRLEData failed", "readRow failed" } << false;
    // 81 fills two of the three pixels, and the data stops where the next packet would begin: the
    // packet itself is whole, the row is not.
    QTest::newRow("run-length data ends at a chunk")
        << head + rgbRecord + hex("81 010203")
        << QStringList { "DataStream status was 1", "decodeRLEData failed", "readRow failed" } << false;
    // Eight of nine bytes. The raw path does not go through the run-length decoder, so its message
    // is absent from the list.
    QTest::newRow("uncompressed data cut") << head + hex("0008 00E0") + hex("010203 040506 0708")
                                           << QStringList { "DataStream status was 1", "readRow failed" } << false;
    QTest::newRow("second row missing") << picHeader(3, 2) + rgbRecord
            + hex("82 010203") << QStringList { "DataStream status was 1", "decodeRLEData failed", "readRow failed" }
                                        << false;
    // The records parse, and the zero width is caught when the image is allocated.
    QTest::newRow("width 0")
        << picHeader(0, 5) + rgbRecord
        << QStringList { "Failed to allocate image, invalid dimensions? QSize(0, 5) QImage::Format_RGB32" } << false;
    // 65535 x 65535 pixels of four bytes are about 17 GB. The mask F0 puts colour and alpha into
    // one record, hence ARGB32 in the message.
    QTest::newRow("too large for the allocation limit")
        << picHeader(65535, 65535) + hex("0008 02F0") + hex("80FFFF 01020304")
        << QStringList { "Failed to allocate image, invalid dimensions? QSize(65535, 65535) QImage::Format_ARGB32" }
        << true;
}

// A listed message that never arrives fails the test, so the lists are checks and not merely a way
// to keep the log quiet.
void TestPic::readFailures()
{
    QFETCH(QByteArray, file);
    QFETCH(QStringList, messages);
    // The expectations have to be registered before the read that produces the messages. as_const
    // keeps the loop from detaching the list.
    for (const QString &message : std::as_const(messages))
        QTest::ignoreMessage(QtDebugMsg, qPrintable(message));
    QFETCH(bool, overLimit);
    if (overLimit)
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("exceeds the current allocation limit")));
    const ReadResult result = readThroughHandler(file);
    QVERIFY(!result.ok);
    // A failed read must not hand out the rows decoded before the fault.
    QVERIFY(result.image.isNull());
}

void TestPic::failureIsFinal()
{
    // A row overrun fails the handler for good: a second read and the header options fail.
    QByteArray data = picHeader(3, 1) + hex("0008 02E0") + hex("83 010203");
    // A good image follows the bad one, so the second read cannot fail for lack of data: it fails
    // because the handler remembers the error.
    data += TestCommon::readFixture(QStringLiteral("pic/rgb-mixed.pic"));
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    SoftimagePICHandler handler;
    handler.setDevice(&buffer);
    QTest::ignoreMessage(QtDebugMsg, "Row overrun: 4 > 3");
    QTest::ignoreMessage(QtDebugMsg, "decodeRLEData failed");
    QTest::ignoreMessage(QtDebugMsg, "readRow failed");
    QImage image;
    QVERIFY(!handler.read(&image));
    QVERIFY(!handler.read(&image));
    QVERIFY(!handler.option(QImageIOHandler::Size).isValid());
    QVERIFY(!handler.option(QImageIOHandler::ImageFormat).isValid());
    // Unlike the two options above, the description stays a valid, empty string after the failure.
    QCOMPARE(handler.option(QImageIOHandler::Description), QVariant(QString()));
}

// The packets the writer produces for chosen rows, after the header and records.
void TestPic::writerPackets_data()
{
    QTest::addColumn<QImage>("image");
    QTest::addColumn<QByteArray>("packets");
    // Five colours that differ in every byte, so a channel out of order or a shifted byte shows in
    // the packets.
    const quint32 a = 0x010203, b = 0x040506, c = 0x070809, d = 0x0A0B0C, e = 0x0D0E0F;
    // 300 is 0x012C and too long for the short form, so 80 and a 16-bit count are used.
    QTest::newRow("300 identical") << rowImage(QList<quint32>(300, a), false) << hex("80012C 010203");
    // A run of n up to 128 is stored as 127 + n: 127 + 5 is 0x84.
    QTest::newRow("5 identical") << rowImage(QList<quint32>(5, a), false) << hex("84 010203");
    // A literal of n pixels is stored as n - 1, so five pixels give 04.
    QTest::newRow("5 different") << rowImage({ a, b, c, d, e }, false) << hex("04 010203 040506 070809 0A0B0C 0D0E0F");
    // Two equal pixels are enough to end a literal: A B goes out as 01, the pair as 81, and D as a
    // literal of one, 00.
    QTest::newRow("A B C C D") << rowImage({ a, b, c, c, d }, false) << hex("01 010203 040506 81 070809 00 0A0B0C");
    QTest::newRow("A B B C") << rowImage({ a, b, b, c }, false) << hex("00 010203 81 040506 00 070809");
    QTest::newRow("one pixel") << rowImage({ a }, false) << hex("00 010203");
    QTest::newRow("two different") << rowImage({ a, b }, false) << hex("01 010203 040506");
    // 127 + 128 is FF, the longest short run. One pixel more, in the next row, moves to the long
    // form with the count 0x0081.
    QTest::newRow("128 identical") << rowImage(QList<quint32>(128, a), false) << hex("FF 010203");
    QTest::newRow("129 identical") << rowImage(QList<quint32>(129, a), false) << hex("800081 010203");
    QList<quint32> ramp;
    // Grey steps of one: no two neighbours are equal, so no run can form.
    for (quint32 i = 0; i < 130; ++i)
        ramp.append(i * 0x010101u);
    QByteArray rampBytes;
    for (quint32 v : ramp)
        rampBytes += QByteArray(3, char(v & 0xFF));
    // 7F is the largest literal head, 128 pixels; the remaining two follow as 01 and six bytes.
    QTest::newRow("literal of 130 splits at 128")
        << rowImage(ramp, false) << hex("7F") + rampBytes.left(128 * 3) + hex("01") + rampBytes.mid(128 * 3);
    // The colour record compares pixels without their alpha and sees one run of four, 83. The
    // alpha record then holds FF alone, 80 twice (81) and 00 alone.
    QTest::newRow("differing only in alpha: one colour run, alpha apart") << rowImage(
        { 0xFF112233u, 0x80112233u, 0x80112233u, 0x00112233u }, true) << hex("83 112233") + hex("00 FF 81 80 00 00");
    // The widest row the format can describe: the colour count reaches FFFF. In alpha the run
    // stops one pixel earlier, at FFFE, and the last value goes out as a literal of one.
    QList<quint32> widest(65535, 0xFF445566u);
    widest.last() = 0x7F445566u;
    QTest::newRow("65535 identical colours, alpha differing at the end")
        << rowImage(widest, true) << hex("80FFFF 445566") + hex("80FFFE FF 00 7F");
}

void TestPic::writerPackets()
{
    QFETCH(QImage, image);
    QFETCH(QByteArray, packets);
    bool ok = false;
    const QByteArray file = writeThroughHandler(image, true, QString(), &ok);
    QVERIFY(ok);
    // An image with alpha is written as a colour record and an alpha record of four bytes each,
    // and the packets begin after them.
    const int records = image.hasAlphaChannel() ? 2 : 1;
    // Compared as spaced hex, so that a mismatch prints readable bytes.
    QCOMPARE(file.mid(PIC::HeaderSize + 4 * records).toHex(' '), packets.toHex(' '));
}

void TestPic::writerLayouts_data()
{
    QTest::addColumn<QImage>("image");
    QTest::addColumn<bool>("compress");
    QTest::addColumn<QByteArray>("records");
    // The odd width and the mixture of flat and noisy blocks keep row ends from falling on round
    // offsets. The seeds differ so that no two rows of the table share a picture.
    QTest::newRow("colour, run-length") << makeImage(301, 17, false, 1) << true << hex("0008 02E0");
    QTest::newRow("colour, uncompressed") << makeImage(301, 17, false, 2) << false << hex("0008 00E0");
    // The leading 01 says that the alpha record follows; its mask is 10 and it uses the same
    // encoding as the colour.
    QTest::newRow("alpha, run-length") << makeImage(301, 17, true, 3) << true << hex("0108 02E0 0008 0210");
    QTest::newRow("alpha, uncompressed") << makeImage(301, 17, true, 4) << false << hex("0108 00E0 0008 0010");
    QImage premultiplied = makeImage(64, 9, true, 5).convertToFormat(QImage::Format_ARGB32_Premultiplied);
    QTest::newRow("premultiplied source") << premultiplied << true << hex("0108 02E0 0008 0210");
    // Reducing the picture to a palette may change its colours. That does not matter here, since
    // the expected pixels are derived from the indexed image itself.
    QImage indexed = makeImage(40, 9, false, 6).convertToFormat(QImage::Format_Indexed8);
    QTest::newRow("indexed source") << indexed << true << hex("0008 02E0");
}

// Checks the fixed header fields byte by byte, then the records, then reads the file back with
// this reader and, where built in, with stb_image, so a mistake shared by writer and reader does
// not pass unnoticed.
void TestPic::writerLayouts()
{
    QFETCH(QImage, image);
    QFETCH(bool, compress);
    QFETCH(QByteArray, records);
    bool ok = false;
    const QByteArray file = writeThroughHandler(image, compress, QString(), &ok);
    QVERIFY(ok);
    // Magic, version 3.71, empty comment, id, size, ratio 1.0, fields 3, pad.
    QCOMPARE(file.left(8).toHex(), QByteArray("5380f634406d70a4"));
    QCOMPARE(file.mid(8, 80), QByteArray(80, '\0'));
    QCOMPARE(file.mid(88, 4), QByteArray("PICT"));
    QCOMPARE(qFromBigEndian<quint16>(file.constData() + 92), quint16(image.width()));
    QCOMPARE(qFromBigEndian<quint16>(file.constData() + 94), quint16(image.height()));
    QCOMPARE(file.mid(96, 8).toHex(), QByteArray("3f80000000030000"));
    QCOMPARE(file.mid(PIC::HeaderSize, records.size()).toHex(' '), records.toHex(' '));

    // The reader returns ARGB32 or RGB32, so the source is converted likewise, and the
    // premultiplied and indexed images are compared after that conversion.
    const QImage expected
        = image.convertToFormat(image.hasAlphaChannel() ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    const QImage ours = TestCommon::readImage(file, "pic");
    QCOMPARE(ours.format(), expected.format());
    LUMO_COMPARE_IMAGES(ours, expected, 0);
#ifdef LUMO_HAVE_STB
    const QImage stb = stbDecode(file);
    QVERIFY(!stb.isNull());
    LUMO_COMPARE_IMAGES(stb, expected, 0);
#endif
}

// The comment field is 80 bytes at offset 8, padded with zeros. The cases cover which text is
// chosen, how it is cut, and the way through QImageWriter and QImageReader.
void TestPic::writerDescription()
{
    const QImage image = rowImage({ 1, 2, 3 }, false);
    // The last part that begins with "Description: " wins; its words are simplified.
    QByteArray file = writeThroughHandler(image, true,
        QStringLiteral("Author: someone\n\nDescription:   two   spaced\twords \n\n"
                       "Other: x"));
    QCOMPARE(file.mid(8, 80), QByteArray("two spaced words").leftJustified(80, '\0'));
    file = writeThroughHandler(image, true, QStringLiteral("Description: first\n\nDescription: second"));
    QCOMPARE(file.mid(8, 80), QByteArray("second").leftJustified(80, '\0'));
    // The key is case-sensitive.
    file = writeThroughHandler(image, true, QStringLiteral("description: lower case"));
    QCOMPARE(file.mid(8, 80), QByteArray(80, '\0'));
    // 80 bytes fill the field with no terminator; longer texts are cut before a character
    // that would not fit whole ("é" is two bytes in UTF-8).
    file = writeThroughHandler(
        image, true, QStringLiteral("Description: ") + QString(80, QLatin1Char('x')) + QStringLiteral("tail"));
    QCOMPARE(file.mid(8, 80), QByteArray(80, 'x'));
    // The id directly behind the field shows that the longer text did not run over it.
    QCOMPARE(file.mid(88, 4), QByteArray("PICT"));
    file = writeThroughHandler(
        image, true, QStringLiteral("Description: ") + QString(79, QLatin1Char('x')) + QStringLiteral("é"));
    // 79 bytes and a two-byte character make 81, so the character is dropped whole and the last
    // byte stays zero.
    QCOMPARE(file.mid(8, 80), QByteArray(79, 'x') + '\0');

    // Through QImageWriter's texts and back through QImageReader's.
    QByteArray data;
    QBuffer buffer(&data);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "pic");
    writer.setText(QStringLiteral("Description"), QStringLiteral("Grüße aus dem Test"));
    QVERIFY(writer.write(image));
    // Opening the buffer again puts its position back at the start for the reader.
    buffer.close();
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "pic");
    // Two characters outside ASCII make this 20 bytes of UTF-8 for 18 characters, well within the
    // field.
    QCOMPARE(reader.text(QStringLiteral("Description")), QStringLiteral("Grüße aus dem Test"));
}

void TestPic::writerCompressionOption()
{
    const QImage image = makeImage(50, 5, false, 9);
    // -1 stands for not calling setCompression() at all, which must behave like a compressing
    // value.
    for (int compression : { -1, 0, 1, 100 }) {
        QByteArray data;
        QBuffer buffer(&data);
        buffer.open(QIODevice::WriteOnly);
        QImageWriter writer(&buffer, "pic");
        if (compression >= 0)
            writer.setCompression(compression);
        QVERIFY(writer.write(image));
        // The third byte of the first record is its encoding: 0 selects raw rows; 1, 100 and the
        // default give 2, mixed run-length.
        QCOMPARE(int(data.at(PIC::HeaderSize + 2)), compression == 0 ? 0 : 2);
        LUMO_COMPARE_IMAGES(TestCommon::readImage(data, "pic"), image, 0);
    }
    // No device is set: the option is kept in the handler and can be read back without a file.
    SoftimagePICHandler handler;
    handler.setOption(QImageIOHandler::CompressionRatio, false);
    QCOMPARE(handler.option(QImageIOHandler::CompressionRatio), QVariant(false));
}

void TestPic::writerSizeLimits()
{
    // 65535 is the largest size the 16-bit fields hold, and must survive a write and a read.
    QImage wide(65535, 1, QImage::Format_RGB32);
    wide.fill(qRgb(9, 8, 7));
    bool ok = false;
    const QByteArray file = writeThroughHandler(wide, true, QString(), &ok);
    QVERIFY(ok);
    LUMO_COMPARE_IMAGES(TestCommon::readImage(file, "pic"), wide, 0);

    QImage tooWide(65536, 1, QImage::Format_RGB32);
    tooWide.fill(0);
    QTest::ignoreMessage(QtDebugMsg, "Image too big: 65536 1");
    // The refusal has to come before the header goes out, so the device stays empty.
    QVERIFY(writeThroughHandler(tooWide, true, QString(), &ok).isEmpty());
    QVERIFY(!ok);
    QImage tooTall(1, 65536, QImage::Format_ARGB32);
    tooTall.fill(0);
    QTest::ignoreMessage(QtDebugMsg, "Image too big: 1 65536");
    QVERIFY(writeThroughHandler(tooTall, true, QString(), &ok).isEmpty());
    QVERIFY(!ok);
    // A null image is refused with a message of its own; it does not become a file of size 0 x 0.
    QTest::ignoreMessage(QtDebugMsg, "Image size invalid: 0 0");
    QVERIFY(writeThroughHandler(QImage(), true, QString(), &ok).isEmpty());
    QVERIFY(!ok);
}

void TestPic::writerReportsDeviceFailure()
{
    const QImage image = makeImage(400, 300, true, 10);
    // The limits are chosen by where they lie in the file: 50 is inside the 104-byte header, 112
    // is the end of the header plus two records, and the larger two lie among the rows.
    for (qint64 limit : { qint64(0), qint64(50), qint64(112), qint64(70000), qint64(200000) }) {
        TestCommon::FailingDevice device(limit);
        SoftimagePICHandler handler;
        handler.setDevice(&device);
        QVERIFY2(!handler.write(image), qPrintable(QString::number(limit)));
    }
    // The counterpart with 16 MiB of room, far more than the 480000 bytes of the raw pixels: the
    // same image is then written without error, so the failures above come from the limit.
    TestCommon::FailingDevice device(1 << 24);
    SoftimagePICHandler handler;
    handler.setDevice(&device);
    QVERIFY(handler.write(image));

    // A full disk takes the bytes into QFile's buffer and refuses them when they are flushed:
    // a small image fits the buffer, so only the flush can tell.
    for (bool alpha : { false, true }) {
        // Linux's /dev/full can be opened like any file, but writes that reach it fail with no
        // space left.
        QFile full(QStringLiteral("/dev/full"));
        QVERIFY(full.open(QIODevice::WriteOnly));
        SoftimagePICHandler onFull;
        onFull.setDevice(&full);
        QVERIFY2(!onFull.write(makeImage(10, 10, alpha, 4)), alpha ? "alpha" : "colour");
    }
}

// The option is kept apart from the writer's; two images in one stream read at a requested
// size one after the other, the second from where the first's rows end.
void TestPic::scaledSizeOption()
{
    // The stream holds the same pictures as rgb-mixed.png and red-only.png, in that order.
    QByteArray data = TestCommon::readFixture(QStringLiteral("pic/two-images.pic"));
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    SoftimagePICHandler handler;
    handler.setDevice(&buffer);
    QVERIFY(handler.supportsOption(QImageIOHandler::ScaledSize));
    QVERIFY(!handler.option(QImageIOHandler::ScaledSize).isValid());
    handler.setOption(QImageIOHandler::ScaledSize, QSize(16, 12));
    QCOMPARE(handler.option(QImageIOHandler::ScaledSize).toSize(), QSize(16, 12));
    // The writer's options are kept apart from it.
    handler.setOption(QImageIOHandler::CompressionRatio, false);
    QCOMPARE(handler.option(QImageIOHandler::CompressionRatio), QVariant(false));
    QCOMPARE(handler.option(QImageIOHandler::ScaledSize).toSize(), QSize(16, 12));
    QImage image;
    QVERIFY(handler.read(&image));
    LUMO_COMPARE_WITH_SMOOTH_SCALING(image,
        QImage(TestCommon::fixturePath(QStringLiteral("pic/rgb-mixed.png"))).convertToFormat(QImage::Format_RGB32),
        QSize(16, 12));
    // The size may be changed between two images; the second read must use the new one.
    handler.setOption(QImageIOHandler::ScaledSize, QSize(100, 3));
    QVERIFY(handler.read(&image));
    LUMO_COMPARE_WITH_SMOOTH_SCALING(image,
        QImage(TestCommon::fixturePath(QStringLiteral("pic/red-only.png"))).convertToFormat(QImage::Format_RGB32),
        QSize(100, 3));
    QVERIFY(buffer.atEnd());
    // Setting an invalid size withdraws the request.
    handler.setOption(QImageIOHandler::ScaledSize, QSize());
    QVERIFY(!handler.option(QImageIOHandler::ScaledSize).isValid());
}

// A requested size comes back exactly, from every record layout, from memory and from a pipe,
// and for images written by the handler (raw and run-length, with and without alpha) that are
// taller than the fixtures.
void TestPic::scaledSize_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<bool>("sequential");
    const char *fixtures[] = { "rgb-uncompressed", "rgb-mixed", "rgba-two-records", "rgba-one-record", "channels-apart",
        "red-only", "colour-uncompressed-alpha-mixed", "green-twice", "alpha-first" };
    for (const char *name : fixtures) {
        const QByteArray file = TestCommon::readFixture(QStringLiteral("pic/") + QLatin1String(name) + ".pic");
        // For a fixture of 300x6 such as rgba-two-records, 100x3 divides the sides by 3 and 2,
        // while 250x5 divides both by 1.2. The two sizes thus fall on either side of the factor 2.
        QTest::addRow("%s, to half or less", name) << file << QSize(100, 3) << false;
        QTest::addRow("%s, by less than 2", name) << file << QSize(250, 5) << false;
    }
    const QByteArray longRuns = TestCommon::readFixture(QStringLiteral("pic/long-runs.pic"));
    QTest::newRow("long-runs, to half or less") << longRuns << QSize(40, 1) << false;
    QTest::newRow("long-runs, by less than 2") << longRuns << QSize(3000, 2) << false;
    const QByteArray mixed = TestCommon::readFixture(QStringLiteral("pic/rgb-mixed.pic"));
    QTest::newRow("rgb-mixed, to half or less, from a pipe") << mixed << QSize(150, 2) << true;
    QTest::newRow("rgb-mixed, by less than 2, from a pipe") << mixed << QSize(200, 4) << true;
    for (const bool alpha : { false, true }) {
        for (const bool compress : { false, true }) {
            // 97x61 goes to 31x17, more than three times smaller on both sides, and to 60x40,
            // about one and a half times. Neither side divides evenly, so source pixels are shared
            // between results.
            const QByteArray file = writeThroughHandler(makeImage(97, 61, alpha, 7), compress);
            const char *kind = alpha ? (compress ? "alpha, run-length" : "alpha, raw")
                                     : (compress ? "opaque, run-length" : "opaque, raw");
            QTest::addRow("written %s, to half or less", kind) << file << QSize(31, 17) << false;
            QTest::addRow("written %s, by less than 2", kind) << file << QSize(60, 40) << false;
        }
    }
}

void TestPic::scaledSize()
{
    QFETCH(QByteArray, file);
    QFETCH(QSize, size);
    QFETCH(bool, sequential);
    // The reference is read from memory even when the scaled read comes from a pipe, so a
    // difference between the devices would show as well.
    const QImage full = readPicScaled(file, QSize());
    QVERIFY(!full.isNull());
    LUMO_COMPARE_WITH_SMOOTH_SCALING(readPicScaled(file, size, sequential), full, size);
}

// A 48-megapixel file (a 192 MiB image when decoded whole) in long runs, under Qt's default
// allocation limit of 128 MiB: the full decode is refused, a thumbnail is made, with the
// quadrants' colours where the reduction's areas fall inside them.
void TestPic::largeFileUnderTheAllocationLimit_data()
{
    QTest::addColumn<bool>("alpha");
    QTest::newRow("one colour record") << false;
    QTest::newRow("colour and alpha records") << true;
}

// Builds the file in memory from runs, which keeps it tiny: 12 bytes a row, or 20 with alpha, so
// about 72 or 120 KB for 48 million pixels.
void TestPic::largeFileUnderTheAllocationLimit()
{
    QFETCH(bool, alpha);
    const int width = 8000;
    const int height = 6000;
    // The quadrants are 0x20 and 0x60 at the top, 0xA0 and 0xE0 at the bottom, far enough apart
    // that a swapped or mixed quadrant cannot pass within the slack.
    auto grey = [](int x, int y) { return (y < height / 2 ? 0x20 : 0xA0) + (x < width / 2 ? 0 : 0x40); };
    auto rgb = [&](int x, int y) { return QByteArray(3, char(grey(x, y))); };
    QByteArray file = picHeader(width, height) + (alpha ? hex("0108 02E0 0008 0210") : hex("0008 02E0"));
    for (int y = 0; y < height; ++y) {
        // One sample from the far left and one from the far right stand for the two halves of the
        // row.
        file += halvesRow(width, rgb(0, y), rgb(width - 1, y));
        if (alpha)
            file += halvesRow(width, QByteArray(1, char(0x80)), QByteArray(1, char(0x80)));
    }
    // The limit applies to the whole process. It is restored before the first check, because a
    // failing QVERIFY returns from the function at once and would leave the changed limit to later
    // tests.
    const int old = QImageReader::allocationLimit();
    QImageReader::setAllocationLimit(128);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("exceeds the current allocation limit"));
    QTest::ignoreMessage(QtDebugMsg, QRegularExpression("Failed to allocate image, invalid dimensions\\?"));
    // 8000 x 6000 x 4 is 192,000,000 bytes, above the limit of 134,217,728.
    const QImage full = readPicScaled(file, QSize());
    const QImage thumbnail = readPicScaled(file, QSize(250, 150));
    QImageReader::setAllocationLimit(old);
    QVERIFY(full.isNull());
    QCOMPARE(thumbnail.size(), QSize(250, 150));
    QCOMPARE(thumbnail.format(), alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    // 8000 / 250 and 6000 / 150 are whole: every result pixel lies inside one quadrant. Half
    // alpha is averaged premultiplied and converted back, which may round a channel by 1.
    const int slack = alpha ? 1 : 0;
    for (int y = 0; y < 150; ++y) {
        for (int x = 0; x < 250; ++x) {
            // Result pixel (x, y) covers the 32 x 40 source pixels that start here. Column 124
            // starts at 3968 and ends at 3999, still in the left half; column 125 starts at 4000,
            // the first of the right half.
            const int want = grey(x * 32, y * 40);
            const QRgb got = thumbnail.pixel(x, y);
            // Alpha has to match exactly; the slack applies to the colour channels.
            const bool near = qAlpha(got) == (alpha ? 0x80 : 0xFF) && qAbs(qRed(got) - want) <= slack
                && qAbs(qGreen(got) - want) <= slack && qAbs(qBlue(got) - want) <= slack;
            if (!near)
                QFAIL(qPrintable(QString("pixel %1,%2: %3").arg(x).arg(y).arg(got, 8, 16)));
        }
    }
}

// A damaged or cut file fails with a requested size as it does without one, with the same
// messages, whether its rows go into a reduction or into the full image.
void TestPic::damagedFilesWithScaledSize_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QSize>("size");
    const QByteArray mixed = TestCommon::readFixture(QStringLiteral("pic/rgb-mixed.pic"));
    const QByteArray raw = TestCommon::readFixture(QStringLiteral("pic/rgb-uncompressed.pic"));
    const QByteArray apart = TestCommon::readFixture(QStringLiteral("pic/channels-apart.pic"));
    const QByteArray written = writeThroughHandler(makeImage(97, 61, true, 3), true);
    // The fourth row of a 3x6 image runs past its end.
    QByteArray overrun = picHeader(3, 6) + hex("0008 02E0");
    // Row 3 claims 4 pixels (83) where the others fill their 3 (82), so three good rows have been
    // taken in before the fault.
    for (int y = 0; y < 6; ++y)
        overrun += y == 3 ? hex("83 010203") : hex("82 010203");
    // From 3x6, 1x2 is a third of each side and 2x4 two thirds.
    for (const QSize &size : { QSize(1, 2), QSize(2, 4) }) {
        const QByteArray sides = QByteArray::number(size.width()) + "x" + QByteArray::number(size.height());
        QTest::addRow("row overrun, to %s", sides.constData()) << overrun << size;
        QTest::addRow("width 0, to %s", sides.constData()) << picHeader(0, 5) + hex("0008 02E0") << size;
    }
    for (const QSize &size : { QSize(100, 3), QSize(250, 5) }) {
        const QByteArray sides = QByteArray::number(size.width()) + "x" + QByteArray::number(size.height());
        QTest::addRow("run-length, cut, to %s", sides.constData()) << mixed.left(mixed.size() / 2) << size;
        QTest::addRow("uncompressed, cut, to %s", sides.constData()) << raw.left(raw.size() - 1) << size;
        QTest::addRow("record per channel, cut, to %s", sides.constData()) << apart.left(apart.size() - 7) << size;
    }
    // Cut once well inside the rows and once two bytes before the end, where the last row's alpha
    // record is stored.
    QTest::newRow("written with alpha, cut, to 31x17") << written.left(written.size() * 2 / 3) << QSize(31, 17);
    QTest::newRow("written with alpha, cut, to 60x40") << written.left(written.size() - 2) << QSize(60, 40);
}

// Reads the same bytes with and without a requested size and compares what was logged, so the
// expected texts need not be repeated here.
void TestPic::damagedFilesWithScaledSize()
{
    QFETCH(QByteArray, file);
    QFETCH(QSize, size);
    QImage full;
    QImage scaled;
    QStringList fullMessages;
    QStringList scaledMessages;
    {
        // The scope ends the capture before the next one begins, and before the checks below,
        // whose own output must not be swallowed.
        const TestCommon::MessageCapture capture;
        full = readPicScaled(file, QSize());
        fullMessages = capture.messages();
    }
    {
        const TestCommon::MessageCapture capture;
        scaled = readPicScaled(file, size);
        scaledMessages = capture.messages();
    }
    QVERIFY(full.isNull());
    QVERIFY(scaled.isNull());
    // Without this, two reads that failed silently would compare equal and the test would prove
    // nothing about the messages.
    QVERIFY(!fullMessages.isEmpty());
    QCOMPARE(scaledMessages, fullMessages);
}

LUMO_TEST_MAIN(TestPic)
#include "tst_pic.moc"
