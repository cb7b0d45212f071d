// SPDX-License-Identifier: MIT
// JPEG XL through Qt's plug-in loader: files made by cjxl compared with djxl's decode, the
// animation interface, header limits, truncated input, and what the writer produces checked with
// djxl, for each pixel layout and colour rule.
#include "testcommon.h"

#include "jxl/jxlhandler.h"
#include "jxl/jxlreader.h"
#include "jxl/jxlwriter.h"

#include <QBuffer>
#include <QColorSpace>
#include <QFile>
#include <QImageReader>
#include <QImageWriter>
#include <QTemporaryDir>

#include <jxl/encode.h>
#include <jxl/encode_cxx.h>

#include <climits>
#include <cstring>
#include <memory>

namespace {

// The failure messages a damaged file can end with.
bool isReadFailureMessage(const QString &message)
{
    // Texts are matched as prefixes, so the last one may be followed by further detail. The
    // truncation tests check the last warning against this list; a new failure text in the reader
    // has to be added here or those tests fail.
    static const char *const known[] = {
        "ERROR: JXL data incomplete",
        "ERROR: JXL decoding failed",
        "ERROR: JXL basic info not available",
        "ERROR: JxlDecoderGetFrameHeader failed",
        "no frames loaded by the JXL plug-in",
        "Unexpected event ",
    };
    for (const char *text : known) {
        if (message.startsWith(QLatin1String(text)))
            return true;
    }
    return false;
}

// The handler keeps a plain pointer to the buffer, which stays the caller's and has to outlive it;
// the tests therefore declare the buffer first. The buffer must come in closed, because QBuffer
// refuses setData() while it is open.
std::unique_ptr<QJpegXLHandler> handlerOn(QBuffer *buffer, const QByteArray &data)
{
    buffer->setData(data);
    buffer->open(QIODevice::ReadOnly);
    auto handler = std::make_unique<QJpegXLHandler>();
    handler->setDevice(buffer);
    return handler;
}

// Decodes JPEG XL bytes with djxl into a PNG and reads that with Qt's own PNG reader.
QImage djxlDecode(const QByteArray &data)
{
    // Starts a child process, so callers first make sure that the platform allows one, either with
    // canStartChildProcesses() or with LUMO_REQUIRE_CHILD_PROCESSES.
    return TestCommon::decodeBytesWithTool(data, QStringLiteral("jxl"), QStringLiteral("djxl"));
}

// A smooth, photo-like test picture: gradients in every channel, away from black, white and the
// edges of the gamut, so that lossy coding and conversions between gamuts stay close.
QImage gradientImage(int width, int height, QImage::Format format, bool withAlpha)
{
    // The picture is computed once at 16 bits a channel and converted at the end, so the variants
    // in different formats are the same picture at different precision.
    QImage image(width, height, QImage::Format_RGBA64);
    for (int y = 0; y < height; ++y) {
        auto *line = reinterpret_cast<QRgba64 *>(image.scanLine(y));
        for (int x = 0; x < width; ++x) {
            // Red runs from 16000 at the left edge to 46000 at the right: at width 5, x = 2 gives
            // 16000 + 2 * 30000 / 4 = 31000. qMax keeps the divisor at 1 for a picture one pixel
            // wide, where x is 0 anyway.
            const quint16 r = quint16(16000 + x * 30000 / qMax(1, width - 1));
            const quint16 g = quint16(20000 + y * 28000 / qMax(1, height - 1));
            const quint16 b = quint16(24000 + (x + y) * 20000 / qMax(1, width + height - 2));
            // Alpha falls from 65535 at the left to 25535 at the right. It does not reach 0, where
            // a premultiplied format would lose the colour altogether.
            const quint16 a = withAlpha ? quint16(65535 - (x * 40000 / qMax(1, width - 1))) : 65535;
            line[x] = QRgba64::fromRgba64(r, g, b, a);
        }
    }
    return image.convertToFormat(format);
}

// Frames written losslessly as sRGB by libjxl's own encoder, with the basic info the caller
// filled in (size, channels, orientation, animation); `pixels` are 8-bit samples, `channels` a
// pixel. The durations count only for animations.
struct LibjxlFrame
{
    // Counted in ticks of the animation's rate, not in milliseconds; a still picture passes 0.
    uint32_t duration;
    QByteArray pixels;
};

// Returns an empty array when the basic info, a frame or the output is refused, which the tests
// check before they use the data. The calls follow the order libjxl needs: basic info, then
// colour, then frames, then closing the input, and the output last.
QByteArray libjxlEncode(const JxlBasicInfo &info, uint32_t channels, const QList<LibjxlFrame> &frames)
{
    // The smart pointer destroys the encoder on each early return. The frame settings created
    // below belong to the encoder and are released with it, so they need no cleanup of their own.
    JxlEncoderPtr encoder = JxlEncoderMake(nullptr);
    if (JxlEncoderSetBasicInfo(encoder.get(), &info) != JXL_ENC_SUCCESS)
        return QByteArray();
    JxlColorEncoding encoding;
    // JXL_FALSE says that the colour is not grey, in line with the three colour channels that
    // basicInfo() sets.
    JxlColorEncodingSetToSRGB(&encoding, JXL_FALSE);
    JxlEncoderSetColorEncoding(encoder.get(), &encoding);
    JxlEncoderFrameSettings *settings = JxlEncoderFrameSettingsCreate(encoder.get(), nullptr);
    // libjxl accepts lossless frames only when the basic info has uses_original_profile set, as
    // basicInfo() does; otherwise the pixels would go through its own lossy colour transform.
    JxlEncoderSetFrameLossless(settings, JXL_TRUE);
    // The final 0 is the row alignment: rows follow each other without padding, so a frame has to
    // hold exactly width * height * channels bytes.
    const JxlPixelFormat format { channels, JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0 };
    for (const LibjxlFrame &frame : frames) {
        // A frame header with a duration makes sense only if the basic info announced an
        // animation. It is stored in the settings and used by the frame added next, so it has to
        // be set before JxlEncoderAddImageFrame.
        if (info.have_animation) {
            JxlFrameHeader header;
            JxlEncoderInitFrameHeader(&header);
            header.duration = frame.duration;
            JxlEncoderSetFrameHeader(settings, &header);
        }
        if (JxlEncoderAddImageFrame(settings, &format, frame.pixels.constData(), size_t(frame.pixels.size()))
            != JXL_ENC_SUCCESS)
            return QByteArray();
    }
    // Tells the encoder that no further frame follows. Without it the last frame could not be
    // marked as the last, and the output below would not be finished.
    JxlEncoderCloseInput(encoder.get());
    // One pass into 64 KiB is enough for the tiny pictures made here. A larger file would make
    // JxlEncoderProcessOutput ask for more room, which is not JXL_ENC_SUCCESS and so ends in an
    // empty array.
    QByteArray out(1 << 16, Qt::Uninitialized);
    auto *next = reinterpret_cast<uint8_t *>(out.data());
    size_t available = size_t(out.size());
    if (JxlEncoderProcessOutput(encoder.get(), &next, &available) != JXL_ENC_SUCCESS)
        return QByteArray();
    // The encoder counts `available` down to the bytes left over: with 65136 of 65536 left, the
    // file is 400 bytes long.
    out.resize(out.size() - qsizetype(available));
    return out;
}

// Describes 8-bit colour with three channels; a `channels` of 4 adds one extra channel of 8 bits
// for alpha. Orientation and animation keep libjxl's defaults until the caller changes them, which
// has to happen before libjxlEncode() takes the struct.
JxlBasicInfo basicInfo(int width, int height, uint32_t channels)
{
    JxlBasicInfo info;
    JxlEncoderInitBasicInfo(&info);
    info.xsize = uint32_t(width);
    info.ysize = uint32_t(height);
    info.bits_per_sample = 8;
    info.num_color_channels = 3;
    info.num_extra_channels = channels == 4 ? 1 : 0;
    info.alpha_bits = channels == 4 ? 8 : 0;
    // Keeps the samples in the file's own colour encoding instead of libjxl's internal one, a
    // precondition for the lossless frames of libjxlEncode().
    info.uses_original_profile = JXL_TRUE;
    return info;
}

// An 8 x 6 animation of flat grey frames (10, 50, 90, ...) with the tick rate, number of plays
// and durations given.
QByteArray libjxlAnimation(
    uint32_t tpsNumerator, uint32_t tpsDenominator, uint32_t loops, const QList<uint32_t> &durations)
{
    JxlBasicInfo info = basicInfo(8, 6, 3);
    info.have_animation = JXL_TRUE;
    info.animation.tps_numerator = tpsNumerator;
    info.animation.tps_denominator = tpsDenominator;
    info.animation.num_loops = loops;
    QList<LibjxlFrame> frames;
    // A frame is 8 * 6 * 3 = 144 equal bytes, so a single pixel tells which frame was read: frame
    // 1 is 40 * 1 + 10 = 50. Grey values stay within a byte for up to seven frames (250); the
    // eighth would wrap round.
    for (int i = 0; i < durations.size(); ++i)
        frames.append({ durations[i], QByteArray(8 * 6 * 3, char(40 * i + 10)) });
    return libjxlEncode(info, 3, frames);
}

// A still RGBA picture with the orientation given.
QByteArray libjxlStill(int width, int height, JxlOrientation orientation, const QByteArray &pixels)
{
    JxlBasicInfo info = basicInfo(width, height, 4);
    info.orientation = orientation;
    return libjxlEncode(info, 4, { { 0, pixels } });
}

// The length is given because the signature starts with zero bytes: taken as a C string it would
// end at the first of them and give an empty array, with which any data starts.
const QByteArray containerSignature("\0\0\0\x0cJXL \r\n\x87\n", 12);

} // namespace

class TestJxl : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void readTest_data();
    void readTest();

    void readFixture_data();
    void readFixture();
    void readByContent();
    void gammaFileCarriesItsCurve();
    void stillImage();
    void stillImageCountWithoutSurvey();
    void orientation_data();
    void orientation();

    void animation();
    void animationThroughReader();
    void animationJumps();
    void singleFrameAnimation();
    void animationTiming_data();
    void animationTiming();
    void delayArithmetic_data();
    void delayArithmetic();

    void scaledSize_data();
    void scaledSize();
    void scaledAnimation();
    void readAgainAfterReducedStage();

    void sizeLimits_data();
    void sizeLimits();
    void allocationLimit();
    void streamedRead_data();
    void streamedRead();
    void streamedAnimation();
    void streamedTruncation_data();
    void streamedTruncation();
    void readFromFileAndPipe();
    void sizelessDevice();
    void truncatedFiles_data();
    void truncatedFiles();
    void damagedFiles();

    void writeLayouts_data();
    void writeLayouts();
    void writeLossy_data();
    void writeLossy();
    void qualityClamping();
    void colorHandling_data();
    void colorHandling();
    void iccKeptWhenLossless();
    void writeRefusals_data();
    void writeRefusals();
    void shortWriteFails();
    void fullDiskFails();
};

void TestJxl::initTestCase()
{
    // djxl is only started where child processes can run; the comparisons with it are left out
    // elsewhere.
    if (TestCommon::canStartChildProcesses())
        QVERIFY2(TestCommon::haveTool(QStringLiteral("djxl")), "djxl (libjxl-tools) is needed");
    // The tests with QImageReader and QImageWriter depend on Qt having found the plug-in. If it is
    // missing, this fails once, and Qt Test then runs none of the tests, instead of reporting a
    // failure for each.
    QVERIFY(QImageReader::supportedImageFormats().contains("jxl"));
    QVERIFY(QImageWriter::supportedImageFormats().contains("jxl"));
}

// Plug-in ----------------------------------------------------------------------------------------

void TestJxl::readTest_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<bool>("expected");
    // JPEG XL data comes either as a bare codestream or wrapped in a container of boxes. The two
    // start differently, so both are tried.
    const QByteArray file = TestCommon::readFixture(QStringLiteral("jxl/rgb8-lossless.jxl"));
    const QByteArray container = TestCommon::readFixture(QStringLiteral("jxl/rgb8-container.jxl"));
    QTest::newRow("codestream") << file << true;
    QTest::newRow("container") << container << true;
    // Fixes the least amount of data that canRead() accepts at 12 bytes, the length of the
    // container's signature. The next two rows show that one byte less is refused for both kinds
    // of file, although a codestream's own marker is shorter.
    QTest::newRow("codestream, 12 bytes") << file.left(12) << true;
    QTest::newRow("codestream, 11 bytes") << file.left(11) << false;
    QTest::newRow("container, 11 bytes") << container.left(11) << false;
    // The length of 16 is spelled out because the header contains zero bytes, at which a plain
    // string would stop.
    QTest::newRow("png") << QByteArray("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) << false;
    QTest::newRow("empty") << QByteArray() << false;
}

void TestJxl::readTest()
{
    QFETCH(QByteArray, data);
    QFETCH(bool, expected);
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    QCOMPARE(QJpegXLHandler::canRead(&buffer), expected);
    // The probe has to leave the device where it was, for whoever reads next from the same
    // position: another plug-in asked about the same data, or the decoder itself.
    QCOMPARE(buffer.pos(), 0);
    QVERIFY(!QJpegXLHandler::canRead(nullptr));
}

// Reading cjxl's files -----------------------------------------------------------------------------

void TestJxl::readFixture_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("reference");
    QTest::addColumn<int>("format");
    // Tolerance is the allowed difference a channel in steps of the image's own depth: 1.0 is one
    // of 255 for an 8-bit image, 128.0 is 128 of 65535 for a 16-bit one. An 8-bit step spans 65535
    // / 255 = 257 such units, so rounding to the nearest is off by at most 128.
    QTest::addColumn<double>("tolerance");

    // Lossless files decode exactly to djxl's pixels. Lossy ones go through the same libjxl, but
    // djxl renders to the file's own encoding and we ask libjxl for sRGB: the rounding to 8 bits
    // may differ by one step.
    QTest::newRow("rgb8 lossless") << "rgb8-lossless.jxl"
                                   << "rgb8-lossless.ref.png" << int(QImage::Format_RGB32) << 0.0;
    QTest::newRow("rgba8 lossless") << "rgba8-lossless.jxl"
                                    << "rgba8-lossless.ref.png" << int(QImage::Format_ARGB32) << 0.0;
    QTest::newRow("rgb16 lossless") << "rgb16-lossless.jxl"
                                    << "rgb16-lossless.ref.png" << int(QImage::Format_RGBX64) << 0.0;
    // cjxl 0.7 keeps this file's alpha in 8 bits (so djxl cannot write it back); against the
    // 16-bit source the alpha may be off by the rounding to 8 bits, 128 of 65535.
    QTest::newRow("rgba16 lossless") << "rgba16-lossless.jxl"
                                     << "rgba16-lossless.src.png" << int(QImage::Format_RGBA64) << 128.0;
    // Grey files are expected as RGB32, with the grey repeated in three channels, and not as one
    // of Qt's grey formats.
    QTest::newRow("grey8 lossless") << "grey8-lossless.jxl"
                                    << "grey8-lossless.ref.png" << int(QImage::Format_RGB32) << 0.0;
    QTest::newRow("container") << "rgb8-container.jxl"
                               << "rgb8-container.ref.png" << int(QImage::Format_RGB32) << 0.0;
    QTest::newRow("gamma8 lossless") << "gamma8-lossless.jxl"
                                     << "gamma8-lossless.ref.png" << int(QImage::Format_RGB32) << 0.0;
    QTest::newRow("photo lossy") << "photo-lossy.jxl"
                                 << "photo-lossy.ref.png" << int(QImage::Format_RGB32) << 1.0;
    QTest::newRow("photo with alpha lossy") << "photoa-lossy.jxl"
                                            << "photoa-lossy.ref.png" << int(QImage::Format_ARGB32) << 1.0;
    QTest::newRow("grey8 lossy") << "grey8-lossy.jxl"
                                 << "grey8-lossy.ref.png" << int(QImage::Format_RGB32) << 1.0;
}

void TestJxl::readFixture()
{
    QFETCH(QString, file);
    QFETCH(QString, reference);
    QFETCH(int, format);
    QFETCH(double, tolerance);

    QString error;
    const QImage image = TestCommon::readImage(TestCommon::readFixture("jxl/" + file), "jxl", &error);
    QVERIFY2(!image.isNull(), qPrintable(error));
    // Checked apart from the pixels, because the comparison below also takes images of different
    // formats and would not notice that 16 bits had become 8.
    QCOMPARE(int(image.format()), format);
    const QImage expected(TestCommon::fixturePath("jxl/" + reference));
    QVERIFY(!expected.isNull());
    LUMO_COMPARE_IMAGES(image, expected, tolerance);
    // The gamma file keeps a colour space of its own, which gammaFileCarriesItsCurve() checks.
    if (!file.startsWith(QLatin1String("gamma")))
        QCOMPARE(image.colorSpace(), QColorSpace(QColorSpace::SRgb));
}

void TestJxl::readByContent()
{
    const QByteArray data = TestCommon::readFixture(QStringLiteral("jxl/rgb8-container.jxl"));
    QBuffer buffer;
    buffer.setData(data);
    buffer.open(QIODevice::ReadOnly);
    // No format name is passed, so the reader has to find the plug-in by the content, which goes
    // through the handler's canRead() on the first bytes.
    QImageReader reader(&buffer);
    QCOMPARE(reader.format(), QByteArray("jxl"));
    QCOMPARE(reader.size(), QSize(37, 23));
    QVERIFY(!reader.read().isNull());
}

void TestJxl::gammaFileCarriesItsCurve()
{
    // The file's colour is a gamma curve with sRGB primaries, which comes as libjxl's ICC profile.
    const QImage image = TestCommon::readImage(TestCommon::readFixture(QStringLiteral("jxl/gamma8-lossless.jxl")));
    QVERIFY(image.colorSpace().isValid());
    QCOMPARE(image.colorSpace().primaries(), QColorSpace::Primaries::SRgb);
    QCOMPARE(image.colorSpace().transferFunction(), QColorSpace::TransferFunction::Gamma);
    // An ICC profile stores numbers in fixed point, so 2.2 may come back slightly rounded.
    QVERIFY(qAbs(image.colorSpace().gamma() - 2.2f) < 0.01f);
}

void TestJxl::stillImage()
{
    QBuffer buffer;
    auto handler = handlerOn(&buffer, TestCommon::readFixture(QStringLiteral("jxl/rgba8-lossless.jxl")));
    // Has to come first: the number is -1 until something is asked of the file. Once the header
    // has been parsed it is 0, as stillImageCountWithoutSurvey() shows.
    QCOMPARE(handler->currentImageNumber(), -1);
    QCOMPARE(handler->option(QImageIOHandler::Size).toSize(), QSize(37, 23));
    QCOMPARE(handler->option(QImageIOHandler::Animation).toBool(), false);
    QCOMPARE(handler->loopCount(), 0);
    QVERIFY(!handler->option(QImageIOHandler::ImageFormat).isValid());

    QImage first;
    QVERIFY(handler->read(&first));
    QCOMPARE(handler->nextImageDelay(), 0);
    // canRead() turns false after the one picture, which ends a loop of the form "while canRead,
    // read". It does not forbid another read: the repeat below succeeds and leaves canRead() true.
    QVERIFY(!handler->canRead());
    // Further reads hand out the same picture again.
    QImage second;
    QVERIFY(handler->read(&second));
    QCOMPARE(second, first);
    QVERIFY(handler->canRead());
    QCOMPARE(handler->imageCount(), 1);
    QCOMPARE(handler->currentImageNumber(), 0);
    QVERIFY(!handler->jumpToImage(1));
    QVERIFY(handler->jumpToImage(0));
}

void TestJxl::stillImageCountWithoutSurvey()
{
    QByteArray data = TestCommon::readFixture(QStringLiteral("jxl/rgb8-lossless.jxl"));
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    // Uses the reader without the handler, to look at its state. A still picture is known to have
    // one image from the header alone, so counting must leave the state at HeaderKnown and not go
    // on into the frames.
    JpegXL::Reader reader;
    QCOMPARE(reader.imageCount(&buffer), 1);
    QCOMPARE(reader.state(), JpegXL::Reader::HeaderKnown);
    QCOMPARE(reader.currentImageNumber(), 0);
}

void TestJxl::orientation_data()
{
    QTest::addColumn<int>("orientation");
    // The size as shown. The stored picture is 5 x 3 in each row; a transposition or a quarter
    // turn swaps the sides, a half turn does not.
    QTest::addColumn<QSize>("size");
    QTest::newRow("identity") << int(JXL_ORIENT_IDENTITY) << QSize(5, 3);
    QTest::newRow("rotate 180") << int(JXL_ORIENT_ROTATE_180) << QSize(5, 3);
    QTest::newRow("transpose") << int(JXL_ORIENT_TRANSPOSE) << QSize(3, 5);
    QTest::newRow("rotate 90 clockwise") << int(JXL_ORIENT_ROTATE_90_CW) << QSize(3, 5);
    QTest::newRow("rotate 90 anticlockwise") << int(JXL_ORIENT_ROTATE_90_CCW) << QSize(3, 5);
}

void TestJxl::orientation()
{
    // libjxl hands frames out upright: a rotated file's sides are swapped, and the pixels are
    // those djxl shows.
    QFETCH(int, orientation);
    QFETCH(QSize, size);
    QByteArray pixels;
    for (int y = 0; y < 3; ++y) {
        for (int x = 0; x < 5; ++x) {
            // Red depends on x alone and green on y alone, so no two pixels are equal and a wrong
            // turn or mirroring shows up. The last pixel, x = 4 and y = 2, is (200, 200, 80); no
            // value exceeds 255.
            const char rgba[] = { char(x * 50), char(y * 100), char(x * 10 + y * 20), char(255) };
            pixels.append(rgba, 4);
        }
    }
    const QByteArray data = libjxlStill(5, 3, JxlOrientation(orientation), pixels);
    QVERIFY(!data.isEmpty());
    QBuffer buffer;
    auto handler = handlerOn(&buffer, data);
    QCOMPARE(handler->option(QImageIOHandler::Size).toSize(), size);
    QImage image;
    QVERIFY(handler->read(&image));
    QCOMPARE(image.size(), size);
    // Stands after the checks of the size, so that these still run where djxl cannot be started.
    LUMO_REQUIRE_CHILD_PROCESSES(); // djxl's pixels
    LUMO_COMPARE_IMAGES(image, djxlDecode(data), 0);
}

// Animations -------------------------------------------------------------------------------------

void TestJxl::animation()
{
    QBuffer buffer;
    auto handler = handlerOn(&buffer, TestCommon::readFixture(QStringLiteral("jxl/anim-lossless.jxl")));
    QCOMPARE(handler->option(QImageIOHandler::Animation).toBool(), true);
    QCOMPARE(handler->imageCount(), 3);
    // -1 is Qt's way of saying that the animation repeats for ever.
    QCOMPARE(handler->loopCount(), -1);
    const int delays[] = { 100, 200, 300 };
    for (int i = 0; i < 3; ++i) {
        QVERIFY(handler->canRead());
        // The number is that of the frame the next read gives, not of the last one read. That is
        // why it is 1 after frame 0 has been read again at the end of this test.
        QCOMPARE(handler->currentImageNumber(), i);
        QImage frame;
        QVERIFY(handler->read(&frame));
        QCOMPARE(frame.format(), QImage::Format_ARGB32);
        // Asked after the read, the delay belongs to the frame just handed out: how long to show
        // it before the next.
        QCOMPARE(handler->nextImageDelay(), delays[i]);
        const QImage expected(TestCommon::fixturePath(QStringLiteral("jxl/anim-lossless.ref.%1.png").arg(i)));
        LUMO_COMPARE_IMAGES(frame, expected, 0);
    }
    // After the last frame nothing more is offered, and the next read starts over.
    QVERIFY(!handler->canRead());
    QImage again;
    QVERIFY(handler->read(&again));
    LUMO_COMPARE_IMAGES(again, QImage(TestCommon::fixturePath(QStringLiteral("jxl/anim-lossless.ref.0.png"))), 0);
    QCOMPARE(handler->currentImageNumber(), 1);
}

void TestJxl::animationThroughReader()
{
    QBuffer buffer;
    buffer.setData(TestCommon::readFixture(QStringLiteral("jxl/anim-lossless.jxl")));
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "jxl");
    QVERIFY(reader.supportsAnimation());
    QCOMPARE(reader.imageCount(), 3);
    QCOMPARE(reader.loopCount(), -1);
    int frames = 0;
    int total = 0;
    while (reader.canRead()) {
        const QImage frame = reader.read();
        QVERIFY(!frame.isNull());
        total += reader.nextImageDelay();
        ++frames;
        // Bounds the loop: if canRead() stayed true after the last frame, reads would start over
        // and the loop would not end.
        QVERIFY(frames <= 3);
    }
    QCOMPARE(frames, 3);
    // The sum of the three frames' delays, 100 + 200 + 300 milliseconds.
    QCOMPARE(total, 600);
}

void TestJxl::animationJumps()
{
    QBuffer buffer;
    auto handler = handlerOn(&buffer, TestCommon::readFixture(QStringLiteral("jxl/anim-lossless.jxl")));
    const auto reference
        = [](int i) { return QImage(TestCommon::fixturePath(QStringLiteral("jxl/anim-lossless.ref.%1.png").arg(i))); };
    // Frames are numbered from 0, so for three frames -1 and 3 are the nearest numbers out of
    // range. A refused jump must leave the handler usable for the jumps that follow.
    QVERIFY(!handler->jumpToImage(-1));
    QVERIFY(!handler->jumpToImage(3));
    QImage frame;

    // Forwards by skipping, backwards by restarting.
    QVERIFY(handler->jumpToImage(2));
    QCOMPARE(handler->currentImageNumber(), 2);
    QVERIFY(handler->read(&frame));
    LUMO_COMPARE_IMAGES(frame, reference(2), 0);
    // The delay has to be that of the frame jumped to, not the one of frame 0 or a sum over the
    // skipped frames.
    QCOMPARE(handler->nextImageDelay(), 300);
    // The decoder stands after frame 2 and cannot step back: it starts again and skips frame 0 to
    // reach frame 1.
    QVERIFY(handler->jumpToImage(1));
    QVERIFY(handler->read(&frame));
    LUMO_COMPARE_IMAGES(frame, reference(1), 0);

    // Back to the frame just read: it is handed out again, and reading goes on after it.
    QVERIFY(handler->jumpToImage(1));
    QVERIFY(handler->read(&frame));
    LUMO_COMPARE_IMAGES(frame, reference(1), 0);
    QCOMPARE(handler->currentImageNumber(), 2);
    // Shows that handing frame 1 out a second time did not disturb the decoder, which still stands
    // before frame 2.
    QVERIFY(handler->read(&frame));
    LUMO_COMPARE_IMAGES(frame, reference(2), 0);

    // From the end to frame 0, and jumpToNextImage past frame 0.
    QVERIFY(handler->jumpToImage(0));
    QVERIFY(handler->jumpToNextImage());
    QCOMPARE(handler->currentImageNumber(), 1);
    QVERIFY(handler->read(&frame));
    LUMO_COMPARE_IMAGES(frame, reference(1), 0);
    // Stepping past the last frame wraps to frame 0.
    QVERIFY(handler->jumpToNextImage());
    QCOMPARE(handler->currentImageNumber(), 0);
    QVERIFY(handler->read(&frame));
    LUMO_COMPARE_IMAGES(frame, reference(0), 0);
}

void TestJxl::singleFrameAnimation()
{
    QBuffer buffer;
    auto handler = handlerOn(&buffer, TestCommon::readFixture(QStringLiteral("jxl/anim-single.jxl")));
    // At this point the answer comes from the header, which says animation. That there is one
    // frame comes out when the frames are counted, so the same question gets the other answer
    // after imageCount().
    QCOMPARE(handler->option(QImageIOHandler::Animation).toBool(), true);
    // Has to be announced before the call that prints it. Qt Test also fails the test if the
    // message does not come, so this checks the warning as well as hiding it.
    QTest::ignoreMessage(QtWarningMsg, "JXL file was marked as animation but it has only one frame.");
    QCOMPARE(handler->imageCount(), 1);
    QCOMPARE(handler->option(QImageIOHandler::Animation).toBool(), false);
    // Once found to have one frame, the file is treated as a still picture in the rest too: no
    // repeats and no delay.
    QCOMPARE(handler->loopCount(), 0);
    QImage frame;
    QVERIFY(handler->read(&frame));
    QCOMPARE(handler->nextImageDelay(), 0);
    LUMO_COMPARE_IMAGES(frame, QImage(TestCommon::fixturePath(QStringLiteral("jxl/anim-single.ref.png"))), 0);
}

void TestJxl::animationTiming_data()
{
    QTest::addColumn<uint>("numerator");
    QTest::addColumn<uint>("denominator");
    QTest::addColumn<uint>("loops");
    QTest::addColumn<uint>("duration");
    QTest::addColumn<int>("delay");
    QTest::addColumn<int>("loopCount");
    // The delay in milliseconds is duration * 1000 * denominator / numerator: 100 * 1000 / 1000 =
    // 100, then 30 * 1000 / 30 = 1000, then 1000 * 1001 / 30000 = 33.37, rounded to 33. The file
    // stores plays and Qt wants repeats, so 3 plays become 2 and 1 becomes 0, while 0 plays mean
    // endless, Qt's -1.
    QTest::newRow("1000/1, 100 ticks") << 1000u << 1u << 0u << 100u << 100 << -1;
    QTest::newRow("30/1, 30 ticks, 3 plays") << 30u << 1u << 3u << 30u << 1000 << 2;
    QTest::newRow("30000/1001, 1 tick, 1 play") << 30000u << 1001u << 1u << 1u << 33 << 0;
}

void TestJxl::animationTiming()
{
    QFETCH(uint, numerator);
    QFETCH(uint, denominator);
    QFETCH(uint, loops);
    QFETCH(uint, duration);
    QFETCH(int, delay);
    QFETCH(int, loopCount);
    // Several frames are needed, because an animation with one frame is turned into a still
    // picture and would lose its loop count and delay.
    const QByteArray data = libjxlAnimation(numerator, denominator, loops, { duration, duration, duration });
    QVERIFY(!data.isEmpty());
    QBuffer buffer;
    auto handler = handlerOn(&buffer, data);
    QCOMPARE(handler->imageCount(), 3);
    QCOMPARE(handler->loopCount(), loopCount);
    QImage frame;
    QVERIFY(handler->read(&frame));
    QCOMPARE(handler->nextImageDelay(), delay);
    QCOMPARE(frame.pixel(0, 0), qRgb(10, 10, 10));
    QVERIFY(handler->read(&frame));
    // Looks at the corner opposite to the one checked in frame 0; the second frame's grey is 40 +
    // 10 = 50.
    QCOMPARE(frame.pixel(7, 5), qRgb(50, 50, 50));
}

void TestJxl::delayArithmetic_data()
{
    QTest::addColumn<uint>("duration");
    QTest::addColumn<uint>("numerator");
    QTest::addColumn<uint>("denominator");
    QTest::addColumn<int>("delay");
    // Tick rates of 0 cannot be stored in a file, but the arithmetic must not divide by them.
    QTest::newRow("numerator 0") << 5u << 0u << 1u << 0;
    QTest::newRow("denominator 0") << 5u << 100u << 0u << 0;
    // 1 * 1000 * 1 / 3 is 333.33, which rounds down; in the next row 1000 / 2000 is exactly 0.5,
    // which goes up to 1.
    QTest::newRow("rounds to nearest") << 1u << 3u << 1u << 333;
    QTest::newRow("rounds half up") << 1u << 2000u << 1u << 1;
    // The product 4294967295 * 1000 * 4294967295 is about 1.8e22 and exceeds even 64 bits (about
    // 1.8e19), so the limit has to be applied without the multiplication wrapping round to some
    // small delay.
    QTest::newRow("saturates") << 0xffffffffu << 1u << 0xffffffffu << INT_MAX;
}

void TestJxl::delayArithmetic()
{
    QFETCH(uint, duration);
    QFETCH(uint, numerator);
    QFETCH(uint, denominator);
    QFETCH(int, delay);
    QCOMPARE(JpegXL::frameDelay(duration, numerator, denominator), delay);
    // These checks do not depend on the row. Repeats are plays less one, with 0 plays as endless;
    // 4294967295 plays would give 4294967294 repeats, which does not fit in an int and is capped.
    QCOMPARE(JpegXL::loopCountFromPlays(0), -1);
    QCOMPARE(JpegXL::loopCountFromPlays(3), 2);
    QCOMPARE(JpegXL::loopCountFromPlays(0xffffffffu), INT_MAX);
}

// Hostile input ----------------------------------------------------------------------------------

// Reads at a requested size ---------------------------------------------------------------------

namespace {

QImage readJxl(const QString &fixture, const QSize &scaledSize = QSize())
{
    QBuffer buffer;
    buffer.setData(TestCommon::readFixture(QStringLiteral("jxl/") + fixture));
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "jxl");
    if (scaledSize.isValid())
        reader.setScaledSize(scaledSize);
    return reader.read();
}

} // namespace

// The image comes back at exactly the requested size, in the format of a full read, looking
// like that full read scaled with Qt::SmoothTransformation. Where the request is at most an
// eighth of the picture on both sides a lossy file stops at its 1:8 stage, which libjxl
// upsamples into the picture's size: that reduction, scaled, may differ from the full image
// scaled by 3 on average in 8-bit units and by at most 48 on the shapes' sharp edges. Every
// other request decodes whole, then scales: the same pixels as Qt's scaling of a full read.
void TestJxl::scaledSize_data()
{
    QTest::addColumn<QString>("fixture");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<bool>("reducedStageMayServe");
    QTest::newRow("lossy, an eighth") << "still-lossy.jxl" << QSize(40, 30) << true;
    QTest::newRow("lossy, other proportions within an eighth") << "still-lossy.jxl" << QSize(16, 30) << true;
    QTest::newRow("lossy, a column more than an eighth") << "still-lossy.jxl" << QSize(41, 30) << false;
    QTest::newRow("lossy, larger than the picture") << "still-lossy.jxl" << QSize(400, 300) << false;
    QTest::newRow("lossless, an eighth") << "still-lossless.jxl" << QSize(16, 12) << false;
    QTest::newRow("16-bit") << "rgb16-lossless.jxl" << QSize(10, 6) << false;
    QTest::newRow("16-bit with alpha") << "rgba16-lossless.jxl" << QSize(7, 9) << false;
    QTest::newRow("alpha") << "rgba8-lossless.jxl" << QSize(10, 6) << false;
    QTest::newRow("grey, lossy") << "grey8-lossy.jxl" << QSize(20, 20) << false;
}

void TestJxl::scaledSize()
{
    QFETCH(QString, fixture);
    QFETCH(QSize, size);
    QFETCH(bool, reducedStageMayServe);
    const QImage full = readJxl(fixture);
    QVERIFY(!full.isNull());
    const QImage image = readJxl(fixture, size);
    QCOMPARE(image.size(), size);
    QCOMPARE(image.format(), full.format());
    QCOMPARE(image.colorSpace(), full.colorSpace());
    const QImage expected = full.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    if (reducedStageMayServe)
        LUMO_COMPARE_IMAGES_ON_AVERAGE(image, expected, 3, 48);
    else
        LUMO_COMPARE_IMAGES(image, expected, 0);
}

// Animation frames are decoded whole (a later frame may be drawn over an earlier one) and each
// is scaled; delays and the frame order are those of a full read.
void TestJxl::scaledAnimation()
{
    const QSize size(20, 15);
    QBuffer buffer;
    auto handler = handlerOn(&buffer, TestCommon::readFixture(QStringLiteral("jxl/anim-lossless.jxl")));
    QVERIFY(handler->supportsOption(QImageIOHandler::ScaledSize));
    QVERIFY(!handler->option(QImageIOHandler::ScaledSize).isValid());
    handler->setOption(QImageIOHandler::ScaledSize, size);
    QCOMPARE(handler->option(QImageIOHandler::ScaledSize).toSize(), size);
    // Size is still the picture's.
    QCOMPARE(handler->option(QImageIOHandler::Size).toSize(), QSize(40, 30));
    const int delays[] = { 100, 200, 300 };
    for (int i = 0; i < 3; ++i) {
        QImage frame;
        QVERIFY(handler->read(&frame));
        QCOMPARE(frame.size(), size);
        QCOMPARE(frame.format(), QImage::Format_ARGB32);
        QCOMPARE(handler->nextImageDelay(), delays[i]);
        const QImage whole(TestCommon::fixturePath(QStringLiteral("jxl/anim-lossless.ref.%1.png").arg(i)));
        LUMO_COMPARE_IMAGES(frame,
            whole.convertToFormat(QImage::Format_ARGB32).scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation),
            0);
    }
}

// A read that stopped at a reduced stage is not handed out again for a later read without the
// request: that read decodes the picture whole.
void TestJxl::readAgainAfterReducedStage()
{
    const QImage full = readJxl(QStringLiteral("still-lossy.jxl"));
    QBuffer buffer;
    auto handler = handlerOn(&buffer, TestCommon::readFixture(QStringLiteral("jxl/still-lossy.jxl")));
    handler->setOption(QImageIOHandler::ScaledSize, QSize(40, 30));
    QImage small;
    QVERIFY(handler->read(&small));
    QCOMPARE(small.size(), QSize(40, 30));
    handler->setOption(QImageIOHandler::ScaledSize, QSize());
    QImage whole;
    QVERIFY(handler->read(&whole));
    LUMO_COMPARE_IMAGES(whole, full, 0);
}

void TestJxl::sizeLimits_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<QString>("message");
    // 16384 * 16384 is 268435456, exactly 256 * 1024 * 1024, and still allowed; one more row of
    // pixels goes over. The two rows after that have few pixels but a side of 65536, which is
    // refused by itself.
    QTest::newRow("16384x16384") << "size-16384x16384.jxl" << QSize(16384, 16384) << QString();
    QTest::newRow("16384x16385") << "size-16384x16385.jxl" << QSize()
                                 << "JXL image (16384x16385) is bigger than security limit 256 megapixels";
    QTest::newRow("65536x1") << "size-65536x1.jxl" << QSize() << "JXL image (65536x1) is too large";
    QTest::newRow("1x65536") << "size-1x65536.jxl" << QSize() << "JXL image (1x65536) is too large";
}

void TestJxl::sizeLimits()
{
    QFETCH(QString, file);
    QFETCH(QSize, size);
    QFETCH(QString, message);
    QBuffer buffer;
    auto handler = handlerOn(&buffer, TestCommon::readFixture("jxl/" + file));
    // True even for the files refused below, because the header's size has not been looked at yet;
    // asking for the size does that, and prints the warning.
    QVERIFY(handler->canRead());
    if (!message.isEmpty())
        QTest::ignoreMessage(QtWarningMsg, qPrintable(message));
    QCOMPARE(handler->option(QImageIOHandler::Size).toSize(), size);
    // A refusal lasts: later calls report an unreadable file with no images and leave the caller's
    // image null, and no second warning is announced here.
    if (!message.isEmpty()) {
        QVERIFY(!handler->canRead());
        QCOMPARE(handler->imageCount(), 0);
        QImage image;
        QVERIFY(!handler->read(&image));
        QVERIFY(image.isNull());
    }
}

void TestJxl::allocationLimit()
{
    // A 1024 x 1024 frame needs 4 MiB: above a host's limit of 1 MiB it is refused before libjxl
    // decodes any pixel, and the handler stays failed.
    QImage flat(1024, 1024, QImage::Format_RGB32);
    flat.fill(qRgb(30, 60, 90));
    bool ok = false;
    const QByteArray data = TestCommon::writeImage(flat, "jxl", 100, &ok);
    QVERIFY(ok);
    // The limit applies to the whole process, so it is saved here and put back for the tests that
    // follow.
    const int previous = QImageReader::allocationLimit();
    QImageReader::setAllocationLimit(1);
    QBuffer buffer;
    auto handler = handlerOn(&buffer, data);
    QImage image;
    // Two warnings are expected: Qt's own, from its check of the allocation, and then the
    // plug-in's.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("QImageIOHandler: Rejecting image"));
    QTest::ignoreMessage(QtWarningMsg, "Memory cannot be allocated");
    const bool read = handler->read(&image);
    // Restored before the first QVERIFY after the read, since a failing QVERIFY returns at once
    // and would leave the low limit in force.
    QImageReader::setAllocationLimit(previous);
    QVERIFY(!read);
    QVERIFY(image.isNull());
    QVERIFY(!handler->canRead());
    // The same bytes decode under the previous limit, so it was the limit that made the read fail
    // and not the data.
    QVERIFY(!TestCommon::readImage(data, "jxl").isNull());
}

// Files read piece by piece ----------------------------------------------------------------------

// A device like a file over the bytes after a few bytes of something else, positioned at the
// JPEG XL data, handing out at most chunk bytes a read.
std::unique_ptr<TestCommon::RandomAccessDevice> fileLikeDevice(const QByteArray &data, qint64 chunk, int prefix)
{
    // The bytes before the data are not JPEG XL, so a handler that went back to position 0 instead
    // of to where it was given the device would fail on them.
    auto device = std::make_unique<TestCommon::RandomAccessDevice>(QByteArray(prefix, 'x') + data, chunk);
    device->seek(prefix);
    return device;
}

void TestJxl::streamedRead_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<qint64>("chunk");
    QTest::addColumn<int>("prefix");
    for (const char *file : { "rgb8-lossless.jxl", "rgba16-lossless.jxl", "rgb8-container.jxl", "photoa-lossy.jxl",
             "grey8-lossy.jxl", "gamma8-lossless.jxl" }) {
        // The casts matter: the type streamed in has to be exactly the column's, and a plain 33
        // would be an int. The first row has pieces of 33 bytes from position 0, the second larger
        // pieces from an offset of 13.
        QTest::addRow("%s, 33-byte reads", file) << QString::fromLatin1(file) << qint64(33) << 0;
        QTest::addRow("%s, 1000-byte reads after 13 other bytes", file)
            << QString::fromLatin1(file) << qint64(1000) << 13;
    }
}

void TestJxl::streamedRead()
{
    // Read a few bytes at a time, as libjxl asks for them, a file gives the very image that the
    // same bytes give from memory.
    QFETCH(QString, file);
    QFETCH(qint64, chunk);
    QFETCH(int, prefix);
    const QByteArray data = TestCommon::readFixture("jxl/" + file);
    // The memory path serves as the reference here; readFixture() compares that one with djxl's
    // pixels.
    const QImage expected = TestCommon::readImage(data, "jxl");
    QVERIFY(!expected.isNull());
    auto device = fileLikeDevice(data, chunk, prefix);
    QJpegXLHandler handler;
    handler.setDevice(device.get());
    QVERIFY(handler.canRead());
    QCOMPARE(handler.option(QImageIOHandler::Size).toSize(), expected.size());
    QImage image;
    QVERIFY(handler.read(&image));
    QCOMPARE(image.format(), expected.format());
    QCOMPARE(image.colorSpace(), expected.colorSpace());
    LUMO_COMPARE_IMAGES(image, expected, 0);
    // A still image is handed out again without going back to the device.
    QImage again;
    QVERIFY(handler.read(&again));
    QCOMPARE(again, image);
}

void TestJxl::streamedAnimation()
{
    // Every restart reads the file again from where the handler found it, not from the
    // device's start: frames after the last one, and jumps backwards, must still be right.
    auto device = fileLikeDevice(TestCommon::readFixture(QStringLiteral("jxl/anim-lossless.jxl")), 5, 11);
    QJpegXLHandler handler;
    handler.setDevice(device.get());
    const auto reference
        = [](int i) { return QImage(TestCommon::fixturePath(QStringLiteral("jxl/anim-lossless.ref.%1.png").arg(i))); };
    QCOMPARE(handler.imageCount(), 3);
    QCOMPARE(handler.loopCount(), -1);
    const int delays[] = { 100, 200, 300 };
    QImage frame;
    // The second pass begins after canRead() has turned false, so its first read makes the handler
    // go back to offset 11 and decode from there.
    for (int pass = 0; pass < 2; ++pass) {
        for (int i = 0; i < 3; ++i) {
            QVERIFY(handler.read(&frame));
            QCOMPARE(handler.nextImageDelay(), delays[i]);
            LUMO_COMPARE_IMAGES(frame, reference(i), 0);
        }
        QVERIFY(!handler.canRead());
    }
    QVERIFY(handler.jumpToImage(2));
    QVERIFY(handler.read(&frame));
    LUMO_COMPARE_IMAGES(frame, reference(2), 0);
    QVERIFY(handler.jumpToImage(1));
    QVERIFY(handler.read(&frame));
    LUMO_COMPARE_IMAGES(frame, reference(1), 0);
}

void TestJxl::streamedTruncation_data()
{
    QTest::addColumn<QString>("file");
    for (const char *file : { "rgb8-lossless.jxl", "rgb8-container.jxl", "photoa-lossy.jxl", "anim-lossless.jxl" })
        QTest::newRow(file) << QString::fromLatin1(file);
}

void TestJxl::streamedTruncation()
{
    // Every cut of a file fails when read piece by piece as it does from memory: the decoder
    // learns that the file ended only when the last piece has been given, and then answers as
    // for the whole file.
    QFETCH(QString, file);
    const QByteArray data = TestCommon::readFixture("jxl/" + file);
    // Spreads the cuts over the file: 6100 bytes give a step of 100 and the lengths 1, 101, 201
    // and so on. Below 122 bytes the step is 1. The loop stops short of the full length, so the
    // complete file is not among the cuts.
    const int step = qMax<int>(1, int(data.size()) / 61);
    for (int length = 1; length < data.size(); length += step) {
        const QByteArray cut = data.left(length);
        QBuffer buffer;
        auto fromMemory = handlerOn(&buffer, cut);
        auto device = fileLikeDevice(cut, 16, 3);
        QJpegXLHandler streamed;
        streamed.setDevice(device.get());
        TestCommon::MessageCapture capture;
        QImage memoryImage;
        QImage streamedImage;
        // A cut animation may still give its first frames, so the two ways of reading are compared
        // read by read until both fail. Four reads go one past the three frames of the animation.
        for (int i = 0; i < 4; ++i) {
            const bool memoryRead = fromMemory->read(&memoryImage);
            const bool streamedRead = streamed.read(&streamedImage);
            QCOMPARE(streamedRead, memoryRead);
            if (!streamedRead)
                break;
            QCOMPARE(streamedImage, memoryImage);
        }
        QVERIFY2(!streamed.canRead(), qPrintable(QString::number(length)));
        // A failure sets the count to 0, even if some frames had been handed out before it.
        QCOMPARE(streamed.imageCount(), 0);
        // A cut too short to be recognised is refused without a message, so there may be no last
        // message to look at.
        if (JpegXL::hasSignature(cut))
            QVERIFY2(isReadFailureMessage(capture.messages().last()), qPrintable(capture.messages().last()));
    }
}

void TestJxl::readFromFileAndPipe()
{
    // A pipe cannot seek back for a restart: it is read whole.
    QList<QImage> frames;
    for (int i = 0; i < 3; ++i)
        frames << QImage(TestCommon::fixturePath(QStringLiteral("jxl/anim-lossless.ref.%1.png").arg(i)));
    LUMO_CHECK_ANIMATION_FROM_FILE_AND_PIPE(QStringLiteral("jxl/anim-lossless.jxl"), "jxl", frames, 0);
}

void TestJxl::sizelessDevice()
{
    // A random-access device that reports no size (as some special files do) still has all its
    // data read: chunks there would end the input at the first one.
    struct Sizeless : TestCommon::RandomAccessDevice
    {
        using RandomAccessDevice::RandomAccessDevice;
        // Claims to be empty while reads still deliver data, 100 bytes at a time as constructed
        // below.
        qint64 size() const override { return 0; }
    };
    const QByteArray data = TestCommon::readFixture(QStringLiteral("jxl/anim-lossless.jxl"));
    Sizeless device(data, 100);
    QJpegXLHandler handler;
    handler.setDevice(&device);
    QCOMPARE(handler.imageCount(), 3);
    QImage frame;
    // The fourth read starts the animation over, and 3 % 3 picks frame 0 as its reference, so a
    // restart is covered as well.
    for (int i = 0; i < 4; ++i) {
        QVERIFY(handler.read(&frame));
        LUMO_COMPARE_IMAGES(
            frame, QImage(TestCommon::fixturePath(QStringLiteral("jxl/anim-lossless.ref.%1.png").arg(i % 3))), 0);
    }
}

void TestJxl::truncatedFiles_data()
{
    QTest::addColumn<QString>("file");
    for (const char *file :
        { "rgb8-lossless.jxl", "rgb8-container.jxl", "photoa-lossy.jxl", "rgb16-lossless.jxl", "anim-lossless.jxl" })
        QTest::newRow(file) << QString::fromLatin1(file);
}

void TestJxl::truncatedFiles()
{
    QFETCH(QString, file);
    const QByteArray data = TestCommon::readFixture("jxl/" + file);
    QVERIFY(!data.isEmpty());
    const int step = qMax<int>(1, int(data.size()) / 97);
    for (int length = 1; length < data.size(); length += step) {
        QBuffer buffer;
        auto handler = handlerOn(&buffer, data.left(length));
        TestCommon::MessageCapture capture;
        QImage image;
        int reads = 0;
        // The bound is needed because reads of a complete file start over and go on succeeding.
        // Four successes therefore mean that the cut went unnoticed: even the animation has just
        // three frames.
        while (reads < 4 && handler->read(&image))
            ++reads;
        const bool failed = reads < 4;
        QVERIFY2(failed, qPrintable(QStringLiteral("a file cut at %1 bytes read as complete").arg(length)));
        QVERIFY2(!handler->canRead(), qPrintable(QString::number(length)));
        QCOMPARE(handler->imageCount(), 0);
        // Every failure names itself, except the bare refusal of what is not JPEG XL at all.
        if (JpegXL::hasSignature(data.left(length))) {
            QVERIFY2(!capture.messages().isEmpty(), qPrintable(QString::number(length)));
            QVERIFY2(isReadFailureMessage(capture.messages().last()), qPrintable(capture.messages().last()));
        }
    }
}

void TestJxl::damagedFiles()
{
    // Bytes overwritten all through the file: whatever libjxl makes of it, no crash, no hang,
    // and a failed read hands out nothing.
    const QByteArray data = TestCommon::readFixture(QStringLiteral("jxl/anim-lossless.jxl"));
    // Leaves the first two bytes as they are and then changes one byte in each 37, with a fresh
    // copy and a fresh handler for each position.
    for (int position = 2; position < data.size(); position += 37) {
        QByteArray damaged = data;
        // An exclusive or with a value other than 0 changes the byte whatever it was, whereas a
        // fixed value might happen to equal it.
        damaged[position] = char(damaged[position] ^ 0x5a);
        QBuffer buffer;
        auto handler = handlerOn(&buffer, damaged);
        TestCommon::MessageCapture capture;
        // Five reads go through the three frames and on into a second pass, so damage is also met
        // after a restart.
        for (int i = 0; i < 5; ++i) {
            QImage image;
            if (!handler->read(&image)) {
                QVERIFY(image.isNull());
                QVERIFY(!handler->canRead());
                QVERIFY(!capture.messages().isEmpty());
                break;
            }
            // Damaged pixels may come out wrong, but a frame that is handed out must have the
            // animation's size.
            QCOMPARE(image.size(), QSize(40, 30));
        }
    }
}

// Writing ----------------------------------------------------------------------------------------

void TestJxl::writeLayouts_data()
{
    QTest::addColumn<int>("source");
    QTest::addColumn<int>("width");
    // Says whether the file must start with the container's signature. That is expected in exactly
    // the rows written with 16 bits a channel; the 8-bit ones are bare codestreams.
    QTest::addColumn<bool>("container");
    QTest::addColumn<int>("readBack");
    // Each row of the layout table, written losslessly: djxl must give back the very pixels.
    QTest::newRow("RGB32, width 3 (packed copy)")
        << int(QImage::Format_RGB32) << 3 << false << int(QImage::Format_RGB32);
    // QImage pads its lines to a multiple of 4 bytes. Four pixels of 3 bytes fill 12 bytes without
    // padding, so the lines can be used as they are; three pixels take 9 bytes in a line of 12 and
    // have to be packed.
    QTest::newRow("RGB888, width 4 (no copy)") << int(QImage::Format_RGB888) << 4 << false << int(QImage::Format_RGB32);
    QTest::newRow("RGB888, width 3") << int(QImage::Format_RGB888) << 3 << false << int(QImage::Format_RGB32);
    QTest::newRow("ARGB32") << int(QImage::Format_ARGB32) << 7 << false << int(QImage::Format_ARGB32);
    QTest::newRow("ARGB32 premultiplied")
        << int(QImage::Format_ARGB32_Premultiplied) << 7 << false << int(QImage::Format_ARGB32);
    QTest::newRow("Grayscale8") << int(QImage::Format_Grayscale8) << 5 << false << int(QImage::Format_RGB32);
    QTest::newRow("Indexed8 with alpha in its colours")
        << int(QImage::Format_Indexed8) << 5 << false << int(QImage::Format_ARGB32);
    QTest::newRow("RGBX64") << int(QImage::Format_RGBX64) << 5 << true << int(QImage::Format_RGBX64);
    QTest::newRow("RGBA64") << int(QImage::Format_RGBA64) << 5 << true << int(QImage::Format_RGBA64);
    QTest::newRow("Grayscale16") << int(QImage::Format_Grayscale16) << 6 << true << int(QImage::Format_RGBX64);
    // Ten bits a channel do not fit in the 8-bit layout, so this is stored and read back with 16.
    QTest::newRow("RGB30") << int(QImage::Format_RGB30) << 6 << true << int(QImage::Format_RGBX64);
    QTest::newRow("RGBA32FPx4") << int(QImage::Format_RGBA32FPx4) << 6 << true << int(QImage::Format_RGBA64);
}

void TestJxl::writeLayouts()
{
    QFETCH(int, source);
    QFETCH(int, width);
    QFETCH(bool, container);
    QFETCH(int, readBack);
    const auto format = QImage::Format(source);
    // Alpha is asked for in each row, and the formats without an alpha channel drop it in the
    // conversion. Whether the file has alpha thus follows from the format.
    QImage image = gradientImage(width, 5, format, true);
    image.setColorSpace(QColorSpace(QColorSpace::SRgb));

    bool ok = false;
    const QByteArray data = TestCommon::writeImage(image, "jxl", 100, &ok);
    QVERIFY(ok);
    QCOMPARE(data.startsWith(containerSignature), container);

    // What was handed to the encoder: the source in the layout's format.
    const bool alpha = image.hasAlphaChannel();
    const bool deep = JpegXL::depthClassOf(image) == JpegXL::DepthClass::SixteenBit;
    const QImage::Format layout = deep ? (alpha ? QImage::Format_RGBA64 : QImage::Format_RGBX64)
                                       : (alpha ? QImage::Format_RGBA8888 : QImage::Format_RGB888);
    // Doing the conversion here puts its rounding, such as that of undoing premultiplied alpha,
    // into the expected pixels. That is why the comparisons below can ask for no difference at
    // all.
    const QImage written = image.convertToFormat(layout);

    if (TestCommon::canStartChildProcesses()) {
        const QImage decoded = djxlDecode(data);
        QVERIFY(!decoded.isNull());
        // Qt holds a picture with 16 bits a channel in 64 bits a pixel and one with 8 bits in at
        // most 32, so this tells whether the file kept its depth.
        QCOMPARE(decoded.depth() > 32, deep);
        LUMO_COMPARE_IMAGES(decoded, written, 0);
    }

    const QImage ours = TestCommon::readImage(data, "jxl");
    QCOMPARE(int(ours.format()), readBack);
    LUMO_COMPARE_IMAGES(ours, written, 0);
}

void TestJxl::writeLossy_data()
{
    QTest::addColumn<int>("source");
    QTest::addColumn<bool>("alpha");
    // Lossy coding of a smooth gradient at quality 90 (distance 1) stays within 8 steps of 255.
    QTest::newRow("RGB32") << int(QImage::Format_RGB32) << false;
    QTest::newRow("ARGB32") << int(QImage::Format_ARGB32) << true;
    QTest::newRow("RGBX64") << int(QImage::Format_RGBX64) << false;
    QTest::newRow("RGBA64") << int(QImage::Format_RGBA64) << true;
}

void TestJxl::writeLossy()
{
    QFETCH(int, source);
    QFETCH(bool, alpha);
    QImage image = gradientImage(61, 43, QImage::Format(source), alpha);
    bool ok = false;
    const QByteArray data = TestCommon::writeImage(image, "jxl", 90, &ok);
    QVERIFY(ok);
    const bool deep = image.depth() > 32;
    // The same share of the range at either depth: 65535 / 255 = 257, so 8 steps of an 8-bit
    // channel are 2056 steps of a 16-bit one.
    const double tolerance = deep ? 8 * 257.0 : 8.0;
    if (TestCommon::canStartChildProcesses())
        LUMO_COMPARE_IMAGES(djxlDecode(data), image, tolerance);
    const QImage ours = TestCommon::readImage(data, "jxl");
    LUMO_COMPARE_IMAGES(ours, image, tolerance);
    // The source has no colour space set, yet the file is written, and read back, as sRGB.
    QCOMPARE(ours.colorSpace(), QColorSpace(QColorSpace::SRgb));
}

void TestJxl::qualityClamping()
{
    QJpegXLHandler handler;
    QCOMPARE(handler.option(QImageIOHandler::Quality).toInt(), 90);
    handler.setOption(QImageIOHandler::Quality, 150);
    QCOMPARE(handler.option(QImageIOHandler::Quality).toInt(), 100);
    // A negative quality means "not set" and gives the default of 90, while a value that is too
    // high is cut to 100. Zero is a real quality and must not be mistaken for the default.
    handler.setOption(QImageIOHandler::Quality, -5);
    QCOMPARE(handler.option(QImageIOHandler::Quality).toInt(), 90);
    handler.setOption(QImageIOHandler::Quality, 0);
    QCOMPARE(handler.option(QImageIOHandler::Quality).toInt(), 0);

    // Quality 150 is written as 100, that is losslessly; -5 as 90.
    const QImage image = gradientImage(9, 7, QImage::Format_RGB32, false);
    // Writes with a new handler, so that no quality is left over from an earlier call, and gives
    // an empty array if the write fails.
    const auto writeWith = [&](int quality) {
        QByteArray data;
        QBuffer buffer(&data);
        buffer.open(QIODevice::WriteOnly);
        QJpegXLHandler writer;
        writer.setDevice(&buffer);
        writer.setOption(QImageIOHandler::Quality, quality);
        if (!writer.write(image))
            return QByteArray();
        return data;
    };
    // Comparing whole files works because the same picture with the same settings is encoded to
    // the same bytes.
    QCOMPARE(writeWith(150), writeWith(100));
    QCOMPARE(writeWith(-5), writeWith(90));
    // Shows that the quality reaches the encoder. It also rules out that the equal results above
    // were merely two failed writes, since then these two would be empty and equal.
    QVERIFY(writeWith(100) != writeWith(90));
    LUMO_REQUIRE_CHILD_PROCESSES(); // djxl's decode of the lossless file
    LUMO_COMPARE_IMAGES(djxlDecode(writeWith(150)), image, 0);
}

void TestJxl::colorHandling_data()
{
    QTest::addColumn<QColorSpace>("colorSpace");
    // True where the pixel values have to change on the way to sRGB. An image without a colour
    // space is taken to be sRGB already.
    QTest::addColumn<bool>("converted");
    QTest::newRow("sRGB: untouched") << QColorSpace(QColorSpace::SRgb) << false;
    QTest::newRow("no colour space: untouched") << QColorSpace() << false;
    QTest::newRow("Display P3: converted") << QColorSpace(QColorSpace::DisplayP3) << true;
    QTest::newRow("linear sRGB: converted") << QColorSpace(QColorSpace::SRgbLinear) << true;
}

void TestJxl::colorHandling()
{
    QFETCH(QColorSpace, colorSpace);
    QFETCH(bool, converted);
    // Half-way to grey, so that Display P3's colours stay inside the sRGB gamut.
    QImage image = gradientImage(40, 30, QImage::Format_RGB32, false);
    for (int y = 0; y < image.height(); ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        // Maps 0 to 64, 200 to 164 and 255 to 191, so each channel ends up between 64 and 191.
        for (int x = 0; x < image.width(); ++x)
            line[x] = qRgb((qRed(line[x]) + 128) / 2, (qGreen(line[x]) + 128) / 2, (qBlue(line[x]) + 128) / 2);
    }
    // Sets the label without touching the pixels, so the same numbers stand for different colours
    // from row to row.
    image.setColorSpace(colorSpace);
    bool ok = false;
    // Quality 99 is lossy, so the colour rules of lossy files apply, but at distance 0.1 the
    // pixels stay within 2 steps of what went in.
    const QByteArray data = TestCommon::writeImage(image, "jxl", 99, &ok);
    QVERIFY(ok);
    QImage expected = image;
    if (converted) {
        expected = image.convertedToColorSpace(QColorSpace(QColorSpace::SRgb));
        // Makes sure that the conversion moves some pixel by more than the tolerance; otherwise
        // the comparison below would also pass if the writer had not converted anything.
        QVERIFY(!TestCommon::compareImages(expected, image, 2).isEmpty());
    }
    const QImage ours = TestCommon::readImage(data, "jxl");
    QCOMPARE(ours.colorSpace(), QColorSpace(QColorSpace::SRgb));
    LUMO_COMPARE_IMAGES(ours, expected, 2);
    LUMO_REQUIRE_CHILD_PROCESSES(); // djxl's decode of the same file
    LUMO_COMPARE_IMAGES(djxlDecode(data), expected, 2);
}

void TestJxl::iccKeptWhenLossless()
{
    // At quality 100 the image's own profile goes into the file and the pixels stay as they are.
    for (const auto format : { QImage::Format_RGB32, QImage::Format_RGBA64 }) {
        QImage image = gradientImage(17, 9, format, format == QImage::Format_RGBA64);
        image.setColorSpace(QColorSpace(QColorSpace::DisplayP3));
        bool ok = false;
        const QByteArray data = TestCommon::writeImage(image, "jxl", 100, &ok);
        QVERIFY(ok);
        const QImage ours = TestCommon::readImage(data, "jxl");
        QVERIFY(ours.colorSpace().isValid());
        // Qt's Display P3 consists of these primaries with the sRGB curve, so both have to survive
        // the way through the ICC profile.
        QCOMPARE(ours.colorSpace().primaries(), QColorSpace::Primaries::DciP3D65);
        QCOMPARE(ours.colorSpace().transferFunction(), QColorSpace::TransferFunction::SRgb);
        LUMO_COMPARE_IMAGES(ours, image, 0);
        // A plain condition and not LUMO_REQUIRE_CHILD_PROCESSES, so that the second format is
        // still tested where djxl cannot run.
        if (TestCommon::canStartChildProcesses())
            LUMO_COMPARE_IMAGES(djxlDecode(data), image, 0);
    }
}

void TestJxl::writeRefusals_data()
{
    QTest::addColumn<QImage>("image");
    QTest::addColumn<QString>("message");
    QTest::newRow("null") << QImage() << "No image data to save";
    // One bit a pixel keeps these images small: 16384 x 16385 takes about 32 MiB, against about 1
    // GiB at 32 bits.
    QTest::newRow("65536x1") << QImage(65536, 1, QImage::Format_Mono) << "Image (65536x1) is too large to save!";
    QTest::newRow("1x65536") << QImage(1, 65536, QImage::Format_Mono) << "Image (1x65536) is too large to save!";
    QTest::newRow("16384x16385") << QImage(16384, 16385, QImage::Format_Mono)
                                 << "Image (16384x16385) will not be saved because it has more than 256 megapixels";
}

void TestJxl::writeRefusals()
{
    QFETCH(QImage, image);
    QFETCH(QString, message);
    QByteArray data;
    QBuffer buffer(&data);
    buffer.open(QIODevice::WriteOnly);
    QJpegXLHandler handler;
    handler.setDevice(&buffer);
    QTest::ignoreMessage(QtWarningMsg, qPrintable(message));
    QVERIFY(!handler.write(image));
    // The refusal has to come before any output, so that no half-written file is left on the
    // device.
    QVERIFY(data.isEmpty());
}

void TestJxl::shortWriteFails()
{
    TestCommon::FailingDevice device; // takes only half of what it is given
    device.takeHalfOfEachWrite();
    QJpegXLHandler handler;
    handler.setDevice(&device);
    // The pattern covers only the beginning of the message, as what follows it depends on the
    // device.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Write error: "));
    // The device reports fewer bytes than it was given and not an error value, so the writer has
    // to compare the count with the file's size.
    QVERIFY(!handler.write(gradientImage(8, 8, QImage::Format_RGB32, false)));
}

void TestJxl::fullDiskFails()
{
    // A small file fits in QFile's write buffer, so the write itself succeeds; only the flush
    // meets the full disk, and the writer must report that.
    QFile full(QStringLiteral("/dev/full"));
    // On Linux this device can be opened for writing but reports a full disk when data reaches it.
    // Platforms without it skip the test.
    if (!full.open(QIODevice::WriteOnly))
        QSKIP("/dev/full cannot be opened here");
    // Goes through QImageWriter, so it also checks that the failure gets from the plug-in to the
    // application's call.
    QImageWriter writer(&full, "jxl");
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Write error: "));
    QVERIFY(!writer.write(gradientImage(8, 8, QImage::Format_RGB32, false)));
}

// The test class is declared in a .cpp with Q_OBJECT, so moc's output has to be included here,
// after the class; without it the meta-object would be missing at link time.
LUMO_TEST_MAIN(TestJxl)
#include "tst_jxl.moc"
