// SPDX-License-Identifier: MIT
// PXR reader: files built byte by byte (by tests/data/pxr/make-fixtures.py and here) against
// Pillow's reference PNGs, on random-access and sequential devices, and bad headers.
#include "testcommon.h"

#include "pxr/pxrhandler.h"

#include <QBuffer>
#include <QFile>
#include <QImageReader>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtEndian>

namespace {

// Builds a 512-byte header that the tests can spoil one field at a time. The filler i * 5 + 1, cut
// to a byte, steps through all 256 values before repeating, so a pixel wrongly or deliberately
// taken from the header can be told apart by its position. The fixed bytes and the fields are
// written over the filler, so they must come after it.
QByteArray pxrHeader(int width, int height, int layout, int check, int offset)
{
    QByteArray block(512, '\0');
    for (int i = 0; i < 512; ++i)
        block[i] = char(i * 5 + 1);
    block[0] = char(0x80);
    block[1] = char(0xE8);
    block[2] = 0;
    block[3] = 0;
    // Pairs of byte position and value, each stored as an unsigned little-endian 16-bit number.
    // Height sits before width here, the reverse of the parameter order. Values above 65535 would
    // be cut without notice; the largest used in these tests is 60000.
    const int fields[][2] = { { 416, height }, { 418, width }, { 424, layout }, { 426, check }, { 428, offset } };
    for (const auto &f : fields)
        qToLittleEndian<quint16>(quint16(f[1]), block.data() + f[0]);
    return block;
}

using TestCommon::ReadResult;

// Names the handler class directly, so failures show up in the result's ok flag and no plug-in
// lookup is involved. The pipe is a local that has to live until the read returns.
ReadResult readPxr(const QByteArray &file, bool sequential)
{
    if (sequential) {
        TestCommon::SequentialDevice pipe(file);
        return TestCommon::readWithHandler<PXRHandler>(&pipe);
    }
    return TestCommon::readWithHandler<PXRHandler>(file);
}

// Through the plug-in, with a requested size when size is valid.
QImage readPxrScaled(QIODevice *device, const QSize &size)
{
    QImageReader reader(device, "pxr");
    // An invalid size, such as a default QSize(), leaves the reader without a scaled size, which
    // gives the callers their plain full decode. A failed read comes back as a null image.
    if (size.isValid())
        reader.setScaledSize(size);
    return reader.read();
}

// Wraps the bytes in the wanted kind of device and hands it to the overload above. QImageReader
// does not own a device passed to it, so the device stays on this stack frame until the image has
// been returned.
QImage readPxrScaled(const QByteArray &file, bool sequential, const QSize &size)
{
    if (sequential) {
        TestCommon::SequentialDevice pipe(file);
        return readPxrScaled(&pipe, size);
    }
    QBuffer buffer;
    // The data must be set before the buffer is opened: QBuffer ignores setData() on an open
    // buffer.
    buffer.setData(file);
    buffer.open(QIODevice::ReadOnly);
    return readPxrScaled(&buffer, size);
}

} // namespace

// Qt Test calls the private slots in the order they are declared. A slot whose name ends in _data
// is not a test itself: it fills the table for the slot with the same name, which then runs once
// for each row. A new table-driven test needs both declarations with matching names.
class TestPxr : public QObject
{
    Q_OBJECT

private slots:
    void referenceFiles_data();
    void referenceFiles();
    void offsetBeforeTheRows();
    void badFiles_data();
    void badFiles();
    void unsupportedLayoutStillHasASize();
    void readTestAndOptions();
    void scaledSize_data();
    void scaledSize();
    void largeFileUnderTheAllocationLimit();
    void truncatedWithScaledSize_data();
    void truncatedWithScaledSize();
};

void TestPxr::referenceFiles_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("sequential");
    QTest::addColumn<int>("format");
    for (bool sequential : { false, true }) {
        const char *kind = sequential ? "sequential" : "random access";
        QTest::addRow("rgb, %s", kind) << "rgb" << sequential << int(QImage::Format_RGB888);
        QTest::addRow("grey width 5, %s", kind) << "grey" << sequential << int(QImage::Format_Grayscale8);
        QTest::addRow("offset 600, %s", kind) << "rgb-offset-600" << sequential << int(QImage::Format_RGB888);
    }
}

void TestPxr::referenceFiles()
{
    QFETCH(QString, name);
    QFETCH(bool, sequential);
    QFETCH(int, format);
    const ReadResult r = readPxr(TestCommon::readFixture("pxr/" + name + ".pxr"), sequential);
    QVERIFY(r.ok);
    QCOMPARE(int(r.image.format()), format);
    const QImage expected(TestCommon::fixturePath("pxr/" + name + ".png"));
    // A missing or unreadable PNG loads as a null image; checking here reports that as a fixture
    // problem and not as a pixel mismatch.
    QVERIFY(!expected.isNull());
    LUMO_COMPARE_IMAGES(r.image, expected, 0);
}

// Tells the two ways of reaching the rows apart by giving them different bytes to find. The 4 x 2
// grey image needs 8 bytes, and 504 + 8 = 512, so the seeking read uses up exactly the end of the
// header and never touches the tail.
void TestPxr::offsetBeforeTheRows()
{
    // Grey 4 x 2 with a data offset of 504: a random-access device reads the rows from there,
    // inside the header; a sequential one cannot go back and reads them after the header.
    const QByteArray header = pxrHeader(4, 2, 8, 2, 504);
    const QByteArray tail = QByteArray::fromHex("1011121314151617");
    const QByteArray file = header + tail;

    const ReadResult seeking = readPxr(file, false);
    QVERIFY(seeking.ok);
    const ReadResult piped = readPxr(file, true);
    QVERIFY(piped.ok);
    for (int y = 0; y < 2; ++y) {
        for (int x = 0; x < 4; ++x) {
            // The header filler at 504 is 504 * 5 + 1 = 2521, or 217 as a byte, and rises by 5 to
            // 252 at 511. The tail holds 16 to 23, so no pixel can match the wrong source.
            QCOMPARE(seeking.image.constScanLine(y)[x], uchar(header.at(504 + y * 4 + x)));
            QCOMPARE(piped.image.constScanLine(y)[x], uchar(tail.at(y * 4 + x)));
        }
    }
    // A device that does not start at 0: the offset counts from where the header begins.
    QByteArray shifted = "lead" + file;
    QBuffer buffer(&shifted);
    buffer.open(QIODevice::ReadOnly);
    // With four bytes in front, the rows are expected at 4 + 504 = 508 in the buffer. A handler
    // that seeked to 504 from the start of the device would return pixels shifted by four and fail
    // the comparison.
    buffer.seek(4);
    const ReadResult fromFour = TestCommon::readWithHandler<PXRHandler>(&buffer);
    QVERIFY(fromFour.ok);
    QCOMPARE(fromFour.image, seeking.image);
}

void TestPxr::badFiles_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<bool>("sequential");
    QTest::addColumn<QString>("message");
    // Twelve bytes are exactly the pixels of a 2 x 2 image at three bytes each, so every row below
    // fails for the one thing changed in it. With left(11) the last scanline is a single byte
    // short.
    const QByteArray rows(12, 'p');
    QByteArray magic = pxrHeader(2, 2, 14, 2, 512) + rows;
    magic[1] = char(0xE9);
    QTest::newRow("wrong magic") << magic << false << "PXRHandler::read() invalid header";
    QTest::newRow("header cut short") << pxrHeader(2, 2, 14, 2, 512).left(511) << false
                                      << "PXRHandler::read() invalid header";
    QTest::newRow("zero width") << pxrHeader(0, 2, 14, 2, 512) + rows << false
                                << "PXRHandler::read() error while allocating the image";
    QTest::newRow("layout 9") << pxrHeader(2, 2, 9, 2, 512) + rows << false
                              << "PXRHandler::read() error while allocating the image";
    // The file is 512 + 12 = 524 bytes long, so a pipe runs dry while skipping the 88 bytes from
    // the end of the header to 600.
    QTest::newRow("offset past the end, sequential")
        << pxrHeader(2, 2, 14, 2, 600) + rows << true << "PXRHandler::read() error while seeking image data";
    QTest::newRow("rows cut short") << pxrHeader(2, 2, 14, 2, 512) + rows.left(11) << false
                                    << "PXRHandler::read() error while reading image scanline";
    QTest::newRow("rows cut short, sequential") << pxrHeader(2, 2, 14, 2, 512) + rows.left(11) << true
                                                << "PXRHandler::read() error while reading image scanline";
    QTest::newRow("offset past the end, random access")
        << pxrHeader(2, 2, 14, 2, 60000) + rows << false << "PXRHandler::read() error while seeking image data";
}

void TestPxr::badFiles()
{
    QFETCH(QByteArray, file);
    QFETCH(bool, sequential);
    QFETCH(QString, message);
    // Must be registered before the read. Qt Test fails a test whose expected message never
    // arrives, so this also checks at which stage the read gave up, not just that it did.
    QTest::ignoreMessage(QtWarningMsg, qPrintable(message));
    QVERIFY(!readPxr(file, sequential).ok);
}

void TestPxr::unsupportedLayoutStillHasASize()
{
    // The same layout as a readable RGB file, with 6 * 3 * 3 = 54 bytes of rows, but 3 instead of
    // 2 in the check field. The size can still be reported, while the read test, the image format
    // and the read itself must all refuse it.
    QByteArray file = pxrHeader(6, 3, 14, 3, 512) + QByteArray(54, 'x');
    QBuffer buffer(&file);
    buffer.open(QIODevice::ReadOnly);
    QVERIFY(!PXRHandler::canRead(&buffer));
    PXRHandler handler;
    handler.setDevice(&buffer);
    QCOMPARE(handler.option(QImageIOHandler::Size).toSize(), QSize(6, 3));
    QCOMPARE(handler.option(QImageIOHandler::ImageFormat).value<QImage::Format>(), QImage::Format_Invalid);
    // Neither the read test nor the option queries may move the device, because the read that
    // follows has to find the header at the same position.
    QCOMPARE(buffer.pos(), 0);
    QTest::ignoreMessage(QtWarningMsg, "PXRHandler::read() error while allocating the image");
    QImage image;
    QVERIFY(!handler.read(&image));
}

void TestPxr::readTestAndOptions()
{
    QByteArray file = TestCommon::readFixture("pxr/grey.pxr");
    QBuffer buffer(&file);
    buffer.open(QIODevice::ReadOnly);
    QVERIFY(PXRHandler::canRead(&buffer));
    QCOMPARE(buffer.pos(), 0);
    PXRHandler handler;
    handler.setDevice(&buffer);
    QVERIFY(handler.supportsOption(QImageIOHandler::Size));
    QVERIFY(handler.supportsOption(QImageIOHandler::ImageFormat));
    QVERIFY(!handler.supportsOption(QImageIOHandler::Description));
    QCOMPARE(handler.option(QImageIOHandler::Size).toSize(), QSize(5, 4));
    QCOMPARE(handler.option(QImageIOHandler::ImageFormat).value<QImage::Format>(), QImage::Format_Grayscale8);
    QVERIFY(!handler.option(QImageIOHandler::Description).isValid());
    QVERIFY(handler.supportsOption(QImageIOHandler::ScaledSize));
    QVERIFY(!handler.option(QImageIOHandler::ScaledSize).isValid());
    handler.setOption(QImageIOHandler::ScaledSize, QSize(3, 2));
    QCOMPARE(handler.option(QImageIOHandler::ScaledSize).toSize(), QSize(3, 2));
    // Setting an invalid size withdraws the request, so the option goes back to having no value,
    // as before the first setOption().
    handler.setOption(QImageIOHandler::ScaledSize, QSize());
    QVERIFY(!handler.option(QImageIOHandler::ScaledSize).isValid());
    QCOMPARE(buffer.pos(), 0);
    QVERIFY(handler.canRead());
    QCOMPARE(handler.format(), QByteArray("pxr"));

    // The read test works on a sequential device and leaves it whole for the read.
    TestCommon::SequentialDevice pipe(TestCommon::readFixture("pxr/rgb.pxr"));
    QVERIFY(PXRHandler::canRead(&pipe));
    QVERIFY(TestCommon::readWithHandler<PXRHandler>(&pipe).ok);

    QTest::ignoreMessage(QtWarningMsg, "PXRHandler::canRead() called with no device");
    QVERIFY(!PXRHandler::canRead(nullptr));
    // Asking for an option before a device is set must give an invalid QVariant and not touch the
    // null device.
    PXRHandler noDevice;
    QVERIFY(!noDevice.option(QImageIOHandler::Size).isValid());
}

// A requested size comes back exactly, from a file or a pipe. At most half the image's size on
// both sides the rows go straight into the reduction, within 1 on average and 3 in 8-bit units of
// the full decode scaled with Qt::SmoothTransformation; nearer the full size it is the full
// decode scaled, to the bit.
void TestPxr::scaledSize_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("sequential");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<bool>("reduced");
    for (bool sequential : { false, true }) {
        const char *kind = sequential ? "sequential" : "random access";
        QTest::addRow("rgb to half or less, %s", kind) << "rgb" << sequential << QSize(12, 9) << true;
        QTest::addRow("rgb by less than 2, %s", kind) << "rgb" << sequential << QSize(30, 20) << false;
        // The grey image is 5 x 4. Here 2 * 2 <= 5 and 1 * 2 <= 4, so both sides are at most half
        // and the reduction applies; 4 x 3 below is over half on both sides and takes the full
        // decode.
        QTest::addRow("grey to half or less, %s", kind) << "grey" << sequential << QSize(2, 1) << true;
        QTest::addRow("grey by less than 2, %s", kind) << "grey" << sequential << QSize(4, 3) << false;
        QTest::addRow("offset 600 to half or less, %s", kind) << "rgb-offset-600" << sequential << QSize(8, 4) << true;
        QTest::addRow("offset 600 enlarged, %s", kind) << "rgb-offset-600" << sequential << QSize(40, 20) << false;
    }
}

void TestPxr::scaledSize()
{
    QFETCH(QString, name);
    QFETCH(bool, sequential);
    QFETCH(QSize, size);
    QFETCH(bool, reduced);
    const QByteArray file = TestCommon::readFixture("pxr/" + name + ".pxr");
    // The unscaled decode from the same kind of device is the yardstick. compareScaledRead() gets
    // the reduced flag to choose between the tolerance and exact equality, and an empty string
    // means a match.
    const QImage full = readPxrScaled(file, sequential, QSize());
    QVERIFY(!full.isNull());
    const QImage image = readPxrScaled(file, sequential, size);
    QCOMPARE(image.format(), full.format());
    const QString mismatch = TestCommon::compareScaledRead(image, full, size, reduced);
    QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));
}

// A 48-megapixel RGB file (144 MB of rows; as much decoded whole) made in a temporary folder,
// under Qt's default allocation limit of 128 MiB: the full decode is refused, a thumbnail is made,
// with the quadrants' colours where the reduction's areas fall inside them.
void TestPxr::largeFileUnderTheAllocationLimit()
{
    const int width = 8000;
    const int height = 6000;
    const QRgb colours[4] = { qRgb(200, 30, 10), qRgb(10, 190, 40), qRgb(20, 60, 230), qRgb(250, 240, 5) };
    QByteArray rows[2];
    for (int half = 0; half < 2; ++half) {
        rows[half].resize(qsizetype(width) * 3);
        for (int x = 0; x < width; ++x) {
            // Colours are ordered top left, top right, bottom left, bottom right. For example, x =
            // 4000 in the lower half gives 1 * 2 + 1 = 3, the last one. Only two distinct rows
            // exist, so the file is written by repeating them and is never held in memory whole.
            const QRgb c = colours[half * 2 + (x < width / 2 ? 0 : 1)];
            rows[half][3 * x] = char(qRed(c));
            rows[half][3 * x + 1] = char(qGreen(c));
            rows[half][3 * x + 2] = char(qBlue(c));
        }
    }
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QFile file(dir.filePath("large.pxr"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    QVERIFY(file.write(pxrHeader(width, height, 14, 2, 512)) == 512);
    for (int y = 0; y < height; ++y)
        QVERIFY(file.write(rows[y < height / 2 ? 0 : 1]) == width * 3);
    // Closing flushes what QFile still buffers; the readers below open the file again by name and
    // would otherwise see it cut short.
    file.close();

    const int old = QImageReader::allocationLimit();
    QImageReader::setAllocationLimit(128);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("exceeds the current allocation limit"));
    QTest::ignoreMessage(QtWarningMsg, "PXRHandler::read() error while allocating the image");
    QImageReader whole(file.fileName(), "pxr");
    const QImage full = whole.read();
    QImageReader reader(file.fileName(), "pxr");
    reader.setScaledSize(QSize(250, 150));
    const QImage thumbnail = reader.read();
    // The limit is shared by the whole process. It is restored before the first check on the
    // results, because a failing QVERIFY or QCOMPARE returns at once and would leave the limit set
    // for later tests.
    QImageReader::setAllocationLimit(old);
    QVERIFY(full.isNull());
    QCOMPARE(thumbnail.size(), QSize(250, 150));
    QCOMPARE(thumbnail.format(), QImage::Format_RGB888);
    // 8000 / 250 and 6000 / 150 are whole: every result pixel lies inside one quadrant.
    for (int y = 0; y < 150; ++y) {
        // Each result pixel covers 32 x 40 source pixels. Column 124 ends at source column 3999
        // and column 125 starts at 4000; row 74 ends at 2999 and row 75 starts at 3000. No area
        // mixes two colours, so exact equality is expected.
        for (int x = 0; x < 250; ++x)
            QCOMPARE(thumbnail.pixel(x, y), colours[(y < 75 ? 0 : 2) + (x < 125 ? 0 : 1)]);
    }
}

// Rows that end early fail with a requested size as without one, with the same message, whether
// they go into a reduction or into the full image.
void TestPxr::truncatedWithScaledSize_data()
{
    QTest::addColumn<bool>("sequential");
    QTest::addColumn<QSize>("size");
    for (bool sequential : { false, true }) {
        const char *kind = sequential ? "sequential" : "random access";
        QTest::addRow("to half or less, %s", kind) << sequential << QSize(10, 5);
        QTest::addRow("by less than 2, %s", kind) << sequential << QSize(30, 20);
    }
}

void TestPxr::truncatedWithScaledSize()
{
    QFETCH(bool, sequential);
    QFETCH(QSize, size);
    const QByteArray whole = TestCommon::readFixture("pxr/rgb.pxr");
    // Cut in the last row.
    const QByteArray file = whole.left(whole.size() - 40);
    const char *message = "PXRHandler::read() error while reading image scanline";
    QTest::ignoreMessage(QtWarningMsg, message);
    QVERIFY(readPxrScaled(file, sequential, QSize()).isNull());
    // One ignoreMessage() call covers one message, so it is registered again for the second read.
    QTest::ignoreMessage(QtWarningMsg, message);
    QVERIFY(readPxrScaled(file, sequential, size).isNull());
}

// The moc output is included after this because a class with Q_OBJECT defined in a .cpp file needs
// its generated code in the same translation unit.
LUMO_TEST_MAIN(TestPxr)
#include "tst_pxr.moc"
