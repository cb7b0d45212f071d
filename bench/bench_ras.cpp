// SPDX-License-Identifier: MIT
// Sun raster decode through QImageReader on an in-memory buffer: 24-bit raw (BGR order), the
// same pixels run-length encoded, and 8-bit grey; beside a memcpy of the decoded bytes (the
// bandwidth floor). On the large photos (12 and 48 megapixels, both grains) the 24-bit raw
// and run-length files run beside Pillow in this process and the floor.
#include "benchcommon.h"

#include <QtEndian>

namespace {

// Fields are big-endian 32-bit words in file order, where the length comes before the type
// although the parameters name the type first. The last two stay 0, as no file built here has a
// colour map. length counts the bytes after this header: with padding for raw data, after encoding
// for run-length.
QByteArray header(const QImage &image, quint32 depth, quint32 type, quint32 length)
{
    QByteArray out(32, '\0');
    const quint32 fields[8]
        = { 0x59A66A95, quint32(image.width()), quint32(image.height()), depth, length, type, 0, 0 };
    for (int i = 0; i < 8; ++i)
        qToBigEndian<quint32>(fields[i], out.data() + 4 * i);
    return out;
}

QByteArray rows24(const QImage &image)
{
    const int width = image.width();
    // Lines are padded to an even number of bytes: a width of 3 gives 9 bytes, stored as 10, while
    // a width of 4 keeps its 12. The pad byte keeps the 0 that out is filled with.
    const qsizetype lineSize = (qsizetype(width) * 3 + 1) & ~qsizetype(1);
    QByteArray out(lineSize * image.height(), '\0');
    for (int y = 0; y < image.height(); ++y) {
        // The pixels are read as QRgb, so callers must pass a 32-bit format such as RGB32.
        const QRgb *in = reinterpret_cast<const QRgb *>(image.constScanLine(y));
        uchar *p = reinterpret_cast<uchar *>(out.data()) + y * lineSize;
        for (int x = 0; x < width; ++x, p += 3) {
            p[0] = uchar(qBlue(in[x]));
            p[1] = uchar(qGreen(in[x]));
            p[2] = uchar(qRed(in[x]));
        }
    }
    return out;
}

// 0x80 n v for runs of three or more (and any 0x80), literal bytes otherwise.
QByteArray runLength(const QByteArray &data)
{
    QByteArray out;
    const auto *p = reinterpret_cast<const uchar *>(data.constData());
    const qsizetype size = data.size();
    for (qsizetype i = 0; i < size;) {
        qsizetype n = 1;
        // A run stops at 256 because its length is stored less one in a single byte. It counts
        // bytes, not pixels, and may cross a line end.
        while (i + n < size && p[i + n] == p[i] && n < 256)
            ++n;
        // A lone 0x80 would read as the start of a run, so it becomes 80 00. Two in a row take the
        // next branch and become 80 01 80.
        if (p[i] == 0x80 && n == 1) {
            out.append(char(0x80)).append('\0');
        } else if (n >= 3 || p[i] == 0x80) {
            // Four bytes of 05 become 80 03 05. A pair of any value but 0x80 stays literal, which
            // is shorter than a run's three bytes.
            out.append(char(0x80)).append(char(n - 1)).append(char(p[i]));
        } else {
            out.append(QByteArray(int(n), char(p[i])));
        }
        i += n;
    }
    return out;
}

struct Input
{
    QImage rgb;
    QByteArray raw24;
    QByteArray rle24;
    QByteArray grey8;
};

const Input &input()
{
    static const Input in = [] {
        Input i;
        // Posterised, as run-length files usually are (screenshots, drawings).
        i.rgb = BenchCommon::inputImage().convertToFormat(QImage::Format_RGB32);
        const QByteArray raw = rows24(i.rgb);
        i.raw24 = header(i.rgb, 24, 1, quint32(raw.size())) + raw;
        // The copy shares its pixels until scanLine detaches it, so i.rgb keeps its full colours.
        QImage flat = i.rgb;
        for (int y = 0; y < flat.height(); ++y) {
            QRgb *line = reinterpret_cast<QRgb *>(flat.scanLine(y));
            // Only the high four bits of each channel stay: 0x37 and 0x3C both become 0x30, which
            // makes more runs.
            for (int x = 0; x < flat.width(); ++x)
                line[x] = 0xFF000000u | (line[x] & 0xF0F0F0u);
        }
        const QByteArray encoded = runLength(rows24(flat));
        i.rle24 = header(flat, 24, 2, quint32(encoded.size())) + encoded;
        const QImage grey = i.rgb.convertToFormat(QImage::Format_Grayscale8);
        QByteArray greyRows;
        // For an odd width the extra byte still lies inside the scan line, which QImage aligns to
        // four bytes.
        const qsizetype lineSize = (grey.width() + 1) & ~1;
        for (int y = 0; y < grey.height(); ++y)
            greyRows += QByteArray(reinterpret_cast<const char *>(grey.constScanLine(y)), lineSize);
        i.grey8 = header(grey, 8, 1, quint32(greyRows.size())) + greyRows;
        return i;
    }();
    return in;
}

qint64 pixels()
{
    return qint64(input().rgb.width()) * input().rgb.height();
}

void decode(benchmark::State &state, const QByteArray &file)
{
    BenchCommon::decodeLoop(state, file, "ras", pixels());
}

void decode24Raw(benchmark::State &state)
{
    decode(state, input().raw24);
}

void decode24RunLength(benchmark::State &state)
{
    decode(state, input().rle24);
}

void decode8Grey(benchmark::State &state)
{
    decode(state, input().grey8);
}

void decodedBytesMemcpy(benchmark::State &state)
{
    BenchCommon::memcpyFloor(state, input().rgb, pixels());
}

// Unlike rle24, the photo is not posterised before encoding.
QByteArray largeFile(const QImage &photo, bool rle)
{
    const QByteArray raw = rows24(photo);
    if (!rle)
        return header(photo, 24, 1, quint32(raw.size())) + raw;
    const QByteArray encoded = runLength(raw);
    return header(photo, 24, 2, quint32(encoded.size())) + encoded;
}

// The initialiser runs before main, so the rows exist when the benchmarks start.
const int registered = [] {
    BenchCommon::registerLargeDecodeRows("ras", "24-bit-raw",
        [](const QImage &photo) { return largeFile(photo, false); }, { BenchCommon::pillowDecodePeer() });
    BenchCommon::registerLargeDecodeRows("ras", "24-bit-rle",
        [](const QImage &photo) { return largeFile(photo, true); }, { BenchCommon::pillowDecodePeer() });
    return 0;
}();

} // namespace

BENCHMARK(decode24Raw)->Unit(benchmark::kMillisecond);
BENCHMARK(decode24RunLength)->Unit(benchmark::kMillisecond);
BENCHMARK(decode8Grey)->Unit(benchmark::kMillisecond);
BENCHMARK(decodedBytesMemcpy)->Unit(benchmark::kMillisecond);

LUMO_BENCH_MAIN()
