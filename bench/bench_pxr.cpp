// SPDX-License-Identifier: MIT
// PXR decode through QImageReader on an in-memory buffer, beside a memcpy of the decoded bytes
// (the bandwidth floor). On the large photos (12 and 48 megapixels, both grains) beside Pillow
// in this process and the floor.
#include "benchcommon.h"

#include <QtEndian>

namespace {

// An RGB file of the image, its pixels at dataOffset (Pillow reads them at 1024 always).
QByteArray pxrFile(const QImage &image, int dataOffset)
{
    const QImage rgb = image.convertToFormat(QImage::Format_RGB888);
    QByteArray file(dataOffset, '\0');
    file[0] = char(0x80);
    file[1] = char(0xE8);
    qToLittleEndian<quint16>(quint16(rgb.height()), file.data() + 416);
    qToLittleEndian<quint16>(quint16(rgb.width()), file.data() + 418);
    qToLittleEndian<quint16>(14, file.data() + 424);
    qToLittleEndian<quint16>(2, file.data() + 426);
    qToLittleEndian<quint16>(quint16(dataOffset), file.data() + 428);
    file.reserve(file.size() + qsizetype(rgb.width()) * 3 * rgb.height());
    for (int y = 0; y < rgb.height(); ++y)
        file += QByteArray(reinterpret_cast<const char *>(rgb.constScanLine(y)), rgb.width() * 3);
    return file;
}

struct Input
{
    QImage rgb;
    QByteArray file;
};

const Input &input()
{
    static const Input in = [] {
        Input i;
        i.rgb = BenchCommon::inputImage().convertToFormat(QImage::Format_RGB888);
        i.file = pxrFile(i.rgb, 512);
        return i;
    }();
    return in;
}

qint64 pixels()
{
    return qint64(input().rgb.width()) * input().rgb.height();
}

void decodeRgb(benchmark::State &state)
{
    BenchCommon::decodeLoop(state, input().file, "pxr", pixels());
}

void decodedBytesMemcpy(benchmark::State &state)
{
    BenchCommon::memcpyFloor(state, input().rgb, pixels());
}

const int registered = [] {
    BenchCommon::registerLargeDecodeRows(
        "pxr", "rgb", [](const QImage &photo) { return pxrFile(photo, 1024); }, { BenchCommon::pillowDecodePeer() });
    return 0;
}();

} // namespace

BENCHMARK(decodeRgb)->Unit(benchmark::kMillisecond);
BENCHMARK(decodedBytesMemcpy)->Unit(benchmark::kMillisecond);

LUMO_BENCH_MAIN()
