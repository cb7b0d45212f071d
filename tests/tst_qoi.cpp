// SPDX-License-Identifier: MIT
// QOI through Qt's plug-in loader: reference files, round trips through the reference library,
// header limits, the end marker, run boundaries, colour spaces and failing devices.
#include "testcommon.h"

#include <QBuffer>
#include <QColorSpace>
#include <QFile>
#include <QImageReader>
#include <QImageWriter>
#include <QRegularExpression>
#include <QtEndian>

#define QOI_IMPLEMENTATION
#define QOI_NO_STDIO
#include <qoi.h>

#include <cstdlib>
#include <memory>

namespace {

// Packs the 14 header bytes, with the numbers in big-endian order: magic at 0, width at 4, height
// at 8, then one byte each for channels and colour space. Values go in unchecked, so the tests can
// build headers that must be refused. The default magic is the text "qoif".
QByteArray header(quint32 width, quint32 height, quint8 channels, quint8 colorspace, quint32 magic = 0x716F6966)
{
    QByteArray bytes(14, 0);
    qToBigEndian(magic, bytes.data());
    qToBigEndian(width, bytes.data() + 4);
    qToBigEndian(height, bytes.data() + 8);
    bytes[12] = char(channels);
    bytes[13] = char(colorspace);
    return bytes;
}

// The length is given because the first byte is zero: without it QByteArray would stop there and
// hold nothing.
const QByteArray qoiEnd("\0\0\0\0\0\0\0\1", 8);

// Decodes with the reference library into an RGBA8888 image (or RGB888 for three channels).
QImage referenceDecode(const QByteArray &data, qoi_desc *desc)
{
    // The last argument, 0, asks for as many channels as the file's header states. The library
    // allocates the returned pixels and the caller must free them.
    void *pixels = qoi_decode(data.constData(), int(data.size()), desc, 0);
    if (!pixels)
        return QImage();
    const QImage::Format format = desc->channels == 4 ? QImage::Format_RGBA8888 : QImage::Format_RGB888;
    // This QImage borrows the buffer and does not copy it. The line length must be passed because
    // the library packs its rows: 5 RGB pixels take 15 bytes, while QImage would otherwise assume
    // lines padded to 16.
    QImage image(static_cast<const uchar *>(pixels), int(desc->width), int(desc->height),
                 int(desc->width * desc->channels), format);
    // The deep copy must be made before free(), or the returned image would point at released
    // memory.
    QImage copy = image.copy();
    std::free(pixels);
    return copy;
}

// Gives the bytes the reference encoder writes for Qt's own RGBA8888 or RGB888 version of the
// image. The colour space byte is fixed to sRGB, so the result suits comparison with files whose
// pixels were written as sRGB or carried no colour space.
QByteArray referenceEncode(const QImage &image)
{
    const bool alpha = image.hasAlphaChannel();
    const QImage pixels = image.convertToFormat(alpha ? QImage::Format_RGBA8888 : QImage::Format_RGB888);
    QByteArray packed;
    // Lines are appended one at a time to leave out QImage's padding, since qoi_encode() expects
    // the pixels without gaps.
    for (int y = 0; y < pixels.height(); ++y)
        packed.append(reinterpret_cast<const char *>(pixels.constScanLine(y)), pixels.width() * (alpha ? 4 : 3));
    qoi_desc desc{quint32(pixels.width()), quint32(pixels.height()), uchar(alpha ? 4 : 3), QOI_SRGB};
    int length = 0;
    void *out = qoi_encode(packed.constData(), &desc, &length);
    // Copies the encoded bytes, so the library's buffer can be freed on the next line.
    QByteArray bytes(static_cast<const char *>(out), length);
    std::free(out);
    return bytes;
}

QImage readQoiScaled(const QByteArray &file, const QSize &size)
{
    QBuffer buffer;
    buffer.setData(file);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "qoi");
    if (size.isValid())
        reader.setScaledSize(size);
    return reader.read();
}

// One line of operations: `first` grey over the first half of the pixels, `second` over the
// rest, each an RGB operation and runs of at most 62.
QByteArray greyHalvesLine(int width, uchar first, uchar second)
{
    QByteArray line;
    for (const uchar value : { first, second }) {
        line.append(char(0xFE));
        line.append(3, char(value));
        for (int left = width / 2 - 1; left > 0; left -= 62)
            line.append(char(0xC0 | (std::min(left, 62) - 1)));
    }
    return line;
}

} // namespace

class TestQoi : public QObject
{
    Q_OBJECT

private slots:
    // If the plug-in is not found, this fails and points at the set-up, not at the decoder. The
    // MIME type is checked for reading.
    void listedBySupportedFormats()
    {
        QVERIFY(QImageReader::supportedImageFormats().contains("qoi"));
        QVERIFY(QImageWriter::supportedImageFormats().contains("qoi"));
        QVERIFY(QImageReader::supportedMimeTypes().contains("image/qoi"));
    }

    // The format column is what the reader must announce from the header and also what the decoded
    // image must have. The last row carries alpha in its operations but is still RGB32, because
    // the header's channel count decides.
    void referenceFiles_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("reference");
        QTest::addColumn<int>("format");
        QTest::newRow("rgb") << "qoi/rgb.qoi" << "qoi/ref-rgb.png" << int(QImage::Format_RGB32);
        QTest::newRow("rgba") << "qoi/rgba.qoi" << "qoi/ref-rgba.png" << int(QImage::Format_ARGB32);
        QTest::newRow("runs") << "qoi/runs.qoi" << "qoi/ref-runs.png" << int(QImage::Format_RGB32);
        // Three-channel streams of 5-byte RGBA operations, hand-built: lines longer than the
        // channels byte suggests.
        QTest::newRow("wide rgba ops") << "qoi/wide-rgbaops.qoi"
                                       << "qoi/ref-wide-rgbaops.png" << int(QImage::Format_RGB32);
        QTest::newRow("wide rgba ops, alpha") << "qoi/wide-rgbaops-alpha.qoi"
                                              << "qoi/ref-wide-rgbaops-alpha.png" << int(QImage::Format_RGB32);
    }
    void referenceFiles()
    {
        QFETCH(QString, file);
        QFETCH(QString, reference);
        QFETCH(int, format);
        const QByteArray data = TestCommon::readFixture(file);
        // By content, with no key: our plug-in must claim it.
        QBuffer buffer;
        buffer.setData(data);
        buffer.open(QIODevice::ReadOnly);
        QImageReader reader(&buffer);
        QCOMPARE(reader.format(), QByteArray("qoi"));
        QVERIFY(reader.canRead());
        // Size and format are asked for before read(), so they have to come from the header
        // without using up the data that the decoder needs next.
        QCOMPARE(reader.size(), QImage(TestCommon::fixturePath(reference)).size());
        QCOMPARE(reader.imageFormat(), QImage::Format(format));
        const QImage image = reader.read();
        QVERIFY2(!image.isNull(), qPrintable(reader.errorString()));
        QCOMPARE(image.format(), QImage::Format(format));
        QCOMPARE(image.colorSpace(), QColorSpace(QColorSpace::SRgb));
        LUMO_COMPARE_IMAGES(image, QImage(TestCommon::fixturePath(reference)), 0);
        // The same pixels the reference library decodes.
        qoi_desc desc;
        LUMO_COMPARE_IMAGES(image, referenceDecode(data, &desc), 0);
    }

    // The same pictures are offered in several memory layouts, since the writer has to reach the
    // same RGB or RGBA bytes from each. Indexed8 has to be expanded through its colour table
    // first.
    void writtenFilesDecodeInReference_data()
    {
        QTest::addColumn<QImage>("image");
        QTest::newRow("rgb") << QImage(TestCommon::fixturePath("qoi/ref-rgb.png")).convertToFormat(QImage::Format_RGB32);
        QTest::newRow("rgba") << QImage(TestCommon::fixturePath("qoi/ref-rgba.png")).convertToFormat(QImage::Format_ARGB32);
        QTest::newRow("rgba8888") << QImage(TestCommon::fixturePath("qoi/ref-rgba.png")).convertToFormat(QImage::Format_RGBA8888);
        QTest::newRow("runs") << QImage(TestCommon::fixturePath("qoi/ref-runs.png"));
        QTest::newRow("indexed") << QImage(TestCommon::fixturePath("qoi/ref-rgb.png")).convertToFormat(QImage::Format_Indexed8);
        QImage noise(97, 31, QImage::Format_ARGB32);
        // A fixed seed and unsigned arithmetic that wraps make the noise identical on every run,
        // so a failure can be repeated.
        quint32 seed = 12345;
        for (int y = 0; y < noise.height(); ++y) {
            auto *line = reinterpret_cast<quint32 *>(noise.scanLine(y));
            // The mask 0x030303 adds 0 to 3 to each colour byte of the pixel on the left, which
            // favours the short difference operations. Alpha changes by a carry out of red or at
            // the jump on every 13th pixel.
            for (int x = 0; x < noise.width(); ++x) {
                seed = seed * 1103515245u + 12345u;
                // Mostly small steps, some jumps, alpha changing now and then.
                line[x] = (x % 13 == 0) ? seed : (x > 0 ? line[x - 1] + ((seed >> 16) & 0x030303) : seed | 0xFF000000);
            }
        }
        QTest::newRow("noise") << noise;
    }
    void writtenFilesDecodeInReference()
    {
        QFETCH(QImage, image);
        // Drops any colour space the fixture brought along, so the writer has nothing to convert
        // and the pixels can be compared directly with the source.
        image.setColorSpace(QColorSpace());
        bool ok = false;
        const QByteArray data = TestCommon::writeImage(image, "qoi", -1, &ok);
        QVERIFY(ok);
        qoi_desc desc;
        const QImage decoded = referenceDecode(data, &desc);
        QVERIFY(!decoded.isNull());
        // The channel count must follow the image's format, not its pixel values: an ARGB32
        // picture is written with 4 channels even if it happens to be opaque.
        QCOMPARE(int(desc.channels), image.hasAlphaChannel() ? 4 : 3);
        QCOMPARE(int(desc.colorspace), 0);
        LUMO_COMPARE_IMAGES(decoded, image, 0);
        // Our encoder makes the same choices as the reference one.
        QCOMPARE(data, referenceEncode(image));
        // And our reader reads it back.
        LUMO_COMPARE_IMAGES(TestCommon::readImage(data, "qoi"), image, 0);
    }

    void sameBytesAsReference_data()
    {
        QTest::addColumn<QImage>("image");
        // 1100 x 70: flat runs, gradients (DIFF and LUMA), noise (RGB, RGBA), repeated colours
        // (INDEX), alpha 0, 255 and in between; wide and tall enough that a converted source is
        // taken a block of lines at a time.
        QImage argb(1100, 70, QImage::Format_ARGB32);
        quint32 seed = 77;
        for (int y = 0; y < argb.height(); ++y) {
            auto *line = reinterpret_cast<quint32 *>(argb.scanLine(y));
            for (int x = 0; x < argb.width(); ++x) {
                seed = seed * 1103515245u + 12345u;
                const int band = (x / 110 + y / 10) % 5;
                const int alpha = band == 0 ? 255 : band == 1 ? 0 : band == 2 ? (x * 3) & 255 : 255;
                if (band == 3)
                    line[x] = seed | 0xFF000000u;
                else if (band == 4)
                    line[x] = qRgba(x & 255, y * 3, (x + y) & 255, 255 - (seed >> 30));
                else
                    line[x] = qRgba((x / 7) & 255, (y * 5) & 255, ((x ^ y) / 9) & 255, alpha);
            }
        }
        // RGB32's top byte and RGBX8888's fourth are not alpha: noise there must not show.
        QImage rgb32 = argb.copy();
        rgb32.reinterpretAsFormat(QImage::Format_RGB32);
        QImage rgbx = argb.convertToFormat(QImage::Format_RGBA8888);
        rgbx.reinterpretAsFormat(QImage::Format_RGBX8888);
        QTest::newRow("RGB32") << rgb32;
        QTest::newRow("ARGB32") << argb;
        QTest::newRow("ARGB32_Premultiplied") << argb.convertToFormat(QImage::Format_ARGB32_Premultiplied);
        QTest::newRow("RGB888") << rgb32.convertToFormat(QImage::Format_RGB888);
        QTest::newRow("RGBA8888") << argb.convertToFormat(QImage::Format_RGBA8888);
        QTest::newRow("RGBX8888") << rgbx;
        QTest::newRow("RGBA8888_Premultiplied") << argb.convertToFormat(QImage::Format_RGBA8888_Premultiplied);
        QTest::newRow("BGR888") << rgb32.convertToFormat(QImage::Format_BGR888);
        QTest::newRow("RGBA64") << argb.convertToFormat(QImage::Format_RGBA64);
        QTest::newRow("Grayscale8") << rgb32.convertToFormat(QImage::Format_Grayscale8);
        QTest::newRow("Indexed8") << rgb32.convertToFormat(QImage::Format_Indexed8);
        QImage srgb = argb.copy();
        srgb.setColorSpace(QColorSpace::SRgb);
        QTest::newRow("ARGB32 in sRGB") << srgb;
        QImage srgbPremultiplied = srgb.convertToFormat(QImage::Format_ARGB32_Premultiplied);
        QTest::newRow("ARGB32_Premultiplied in sRGB") << srgbPremultiplied;
        // Every premultiplied value under every alpha, values above their alpha included, each
        // channel a different one: the unpremultiplied colours must be Qt's to the last bit.
        QImage everyAlpha(256 * 3, 256, QImage::Format_ARGB32_Premultiplied);
        for (int alpha = 0; alpha < 256; ++alpha) {
            auto *line = reinterpret_cast<quint32 *>(everyAlpha.scanLine(alpha));
            for (int x = 0; x < everyAlpha.width(); ++x)
                line[x] = quint32(alpha) << 24 | quint32(x & 255) << 16 | quint32((x * 7 + 3) & 255) << 8
                    | quint32((x / 3 + 128) & 255);
        }
        QTest::newRow("ARGB32_Premultiplied, every value and alpha") << everyAlpha;
    }
    void sameBytesAsReference()
    {
        // The file holds what Qt's conversion to RGBA8888 or RGB888 gives, operation for
        // operation as the reference encoder writes it, whichever way the lines reach the
        // encoder.
        QFETCH(QImage, image);
        bool ok = false;
        const QByteArray data = TestCommon::writeImage(image, "qoi", -1, &ok);
        QVERIFY(ok);
        QCOMPARE(data, referenceEncode(image));
    }

    // A side of 300000 is the largest accepted and 300001 is refused. Channel counts are not
    // limited to 3 and 4: 5 is read as having alpha, while 2 is refused. Refused rows carry 0 as
    // format, which the test does not look at.
    void headerValidity_data()
    {
        QTest::addColumn<QByteArray>("head");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<int>("format");
        QTest::newRow("300000 wide") << header(300000, 1, 4, 0) << true << int(QImage::Format_ARGB32);
        QTest::newRow("300000 high") << header(1, 300000, 3, 1) << true << int(QImage::Format_RGB32);
        QTest::newRow("300001 wide") << header(300001, 1, 4, 0) << false << 0;
        QTest::newRow("300001 high") << header(1, 300001, 4, 0) << false << 0;
        QTest::newRow("zero width") << header(0, 1, 4, 0) << false << 0;
        QTest::newRow("channels 5") << header(2, 2, 5, 0) << true << int(QImage::Format_ARGB32);
        QTest::newRow("channels 2") << header(2, 2, 2, 0) << false << 0;
        QTest::newRow("colorspace 2") << header(2, 2, 4, 2) << false << 0;
        QTest::newRow("bad magic") << header(2, 2, 4, 0, 0x716F6967) << false << 0;
        QTest::newRow("short") << header(2, 2, 4, 0).left(13) << false << 0;
    }
    void headerValidity()
    {
        QFETCH(QByteArray, head);
        QFETCH(bool, valid);
        QFETCH(int, format);
        QBuffer buffer;
        // Complete headers get 16 zero bytes of body. The 13-byte one is left alone, because
        // padding would turn it into a complete header and defeat the row.
        buffer.setData(head.size() == 14 ? head + QByteArray(16, 0) : head);
        buffer.open(QIODevice::ReadOnly);
        QImageReader reader(&buffer, "qoi");
        QCOMPARE(reader.canRead(), valid);
        // The check must leave the device where it was, whether the header was accepted or
        // refused.
        QCOMPARE(buffer.pos(), qint64(0));
        if (valid) {
            QCOMPARE(reader.size(), QSize(qFromBigEndian<quint32>(head.constData() + 4),
                                          qFromBigEndian<quint32>(head.constData() + 8)));
            QCOMPARE(reader.imageFormat(), QImage::Format(format));
        } else {
            // For a refused header the size is the invalid QSize(), which is -1 x -1 and not 0 x
            // 0.
            QCOMPARE(reader.size(), QSize());
            QVERIFY(reader.read().isNull());
        }
    }

    void channelsFiveDecodesWithAlpha()
    {
        // One RGBA operation, then the end marker.
        const QByteArray data = header(1, 1, 5, 0) + QByteArray("\xFF\x10\x20\x30\x40", 5) + qoiEnd;
        // The operation is the tag 0xFF followed by red, green, blue and alpha, which gives one
        // pixel of 0x10, 0x20, 0x30 with alpha 0x40.
        const QImage image = TestCommon::readImage(data, "qoi");
        QCOMPARE(image.format(), QImage::Format_ARGB32);
        QCOMPARE(image.pixel(0, 0), qRgba(0x10, 0x20, 0x30, 0x40));
    }

    void threeChannelImagesStayOpaque()
    {
        // A three-channel stream that carries an RGBA operation anyway: an RGB32 image must
        // still be opaque; the stream's alpha is only part of the pixel hash.
        const QByteArray data = header(2, 1, 3, 0) + QByteArray("\xFF\x10\x20\x30\x40", 5)
            + QByteArray(1, char(0x40 | 0x2A)) + qoiEnd;
        // The second operation is 0x40 | 0x2A = 0x6A, a DIFF whose three 2-bit fields each hold 2.
        // They are stored with 2 added, so each difference is 0 and the second pixel repeats the
        // first.
        const QImage image = TestCommon::readImage(data, "qoi");
        QCOMPARE(image.format(), QImage::Format_RGB32);
        QCOMPARE(image.pixel(0, 0), qRgb(0x10, 0x20, 0x30));
        QCOMPARE(image.pixel(1, 0), qRgb(0x10, 0x20, 0x30));
    }

    // All eight marker bytes must be present and correct, but whatever follows them is ignored.
    // The damaged row differs in its last byte alone.
    void endMarkerRule_data()
    {
        QTest::addColumn<QByteArray>("tail");
        QTest::addColumn<bool>("ok");
        QTest::newRow("exact") << qoiEnd << true;
        QTest::newRow("extra bytes after") << qoiEnd + QByteArray("junk junk", 9) << true;
        QTest::newRow("damaged") << QByteArray("\0\0\0\0\0\0\0\2", 8) << false;
        QTest::newRow("missing") << QByteArray() << false;
        QTest::newRow("short") << qoiEnd.left(7) << false;
    }
    // The operations make 1 + 2 + 1 = 4 pixels. 0xC1 is a run with 1 in its low bits, meaning 2
    // pixels. The index is the hash of (1, 2, 3, 255): 3 + 10 + 21 + 2805 = 2839, and 2839 mod 64
    // = 23.
    void endMarkerRule()
    {
        QFETCH(QByteArray, tail);
        QFETCH(bool, ok);
        // Four pixels: RGB, a run of two, an index.
        const QByteArray ops = QByteArray("\xFE\x01\x02\x03", 4) + QByteArray(1, char(0xC1))
            + QByteArray(1, char((1 * 3 + 2 * 5 + 3 * 7 + 255 * 11) % 64));
        // A 1 x 1 mono image shares neither size nor format with the file's 4 x 1 picture, so if a
        // failed read replaced it the comparison would notice.
        QImage image(1, 1, QImage::Format_Mono);
        image.fill(1);
        const QImage before = image;
        QBuffer buffer;
        buffer.setData(header(4, 1, 3, 0) + ops + tail);
        buffer.open(QIODevice::ReadOnly);
        QImageReader reader(&buffer, "qoi");
        QCOMPARE(reader.read(&image), ok);
        if (ok) {
            for (int x = 0; x < 4; ++x)
                QCOMPARE(image.pixel(x, 0), qRgb(1, 2, 3));
        } else {
            QCOMPARE(image, before); // a failed read leaves the image untouched
        }
    }

    // Reads of 7, 13 and 4999 bytes are not multiples of 5, so the 5-byte operations of the wide
    // files get split between reads. An operation cut in two has to be joined before it is
    // decoded.
    void wideLinesFromPipes_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<int>("chunk");
        QTest::newRow("rgba ops, 7-byte reads") << "qoi/wide-rgbaops.qoi" << 7;
        QTest::newRow("rgba ops, 4999-byte reads") << "qoi/wide-rgbaops.qoi" << 4999;
        QTest::newRow("alpha, 13-byte reads") << "qoi/wide-rgbaops-alpha.qoi" << 13;
        QTest::newRow("rgba, 8-byte reads") << "qoi/rgba.qoi" << 8;
    }
    void wideLinesFromPipes()
    {
        // A pipe that hands out a few bytes a read: whole lines of operations must still be
        // gathered before a line is decoded. (The header itself is read through a data stream,
        // which takes a short read as the end of the data, so reads here give at least 4.)
        QFETCH(QString, file);
        QFETCH(int, chunk);
        const QByteArray data = TestCommon::readFixture(file);
        TestCommon::SequentialDevice pipe(data, chunk);
        QImageReader reader(&pipe, "qoi");
        const QImage image = reader.read();
        QVERIFY2(!image.isNull(), qPrintable(reader.errorString()));
        // The same bytes read from memory must give the same picture, so a difference here comes
        // from how the pipe's pieces were joined. The library comparison below then checks the
        // pixels themselves.
        LUMO_COMPARE_IMAGES(image, TestCommon::readImage(data, "qoi"), 0);
        qoi_desc desc;
        LUMO_COMPARE_IMAGES(image, referenceDecode(data, &desc), 0);
    }

    void deviceLeftAfterEndMarker_data()
    {
        QTest::addColumn<int>("device"); // 0 QBuffer, 1 random access in pieces, 2 pipe in pieces
        QTest::newRow("buffer") << 0;
        QTest::newRow("random access") << 1;
        QTest::newRow("pipe") << 2;
    }
    void deviceLeftAfterEndMarker()
    {
        // Whatever follows an image (another one, in a stream) is still there after the read,
        // however far the reader read ahead.
        QFETCH(int, device);
        const QByteArray image = TestCommon::readFixture("qoi/wide-rgbaops.qoi");
        const QByteArray data = image + "next";
        QBuffer buffer;
        buffer.setData(data);
        buffer.open(QIODevice::ReadOnly);
        TestCommon::RandomAccessDevice random(data, 4999);
        TestCommon::SequentialDevice pipe(data, 4999);
        QIODevice *io = device == 0 ? &buffer : device == 1 ? static_cast<QIODevice *>(&random) : &pipe;
        QImageReader reader(io, "qoi");
        const QImage decoded = reader.read();
        QVERIFY2(!decoded.isNull(), qPrintable(reader.errorString()));
        LUMO_COMPARE_IMAGES(decoded, TestCommon::readImage(image, "qoi"), 0);
        QCOMPARE(io->read(16), QByteArray("next"));
    }

    // Cutting at 20 keeps the 14-byte header, one 5-byte operation and 1 byte of the next. Counted
    // from the end, 12 leaves 1 byte of the last operation, 8 removes exactly the marker, and 3
    // leaves 5 of its 8 bytes.
    void truncatedWideLinesFail()
    {
        // Cut inside the first line, at a line boundary, inside the last operation and inside
        // the end marker: every cut fails and leaves the caller's image alone.
        for (const char *file : { "qoi/wide-rgbaops.qoi", "qoi/wide-rgbaops-alpha.qoi" }) {
            const QByteArray data = TestCommon::readFixture(QString::fromLatin1(file));
            for (qsizetype cut : { qsizetype(20), qsizetype(14 + 5 * 203), qsizetype(14 + 5 * 520), data.size() / 2,
                     data.size() - 12, data.size() - 8, data.size() - 3 }) {
                // Guards the test itself: with a shorter fixture a fixed cut could keep the whole
                // file, and the read would rightly succeed.
                QVERIFY(cut < data.size());
                QBuffer buffer;
                buffer.setData(data.left(cut));
                buffer.open(QIODevice::ReadOnly);
                QImageReader reader(&buffer, "qoi");
                QImage image(2, 2, QImage::Format_RGB32);
                image.fill(Qt::green);
                const QImage before = image;
                QVERIFY2(!reader.read(&image), qPrintable(QStringLiteral("%1 cut at %2").arg(file).arg(cut)));
                QCOMPARE(image, before);
            }
        }
    }

    // The cuts leave the header alone, one byte of pixel data, a part of the body, everything but
    // the marker and the byte before it, and finally a marker that lacks its last byte.
    void truncatedFilesFail()
    {
        const QByteArray data = TestCommon::readFixture("qoi/rgba.qoi");
        for (qsizetype cut : {qsizetype(14), qsizetype(15), qsizetype(100), data.size() / 2, data.size() - 9,
                              data.size() - 1}) {
            QVERIFY2(TestCommon::readImage(data.left(cut), "qoi").isNull(), qPrintable(QString::number(cut)));
        }
    }

    void allocationLimitRefusesHugeHeaders()
    {
        // The limit is shared by the whole process and counted in megabytes. It is put back before
        // the check below, because a failing QVERIFY leaves the function at once and later tests
        // would inherit 16.
        const int old = QImageReader::allocationLimit();
        QImageReader::setAllocationLimit(16);
        // At 4 bytes a pixel the header asks for 300000 * 300000 * 4 = 360,000,000,000 bytes, far
        // beyond the limit, so the read must fail instead of trying to get the memory.
        const QImage image = TestCommon::readImage(header(300000, 300000, 4, 0) + qoiEnd, "qoi");
        QImageReader::setAllocationLimit(old);
        QVERIFY(image.isNull());
    }

    // A run stores its length minus one in the low six bits: 0xC0 is 1 pixel and 0xFD is 62.
    // Longer runs must be split, because 0xFE and 0xFF are the tags for RGB and RGBA. So 125
    // pixels become 62 + 62 + 1.
    void runBoundaries_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<QByteArray>("ops");
        // Every pixel equals the initial previous pixel (0, 0, 0, 255).
        QTest::newRow("one pixel") << 1 << QByteArray(1, char(0xC0));
        QTest::newRow("62") << 62 << QByteArray(1, char(0xFD));
        QTest::newRow("63") << 63 << QByteArray("\xFD\xC0", 2);
        QTest::newRow("124") << 124 << QByteArray("\xFD\xFD", 2);
        QTest::newRow("125") << 125 << QByteArray("\xFD\xFD\xC0", 3);
    }
    void runBoundaries()
    {
        QFETCH(int, width);
        QFETCH(QByteArray, ops);
        QImage image(width, 1, QImage::Format_RGB32);
        image.fill(qRgb(0, 0, 0));
        bool ok = false;
        const QByteArray data = TestCommon::writeImage(image, "qoi", -1, &ok);
        QVERIFY(ok);
        // The whole file is compared byte for byte, so a run split in another way would fail here
        // even if it decoded to the right pixels.
        QCOMPARE(data, header(quint32(width), 1, 3, 0) + ops + qoiEnd);
        LUMO_COMPARE_IMAGES(TestCommon::readImage(data, "qoi"), image, 0);
    }

    void runsCrossLineEnds()
    {
        // 3 lines of 40 identical pixels: one run of 62, one of 58, no break at line ends.
        QImage image(40, 3, QImage::Format_RGB32);
        image.fill(qRgb(0, 0, 0));
        const QByteArray data = TestCommon::writeImage(image, "qoi");
        // The header is skipped. The 120 pixels split into 62 and 58, and the second run is stored
        // as 0xC0 | 57. An encoder that ended runs with the line would write three runs of 40
        // instead.
        QCOMPARE(data.mid(14), QByteArray("\xFD", 1) + QByteArray(1, char(0xC0 | 57)) + qoiEnd);
        LUMO_COMPARE_IMAGES(TestCommon::readImage(data, "qoi"), image, 0);
    }

    void threeChannelsNeverWriteRgba()
    {
        // An opaque image whose colours jump: RGB operations only, never 0xFF tags.
        QImage image(64, 1, QImage::Format_RGB32);
        // The first pixel is black, equal to the starting previous pixel, so the stream begins
        // with a run. The next one, (97, 59, 31), is too far away for a difference operation.
        for (int x = 0; x < 64; ++x)
            image.setPixel(x, 0, qRgb((x * 97) & 255, (x * 59) & 255, (x * 31) & 255));
        const QByteArray data = TestCommon::writeImage(image, "qoi");
        QCOMPARE(data.at(12), char(3));
        // Walk the operations and check every tag.
        qsizetype p = 14;
        int pixels = 0;
        // Steps from tag to tag. 0xFE takes 4 bytes, a tag starting with bits 10 takes 2, and the
        // rest take 1. A tag from 0xC0 to 0xFD adds its low six bits plus one to the pixel count,
        // any other tag adds one.
        while (pixels < 64) {
            const uchar tag = uchar(data.at(p));
            QVERIFY(tag != 0xFF);
            p += tag == 0xFE ? 4 : ((tag & 0xC0) == 0x80 ? 2 : 1);
            pixels += (tag & 0xC0) == 0xC0 && tag < 0xFE ? (tag & 0x3F) + 1 : 1;
        }
        // After 64 pixels exactly the end marker must be left, which shows that the walk kept in
        // step with the stream and that no operation follows the last pixel.
        QCOMPARE(data.mid(p), qoiEnd);
    }

    void colorSpaces()
    {
        QImage image = QImage(TestCommon::fixturePath("qoi/ref-rgb.png")).convertToFormat(QImage::Format_RGB32);
        // The source space must be set first, since convertedToColorSpace() needs to know what it
        // converts from.
        image.setColorSpace(QColorSpace::SRgb);
        QImage linear = image.convertedToColorSpace(QColorSpace::SRgbLinear);
        const QByteArray data = TestCommon::writeImage(linear, "qoi");
        // Byte 13 is the colour space: 1 for linear, 0 for sRGB. Linear pixels are stored as they
        // are and must come back tagged as linear.
        QCOMPARE(data.at(13), char(1));
        const QImage back = TestCommon::readImage(data, "qoi");
        QCOMPARE(back.colorSpace(), QColorSpace(QColorSpace::SRgbLinear));
        LUMO_COMPARE_IMAGES(back, linear, 0);

        // Other colour spaces are converted to sRGB on the way out.
        QImage p3 = image.convertedToColorSpace(QColorSpace::DisplayP3);
        const QByteArray p3Data = TestCommon::writeImage(p3, "qoi");
        QCOMPARE(p3Data.at(13), char(0));
        const QImage p3Back = TestCommon::readImage(p3Data, "qoi");
        QCOMPARE(p3Back.colorSpace(), QColorSpace(QColorSpace::SRgb));
        LUMO_COMPARE_IMAGES(p3Back, p3.convertedToColorSpace(QColorSpace::SRgb), 1);
    }

    // RGBA64 and RGBA32FPx4 have alpha and must give 4 channels. RGBX64 and Grayscale16 have none
    // and must give 3.
    void deepImagesAreConverted_data()
    {
        QTest::addColumn<int>("format");
        QTest::newRow("rgba64") << int(QImage::Format_RGBA64);
        QTest::newRow("rgbx64") << int(QImage::Format_RGBX64);
        QTest::newRow("rgba32f") << int(QImage::Format_RGBA32FPx4);
        QTest::newRow("grey16") << int(QImage::Format_Grayscale16);
    }
    void deepImagesAreConverted()
    {
        QFETCH(int, format);
        QImage source = QImage(TestCommon::fixturePath("qoi/ref-rgba.png")).convertToFormat(QImage::Format(format));
        source.setColorSpace(QColorSpace()); // no colour conversion, only the depth changes
        const QByteArray data = TestCommon::writeImage(source, "qoi");
        QCOMPARE(data.at(12), char(source.hasAlphaChannel() ? 4 : 3));
        // The expected picture is Qt's own conversion of the deep source to 8 bits, so the writer
        // has to round the way Qt does.
        const QImage back = TestCommon::readImage(data, "qoi");
        LUMO_COMPARE_IMAGES(back, source.convertToFormat(source.hasAlphaChannel() ? QImage::Format_RGBA8888
                                                                                   : QImage::Format_RGB888), 0);
    }

    // A refused image must not leave even a header behind, which the size check confirms. The same
    // writer then takes an image of exactly 300000 pixels, so a refusal must not spoil it for
    // later use.
    void writerRefusals()
    {
        QByteArray data;
        QBuffer buffer(&data);
        buffer.open(QIODevice::WriteOnly);
        QImageWriter writer(&buffer, "qoi");
        QVERIFY(!writer.write(QImage()));
        QVERIFY(!writer.write(QImage(300001, 1, QImage::Format_RGB32)));
        QCOMPARE(data.size(), 0);
        QImage wide(300000, 1, QImage::Format_RGB32);
        wide.fill(Qt::white);
        QVERIFY(writer.write(wide));
    }

    // Each case has its own scope with the device declared before the writer, so the writer is
    // destroyed first and never holds a device that is gone.
    void failingDevices()
    {
        QImage image = QImage(TestCommon::fixturePath("qoi/ref-rgb.png"));
        {
            TestCommon::FailingDevice device;
            device.failEveryWrite();
            QImageWriter writer(&device, "qoi");
            QVERIFY(!writer.write(image));
        }
        {
            // Accepts nothing, ever: the writer gives up instead of looping.
            TestCommon::FailingDevice device;
            device.setMaxPerWrite(0);
            QImageWriter writer(&device, "qoi");
            QVERIFY(!writer.write(image));
            QVERIFY(device.calls < 1000);
        }
        {
            // Accepts a few bytes a call: everything still arrives, in order.
            TestCommon::FailingDevice device;
            // Seven bytes are less than the 14-byte header, so even the header needs more than one
            // call. The writer has to carry on from the first byte not yet accepted, or the
            // comparison below would show gaps or repeats.
            device.setMaxPerWrite(7);
            QImageWriter writer(&device, "qoi");
            QVERIFY(writer.write(image));
            QCOMPARE(device.written, TestCommon::writeImage(image, "qoi"));
        }
    }

    void fullDiskFails_data()
    {
        QTest::addColumn<QSize>("size");
        // Small enough to sit in the file's buffer until it is flushed, and larger than every
        // buffer on the way.
        QTest::newRow("small") << QSize(8, 8);
        QTest::newRow("large") << QSize(700, 500);
    }
    // On Linux /dev/full opens normally and reports a full disk on writing. QFile may hold a small
    // picture in its own buffer and report success at first, so the writer must flush and check
    // the result before it returns true.
    void fullDiskFails()
    {
        QFETCH(QSize, size);
        QFile full(QStringLiteral("/dev/full"));
        if (!full.open(QIODevice::WriteOnly))
            QSKIP("no /dev/full here");
        QImage image(size, QImage::Format_RGB888);
        // Colours that jump from pixel to pixel keep the file from shrinking into runs. The large
        // picture is 700 * 500 * 3 = 1,050,000 bytes before encoding.
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                image.setPixel(x, y, qRgb((x * 97) & 255, (y * 59) & 255, (x * y * 31) & 255));
        QImageWriter writer(&full, "qoi");
        QVERIFY(!writer.write(image));
    }

    // A requested size comes back exactly. At most half the image's on both sides the rows go
    // straight into the reduction: it differs from the full decode scaled with
    // Qt::SmoothTransformation by under 1 on average and at most 3 in 8-bit units. Nearer the
    // full size it is the full decode scaled, to the bit.
    void scaledSize_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QSize>("size");
        QTest::addColumn<bool>("reduced");
        const struct
        {
            const char *name;
            QSize half;
            QSize near;
        } files[] = {
            { "rgb", QSize(20, 11), QSize(40, 30) },
            { "rgba", QSize(26, 7), QSize(30, 40) },
            { "runs", QSize(60, 1), QSize(150, 2) },
            { "wide-rgbaops", QSize(100, 1), QSize(700, 2) },
            { "wide-rgbaops-alpha", QSize(37, 5), QSize(200, 9) },
        };
        for (const auto &f : files) {
            QTest::addRow("%s, to half or less", f.name) << QString::fromLatin1(f.name) << f.half << true;
            QTest::addRow("%s, by less than 2", f.name) << QString::fromLatin1(f.name) << f.near << false;
        }
    }
    void scaledSize()
    {
        QFETCH(QString, file);
        QFETCH(QSize, size);
        QFETCH(bool, reduced);
        const QByteArray data = TestCommon::readFixture("qoi/" + file + ".qoi");
        const QImage full = readQoiScaled(data, QSize());
        QVERIFY(!full.isNull());
        const QImage image = readQoiScaled(data, size);
        QCOMPARE(image.colorSpace(), full.colorSpace());
        const QString mismatch = TestCommon::compareScaledRead(image, full, size, reduced);
        QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));
        // From a pipe the same.
        TestCommon::SequentialDevice pipe(data, 7);
        QImageReader reader(&pipe, "qoi");
        QVERIFY(reader.supportsOption(QImageIOHandler::ScaledSize));
        reader.setScaledSize(size);
        QCOMPARE(reader.read(), image);
    }

    // A 48-megapixel file (a 192 MiB image when decoded whole) under Qt's default allocation
    // limit of 128 MiB: the full decode is refused, a thumbnail is made, with the quadrants'
    // greys where the reduction's areas fall inside them.
    void largeFileUnderTheAllocationLimit()
    {
        const int width = 8000;
        const int height = 6000;
        const QByteArray top = greyHalvesLine(width, 0x20, 0x60);
        const QByteArray bottom = greyHalvesLine(width, 0xA0, 0xE0);
        QByteArray data = header(width, height, 3, 0);
        data.reserve(data.size() + (top.size() + bottom.size()) * height / 2 + 8);
        for (int y = 0; y < height; ++y)
            data.append(y < height / 2 ? top : bottom);
        data.append(qoiEnd);

        const int old = QImageReader::allocationLimit();
        QImageReader::setAllocationLimit(128);
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("exceeds the current allocation limit"));
        const QImage full = readQoiScaled(data, QSize());
        const QImage thumbnail = readQoiScaled(data, QSize(250, 150));
        QImageReader::setAllocationLimit(old);
        QVERIFY(full.isNull());
        QCOMPARE(thumbnail.size(), QSize(250, 150));
        QCOMPARE(thumbnail.format(), QImage::Format_RGB32);
        // 8000 / 250 and 6000 / 150 are whole: every result pixel lies inside one quadrant.
        for (int y = 0; y < 150; ++y) {
            for (int x = 0; x < 250; ++x) {
                const int grey = (y < 75 ? 0x20 : 0xA0) + (x < 125 ? 0 : 0x40);
                QCOMPARE(thumbnail.pixel(x, y), qRgb(grey, grey, grey));
            }
        }
    }

    // A cut or damaged stream fails with a requested size as it does without one, whether its
    // rows go into a reduction or into the full image; an intact one reads either way.
    void damagedFilesWithScaledSize_data()
    {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<bool>("reads");
        const QByteArray wide = TestCommon::readFixture("qoi/wide-rgbaops-alpha.qoi");
        const QByteArray rgba = TestCommon::readFixture("qoi/rgba.qoi");
        QByteArray marker = rgba;
        marker[marker.size() - 1] = 2;
        QTest::newRow("cut in the first line") << wide.left(20) << false;
        QTest::newRow("cut at a line boundary") << wide.left(14 + 5 * 300) << false;
        QTest::newRow("cut in the end marker") << wide.left(wide.size() - 3) << false;
        QTest::newRow("cut halfway") << rgba.left(rgba.size() / 2) << false;
        QTest::newRow("end marker damaged") << marker << false;
        QTest::newRow("intact") << rgba << true;
    }
    void damagedFilesWithScaledSize()
    {
        QFETCH(QByteArray, data);
        QFETCH(bool, reads);
        const QImage full = readQoiScaled(data, QSize());
        QCOMPARE(!full.isNull(), reads);
        for (const QSize &size : { QSize(10, 3), QSize(40, 8) })
            QCOMPARE(!readQoiScaled(data, size).isNull(), reads);
    }

    void sequentialDevice()
    {
        // Reading from a pipe-like device: the read test must not consume what read() needs.
        TestCommon::SequentialDevice pipe(TestCommon::readFixture("qoi/rgb.qoi"));
        // No format is named, so the reader has to probe the content, and a pipe cannot be rewound
        // afterwards.
        QImageReader reader(&pipe);
        const QImage image = reader.read();
        QVERIFY2(!image.isNull(), qPrintable(reader.errorString()));
        LUMO_COMPARE_IMAGES(image, QImage(TestCommon::fixturePath("qoi/ref-rgb.png")), 0);
    }
};

LUMO_TEST_MAIN(TestQoi)
#include "tst_qoi.moc"
