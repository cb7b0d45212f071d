// SPDX-License-Identifier: MIT
// QOI decode and encode through QImageReader/QImageWriter on an in-memory buffer, beside the
// reference library on the same pixels and a memcpy of the decoded bytes (the bandwidth floor).
//
// Every row runs on the common photo (1920x1200) and on it enlarged to 12 and 48 megapixels
// (4000x3000, 8000x6000). The encoder has a row per source format Qt hands a writer: RGB32 and
// RGB888 from the opaque photo, ARGB32, ARGB32_Premultiplied and RGBA8888 from the one with
// alpha. The reference encoder is given the bytes the file holds, packed RGB or RGBA, so its
// row counts no conversion, except from ARGB32_Premultiplied, whose values differ from the
// file's: there both start from the same premultiplied image. A second reference row starts
// from the same QImage as ours and converts it with Qt first. Both decoders write four bytes a
// pixel (qoi_decode is asked for four channels, as our reader gives RGB32 or ARGB32).
//
// For side-by-side figures run with --benchmark_repetitions=5
// --benchmark_enable_random_interleaving=true, so that ours and the reference alternate.
#include "benchcommon.h"

#include <QImageReader>

#define QOI_IMPLEMENTATION
#define QOI_NO_STDIO
#include <qoi.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <tuple>
#include <utility>

namespace {

// The kinds of photo: the input enlarged smoothly, and the large photos with grain, the same on
// R, G and B or independent on each (BenchCommon::Grain). The grainy ones take the smooth one's
// alpha.
enum Kind { Smooth, SharedGrain, ChannelGrain };

const char *kindSuffix(Kind kind)
{
    switch (kind) {
    case SharedGrain:
        return "-shared-grain";
    case ChannelGrain:
        return "-channel-grain";
    default:
        return "";
    }
}

// The photo at a size, with alpha (RGBA8888) or without (RGBX8888, its alpha bytes ignored),
// in sRGB as an image read from a file would be. megapixels 2 is the common input as it is.
QImage photo(int megapixels, bool alpha, Kind kind = Smooth)
{
    static std::map<std::pair<int, Kind>, QImage> cache;
    QImage &cached = cache[{ megapixels, kind }];
    if (cached.isNull()) {
        const QImage &input = BenchCommon::inputImage();
        if (megapixels == 12)
            cached = input.scaled(4000, 3000, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        else if (megapixels == 48)
            cached = input.scaled(8000, 6000, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        else
            cached = input;
        cached.convertTo(QImage::Format_RGBA8888);
        if (kind != Smooth) {
            const QImage grainy = BenchCommon::largePhoto(
                megapixels, kind == SharedGrain ? BenchCommon::Grain::Shared : BenchCommon::Grain::PerChannel)
                                      .convertToFormat(QImage::Format_RGBA8888);
            for (int y = 0; y < cached.height(); ++y) {
                uchar *line = cached.scanLine(y);
                const uchar *colours = grainy.constScanLine(y);
                for (int x = 0; x < cached.width(); ++x)
                    std::memcpy(line + 4 * x, colours + 4 * x, 3);
            }
        }
        cached.setColorSpace(QColorSpace(QColorSpace::SRgb));
    }
    if (alpha)
        return cached;
    QImage opaque = cached.copy();
    opaque.reinterpretAsFormat(QImage::Format_RGBX8888);
    return opaque;
}

QByteArray packed(const QImage &image, bool alpha)
{
    const QImage pixels = image.convertToFormat(alpha ? QImage::Format_RGBA8888 : QImage::Format_RGB888);
    const qsizetype lineBytes = qsizetype(pixels.width()) * (alpha ? 4 : 3);
    QByteArray bytes(lineBytes * pixels.height(), Qt::Uninitialized);
    for (int y = 0; y < pixels.height(); ++y)
        std::memcpy(bytes.data() + lineBytes * y, pixels.constScanLine(y), size_t(lineBytes));
    return bytes;
}

QByteArray referenceEncode(const QByteArray &pixels, const qoi_desc &desc)
{
    int length = 0;
    void *encoded = qoi_encode(pixels.constData(), &desc, &length);
    QByteArray bytes(static_cast<const char *>(encoded), length);
    std::free(encoded);
    return bytes;
}

// What an encoder row works on: the source in one QImage format and the file's own bytes as
// the reference encoder takes them. Those of one size are kept, for all formats, so that rows
// may alternate.
struct EncodeInput
{
    QImage source;
    QByteArray pixels;
    qoi_desc desc;
};

const EncodeInput &encodeInput(int megapixels, QImage::Format format, Kind kind)
{
    static std::map<std::tuple<int, QImage::Format, Kind>, EncodeInput> inputs;
    auto found = inputs.find({ megapixels, format, kind });
    if (found != inputs.end())
        return found->second;
    EncodeInput in;
    const bool alpha = format == QImage::Format_ARGB32 || format == QImage::Format_ARGB32_Premultiplied
        || format == QImage::Format_RGBA8888;
    in.source = photo(megapixels, alpha, kind).convertToFormat(format);
    in.pixels = packed(in.source, alpha);
    in.desc = { quint32(in.source.width()), quint32(in.source.height()), uchar(alpha ? 4 : 3), QOI_SRGB };
    // The rows compare like with like only if both write the same file.
    if (BenchCommon::encode(in.source, "qoi") != referenceEncode(in.pixels, in.desc))
        qFatal("QOI encoders disagree on format %d at %d megapixels", int(format), megapixels);
    return inputs.emplace(std::make_tuple(megapixels, format, kind), in).first->second;
}

// A QOI file of the photo, with or without alpha, as the reference encoder writes it.
struct DecodeInput
{
    QByteArray file;
    qint64 pixels = 0;
    qsizetype decodedBytes = 0;
};

const DecodeInput &decodeInput(int megapixels, bool alpha, Kind kind)
{
    static std::map<std::tuple<int, bool, Kind>, DecodeInput> inputs;
    DecodeInput &in = inputs[{ megapixels, alpha, kind }];
    if (in.file.isEmpty()) {
        const QImage image = photo(megapixels, alpha, kind);
        const qoi_desc desc { quint32(image.width()), quint32(image.height()), uchar(alpha ? 4 : 3), QOI_SRGB };
        in.file = referenceEncode(packed(image, alpha), desc);
        in.pixels = qint64(image.width()) * image.height();
        in.decodedBytes = qsizetype(in.pixels) * 4;
    }
    return in;
}

void decodeOurs(benchmark::State &state, int megapixels, bool alpha, Kind kind)
{
    // A 48-megapixel image is more than Qt's default allocation limit (128 MiB in Qt 6.4).
    QImageReader::setAllocationLimit(1024);
    const DecodeInput &in = decodeInput(megapixels, alpha, kind);
    BenchCommon::decodeLoop(state, in.file, "qoi", in.pixels);
}

void decodeReference(benchmark::State &state, int megapixels, bool alpha, Kind kind)
{
    const DecodeInput &in = decodeInput(megapixels, alpha, kind);
    for (auto _ : state) {
        qoi_desc desc;
        void *pixels = qoi_decode(in.file.constData(), int(in.file.size()), &desc, 4);
        benchmark::DoNotOptimize(pixels);
        std::free(pixels);
    }
    BenchCommon::setPixelRate(state, in.pixels);
}

void decodedBytesMemcpy(benchmark::State &state, int megapixels, bool alpha, Kind kind)
{
    const DecodeInput &in = decodeInput(megapixels, alpha, kind);
    BenchCommon::memcpyFloor(state, in.decodedBytes, in.pixels);
}

void encodeOurs(benchmark::State &state, int megapixels, QImage::Format format, Kind kind)
{
    const EncodeInput &in = encodeInput(megapixels, format, kind);
    for (auto _ : state) {
        QByteArray data = BenchCommon::encode(in.source, "qoi");
        benchmark::DoNotOptimize(data.constData());
    }
    BenchCommon::setPixelRate(state, qint64(in.source.width()) * in.source.height());
}

void encodeReferenceFromImage(benchmark::State &state, int megapixels, QImage::Format format, Kind kind);

void encodeReference(benchmark::State &state, int megapixels, QImage::Format format, Kind kind)
{
    // Premultiplied pixels are not the file's values: the reference cannot take them as they are,
    // so its row starts from the same image as ours and counts Qt's unpremultiplying as ours does.
    if (format == QImage::Format_ARGB32_Premultiplied) {
        encodeReferenceFromImage(state, megapixels, format, kind);
        return;
    }
    const EncodeInput &in = encodeInput(megapixels, format, kind);
    for (auto _ : state) {
        int length = 0;
        void *data = qoi_encode(in.pixels.constData(), &in.desc, &length);
        benchmark::DoNotOptimize(data);
        std::free(data);
    }
    BenchCommon::setPixelRate(state, qint64(in.source.width()) * in.source.height());
}

// The reference as a Qt program would use it: the image converted by Qt to the file's RGB888 or
// RGBA8888, then qoi_encode on its bytes. Qt converts a large image on several threads, which
// only helps this row.
void encodeReferenceFromImage(benchmark::State &state, int megapixels, QImage::Format format, Kind kind)
{
    const EncodeInput &in = encodeInput(megapixels, format, kind);
    const QImage::Format target = in.desc.channels == 4 ? QImage::Format_RGBA8888 : QImage::Format_RGB888;
    if (in.source.width() * int(in.desc.channels) % 4 != 0) {
        state.SkipWithError("lines of this width are padded");
        return;
    }
    for (auto _ : state) {
        const QImage pixels = in.source.convertToFormat(target);
        int length = 0;
        void *data = qoi_encode(pixels.constBits(), &in.desc, &length);
        benchmark::DoNotOptimize(data);
        std::free(data);
    }
    BenchCommon::setPixelRate(state, qint64(in.source.width()) * in.source.height());
}

const struct
{
    const char *name;
    QImage::Format format;
} sourceFormats[] = {
    { "RGB32", QImage::Format_RGB32 },
    { "ARGB32", QImage::Format_ARGB32 },
    { "ARGB32_Premultiplied", QImage::Format_ARGB32_Premultiplied },
    { "RGB888", QImage::Format_RGB888 },
    { "RGBA8888", QImage::Format_RGBA8888 },
};

// Rows named <operation>/<coder>/<input>/<size>MP. The grainy photos have the rows of the
// formats a photo is read into (RGB32, ARGB32 and the decoders' two), the smooth one all.
void registerRows()
{
    for (int megapixels : { 2, 12, 48 }) {
        const std::string size = "/" + std::to_string(megapixels) + "MP";
        for (Kind kind : { Smooth, SharedGrain, ChannelGrain }) {
            if (kind != Smooth && megapixels == 2)
                continue;
            const std::string suffix = kindSuffix(kind);
            for (bool alpha : { false, true }) {
                const std::string name = (alpha ? "/rgba" : "/rgb") + suffix + size;
                benchmark::RegisterBenchmark(("decode/ours" + name).c_str(), decodeOurs, megapixels, alpha, kind)
                    ->Unit(benchmark::kMillisecond);
                benchmark::RegisterBenchmark(
                    ("decode/reference" + name).c_str(), decodeReference, megapixels, alpha, kind)
                    ->Unit(benchmark::kMillisecond);
                benchmark::RegisterBenchmark(
                    ("decode/memcpy" + name).c_str(), decodedBytesMemcpy, megapixels, alpha, kind)
                    ->Unit(benchmark::kMillisecond);
            }
            for (const auto &source : sourceFormats) {
                if (kind != Smooth && source.format != QImage::Format_RGB32 && source.format != QImage::Format_ARGB32)
                    continue;
                const std::string name = std::string("/") + source.name + suffix + size;
                benchmark::RegisterBenchmark(
                    ("encode/ours" + name).c_str(), encodeOurs, megapixels, source.format, kind)
                    ->Unit(benchmark::kMillisecond);
                benchmark::RegisterBenchmark(
                    ("encode/reference" + name).c_str(), encodeReference, megapixels, source.format, kind)
                    ->Unit(benchmark::kMillisecond);
                benchmark::RegisterBenchmark(("encode/reference-from-qimage" + name).c_str(), encodeReferenceFromImage,
                    megapixels, source.format, kind)
                    ->Unit(benchmark::kMillisecond);
            }
        }
    }
}

const int registered = (registerRows(), 0);

} // namespace

LUMO_BENCH_MAIN()
