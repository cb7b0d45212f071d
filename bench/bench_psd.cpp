// SPDX-License-Identifier: MIT
// PSD decode through QImageReader on an in-memory buffer, beside stb_image (which reads the merged
// image of 8- and 16-bit RGB PSD files) on the same files: 12-megapixel RGB documents with
// PackBits rows, at 8 and at 16 bits per channel. Beside them, a 12-megapixel document of ten
// layers without a merged image, composited by this reader in-process and flattened by
// ImageMagick ("convert file.psd -flatten") as a whole process on the same file. Like with like: stb_image gives what
// we give, three 8-bit components at 8 bits (RGB888), four 16-bit ones at 16 bits (RGBX64, through stbi_load_16 asked
// for four channels).
#include "benchcommon.h"

#include <QFile>

#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PSD
#define STBI_NO_STDIO
#include <stb/stb_image.h>

#include <QProcess>
#include <QTemporaryDir>
#include <QtEndian>

#include <vector>

namespace {

constexpr int Width = 4000;
constexpr int Height = 3000;

void put16(QByteArray &b, quint16 v)
{
    b.append(char(v >> 8)).append(char(v));
}
void put32(QByteArray &b, quint32 v)
{
    put16(b, quint16(v >> 16));
    put16(b, quint16(v));
}

// PackBits: runs of three or more equal bytes, literals of up to 128 for the rest.
void packBits(const uchar *row, int size, QByteArray &out)
{
    int i = 0;
    while (i < size) {
        int run = 1;
        while (i + run < size && run < 128 && row[i + run] == row[i])
            ++run;
        if (run >= 3) {
            out.append(char(1 - run)).append(char(row[i]));
            i += run;
            continue;
        }
        const int start = i;
        int length = 0;
        while (i < size && length < 128 && !(i + 2 < size && row[i] == row[i + 1] && row[i] == row[i + 2])) {
            ++i;
            ++length;
        }
        out.append(char(length - 1)).append(reinterpret_cast<const char *>(row + start), length);
    }
}

// A three-channel RGB document with PackBits rows (or raw ones), from an RGB888 or RGBX64 image.
QByteArray makePsd(const QImage &image, int depth, bool packed = true)
{
    QByteArray psd("8BPS");
    put16(psd, 1);
    psd.append(6, char(0));
    put16(psd, 3);
    put32(psd, quint32(image.height()));
    put32(psd, quint32(image.width()));
    put16(psd, quint16(depth));
    put16(psd, 3);
    put32(psd, 0); // colour-mode data
    put32(psd, 0); // image resources
    put32(psd, 0); // layer and mask information
    put16(psd, packed ? 1 : 0);

    const int rowBytes = image.width() * depth / 8;
    QByteArray counts;
    QByteArray rows;
    std::vector<uchar> plane(static_cast<size_t>(rowBytes));
    for (int c = 0; c < 3; ++c) {
        for (int y = 0; y < image.height(); ++y) {
            const uchar *line = image.constScanLine(y);
            for (int x = 0; x < image.width(); ++x) {
                if (depth == 8)
                    plane[size_t(x)] = line[x * 3 + c];
                else
                    qToBigEndian(reinterpret_cast<const quint16 *>(line)[x * 4 + c], &plane[size_t(x) * 2]);
            }
            if (!packed) {
                rows.append(reinterpret_cast<const char *>(plane.data()), rowBytes);
                continue;
            }
            const qsizetype before = rows.size();
            packBits(plane.data(), rowBytes, rows);
            put16(counts, quint16(rows.size() - before));
        }
    }
    return psd + counts + rows;
}

const QImage &source()
{
    static const QImage image
        = BenchCommon::inputImage().scaled(Width, Height, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    return image;
}

const QByteArray &document(int depth)
{
    static const QByteArray rgb8 = makePsd(source().convertToFormat(QImage::Format_RGB888), 8);
    static const QByteArray rgb16 = makePsd(source().convertToFormat(QImage::Format_RGBX64), 16);
    return depth == 8 ? rgb8 : rgb16;
}

void decodeOurs(benchmark::State &state)
{
    const QByteArray &data = document(int(state.range(0)));
    BenchCommon::decodeLoop(state, data, "psd", qint64(Width) * Height);
}

void decodeStb(benchmark::State &state)
{
    const int depth = int(state.range(0));
    const QByteArray &data = document(depth);
    for (auto _ : state) {
        int w = 0;
        int h = 0;
        int channels = 0;
        const auto *bytes = reinterpret_cast<const stbi_uc *>(data.constData());
        void *pixels = depth == 8
            ? static_cast<void *>(stbi_load_from_memory(bytes, int(data.size()), &w, &h, &channels, 0))
            : static_cast<void *>(stbi_load_16_from_memory(bytes, int(data.size()), &w, &h, &channels, 4));
        if (!pixels)
            state.SkipWithError("stb_image failed");
        benchmark::DoNotOptimize(pixels);
        stbi_image_free(pixels);
    }
    BenchCommon::setPixelRate(state, qint64(Width) * Height);
}

// ---- Layers without a merged image ------------------------------------------------------------

struct BenchLayer
{
    const char *key;
    int opacity;
    int left, top, right, bottom;
    int shift; // the photo moved by this many pixels, so that the layers differ
    bool alpha;
};

// Ten layers over the whole document or most of it: an opaque background, then normal layers
// with transparency, multiply, screen, overlay, soft light, darken, hue, and one at half opacity.
const BenchLayer benchLayers[] = {
    { "norm", 255, 0, 0, Width, Height, 0, false },
    { "norm", 255, 200, 100, Width - 200, Height - 100, 37, true },
    { "mul ", 255, 0, 0, Width, Height, 101, false },
    { "scrn", 200, 500, 0, Width, Height, 211, true },
    { "over", 255, 0, 300, Width, Height - 300, 307, false },
    { "sLit", 255, 0, 0, Width, Height, 401, true },
    { "dark", 255, 100, 100, Width - 100, Height - 100, 503, false },
    { "hue ", 180, 0, 0, Width / 2, Height, 601, true },
    { "norm", 128, 0, 0, Width, Height, 709, false },
    { "norm", 255, 1000, 800, 3000, 2200, 809, true },
};

void putChannel(QByteArray &data, const std::vector<uchar> &plane, int width, int height)
{
    QByteArray counts;
    QByteArray rows;
    for (int y = 0; y < height; ++y) {
        const qsizetype before = rows.size();
        packBits(plane.data() + size_t(y) * size_t(width), width, rows);
        put16(counts, quint16(rows.size() - before));
    }
    put16(data, 1);
    data += counts + rows;
}

QByteArray makeLayeredPsd()
{
    const QImage &photo = source();
    const QImage rgb = photo.convertToFormat(QImage::Format_RGB888);
    QByteArray records;
    QByteArray channelData;
    put16(records, quint16(std::size(benchLayers)));
    for (const BenchLayer &layer : benchLayers) {
        const int w = layer.right - layer.left;
        const int h = layer.bottom - layer.top;
        QList<QByteArray> channels;
        std::vector<uchar> plane(size_t(w) * size_t(h));
        const int count = layer.alpha ? 4 : 3;
        for (int c = 0; c < count; ++c) {
            for (int y = 0; y < h; ++y) {
                const uchar *line = rgb.constScanLine((y + layer.top + layer.shift) % Height);
                for (int x = 0; x < w; ++x) {
                    const int sx = (x + layer.left + layer.shift) % Width;
                    // the fourth channel is a soft transparency from the photo's green
                    plane[size_t(y) * size_t(w) + size_t(x)]
                        = c < 3 ? line[sx * 3 + c] : uchar(128 + line[sx * 3 + 1] / 2);
                }
            }
            QByteArray stored;
            putChannel(stored, plane, w, h);
            channels << stored;
        }
        put32(records, quint32(layer.top));
        put32(records, quint32(layer.left));
        put32(records, quint32(layer.bottom));
        put32(records, quint32(layer.right));
        put16(records, quint16(count));
        for (int c = 0; c < count; ++c) {
            put16(records, quint16(c < 3 ? c : -1));
            put32(records, quint32(channels[c].size()));
            channelData += channels[c];
        }
        records.append("8BIM", 4).append(layer.key, 4);
        records.append(char(layer.opacity)).append(char(0)).append(char(0)).append(char(0));
        put32(records, 12); // extra data: no mask, no blending ranges, an empty name
        put32(records, 0);
        put32(records, 0);
        records.append(4, char(0));
    }
    QByteArray layerInfo = records + channelData;
    if (layerInfo.size() % 2)
        layerInfo.append(char(0));

    QByteArray psd("8BPS");
    put16(psd, 1);
    psd.append(6, char(0));
    put16(psd, 3);
    put32(psd, Height);
    put32(psd, Width);
    put16(psd, 8);
    put16(psd, 3);
    put32(psd, 0); // colour-mode data
    QByteArray version; // no real merged data
    put32(version, 1);
    version.append(char(0));
    version.append(8, char(0));
    put32(version, 1);
    QByteArray resources("8BIM", 4);
    put16(resources, 1057);
    put16(resources, 0);
    put32(resources, quint32(version.size()));
    resources += version;
    if (version.size() % 2)
        resources.append(char(0));
    put32(psd, quint32(resources.size()));
    psd += resources;
    put32(psd, quint32(layerInfo.size() + 8));
    put32(psd, quint32(layerInfo.size()));
    psd += layerInfo;
    put32(psd, 0); // global mask
    // A blank merged image, as Photoshop leaves it without "Maximize compatibility".
    const std::vector<uchar> blank(size_t(Width) * Height);
    QByteArray counts;
    QByteArray rows;
    put16(psd, 1);
    for (int c = 0; c < 3; ++c) {
        for (int y = 0; y < Height; ++y) {
            const qsizetype before = rows.size();
            packBits(blank.data(), Width, rows);
            put16(counts, quint16(rows.size() - before));
        }
    }
    return psd + counts + rows;
}

const QByteArray &layeredDocument()
{
    static const QByteArray data = makeLayeredPsd();
    return data;
}

void compositeOurs(benchmark::State &state)
{
    BenchCommon::decodeLoop(state, layeredDocument(), "psd", qint64(Width) * Height);
}

// The layered document in a file, for the rows that run whole processes on it.
QString layeredDocumentFile()
{
    static QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("layers.psd"));
    if (!QFile::exists(path)) {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(layeredDocument()) != layeredDocument().size())
            return QString();
    }
    return path;
}

// Process beside process: our reader in a program that reads the document and exits, and
// ImageMagick's, whose flattened image goes to its "null:" output (neither side writes a file).
void compositeInProcess(benchmark::State &state)
{
    const QString input = layeredDocumentFile();
    if (input.isEmpty()) {
        state.SkipWithError("cannot write the document");
        return;
    }
    BenchCommon::processDecodeLoop(state, input, qint64(Width) * Height);
}

void flattenWithImageMagick(benchmark::State &state)
{
    const QString input = layeredDocumentFile();
    if (input.isEmpty()) {
        state.SkipWithError("cannot write the document");
        return;
    }
    for (auto _ : state) {
        QProcess convert;
        convert.start(QStringLiteral("convert"), { input, QStringLiteral("-flatten"), QStringLiteral("null:") });
        if (!convert.waitForFinished(-1) || convert.exitStatus() != QProcess::NormalExit || convert.exitCode() != 0) {
            state.SkipWithError("convert failed");
            return;
        }
    }
    BenchCommon::setPixelRate(state, qint64(Width) * Height);
}

// The merged image of the large photos, beside stb_image and Pillow in this process and the floor.
const int registered = [] {
    const std::vector<BenchCommon::DecodePeer> peers {
        BenchCommon::stbDecodePeer(stbi_load_from_memory, stbi_image_free, 0), BenchCommon::pillowDecodePeer()
    };
    for (bool packed : { true, false }) {
        BenchCommon::registerLargeDecodeRows(
            "psd", packed ? "rle-rgb8" : "raw-rgb8",
            [packed](const QImage &photo) { return makePsd(photo.convertToFormat(QImage::Format_RGB888), 8, packed); },
            peers);
    }
    return 0;
}();

} // namespace

BENCHMARK(compositeOurs)->Name("psd/composite 4000x3000, 10 layers/lumo")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(compositeInProcess)
    ->Name("psd/composite 4000x3000, 10 layers/lumo-memprobe (process)")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(flattenWithImageMagick)
    ->Name("psd/composite 4000x3000, 10 layers/ImageMagick convert -flatten (process)")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(decodeOurs)->Name("psd/decode/rle_rgb8/lumo")->Arg(8)->Unit(benchmark::kMillisecond);
BENCHMARK(decodeStb)->Name("psd/decode/rle_rgb8/stb_image")->Arg(8)->Unit(benchmark::kMillisecond);
BENCHMARK(decodeOurs)->Name("psd/decode/rle_rgb16/lumo")->Arg(16)->Unit(benchmark::kMillisecond);
BENCHMARK(decodeStb)->Name("psd/decode/rle_rgb16/stb_image")->Arg(16)->Unit(benchmark::kMillisecond);

LUMO_BENCH_MAIN()
