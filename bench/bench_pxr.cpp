// SPDX-License-Identifier: MIT
// PXR decode through QImageReader on an in-memory buffer, beside a memcpy of the decoded bytes
// (the bandwidth floor). No independent PXR decoder library is at hand as a peer.
#include "benchcommon.h"

#include <QtEndian>

namespace {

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
        QByteArray header(512, '\0');
        header[0] = char(0x80);
        header[1] = char(0xE8);
        qToLittleEndian<quint16>(quint16(i.rgb.height()), header.data() + 416);
        qToLittleEndian<quint16>(quint16(i.rgb.width()), header.data() + 418);
        qToLittleEndian<quint16>(14, header.data() + 424);
        qToLittleEndian<quint16>(2, header.data() + 426);
        qToLittleEndian<quint16>(512, header.data() + 428);
        i.file = header;
        for (int y = 0; y < i.rgb.height(); ++y)
            i.file += QByteArray(reinterpret_cast<const char *>(i.rgb.constScanLine(y)), i.rgb.width() * 3);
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

} // namespace

BENCHMARK(decodeRgb)->Unit(benchmark::kMillisecond);
BENCHMARK(decodedBytesMemcpy)->Unit(benchmark::kMillisecond);

LUMO_BENCH_MAIN()
