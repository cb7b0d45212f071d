// SPDX-License-Identifier: MIT
// ANI decode: an animation of 32 steps of 256x256 cursors (2.1 megapixels in all), made from
// the benchmark input, read step by step through QImageReader, beside Qt's own ICO reader on
// the same frame payloads (the work the ANI reader hands to it).
#include "benchcommon.h"

#include <QBuffer>
#include <QImageReader>
#include <QImageWriter>
#include <QtEndian>

namespace {

constexpr int FrameCount = 32;
constexpr int Side = 256;

// RIFF stores its integers little-endian, so the bytes are laid out explicitly and come out the
// same on a big-endian host.
QByteArray u32(quint32 value)
{
    char bytes[4];
    qToLittleEndian(value, bytes);
    return QByteArray(bytes, 4);
}

// The size field counts the data alone, not the eight bytes of id and size before it.
QByteArray chunk(const char *id, const QByteArray &data)
{
    return QByteArray(id, 4) + u32(quint32(data.size())) + data;
}

// Encoded once, on first use, and shared by both benchmarks, so they decode identical bytes.
const QList<QByteArray> &framePayloads()
{
    static const QList<QByteArray> payloads = [] {
        QList<QByteArray> list;
        const QImage &input = BenchCommon::inputImage();
        for (int i = 0; i < FrameCount; ++i) {
            // Tiles are taken seven to a row: frame 31 starts at x = 3 * 256 = 768, y = 4 * 256 =
            // 1024. QImage::copy fills any part beyond the input with transparent pixels.
            const QImage tile
                = input.copy((i % 7) * Side, (i / 7) * Side, Side, Side).convertToFormat(QImage::Format_ARGB32);
            list.append(BenchCommon::encode(tile, "ico"));
        }
        return list;
    }();
    return payloads;
}

const QByteArray &animation()
{
    static const QByteArray data = [] {
        QByteArray header;
        // The first value is the header's own size, nine values of four bytes; frames and steps
        // are both 32, one step per frame.
        for (quint32 v : { 36u, quint32(FrameCount), quint32(FrameCount), 0u, 0u, 32u, 1u, 4u, 1u })
            header += u32(v);
        // The list type comes first inside the LIST data, so that chunk's size includes it.
        QByteArray frames("fram");
        for (const QByteArray &payload : framePayloads())
            frames += chunk("icon", payload);
        const QByteArray body = QByteArray("ACON") + chunk("anih", header) + chunk("LIST", frames);
        return QByteArray("RIFF") + u32(quint32(body.size())) + body;
    }();
    return data;
}

void BM_AniDecode(benchmark::State &state)
{
    // Fetched before the loop, which keeps building the file out of the timing.
    const QByteArray &data = animation();
    for (auto _ : state) {
        QBuffer buffer;
        buffer.setData(data);
        buffer.open(QIODevice::ReadOnly);
        // A new reader on each pass starts again at the first step, so parsing the container is
        // timed too.
        QImageReader reader(&buffer, "ani");
        for (int i = 0; i < FrameCount; ++i) {
            QImage image = reader.read();
            if (image.isNull())
                state.SkipWithError("ANI decode failed");
            benchmark::DoNotOptimize(image.constBits());
        }
    }
    BenchCommon::setPixelRate(state, qint64(FrameCount) * Side * Side);
}
BENCHMARK(BM_AniDecode)->Unit(benchmark::kMillisecond);

// Peer: the same frames through Qt's ICO/CUR reader directly.
void BM_QtIcoFrames(benchmark::State &state)
{
    const QList<QByteArray> &payloads = framePayloads();
    for (auto _ : state) {
        for (const QByteArray &payload : payloads) {
            QImage image = QImage::fromData(payload, "cur");
            if (image.isNull())
                state.SkipWithError("ICO decode failed");
            benchmark::DoNotOptimize(image.constBits());
        }
    }
    // The same 32 * 256 * 256 = 2,097,152 pixels as the ANI row, which makes the two rates
    // comparable.
    BenchCommon::setPixelRate(state, qint64(FrameCount) * Side * Side);
}
BENCHMARK(BM_QtIcoFrames)->Unit(benchmark::kMillisecond);

} // namespace

LUMO_BENCH_MAIN()
