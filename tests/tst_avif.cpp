// SPDX-License-Identifier: MIT
// AVIF through Qt's plug-in loader: files made by avifenc against what avifdec decodes them to
// (with the crop, rotation and mirror the container declares), colour spaces, sequences and
// their navigation, limits and hostile files; the writer against avifdec and libavif's own
// reading of what it wrote.
#include "testcommon.h"

#include "avif/avifformat.h"
#include "avif/avifhandler.h"

#include <QBuffer>
#include <QColorSpace>
#include <QFile>
#include <QImageReader>
#include <QImageWriter>
#include <QTemporaryDir>
#include <QtEndian>

#include <avif/avif.h>

namespace {

// The name carries its own extension, because the .avif files and their .png references lie side
// by side in the same directory. The tests whose data rows hold only a base name build the path
// themselves and add the suffix there.
QByteArray fixture(const char *name)
{
    return TestCommon::readFixture(QStringLiteral("avif/") + QLatin1String(name));
}

// Loads a PNG reference as a QImage. A path that does not load gives a null image and no failure
// at this point, so a wrong name shows up only in the comparison that uses it.
QImage reference(const char *name)
{
    return QImage(TestCommon::fixturePath(QStringLiteral("avif/") + QLatin1String(name)));
}

// What libavif itself reads from a file we wrote: the container and the YUV planes.
struct LibavifRead
{
    // Allocated before the constructor body runs, since avifDecoderReadMemory() fills an existing
    // avifImage and does not create one.
    AVIF::ImagePtr image { avifImageCreateEmpty() };
    bool ok = false;
    // Does all the work at construction and keeps the outcome in ok instead of failing, because
    // the QVERIFY macros return from the enclosing function and belong in the test. Callers check
    // ok before they look at the fields of image.
    explicit LibavifRead(const QByteArray &data)
    {
        AVIF::DecoderPtr decoder(avifDecoderCreate());
        // Zero switches off libavif's own limit on a side, 32768 by default. Without it the 32769
        // pixel wide file of writerWideImage() would be refused here, although the writer may
        // produce it.
        decoder->imageDimensionLimit = 0;
        // The result is copied into image, which is why the decoder can be a local that goes away
        // at the end of the constructor while the planes stay valid.
        ok = avifDecoderReadMemory(
                 decoder.get(), image.get(), reinterpret_cast<const uint8_t *>(data.constData()), size_t(data.size()))
            == AVIF_RESULT_OK;
    }
};

// Decodes a file with avifdec into a PNG (16 bits a channel for deep files) and loads it.
QImage avifdecDecode(const QByteArray &data, bool deep)
{
    // The -d option sets the depth of the PNG. With deep the samples of 10-bit files come back as
    // 16-bit values; asking for 8 would round them before the comparison sees them.
    return TestCommon::decodeBytesWithTool(data, QStringLiteral("avif"), QStringLiteral("avifdec"),
        { QStringLiteral("-d"), deep ? QStringLiteral("16") : QStringLiteral("8") });
}

// A photo-like source for the writer: the plasma fixture's reference, with alpha falling from
// opaque at the left edge to transparent at the right (dropped by formats without alpha).
QImage plasma(QImage::Format format, int width = 64, int height = 48)
{
    // The format is fixed to RGBA8888 first so that byte 3 of each pixel is the alpha on any byte
    // order. Scaling comes before the alpha is written, so the ramp spans the requested width
    // exactly. scaled() ignores the aspect ratio by default, so the result has precisely width by
    // height pixels.
    QImage image = reference("rgb8-420.png").convertToFormat(QImage::Format_RGBA8888).scaled(width, height);
    for (int y = 0; y < image.height(); ++y) {
        uchar *line = image.scanLine(y);
        // The last column must reach exactly 0, hence the division by width - 1: at width 64, x =
        // 0 gives 255, x = 32 gives 255 - 129 = 126 and x = 63 gives 0. qMax keeps a
        // one-pixel-wide image from dividing by zero.
        for (int x = 0; x < image.width(); ++x)
            line[4 * x + 3] = uchar(255 - (x * 255) / qMax(1, image.width() - 1));
    }
    // Converted only now that the alpha is in place, so a premultiplied target gets its colours
    // multiplied by the final alpha, and a target without alpha simply drops it.
    return image.convertToFormat(format);
}

// Drives the handler directly, without QImageWriter in between, and returns whatever reached the
// device, which is empty when the image was refused. The result goes through ok, which is set on
// every call and must not be null.
QByteArray writeWithHandler(const QImage &image, int quality, bool *ok)
{
    QByteArray data;
    QBuffer buffer(&data);
    buffer.open(QIODevice::WriteOnly);
    QAVIFHandler handler;
    handler.setDevice(&buffer);
    // The quality has to be set before write(), which takes only the image.
    handler.setOption(QImageIOHandler::Quality, quality);
    *ok = handler.write(image);
    // QBuffer writes straight into data without a buffer of its own, so the bytes are complete
    // here even though the device is still open.
    return data;
}

} // namespace

// Qt Test runs each private slot as a test and calls the matching _data() slot first to fill its
// table. The class has no fields: every test builds its own device and handler, so the tests can
// run alone or in another order. Most reading tests follow one pattern: bytes into a device,
// device into a handler or QImageReader, frames compared with PNG references. The writing tests go
// the other way and have libavif, avifdec or the plug-in's own reader look at the bytes produced.
class AvifTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Runs once before the tests. A failure here ends the run, so a missing tool or decoder is
    // reported once and not as a failure of each test that needs it.
    void initTestCase()
    {
        // avifdec is only started where child processes can run; the comparisons with it are
        // left out elsewhere.
        if (TestCommon::canStartChildProcesses())
            QVERIFY2(TestCommon::haveTool(QStringLiteral("avifdec")), "avifdec (libavif-bin) is needed");
        // The fixtures are made with the AOM encoder; this machine's libavif has it.
        QVERIFY(AVIF::availableCodecs().canDecode);
    }

    // --- Plug-in ---------------------------------------------------------------------------------

    void capabilityGate_data()
    {
        QTest::addColumn<bool>("decoder");
        QTest::addColumn<bool>("encoder");
        QTest::addColumn<int>("avif");
        QTest::addColumn<int>("avifs");
        QTest::addColumn<int>("device");
        // Read and write bits are combined per row. Sequences ("avifs") can be read but never
        // written, so their column holds r or 0, even in the rows where an encoder is present.
        const int r = QImageIOPlugin::CanRead, w = QImageIOPlugin::CanWrite;
        QTest::newRow("both") << true << true << (r | w) << r << (r | w);
        QTest::newRow("decoder only") << true << false << r << r << r;
        QTest::newRow("encoder only") << false << true << w << 0 << w;
        QTest::newRow("none") << false << false << 0 << 0 << 0;
    }
    // The codecs are passed in as a value, so all four combinations can be tested whatever
    // encoders and decoders the installed libavif has.
    void capabilityGate()
    {
        QFETCH(bool, decoder);
        QFETCH(bool, encoder);
        QFETCH(int, avif);
        QFETCH(int, avifs);
        QFETCH(int, device);
        const AVIF::Codecs codecs { decoder, encoder };
        // With a null device only the format key decides the answer. A foreign key such as "jxl"
        // must give 0 even when both codecs are there.
        QCOMPARE(int(AVIF::capabilities(nullptr, "avif", codecs)), avif);
        QCOMPARE(int(AVIF::capabilities(nullptr, "avifs", codecs)), avifs);
        QCOMPARE(int(AVIF::capabilities(nullptr, "jxl", codecs)), 0);
        QByteArray data = fixture("rgb8-420.avif");
        QBuffer buffer(&data);
        // Opened in both directions, since the answer for a device is expected to hold the write
        // bit as well as the read bit. The key is empty in this call, so it is the content of the
        // device that has to identify the format.
        buffer.open(QIODevice::ReadWrite);
        QCOMPARE(int(AVIF::capabilities(&buffer, "", codecs)), device);
    }

    void signatureTest()
    {
        QByteArray data = fixture("rgb8-420.avif");
        // 12 bytes cover the header of the file type box (4 bytes size, 4 bytes type) and the
        // major brand; 11 stops one byte short of that. 32 is the first length that holds the
        // whole box.
        for (int length : { 0, 11, 12, 32, 144 }) {
            QByteArray head = data.left(length);
            QBuffer buffer(&head);
            buffer.open(QIODevice::ReadOnly);
            // The file type box is 32 bytes here: shorter heads cannot show a compatible brand.
            QCOMPARE(QAVIFHandler::canRead(&buffer), length >= 32);
            // The test must only peek. Qt may offer the same device to several plug-ins, and one
            // that moved the position would leave the next looking at the wrong bytes.
            QCOMPARE(buffer.pos(), 0);
        }
        QVERIFY(!QAVIFHandler::canRead(nullptr));
        // A valid image in another format: its bytes must be turned down, not just input that is
        // too short or absent.
        QByteArray png = TestCommon::readFixture(QStringLiteral("avif/rgb8-420.png"));
        QBuffer buffer(&png);
        buffer.open(QIODevice::ReadOnly);
        QVERIFY(!QAVIFHandler::canRead(&buffer));

        // The instance test names the format "avif" whatever the key, also for sequences.
        QByteArray sequence = fixture("sequence.avif");
        QBuffer sequenceBuffer(&sequence);
        sequenceBuffer.open(QIODevice::ReadOnly);
        QAVIFHandler handler;
        handler.setDevice(&sequenceBuffer);
        handler.setFormat("avifs");
        // Called before format() is compared, because this is the call that examines the content
        // and settles the name; the key "avifs" set above must not survive it.
        QVERIFY(handler.canRead());
        QCOMPARE(handler.format(), QByteArray("avif"));
        QCOMPARE(sequenceBuffer.pos(), 0);
    }

    // --- Reading against avifdec -----------------------------------------------------------------

    void readReference_data()
    {
        // The file column is a base name that stands for both the .avif input and the .png
        // reference. The format column pins the mapping from coded depth and alpha to a QImage
        // format: 8 bits give 32-bit formats, 10 and 12 bits give 64-bit ones, and images without
        // alpha get a format that has none.
        QTest::addColumn<QString>("file");
        QTest::addColumn<int>("format");
        QTest::addColumn<QSize>("size");
        QTest::addColumn<double>("tolerance");
        // avifdec runs the same libavif conversion, so 8-bit files match exactly; the deep PNGs
        // are avifdec's 16-bit output, which matches ours too. The PNGs come from the x86-64
        // libavif: its arm64 build computes the deep YUV-to-RGB conversion with fused
        // multiply-adds and rounds some samples one 16-bit unit the other way.
#if defined(Q_PROCESSOR_ARM_64)
        const double deep = 1.0;
#else
        const double deep = 0.0;
#endif
        QTest::newRow("8-bit 4:2:0") << "rgb8-420" << int(QImage::Format_RGB32) << QSize(64, 48) << 0.0;
        QTest::newRow("8-bit 4:4:4 alpha") << "rgba8-444" << int(QImage::Format_ARGB32) << QSize(64, 48) << 0.0;
        QTest::newRow("10-bit 4:2:0") << "rgb10-420" << int(QImage::Format_RGBX64) << QSize(64, 48) << deep;
        QTest::newRow("10-bit 4:4:4 alpha") << "rgba10-444" << int(QImage::Format_RGBA64) << QSize(64, 48) << deep;
        QTest::newRow("12-bit 4:2:2") << "rgb12-422" << int(QImage::Format_RGBX64) << QSize(64, 48) << deep;
        QTest::newRow("8-bit 4:0:0") << "grey8" << int(QImage::Format_Grayscale8) << QSize(64, 48) << 0.0;
        // Keeps an exact tolerance on both architectures: a 4:0:0 image has no chroma, so the
        // YUV-to-RGB rounding described above plays no part in it.
        QTest::newRow("10-bit 4:0:0") << "grey10" << int(QImage::Format_Grayscale16) << QSize(64, 48) << 0.0;
        // Qt has no greyscale format with an alpha channel, so grey with alpha has to come back as
        // ARGB32.
        QTest::newRow("4:0:0 alpha") << "grey8-alpha" << int(QImage::Format_ARGB32) << QSize(64, 48) << 0.0;
        QTest::newRow("clap centred") << "clap-centre" << int(QImage::Format_RGB32) << QSize(100, 50) << 0.0;
        QTest::newRow("clap offsets") << "clap-offset" << int(QImage::Format_RGB32) << QSize(100, 50) << 0.0;
        // Quarter turns (irot 1 and 3) swap the sides, here 120x60 to 60x120, while the half turn
        // keeps them. A turn in the wrong direction has the right size, so only the pixel
        // comparison can reveal it.
        QTest::newRow("irot 1") << "irot1" << int(QImage::Format_RGB32) << QSize(60, 120) << 0.0;
        QTest::newRow("irot 2") << "irot2" << int(QImage::Format_RGB32) << QSize(120, 60) << 0.0;
        QTest::newRow("irot 3") << "irot3" << int(QImage::Format_RGB32) << QSize(60, 120) << 0.0;
        QTest::newRow("imir 0") << "imir0" << int(QImage::Format_RGB32) << QSize(120, 60) << 0.0;
        QTest::newRow("imir 1") << "imir1" << int(QImage::Format_RGB32) << QSize(120, 60) << 0.0;
        // The three properties apply in this order: the crop to 100x50 first, then the turn to
        // 50x100, then the mirror. Another order would pick a different part of the picture or
        // mirror it about the other axis.
        QTest::newRow("clap irot imir") << "clap-irot-imir" << int(QImage::Format_RGB32) << QSize(50, 100) << 0.0;
    }
    void readReference()
    {
        QFETCH(QString, file);
        QFETCH(int, format);
        QFETCH(QSize, size);
        QFETCH(double, tolerance);
        QByteArray data = TestCommon::readFixture(QStringLiteral("avif/") + file + QStringLiteral(".avif"));
        QBuffer buffer(&data);
        buffer.open(QIODevice::ReadOnly);
        // No format is given, so Qt has to find the plug-in by the content of the buffer; the
        // format() check below shows that it did.
        QImageReader reader(&buffer);
        QCOMPARE(reader.format(), QByteArray("avif"));
        // Asked before any read, so the size must come from the container alone and already
        // account for crop and rotation. The decoded image is held to the same size further down.
        QCOMPARE(reader.size(), size);
        QCOMPARE(reader.imageCount(), 1);
        const QImage image = reader.read();
        // Checked before format and pixels, so that a failed read reports the reader's error text
        // and not a confusing format mismatch.
        QVERIFY2(!image.isNull(), qPrintable(reader.errorString()));
        QCOMPARE(int(image.format()), format);
        QCOMPARE(image.size(), size);
        QCOMPARE(image.colorSpace(), QColorSpace(QColorSpace::SRgb));
        const QImage expected(TestCommon::fixturePath(QStringLiteral("avif/") + file + QStringLiteral(".png")));
        LUMO_COMPARE_IMAGES(image, expected, tolerance);
    }

    void colourSpaces_data()
    {
        // Each row names a file, the space its image should carry, and the warning its reading
        // should print, empty for none. The numbers in the row names are the CICP colour primaries
        // and transfer characteristics.
        QTest::addColumn<QString>("file");
        QTest::addColumn<QColorSpace>("expected");
        QTest::addColumn<QString>("warning");
        QTest::newRow("ICC Adobe RGB") << "icc-a98"
                                       << QColorSpace::fromIccProfile(TestCommon::readFile(
                                              QStringLiteral("/usr/share/color/icc/ghostscript/a98.icc")))
                                       << QString();
        // Primaries 12 with transfer 13 (the sRGB curve) is exactly Qt's Display P3, so a named
        // space can be expected. The rows further down need spaces put together from primaries and
        // a curve.
        QTest::newRow("CICP 12/13") << "cicp-p3" << QColorSpace(QColorSpace::DisplayP3) << QString();
        QTest::newRow("CICP 1/8") << "cicp-linear"
                                  << QColorSpace(QColorSpace::Primaries::SRgb, QColorSpace::TransferFunction::Linear)
                                  << QString();
        QTest::newRow("CICP 1/4") << "cicp-gamma22"
                                  << QColorSpace(
                                         QColorSpace::Primaries::SRgb, QColorSpace::TransferFunction::Gamma, 2.2f)
                                  << QString();
        // BT.470 BG primaries: the chromaticities libavif knows, gamma 2.8.
        QTest::newRow("CICP 5/5") << "cicp-bt470bg"
                                  << QColorSpace(QPointF(0.3127, 0.329), QPointF(0.64, 0.33), QPointF(0.29, 0.60),
                                         QPointF(0.15, 0.06), QColorSpace::TransferFunction::Gamma, 2.8f)
                                  << QString();
        // The PQ curve is not supported, so the reader is expected to keep the BT.2020 primaries,
        // substitute the sRGB curve and say so in a warning. The points are given as white, red,
        // green, blue, the order the QColorSpace constructor takes.
        QTest::newRow("CICP 9/16 (PQ)") << "cicp-bt2020-pq"
                                        << QColorSpace(QPointF(0.3127, 0.329), QPointF(0.708, 0.292),
                                               QPointF(0.170, 0.797), QPointF(0.131, 0.046),
                                               QColorSpace::TransferFunction::SRgb)
                                        << "CICP colorPrimaries: 9, transferCharacteristics: 16\nThe colorspace is "
                                           "unsupported by this plug-in yet.";
    }
    void colourSpaces()
    {
        QFETCH(QString, file);
        QFETCH(QColorSpace, expected);
        QFETCH(QString, warning);
        // Guards the test itself: an ICC profile that could not be loaded or parsed gives an
        // invalid space, and the comparison below would mean nothing.
        QVERIFY(expected.isValid());
        // Registered before the read, because Qt Test matches messages only from this point on. It
        // also fails the test if the announced message never comes.
        if (!warning.isEmpty())
            QTest::ignoreMessage(QtWarningMsg, qPrintable(warning));
        const QImage image = TestCommon::readImage(TestCommon::readFixture(QStringLiteral("avif/") + file + ".avif"));
        QVERIFY(!image.isNull());
        const QColorSpace actual = image.colorSpace();
        QVERIFY(actual.isValid());
        // Curve and gamma are compared exactly, while the primaries are compared by their effect:
        // the chromaticities of a space built from an ICC profile need not equal those of a named
        // one digit for digit.
        QCOMPARE(actual.transferFunction(), expected.transferFunction());
        QCOMPARE(actual.gamma(), expected.gamma());
        // Compare what the spaces do: the same colour maps to the same colour in sRGB.
        const QColor probe = QColor::fromRgbF(0.8f, 0.3f, 0.1f);
        const QColor a = actual.transformationToColorSpace(QColorSpace::SRgb).map(probe);
        const QColor e = expected.transformationToColorSpace(QColorSpace::SRgb).map(probe);
        // 2e-3 is about half a step of an 8-bit channel (0.002 * 255 = 0.51), so two spaces that
        // pass would turn the probe into practically the same 8-bit colour.
        QVERIFY2(qAbs(a.redF() - e.redF()) < 2e-3 && qAbs(a.greenF() - e.greenF()) < 2e-3
                && qAbs(a.blueF() - e.blueF()) < 2e-3,
            qPrintable(QStringLiteral("%1 %2 %3 vs %4 %5 %6")
                           .arg(a.redF())
                           .arg(a.greenF())
                           .arg(a.blueF())
                           .arg(e.redF())
                           .arg(e.greenF())
                           .arg(e.blueF())));
    }

    // --- Sequences and navigation ----------------------------------------------------------------

    void sequence()
    {
        // The first half goes through QImageReader as an application would; the second uses the
        // handler itself to see what happens past the last frame.
        QByteArray data = fixture("sequence.avif");
        QBuffer buffer(&data);
        buffer.open(QIODevice::ReadOnly);
        QImageReader reader(&buffer);
        QVERIFY(reader.supportsAnimation());
        QCOMPARE(reader.imageCount(), 3);
        // -1 is Qt's value for a sequence that repeats forever.
        QCOMPARE(reader.loopCount(), -1);
        // Although imageCount() has already had the container parsed, no frame has been read yet,
        // so a sequence still reports -1. A still reports 0 as soon as it is parsed, see still().
        QCOMPARE(reader.currentImageNumber(), -1);
        // 0.4 ms rounds up to 1; 2.01 s is 2010 ms, not the 2009 the floating quotient gives.
        const int delays[3] = { 1, 40, 2010 };
        for (int i = 0; i < 3; ++i) {
            QVERIFY(reader.canRead());
            const QImage frame = reader.read();
            QVERIFY2(!frame.isNull(), qPrintable(reader.errorString()));
            // avifenc gives sequences made from PNGs an (opaque) alpha track.
            QCOMPARE(frame.format(), QImage::Format_ARGB32);
            QCOMPARE(reader.currentImageNumber(), i);
            // The delay belongs to the frame just read, so it is asked after read() and before the
            // next one moves on.
            QCOMPARE(reader.nextImageDelay(), delays[i]);
            LUMO_COMPARE_IMAGES(frame, reference(qPrintable(QStringLiteral("sequence-%1.png").arg(i))), 0);
        }
        // This is what ends a caller's "while (canRead())" loop after three frames; without it an
        // endless sequence would be read forever.
        QVERIFY(!reader.canRead());
        // A further read starts over.
        QImage again;
        QAVIFHandler handler;
        // The reader above has moved the buffer along, so it goes back to the start before a new
        // handler takes it over.
        buffer.seek(0);
        handler.setDevice(&buffer);
        for (int i = 0; i < 3; ++i)
            QVERIFY(handler.read(&again));
        // canRead() and read() part ways on purpose at the end: the first says that a pass is
        // complete, yet another read() succeeds and delivers frame 0 again.
        QVERIFY(!handler.canRead());
        QVERIFY(handler.read(&again));
        QCOMPARE(handler.currentImageNumber(), 0);
        LUMO_COMPARE_IMAGES(again, reference("sequence-0.png"), 0);
        // After starting over frames 1 and 2 are still to come, so the handler must count as
        // readable again.
        QVERIFY(handler.canRead());
    }

    // At a requested size every image is decoded whole, then scaled: exactly that size, the
    // format and colour space of a full read, the pixels of Qt's smooth scaling of it.
    void scaledSize_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QSize>("size");
        // 17x11 does not have the 4:3 proportions of the 64x48 source, so a handler that kept the
        // aspect ratio would miss the requested size. The grey row enlarges, so that scaling up is
        // covered too.
        QTest::newRow("8-bit 4:2:0, smaller") << "rgb8-420.avif" << QSize(17, 11);
        QTest::newRow("10-bit with alpha, other proportions") << "rgba10-444.avif" << QSize(30, 7);
        QTest::newRow("grey, larger") << "grey8.avif" << QSize(100, 90);
        // The image is 50x100 once it has been cropped and turned. The requested size refers to
        // that final orientation, so 9x13 must not come out as 13x9.
        QTest::newRow("turned and mirrored") << "clap-irot-imir.avif" << QSize(9, 13);
    }
    void scaledSize()
    {
        QFETCH(QString, file);
        QFETCH(QSize, size);
        // The unscaled read is the yardstick: the test scales it itself and expects the handler's
        // result to match exactly.
        const QImage full = TestCommon::readImage(fixture(qPrintable(file)), "avif");
        QVERIFY(!full.isNull());
        QByteArray data = fixture(qPrintable(file));
        QBuffer buffer(&data);
        buffer.open(QIODevice::ReadOnly);
        QImageReader reader(&buffer, "avif");
        reader.setScaledSize(size);
        const QImage image = reader.read();
        QVERIFY2(!image.isNull(), qPrintable(reader.errorString()));
        QCOMPARE(image.size(), size);
        // Smooth scaling may work in another pixel format than the one it is given, so the format
        // and the colour space are checked against the full read separately from the pixels.
        QCOMPARE(image.format(), full.format());
        QCOMPARE(image.colorSpace(), full.colorSpace());
        LUMO_COMPARE_IMAGES(image, full.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation), 0);
    }

    // Each frame of a sequence is scaled; the frame order and delays are those of a full read,
    // and the option reads back as set, an empty size clearing it.
    void scaledSequence()
    {
        const QSize size(11, 7);
        QByteArray data = fixture("sequence.avif");
        QBuffer buffer(&data);
        buffer.open(QIODevice::ReadOnly);
        QAVIFHandler handler;
        handler.setDevice(&buffer);
        QVERIFY(handler.supportsOption(QImageIOHandler::ScaledSize));
        QVERIFY(!handler.option(QImageIOHandler::ScaledSize).isValid());
        // A first size is set, read back and cleared before the real one, so that a stale 5x5
        // would show up in the frame comparisons below.
        handler.setOption(QImageIOHandler::ScaledSize, QSize(5, 5));
        QCOMPARE(handler.option(QImageIOHandler::ScaledSize).toSize(), QSize(5, 5));
        handler.setOption(QImageIOHandler::ScaledSize, QSize());
        QVERIFY(!handler.option(QImageIOHandler::ScaledSize).isValid());
        handler.setOption(QImageIOHandler::ScaledSize, size);
        // The Size option keeps reporting the size of the file while a scaled size is set; a
        // caller needs the true size to work out a scaled one.
        const QSize whole = handler.option(QImageIOHandler::Size).toSize();
        QVERIFY(whole != size);
        const int delays[3] = { 1, 40, 2010 };
        for (int i = 0; i < 3; ++i) {
            QImage frame;
            QVERIFY(handler.read(&frame));
            QCOMPARE(handler.nextImageDelay(), delays[i]);
            // The reference is brought to ARGB32, the format in which sequence frames are
            // delivered, before it is scaled. Scaling from another format could round differently,
            // and the tolerance here is 0.
            const QImage expected = reference(qPrintable(QStringLiteral("sequence-%1.png").arg(i)))
                                        .convertToFormat(QImage::Format_ARGB32)
                                        .scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
            LUMO_COMPARE_IMAGES(frame, expected, 0);
        }
    }

    // A frame that does not decode fails the read that needs it and the handler for good; the
    // previous frame is not handed out again as if it were the next.
    void damagedFrame()
    {
        QByteArray data = fixture("sequence-damaged-frame.avif");
        QBuffer buffer(&data);
        buffer.open(QIODevice::ReadOnly);
        QAVIFHandler handler;
        handler.setDevice(&buffer);
        // The count comes from the container, so all three frames are announced although the last
        // one cannot be decoded.
        QCOMPARE(handler.imageCount(), 3);
        QImage frame;
        QVERIFY(handler.read(&frame));
        QVERIFY(handler.read(&frame));
        LUMO_COMPARE_IMAGES(frame, reference("sequence-1.png"), 0);
        // A QImage copy shares its data until one side is written to, so second keeps the pixels
        // of frame 1 whatever the failing read does to frame.
        const QImage second = frame;
        QTest::ignoreMessage(
            QtWarningMsg, QRegularExpression(QStringLiteral("^ERROR: Failed to decode Next image in sequence: .+")));
        // The third read fails and must leave the caller's image as it was, which the comparison
        // below confirms.
        QVERIFY(!handler.read(&frame));
        QCOMPARE(frame, second);
        QVERIFY(!handler.canRead());
        QVERIFY(!handler.read(&frame));
        // Even a jump to frame 0, which decoded well earlier, is refused: the failure is final for
        // this handler and a caller needs a new one.
        QVERIFY(!handler.jumpToImage(0));
        // After the failure the count falls to 0 and the number to 0, not back to the -1 of a
        // handler that has not parsed anything yet.
        QCOMPARE(handler.imageCount(), 0);
        QCOMPARE(handler.currentImageNumber(), 0);
    }

    // Sequence frames take the chroma upsampling stills take, libavif's default (bilinear with
    // Debian's libyuv): each frame of a 4:2:0 sequence with sharp colour edges matches avifdec's
    // default decode, and at those edges lies far from the nearest-neighbour decode (up to 90
    // levels). The references come from libavif 0.11 with libyuv 1857; libavif 1.2 with libyuv
    // 1904 rounds the filtered edges up to 2 levels apart, and the tolerance leaves room for that.
    void sequenceChromaUpsampling_data()
    {
        // One row for each frame, so a failure names the frame and does not hide the result of the
        // others.
        QTest::addColumn<int>("frame");
        for (int i = 0; i < 3; ++i)
            QTest::newRow(qPrintable(QStringLiteral("frame %1").arg(i))) << i;
    }
    void sequenceChromaUpsampling()
    {
        QFETCH(int, frame);
        QByteArray data = fixture("sequence-420-edges.avif");
        QBuffer buffer(&data);
        buffer.open(QIODevice::ReadOnly);
        QImageReader reader(&buffer);
        QCOMPARE(reader.imageCount(), 3);
        QImage image;
        // Frames are read in order up to the wanted one, so each is reached by normal playback and
        // not by a jump. image ends up holding the last frame read.
        for (int i = 0; i <= frame; ++i)
            image = reader.read();
        QVERIFY2(!image.isNull(), qPrintable(reader.errorString()));
        QCOMPARE(reader.currentImageNumber(), frame);
        const QString name = QStringLiteral("sequence-420-edges-%1.png").arg(frame);
        // 4 levels are twice the 2-level difference expected between library versions, and still
        // far below the 40 used for the opposite check.
        LUMO_COMPARE_IMAGES(image, reference(qPrintable(name)), 4);
        const QString nearest = QStringLiteral("sequence-420-edges-nearest-%1.png").arg(frame);
        // compareImages() returns a description of the difference and an empty string for a match,
        // so this demands a difference beyond 40 levels from the nearest-neighbour decode. The two
        // checks together tell which upsampling was used; the first alone could pass on an image
        // without sharp colour edges.
        QVERIFY(!TestCommon::compareImages(image, reference(qPrintable(nearest)), 40).isEmpty());
    }

    // Covers a jump before any read, backwards, and to the current frame, with the state seen by
    // canRead() after each.
    void jumpToImage()
    {
        QByteArray data = fixture("sequence.avif");
        QBuffer buffer(&data);
        buffer.open(QIODevice::ReadOnly);
        QAVIFHandler handler;
        handler.setDevice(&buffer);
        // Three frames have the numbers 0 to 2, so 3 is the first one out of range. The two
        // refused jumps must leave the handler usable for the valid one that follows.
        QVERIFY(!handler.jumpToImage(3));
        QVERIFY(!handler.jumpToImage(-1));
        QVERIFY(handler.jumpToImage(2));
        // The number changes with the jump itself, before the frame is read.
        QCOMPARE(handler.currentImageNumber(), 2);
        QImage frame;
        QVERIFY(handler.read(&frame));
        LUMO_COMPARE_IMAGES(frame, reference("sequence-2.png"), 0);
        // The jump went to the last frame, so one read finishes the pass, although frames 0 and 1
        // were never delivered.
        QVERIFY(!handler.canRead());
        QVERIFY(handler.jumpToImage(1));
        QVERIFY(handler.canRead());
        QVERIFY(handler.read(&frame));
        LUMO_COMPARE_IMAGES(frame, reference("sequence-1.png"), 0);
        // Jumping to the current frame hands it out again.
        QVERIFY(handler.jumpToImage(1));
        QVERIFY(handler.read(&frame));
        LUMO_COMPARE_IMAGES(frame, reference("sequence-1.png"), 0);
        // Delivering frame 1 twice must not disturb the order: the next read continues with frame
        // 2.
        QVERIFY(handler.read(&frame));
        LUMO_COMPARE_IMAGES(frame, reference("sequence-2.png"), 0);
    }

    void still()
    {
        QByteArray data = fixture("irot1.avif");
        QBuffer buffer(&data);
        buffer.open(QIODevice::ReadOnly);
        QAVIFHandler handler;
        handler.setDevice(&buffer);
        // Nothing has been parsed so far. Asking for the size below triggers the parsing, after
        // which the number is 0.
        QCOMPARE(handler.currentImageNumber(), -1);
        QCOMPARE(handler.option(QImageIOHandler::Size).toSize(), QSize(60, 120));
        QCOMPARE(handler.option(QImageIOHandler::Animation).toBool(), false);
        QCOMPARE(handler.currentImageNumber(), 0);
        QCOMPARE(handler.imageCount(), 1);
        // 0 means no repetition, unlike the -1 of a sequence.
        QCOMPARE(handler.loopCount(), 0);
        QCOMPARE(handler.nextImageDelay(), 0);
        QVERIFY(!handler.jumpToImage(1));
        QVERIFY(handler.jumpToImage(0));
        QImage first, second;
        QVERIFY(handler.canRead());
        QVERIFY(handler.read(&first));
        // One read completes a still, so a loop over canRead() gets exactly one image. A further
        // read() is allowed all the same and returns the same picture.
        QVERIFY(!handler.canRead());
        QVERIFY(handler.read(&second));
        QCOMPARE(second, first);
        // On a still, going to the next image succeeds and makes the one image available again, so
        // canRead() turns true once more.
        QVERIFY(handler.jumpToNextImage());
        QVERIFY(handler.canRead());
        QCOMPARE(handler.option(QImageIOHandler::Size).toSize(), QSize(60, 120));
    }

    // --- Limits and hostile input ----------------------------------------------------------------

    void limits_data()
    {
        // 65536 goes past the default limit of a side, and 16384x16385 has 268,451,840 pixels,
        // 16384 more than the 268,435,456 of a 16384x16384 image. An empty side is refused at the
        // same stage.
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("message");
        // libavif refuses these at parse already (its own dimension and pixel limits).
        QTest::newRow("65536x1") << "size-65536x1"
                                 << "ERROR: Failed to parse input: BMFF parsing failed";
        QTest::newRow("16384x16385") << "size-16384x16385"
                                     << "ERROR: Failed to parse input: BMFF parsing failed";
        QTest::newRow("0x5") << "size-0x5"
                             << "ERROR: Failed to parse input: BMFF parsing failed";
    }
    void limits()
    {
        QFETCH(QString, file);
        QFETCH(QString, message);
        QByteArray data = TestCommon::readFixture(QStringLiteral("avif/") + file + QStringLiteral(".avif"));
        QBuffer buffer(&data);
        buffer.open(QIODevice::ReadOnly);
        QAVIFHandler handler;
        handler.setDevice(&buffer);
        QTest::ignoreMessage(QtWarningMsg, qPrintable(message));
        // The image passed in has visible content, so that the test notices a failed read that
        // clears or replaces what the caller holds.
        QImage image(3, 3, QImage::Format_RGB32);
        image.fill(Qt::red);
        const QImage untouched = image;
        QVERIFY(!handler.read(&image));
        QCOMPARE(image, untouched);
        // From here on the handler must stay failed for each kind of call: no frames, no jump,
        // number 0, and no second read that succeeds by chance.
        QVERIFY(!handler.canRead());
        QCOMPARE(handler.imageCount(), 0);
        QVERIFY(!handler.jumpToImage(0));
        QCOMPARE(handler.currentImageNumber(), 0);
        QVERIFY(!handler.read(&image));
    }

    // A coded size that differs from the declared one: libavif 0.11 scales the frame to the
    // declared size; where it does not, the frame must be refused with the size message.
    void codedSizeDiffers_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QSize>("declared");
        QTest::addColumn<int>("frames");
        // The file claims 40000x10 but its picture is coded at 64x48. Output buffers are sized by
        // one of the two, so a mismatch that went unnoticed could read or write out of bounds.
        QTest::newRow("still declared 40000x10, coded 64x48") << "size-declared-40000x10" << QSize(40000, 10) << 1;
        // The first frame matches the declared 32x24 and only the second differs, so the check has
        // to be made for each frame and not just for the first.
        QTest::newRow("sequence frame 2 coded 16x12") << "sequence-mixed-sizes" << QSize(32, 24) << 2;
    }
    void codedSizeDiffers()
    {
        QFETCH(QString, file);
        QFETCH(QSize, declared);
        QFETCH(int, frames);
        QByteArray data = TestCommon::readFixture(QStringLiteral("avif/") + file + QStringLiteral(".avif"));
        QBuffer buffer(&data);
        buffer.open(QIODevice::ReadOnly);
        QAVIFHandler handler;
        handler.setDevice(&buffer);
        // Before decoding, only the declared size is known, and that is what the option must
        // report.
        QCOMPARE(handler.option(QImageIOHandler::Size).toSize(), declared);
        QCOMPARE(handler.imageCount(), frames);
        for (int i = 0; i < frames; ++i) {
            QImage image;
            // Both outcomes are accepted, since they depend on the libavif in use. A refusal must
            // be final for the handler, while a frame that is delivered must have the declared
            // size.
            if (!handler.read(&image)) {
                QVERIFY(!handler.canRead());
                QVERIFY(!handler.read(&image));
                return;
            }
            QCOMPARE(image.size(), declared);
        }
    }

    void declaredSizeMessages_data()
    {
        // Calls the size check directly, because libavif already refuses files like these when it
        // parses them and they would not get this far, see limits_data().
        QTest::addColumn<uint>("width");
        QTest::addColumn<uint>("height");
        QTest::addColumn<QString>("message");
        QTest::newRow("65536x1") << 65536u << 1u << "AVIF image (65536x1) is too large!";
        QTest::newRow("1x65536") << 1u << 65536u << "AVIF image (1x65536) is too large!";
        QTest::newRow("0x5") << 0u << 5u << "Empty image, nothing to decode";
        QTest::newRow("16384x16385") << 16384u << 16385u << "AVIF image (16384x16385) has more than 256 megapixels!";
        // The upper bounds themselves pass: 16384x16384 is exactly 268,435,456 pixels, the limit,
        // and 65535x4096 has the longest side allowed with 268,431,360 pixels, just under it. An
        // empty message marks a size that must be accepted.
        QTest::newRow("16384x16384") << 16384u << 16384u << QString();
        QTest::newRow("65535x4096") << 65535u << 4096u << QString();
    }
    void declaredSizeMessages()
    {
        QFETCH(uint, width);
        QFETCH(uint, height);
        QFETCH(QString, message);
        if (!message.isEmpty())
            QTest::ignoreMessage(QtWarningMsg, qPrintable(message));
        QCOMPARE(AVIF::checkDeclaredSize(width, height), message.isEmpty());
    }

    void cleanAperture_data()
    {
        // The eight numbers are four fractions, numerator before denominator: width, height,
        // horizontal offset and vertical offset. The offsets move the centre of the crop away from
        // the centre of the image, so two zero offsets mean a centred crop.
        QTest::addColumn<QList<uint>>("box");
        QTest::addColumn<QSize>("image");
        QTest::addColumn<QRect>("crop");
        // The margins are shared equally: (120 - 100) / 2 = 10 on the left and (60 - 50) / 2 = 5
        // at the top.
        QTest::newRow("centred") << QList<uint> { 100, 1, 50, 1, 0, 1, 0, 1 } << QSize(120, 60)
                                 << QRect(10, 5, 100, 50);
        // The offset fields are unsigned in the structure but hold signed values, hence uint(-6).
        // From the centred origin (10, 5) the crop moves by -6/1 to x = 4 and by 4/2 = 2 to y = 7.
        QTest::newRow("offsets") << QList<uint> { 100, 1, 50, 1, uint(-6), 1, 4, 2 } << QSize(120, 60)
                                 << QRect(4, 7, 100, 50);
        // The huge offsets in this row and the next must be clamped without overflowing: the crop
        // keeps its width of 100 and stops at x = 0 on the left, or at x = 120 - 100 = 20 on the
        // right.
        QTest::newRow("offset beyond the left edge")
            << QList<uint> { 100, 1, 50, 1, uint(-2000000000), 1, 0, 1 } << QSize(120, 60) << QRect(0, 5, 100, 50);
        QTest::newRow("offset beyond the right edge")
            << QList<uint> { 100, 1, 50, 1, 2147483647u, 1, 0, 1 } << QSize(120, 60) << QRect(20, 5, 100, 50);
        // A width of 4294967295 does not fit a signed int. It has to be cut to the 120 pixels of
        // the image, not turn negative.
        QTest::newRow("wider than the image")
            << QList<uint> { 4294967295u, 1, 50, 1, 0, 1, 0, 1 } << QSize(120, 60) << QRect(0, 5, 120, 50);
        // 201/2 is 100.5 and 101/2 is 50.5; both round up, giving a crop of 101x51 whose origin
        // comes out at (10, 5).
        QTest::newRow("rounded halves") << QList<uint> { 201, 2, 101, 2, 0, 1, 0, 1 } << QSize(120, 60)
                                        << QRect(10, 5, 101, 51);
        // A width of 1/3 of a pixel rounds to 0. The answer is then an empty rectangle, which a
        // caller has to tell apart from a usable crop.
        QTest::newRow("nothing left") << QList<uint> { 1, 3, 50, 1, 0, 1, 0, 1 } << QSize(120, 60) << QRect();
    }
    void cleanAperture()
    {
        QFETCH(QList<uint>, box);
        QFETCH(QSize, image);
        QFETCH(QRect, crop);
        // The values are taken in the order in which libavif declares the members, so the lists in
        // the table must keep that order.
        const avifCleanApertureBox clap { box[0], box[1], box[2], box[3], box[4], box[5], box[6], box[7] };
        QCOMPARE(AVIF::cleanApertureRect(clap, image.width(), image.height()), crop);
    }

    // A zero denominator makes the fraction meaningless. The handler is expected to warn, ignore
    // the box and deliver the whole 120x60 image, not to refuse the file or divide by zero.
    void cleanApertureZeroDenominator()
    {
        QTest::ignoreMessage(QtWarningMsg, "ERROR: Wrong values in avifCleanApertureBox");
        QByteArray data = fixture("clap-zero-denominator.avif");
        QBuffer buffer(&data);
        buffer.open(QIODevice::ReadOnly);
        QImageReader reader(&buffer);
        QCOMPARE(reader.size(), QSize(120, 60));
        const QImage image = reader.read();
        QCOMPARE(image.size(), QSize(120, 60));
    }

    void frameDelays_data()
    {
        QTest::addColumn<quint64>("timescale");
        QTest::addColumn<quint64>("duration");
        QTest::addColumn<int>("delay");
        // A delay of 0 would make a viewer spin through the frames, so anything shorter than a
        // millisecond, zero included, becomes 1.
        QTest::newRow("0.4 ms") << quint64(10000) << quint64(4) << 1;
        QTest::newRow("zero") << quint64(30) << quint64(0) << 1;
        QTest::newRow("40 ms") << quint64(100) << quint64(4) << 40;
        // 1000 / 30 = 33.33 is cut to 33. Only delays below one millisecond are raised.
        QTest::newRow("1/30 s truncated") << quint64(30) << quint64(1) << 33;
        QTest::newRow("2.01 s") << quint64(100) << quint64(201) << 2010;
        // Multiplying this duration by 1000 would overflow 64 bits, and the result would not fit
        // an int either; the delay has to stop at the largest int.
        QTest::newRow("huge") << quint64(1) << quint64(0xffffffffffffffffULL) << 2147483647;
    }
    void frameDelays()
    {
        QFETCH(quint64, timescale);
        QFETCH(quint64, duration);
        QFETCH(int, delay);
        avifImageTiming timing {};
        timing.timescale = timescale;
        timing.durationInTimescales = duration;
        // libavif offers the duration as a floating-point quotient as well, so it is filled in
        // consistently here. It must not decide the result: 201 / 100 is not exact in binary,
        // while the integers give 201 * 1000 / 100 = 2010.
        timing.duration = double(duration) / double(timescale);
        QCOMPARE(AVIF::frameDelay(timing), delay);
    }

    // Every truncation of good files, and files with damaged bytes, fail cleanly.
    void hostileInput_data()
    {
        QTest::addColumn<QString>("file");
        QTest::newRow("still") << "rgba8-444";
        QTest::newRow("10-bit") << "rgb10-420";
        QTest::newRow("sequence") << "sequence";
        QTest::newRow("sequence, damaged frame") << "sequence-damaged-frame";
        QTest::newRow("clap irot imir") << "clap-irot-imir";
    }
    void hostileInput()
    {
        QFETCH(QString, file);
        const QByteArray data = TestCommon::readFixture(QStringLiteral("avif/") + file + QStringLiteral(".avif"));
        // An empty file would run neither loop and leave nothing tested.
        QVERIFY(!data.isEmpty());
        // Messages are expected by the hundred here; they are not what is tested.
        const QtMessageHandler previous
            = qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
        int failures = 0;
        // The step is chosen so that a file of at least 97 bytes gives 97 cuts or more, from an
        // empty one to one that is just short of complete. qMax keeps the step from being 0 for a
        // tiny file, which would loop forever.
        for (int length = 0; length < data.size(); length += qMax(1, int(data.size() / 97))) {
            QByteArray cut = data.left(length);
            QBuffer buffer(&cut);
            buffer.open(QIODevice::ReadOnly);
            QAVIFHandler handler;
            handler.setDevice(&buffer);
            QImage image;
            bool read = true;
            // Four reads are one more than the three frames of the sequence, so the start-over
            // after the last frame is exercised on cut data as well.
            for (int i = 0; i < 4 && read; ++i)
                read = handler.read(&image);
            // A cut may miss nothing that matters and still read, so success is allowed. After a
            // failure, however, the handler must remain failed.
            if (!read) {
                ++failures;
                QVERIFY(!handler.canRead());
                QVERIFY(!handler.read(&image));
            }
        }
        for (int at = 0; at < data.size(); at += 7) {
            QByteArray damaged = data;
            // Flips four bits of one byte, at every seventh position across the file, in the boxes
            // as well as in the coded data.
            damaged[at] = char(damaged[at] ^ 0x5a);
            QBuffer buffer(&damaged);
            buffer.open(QIODevice::ReadOnly);
            QAVIFHandler handler;
            handler.setDevice(&buffer);
            QImage image;
            // The outcome is not checked, because a changed byte can leave a file that is still
            // valid. What counts is that each attempt comes to an end without crashing.
            for (int i = 0; i < 4 && handler.read(&image); ++i) { }
        }
        // Qt Test's own handler comes back here; the later tests need it for ignoreMessage() to
        // work.
        qInstallMessageHandler(previous);
        // Of the 97 or more cuts nearly all have to fail. A reader that accepted truncated files
        // would pass the checks in the loop and be caught only here.
        QVERIFY(failures > 90);
    }

    // --- Files read as libavif asks for their bytes ----------------------------------------------

    void streamedRead_data()
    {
        // Each file is read twice: plainly, and with reads limited to 5 bytes from a device where
        // 9 foreign bytes come first. The second kind shows whether short reads are continued and
        // whether offsets count from where the image starts and not from the start of the device.
        QTest::addColumn<QString>("file");
        QTest::addColumn<qint64>("chunk");
        QTest::addColumn<int>("prefix");
        for (const char *file : { "rgba8-444", "rgb10-420", "icc-a98", "clap-irot-imir", "grey8", "cicp-bt2020-pq" }) {
            QTest::addRow("%s", file) << QString::fromLatin1(file) << qint64(0) << 0;
            QTest::addRow("%s, 5-byte reads after 9 other bytes", file) << QString::fromLatin1(file) << qint64(5) << 9;
        }
    }
    void streamedRead()
    {
        // From a device like a file libavif reads what it needs by offset; the result is the
        // one the same bytes give from memory.
        QFETCH(QString, file);
        QFETCH(qint64, chunk);
        QFETCH(int, prefix);
        const QByteArray data = TestCommon::readFixture(QStringLiteral("avif/") + file + QStringLiteral(".avif"));
        TestCommon::MessageCapture capture; // colour-space warnings of some fixtures
        // The same bytes read from memory set the expectation, so this test asks only whether the
        // two ways of reading agree; readReference() covers whether the pixels are right.
        const QImage expected = TestCommon::readImage(data, "avif");
        QVERIFY(!expected.isNull());
        TestCommon::RandomAccessDevice device(QByteArray(prefix, 'x') + data, chunk);
        // The handler must take the current position as the start of the file, so the device is
        // moved past the prefix before it is handed over.
        device.seek(prefix);
        QAVIFHandler handler;
        handler.setDevice(&device);
        // The signature test is asked only where reads are not cut short. The other rows go
        // straight to the size and the read.
        if (chunk == 0)
            QVERIFY(handler.canRead());
        QCOMPARE(handler.option(QImageIOHandler::Size).toSize(), expected.size());
        QImage image;
        QVERIFY(handler.read(&image));
        QCOMPARE(image.format(), expected.format());
        QCOMPARE(image.colorSpace(), expected.colorSpace());
        LUMO_COMPARE_IMAGES(image, expected, 0);
    }

    void streamedSequence()
    {
        // Frames are read from the device one at a time, also after the sequence starts over
        // and on a jump back.
        TestCommon::RandomAccessDevice device(QByteArray(7, 'x') + fixture("sequence.avif"), 3);
        device.seek(7);
        QAVIFHandler handler;
        handler.setDevice(&device);
        QCOMPARE(handler.imageCount(), 3);
        const int delays[3] = { 1, 40, 2010 };
        QImage frame;
        // The second pass starts with a read after the end, so the first frame has to be fetched
        // again from its offset in the device, which by then stands somewhere else.
        for (int pass = 0; pass < 2; ++pass) {
            for (int i = 0; i < 3; ++i) {
                QVERIFY(handler.read(&frame));
                QCOMPARE(handler.nextImageDelay(), delays[i]);
                LUMO_COMPARE_IMAGES(frame, reference(qPrintable(QStringLiteral("sequence-%1.png").arg(i))), 0);
            }
            QVERIFY(!handler.canRead());
        }
        QVERIFY(handler.jumpToImage(1));
        QVERIFY(handler.read(&frame));
        LUMO_COMPARE_IMAGES(frame, reference("sequence-1.png"), 0);
    }

    void streamedDamage_data()
    {
        QTest::addColumn<QString>("file");
        QTest::newRow("still") << "rgba8-444";
        QTest::newRow("sequence") << "sequence";
        QTest::newRow("clap irot imir") << "clap-irot-imir";
    }
    void streamedDamage()
    {
        // Cut and damaged files read from a device give what they give from memory: the same
        // success or failure, frame by frame, and the same pixels.
        QFETCH(QString, file);
        const QByteArray data = TestCommon::readFixture(QStringLiteral("avif/") + file + QStringLiteral(".avif"));
        TestCommon::MessageCapture capture;
        // Collects cut files, files with one damaged byte and files with an altered first box, all
        // of which then go through the same comparison below.
        QList<QByteArray> variants;
        // Sparser steps than in hostileInput(), as each variant is read twice here, once from
        // memory and once from the device.
        for (int length = 0; length < data.size(); length += qMax(1, int(data.size() / 61)))
            variants << data.left(length);
        for (int at = 0; at < data.size(); at += 13) {
            QByteArray damaged = data;
            damaged[at] = char(damaged[at] ^ 0x5a);
            variants << damaged;
        }
        // The first box in its other size forms, which the compatible-brand test of a device
        // reads apart: 64 bits, to the end of the file (0), larger than the file, below its
        // own header.
        const quint32 ftypSize = qFromBigEndian<quint32>(data.constData());
        // A size of 1 announces that the real one follows the type as a 64-bit number. Bytes 4 to
        // 7 of the original are the type and are kept.
        QByteArray largeSize = TestCommon::bytes({ 0, 0, 0, 1 }) + data.mid(4, 4);
        // The longer header adds 8 bytes to the box, so a box of 32 bytes now states 40: four zero
        // bytes for the upper half, then the lower half. The sum is passed as a single byte, so
        // the original box has to stay below 248 bytes. What follows moves back by 8, so offsets
        // stored in the file may no longer fit, but both ways of reading must still agree.
        largeSize += QByteArray(4, '\0') + TestCommon::bytes({ 0, 0, 0, int(ftypSize + 8) }) + data.mid(8);
        variants << largeSize;
        for (const quint32 size : { 0u, quint32(data.size() + 1), 4u }) {
            QByteArray other = data;
            // Only the four size bytes are overwritten, so the length of the file and everything
            // after them stay the same.
            qToBigEndian(size, other.data());
            variants << other;
        }
        for (const QByteArray &variant : std::as_const(variants)) {
            // QBuffer needs a byte array it may modify, and the list is iterated as const.
            QByteArray copy = variant;
            QBuffer buffer(&copy);
            buffer.open(QIODevice::ReadOnly);
            QAVIFHandler fromMemory;
            fromMemory.setDevice(&buffer);
            TestCommon::RandomAccessDevice device(variant);
            QAVIFHandler streamed;
            streamed.setDevice(&device);
            // Makes both handlers parse the container, so a difference at that stage is reported
            // before any frame is compared.
            QCOMPARE(streamed.imageCount(), fromMemory.imageCount());
            QImage memoryImage;
            QImage streamedImage;
            for (int i = 0; i < 4; ++i) {
                const bool memoryRead = fromMemory.read(&memoryImage);
                QCOMPARE(streamed.read(&streamedImage), memoryRead);
                // Both have failed at the same read, which is the agreement wanted, and there are
                // no pixels to compare.
                if (!memoryRead)
                    break;
                QCOMPARE(streamedImage, memoryImage);
            }
        }
    }

    void sizelessDevice()
    {
        // A random-access device that reports no size (as some special files do) is read whole:
        // libavif would find every offset past its end.
        struct Sizeless : TestCommon::RandomAccessDevice
        {
            using RandomAccessDevice::RandomAccessDevice;
            // Only the reported size is replaced; seeking and reading still work, so the handler
            // cannot recognise such a device by its being sequential.
            qint64 size() const override { return 0; }
        };
        Sizeless device(fixture("sequence.avif"), 100);
        QAVIFHandler handler;
        handler.setDevice(&device);
        QCOMPARE(handler.imageCount(), 3);
        QImage frame;
        // The fourth read must give frame 0 again (3 % 3 = 0), which needs the data read at the
        // beginning to be kept for the whole life of the handler.
        for (int i = 0; i < 4; ++i) {
            QVERIFY(handler.read(&frame));
            LUMO_COMPARE_IMAGES(frame, reference(qPrintable(QStringLiteral("sequence-%1.png").arg(i % 3))), 0);
        }
    }

    void readFromFileAndPipe()
    {
        // A pipe cannot seek: it is read whole.
        QList<QImage> frames;
        // The macro compares against a list, so the references are loaded beforehand in playing
        // order.
        for (int i = 0; i < 3; ++i)
            frames << reference(qPrintable(QStringLiteral("sequence-%1.png").arg(i)));
        LUMO_CHECK_ANIMATION_FROM_FILE_AND_PIPE(QStringLiteral("avif/sequence.avif"), "avif", frames, 0);
    }

    // --- Writing ---------------------------------------------------------------------------------

    void writeAgainstAvifdec_data()
    {
        // The depth follows the source format: 8-bit formats are stored with 8 bits, deeper ones
        // with 10. The subsampling follows the quality, with the steps at 80 and 90 that
        // qualityTables() checks. The tolerance is in 8-bit levels.
        QTest::addColumn<int>("format");
        QTest::addColumn<int>("quality");
        QTest::addColumn<int>("depth");
        QTest::addColumn<int>("yuv");
        QTest::addColumn<bool>("alpha");
        QTest::addColumn<double>("tolerance");
        // Lossy AV1 at these qualities stays within a few per cent on this smooth image.
        QTest::newRow("RGB32 q68") << int(QImage::Format_RGB32) << 68 << 8 << int(AVIF_PIXEL_FORMAT_YUV420) << false
                                   << 40.0;
        QTest::newRow("ARGB32 q85") << int(QImage::Format_ARGB32) << 85 << 8 << int(AVIF_PIXEL_FORMAT_YUV422) << true
                                    << 40.0;
        QTest::newRow("premultiplied q90")
            << int(QImage::Format_ARGB32_Premultiplied) << 90 << 8 << int(AVIF_PIXEL_FORMAT_YUV444) << true << 30.0;
        QTest::newRow("RGBA64 q79") << int(QImage::Format_RGBA64) << 79 << 10 << int(AVIF_PIXEL_FORMAT_YUV420) << true
                                    << 40.0;
        QTest::newRow("RGB30 q95") << int(QImage::Format_RGB30) << 95 << 10 << int(AVIF_PIXEL_FORMAT_YUV444) << false
                                   << 30.0;
        QTest::newRow("float q80") << int(QImage::Format_RGBA32FPx4) << 80 << 10 << int(AVIF_PIXEL_FORMAT_YUV422)
                                   << true << 40.0;
        QTest::newRow("RGBX8888 q68") << int(QImage::Format_RGBX8888) << 68 << 8 << int(AVIF_PIXEL_FORMAT_YUV420)
                                      << false << 40.0;
        QTest::newRow("quality -1 is 68")
            << int(QImage::Format_RGB888) << -1 << 8 << int(AVIF_PIXEL_FORMAT_YUV420) << false << 40.0;
    }
    void writeAgainstAvifdec()
    {
        QFETCH(int, format);
        QFETCH(int, quality);
        QFETCH(int, depth);
        QFETCH(int, yuv);
        QFETCH(bool, alpha);
        QFETCH(double, tolerance);
        QImage source = plasma(QImage::Format(format));
        // Set explicitly so that the CICP values checked below are defined: 1 for the primaries,
        // 13 for the sRGB curve and 1 for the matrix.
        source.setColorSpace(QColorSpace::SRgb);
        bool ok = false;
        const QByteArray data = TestCommon::writeImage(source, "avif", quality, &ok);
        QVERIFY(ok);
        // The container is checked through libavif first, so these checks also run where avifdec
        // cannot be started; the macro further down leaves out only the rest.
        LibavifRead read(data);
        QVERIFY(read.ok);
        QCOMPARE(int(read.image->depth), depth);
        QCOMPARE(int(read.image->yuvFormat), yuv);
        QCOMPARE(read.image->alphaPlane != nullptr, alpha);
        QCOMPARE(int(read.image->colorPrimaries), 1);
        QCOMPARE(int(read.image->transferCharacteristics), 13);
        QCOMPARE(int(read.image->matrixCoefficients), 1);
        LUMO_REQUIRE_CHILD_PROCESSES(); // avifdec's decode of what was written
        // Deep files are decoded to 16 bits and reduced for the comparison, so avifdec does not do
        // the rounding.
        const QImage decoded = avifdecDecode(data, depth > 8);
        QVERIFY(!decoded.isNull());
        // Compared in 8-bit units, against the straight-alpha source (avifdec does not premultiply).
        LUMO_COMPARE_IMAGES(decoded.convertToFormat(QImage::Format_RGBA8888),
            source.convertToFormat(QImage::Format_RGBA8888), tolerance);
    }

    void losslessWithAom()
    {
        // Other AV1 encoders may be all that libavif was built with, and then quality 100 is not
        // lossless, see losslessNeedsAom().
        if (!avifCodecName(AVIF_CODEC_CHOICE_AOM, AVIF_CODEC_FLAG_CAN_ENCODE))
            QSKIP("libavif has no AOM encoder here");
        const QImage source = plasma(QImage::Format_RGBA8888);
        bool ok = false;
        const QByteArray data = TestCommon::writeImage(source, "avif", 100, &ok);
        QVERIFY(ok);
        LibavifRead read(data);
        QVERIFY(read.ok);
        QCOMPARE(int(read.image->yuvFormat), int(AVIF_PIXEL_FORMAT_YUV444));
        // Matrix 0 is the identity: the planes hold green, blue and red as they are. Any true YUV
        // matrix would round, and subsampled chroma would lose samples, so an exact result needs
        // this value together with 4:4:4.
        QCOMPARE(int(read.image->matrixCoefficients), 0);
        QCOMPARE(int(read.image->depth), 8);
        // The plug-in's reader and avifdec both have to return the source bit for bit, alpha
        // included; the reader alone could undo a mistake that the writer makes in the same way.
        LUMO_COMPARE_IMAGES(TestCommon::readImage(data), source, 0);
        LUMO_REQUIRE_CHILD_PROCESSES(); // avifdec's decode of what was written
        LUMO_COMPARE_IMAGES(avifdecDecode(data, false), source, 0);
    }

    void losslessNeedsAom()
    {
        QTest::ignoreMessage(QtWarningMsg,
            "You are using rav1e encoder. It is recommended to enable libAOM encoder in "
            "libavif to use lossless compression.");
        // Quality 100 asks for lossless, but without the AOM encoder the answer is no, with a
        // warning naming the encoder in use. At 99 the answer is no even with AOM, and 250 counts
        // as 100.
        QVERIFY(!AVIF::chooseLossless(100, false, "rav1e"));
        QVERIFY(!AVIF::chooseLossless(99, true, "aom"));
        QVERIFY(AVIF::chooseLossless(100, true, "aom"));
        QVERIFY(AVIF::chooseLossless(250, true, "aom"));
    }

    void qualityTables()
    {
        // The rows sit on both sides of each step: 79 and 80, then 89 and 90.
        const QList<QPair<int, avifPixelFormat>> subsampling = { { 0, AVIF_PIXEL_FORMAT_YUV420 },
            { 79, AVIF_PIXEL_FORMAT_YUV420 }, { 80, AVIF_PIXEL_FORMAT_YUV422 }, { 85, AVIF_PIXEL_FORMAT_YUV422 },
            { 89, AVIF_PIXEL_FORMAT_YUV422 }, { 90, AVIF_PIXEL_FORMAT_YUV444 }, { 100, AVIF_PIXEL_FORMAT_YUV444 } };
        for (const auto &row : subsampling)
            QCOMPARE(int(AVIF::subsamplingForQuality(row.first)), int(row.second));
        // The rows fit 75 plus half the quality, rounded down and capped at 100: 20 gives 85, 49
        // gives 75 + 24 = 99, and 50 already reaches 100. Alpha is thus kept better than colour at
        // low qualities.
        const QList<QPair<int, int>> alpha
            = { { 0, 75 }, { 20, 85 }, { 49, 99 }, { 50, 100 }, { 51, 100 }, { 60, 100 } };
        for (const auto &row : alpha)
            QCOMPARE(AVIF::qualityAlphaForQuality(row.first), row.second);
        // The quantizer runs the other way round, from 0 for the best quality to 63 for the worst.
        // 68 gives 20, as (100 - 68) * 63 / 100 = 20.16 is cut.
        QCOMPARE(AVIF::quantizerForQuality(100), 0);
        QCOMPARE(AVIF::quantizerForQuality(0), 63);
        QCOMPARE(AVIF::quantizerForQuality(68), 20);

        QAVIFHandler handler;
        QCOMPARE(handler.option(QImageIOHandler::Quality).toInt(), 68);
        // Too large a value is held at 100, while -1 is Qt's way of asking for the default and
        // restores 68. No device is needed for this option.
        handler.setOption(QImageIOHandler::Quality, 150);
        QCOMPARE(handler.option(QImageIOHandler::Quality).toInt(), 100);
        handler.setOption(QImageIOHandler::Quality, -1);
        QCOMPARE(handler.option(QImageIOHandler::Quality).toInt(), 68);
        handler.setOption(QImageIOHandler::Quality, 20);
        QCOMPARE(handler.option(QImageIOHandler::Quality).toInt(), 20);
    }

    void greyPath()
    {
        // Quality 100 with libaom is lossless, so the Y plane shows exactly what was stored.
        QImage grey8(64, 4, QImage::Format_Grayscale8);
        // 64 columns by 4 rows with x * 4 + y give every value from 0 to 255 exactly once, so any
        // grey level that changed on the way would be noticed.
        for (int y = 0; y < grey8.height(); ++y)
            for (int x = 0; x < grey8.width(); ++x)
                grey8.scanLine(y)[x] = uchar(x * 4 + y);
        QImage grey16(4, 2, QImage::Format_Grayscale16);
        // Chosen around rounding: scaling to 10 bits is v * 1023 / 65535 to the nearest, not a
        // shift by 6. 1000 gives 15.6 and so 16, where the shift gives 15; 40000 gives 624.4 and
        // so 624, where the shift gives 625; 65503 lies just above 1022.5 and becomes 1023.
        const quint16 samples[8] = { 0, 64, 32768, 65535, 1000, 40000, 65472, 65503 };
        for (int i = 0; i < 8; ++i)
            reinterpret_cast<quint16 *>(grey16.scanLine(i / 4))[i % 4] = samples[i];
        // A linear space, so that the transfer value 8 is expected below; grey8 has no colour
        // space and must be written with 2, unspecified.
        grey16.setColorSpace(QColorSpace::SRgbLinear);

        bool ok = false;
        const bool lossless = avifCodecName(AVIF_CODEC_CHOICE_AOM, AVIF_CODEC_FLAG_CAN_ENCODE) != nullptr;
        LibavifRead read8(writeWithHandler(grey8, 100, &ok));
        QVERIFY(ok && read8.ok);
        QCOMPARE(int(read8.image->yuvFormat), int(AVIF_PIXEL_FORMAT_YUV400));
        QCOMPARE(int(read8.image->depth), 8);
        QCOMPARE(int(read8.image->colorPrimaries), 2);
        if (lossless) {
            // Compared row by row over the 64 pixels, because a row of the plane can be longer
            // than the image is wide.
            for (int y = 0; y < grey8.height(); ++y)
                QVERIFY(
                    std::memcmp(read8.image->yuvPlanes[0] + y * read8.image->yuvRowBytes[0], grey8.constScanLine(y), 64)
                    == 0);
        }
        // And through our reader: grey comes back grey.
        QCOMPARE(TestCommon::readImage(writeWithHandler(grey8, 100, &ok)).format(), QImage::Format_Grayscale8);

        LibavifRead read16(writeWithHandler(grey16, 100, &ok));
        QVERIFY(ok && read16.ok);
        QCOMPARE(int(read16.image->yuvFormat), int(AVIF_PIXEL_FORMAT_YUV400));
        QCOMPARE(int(read16.image->depth), 10);
        QCOMPARE(int(read16.image->colorPrimaries), 1);
        QCOMPARE(int(read16.image->transferCharacteristics), 8);
        QCOMPARE(int(read16.image->matrixCoefficients), 1);
        if (lossless) {
            const quint16 expected[8] = { 0, 1, 512, 1023, 16, 624, 1022, 1023 };
            for (int i = 0; i < 8; ++i) {
                // yuvRowBytes counts bytes even for deep images, so the row offset is added before
                // the pointer becomes one to 16-bit samples.
                const auto *row = reinterpret_cast<const quint16 *>(
                    read16.image->yuvPlanes[0] + (i / 4) * read16.image->yuvRowBytes[0]);
                QCOMPARE(int(row[i % 4]), int(expected[i]));
            }
        }
        // A grey palette is grey too; a grey palette with alpha is not.
        QImage indexed = grey8.convertToFormat(QImage::Format_Indexed8);
        LibavifRead readIndexed(writeWithHandler(indexed, 68, &ok));
        QVERIFY(ok && readIndexed.ok);
        QCOMPARE(int(readIndexed.image->yuvFormat), int(AVIF_PIXEL_FORMAT_YUV400));
        QList<QRgb> table = indexed.colorTable();
        // A single transparent entry is enough: grey without alpha is the only case that may go to
        // 4:0:0, so the image is now written as colour with an alpha plane, in the 4:2:0 of
        // quality 68.
        table[0] = qRgba(0, 0, 0, 0);
        indexed.setColorTable(table);
        LibavifRead readIndexedAlpha(writeWithHandler(indexed, 68, &ok));
        QVERIFY(ok && readIndexedAlpha.ok);
        QCOMPARE(int(readIndexedAlpha.image->yuvFormat), int(AVIF_PIXEL_FORMAT_YUV420));
        QVERIFY(readIndexedAlpha.image->alphaPlane);
    }

    void cicpWriting_data()
    {
        QTest::addColumn<int>("format");
        QTest::addColumn<QColorSpace>("colorSpace");
        QTest::addColumn<int>("quality");
        // The three values are primaries, transfer and matrix, in the order in which cicpWriting()
        // collects them; 2 stands for unspecified.
        QTest::addColumn<QList<int>>("cicp");
        QTest::addColumn<int>("depth");
        QTest::addColumn<bool>("icc");
        const QColorSpace adobe22(QColorSpace::Primaries::AdobeRgb, QColorSpace::TransferFunction::Gamma, 2.2f);
        QTest::newRow("Display P3") << int(QImage::Format_RGB32) << QColorSpace(QColorSpace::DisplayP3) << 68
                                    << QList<int> { 12, 13, 12 } << 8 << false;
        // Lossy writing converts these primaries to those of sRGB (1) but keeps the gamma 2.2
        // curve (4). The conversion is stored with 10 bits although the source has 8; the ProPhoto
        // row expects the same.
        QTest::newRow("Adobe RGB gamma 2.2, lossy")
            << int(QImage::Format_RGB32) << adobe22 << 68 << QList<int> { 1, 4, 1 } << 10 << false;
        // Converting would round, so lossless keeps the pixels as they are: primaries unspecified,
        // identity matrix, 8 bits. The ICC profile then carries the real space, and this is the
        // one row that expects one.
        QTest::newRow("Adobe RGB gamma 2.2, lossless")
            << int(QImage::Format_RGB32) << adobe22 << 100 << QList<int> { 2, 4, 0 } << 8 << true;
        QTest::newRow("sRGB linear") << int(QImage::Format_RGB32) << QColorSpace(QColorSpace::SRgbLinear) << 68
                                     << QList<int> { 1, 8, 1 } << 8 << false;
        QTest::newRow("ProPhoto") << int(QImage::Format_RGB32) << QColorSpace(QColorSpace::ProPhotoRgb) << 68
                                  << QList<int> { 1, 13, 1 } << 10 << false;
        // The primaries can be expressed in CICP but a gamma of 1.8 cannot, so the curve is
        // changed to that of sRGB while the primaries stay at 12.
        QTest::newRow("P3 with gamma 1.8")
            << int(QImage::Format_RGBA64)
            << QColorSpace(QColorSpace::Primaries::DciP3D65, QColorSpace::TransferFunction::Gamma, 1.8f) << 68
            << QList<int> { 12, 13, 12 } << 10 << false;
        // Without a colour space nothing may be claimed about primaries or curve, so both are 2.
        // Only the matrix is set, to 1 for lossy and 0 for lossless.
        QTest::newRow("no colour space") << int(QImage::Format_RGB32) << QColorSpace() << 68 << QList<int> { 2, 2, 1 }
                                         << 8 << false;
        QTest::newRow("no colour space, lossless")
            << int(QImage::Format_RGB32) << QColorSpace() << 100 << QList<int> { 2, 2, 0 } << 8 << false;
    }
    void cicpWriting()
    {
        QFETCH(int, format);
        QFETCH(QColorSpace, colorSpace);
        QFETCH(int, quality);
        QFETCH(QList<int>, cicp);
        QFETCH(int, depth);
        QFETCH(bool, icc);
        if (quality == 100 && !avifCodecName(AVIF_CODEC_CHOICE_AOM, AVIF_CODEC_FLAG_CAN_ENCODE))
            QSKIP("lossless needs the AOM encoder");
        QImage source = plasma(QImage::Format(format));
        source.setColorSpace(colorSpace);
        bool ok = false;
        const QByteArray data = writeWithHandler(source, quality, &ok);
        QVERIFY(ok);
        LibavifRead read(data);
        QVERIFY(read.ok);
        // The extra parentheses keep the commas of the initialiser list from being taken as
        // further arguments of the macro.
        QCOMPARE((QList<int> {
                     read.image->colorPrimaries, read.image->transferCharacteristics, read.image->matrixCoefficients }),
            cicp);
        QCOMPARE(int(read.image->depth), depth);
        QCOMPARE(read.image->icc.size > 0, icc);

        // Read back, the colours are the source's, wherever the conversion went. They are
        // compared in the colour space the file carries: a detour through sRGB would clip what
        // lies outside its gamut and magnify the lossy error by the primaries' matrix.
        const QImage back = TestCommon::readImage(data);
        QVERIFY(!back.isNull());
        // An image without a colour space has nothing to be converted to, so for those rows it is
        // enough that the file reads back.
        if (colorSpace.isValid()) {
            QVERIFY(back.colorSpace().isValid());
            const QImage a = back.convertToFormat(QImage::Format_RGBX64);
            const QImage e = source.convertedToColorSpace(back.colorSpace()).convertToFormat(QImage::Format_RGBX64);
            // The images are compared with 16 bits, where one 8-bit step is 257 units: 2 steps are
            // allowed for lossless, which covers the rounding of the conversions, and 48 for
            // lossy.
            LUMO_COMPARE_IMAGES(a, e, quality == 100 ? 2 * 257 : 48 * 257);
        }
    }

    void writerRefusals_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<QString>("message");
        QTest::newRow("null") << QSize() << "No image data to save!";
        QTest::newRow("65536 wide") << QSize(65536, 1) << "Image (65536x1) is too large to save!";
        // 16385 squared is 268,468,225 pixels, above the limit of 268,435,456, though each side is
        // well within 65535. The row before it has few pixels but one side that is too long.
        QTest::newRow("256 megapixels") << QSize(
            16385, 16385) << "Image (16385x16385) will not be saved because it has more than 256 megapixels!";
    }
    void writerRefusals()
    {
        QFETCH(QSize, size);
        QFETCH(QString, message);
        // Only the header of a large image is looked at before refusing: a shared dummy will do.
        QImage image;
        // An invalid size leaves the image null, which is the case the first row is about.
        if (size.isValid()) {
            static uchar pixel[4];
            // The QImage only refers to the four bytes and neither copies nor owns them, so they
            // are static and the pixels must never be touched. This works only while the writer
            // checks the size before it converts or reads anything.
            image = QImage(pixel, size.width(), size.height(), 0, QImage::Format_RGB32);
        }
        QTest::ignoreMessage(QtWarningMsg, qPrintable(message));
        // Starts out true, so the false expected below has to come from the writer.
        bool ok = true;
        const QByteArray data = writeWithHandler(image, 68, &ok);
        QVERIFY(!ok);
        QVERIFY(data.isEmpty());
    }

    void writerWideImage()
    {
        // One pixel more than 32768: above that size the writer only warns and still saves,
        // whereas beyond 65535 it refuses, see writerRefusals_data().
        QImage wide(32769, 2, QImage::Format_RGB32);
        wide.fill(qRgb(40, 80, 120));
        QTest::ignoreMessage(QtWarningMsg,
            "Image (32769x2) has a dimension above 32768 pixels, saved AVIF may not work "
            "in other software!");
        bool ok = false;
        const QByteArray data = writeWithHandler(wide, 20, &ok);
        QVERIFY(ok);
        // Reads the file although it exceeds libavif's default limit for a side, because
        // LibavifRead switches that limit off.
        LibavifRead read(data);
        QVERIFY(read.ok);
        QCOMPARE(int(read.image->width), 32769);
    }

    void writeErrors()
    {
        QImage image = plasma(QImage::Format_RGB32, 8, 8);
        // A read-only device: nothing can be written.
        QByteArray data;
        QBuffer buffer(&data);
        buffer.open(QIODevice::ReadOnly);
        // writeWithHandler() opens its buffer for writing, so the handler is set up by hand here
        // with a device that refuses to be written to.
        QAVIFHandler handler;
        handler.setDevice(&buffer);
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^QIODevice::write")));
        // Two warnings are expected: first Qt's own about the device, then the handler's, which
        // shows that it looked at the result of the write.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Write error: ")));
        QVERIFY(!handler.write(image));
        QVERIFY(data.isEmpty());
    }

    void fullDisk()
    {
        // A small file fits in QFile's write buffer, so the write itself succeeds; only the
        // flush meets the full disk, and the writer must report that.
        QFile full(QStringLiteral("/dev/full"));
        if (!full.open(QIODevice::WriteOnly))
            QSKIP("/dev/full cannot be opened here");
        // Written through QImageWriter on a real QFile, as the buffering that hides the error
        // belongs to QFile; a QBuffer has none.
        QImageWriter writer(&full, "avif");
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Write error: ")));
        QVERIFY(!writer.write(plasma(QImage::Format_RGB32, 8, 8)));
    }
};

// The generated include that follows is needed because a class with Q_OBJECT is defined in this
// source file, and it must come after the class.
LUMO_TEST_MAIN(AvifTest)
#include "tst_avif.moc"
