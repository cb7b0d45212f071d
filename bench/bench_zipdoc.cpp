// SPDX-License-Identifier: MIT
// OpenRaster and vrn decode: a document whose flattened preview is the 1920x1200 benchmark
// input as PNG (and the 12 and 48 megapixel photo), deflated inside the archive as painting
// programs write it, read through QImageReader, beside Qt's PNG reader on the bare preview
// bytes (the work the ZIP readers hand to it). The archive is made by libzip itself.
//
// For rows that alternate: --benchmark_repetitions=5 --benchmark_enable_random_interleaving
#include "benchcommon.h"

#include <QFile>
#include <QImageReader>
#include <QTemporaryDir>

#include <zip.h>

#include <map>

namespace {

const QByteArray &previewPng()
{
    static const QByteArray png = BenchCommon::encode(BenchCommon::inputImage(), "png");
    return png;
}

QByteArray makeDocument(const char *mimeType, const QByteArray &png = previewPng(), zip_int32_t method = ZIP_CM_DEFLATE)
{
    QTemporaryDir dir;
    const QByteArray path = QFile::encodeName(dir.filePath(QStringLiteral("doc.zip")));
    int error = 0;
    zip_t *archive = zip_open(path.constData(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!archive)
        qFatal("cannot create the benchmark document");
    const QByteArray mime(mimeType);
    const QByteArray stack("<image w=\"1920\" h=\"1200\"><stack/></image>");
    const struct
    {
        const char *name;
        const QByteArray &data;
        zip_int32_t method;
    } members[] = {
        { "mimetype", mime, ZIP_CM_STORE },
        { "stack.xml", stack, ZIP_CM_DEFLATE },
        { "mergedimage.png", png, method },
    };
    for (const auto &m : members) {
        zip_source_t *source = zip_source_buffer(archive, m.data.constData(), zip_uint64_t(m.data.size()), 0);
        const zip_int64_t index = zip_file_add(archive, m.name, source, ZIP_FL_OVERWRITE);
        if (index < 0 || zip_set_file_compression(archive, zip_uint64_t(index), m.method, 0) != 0)
            qFatal("cannot add %s", m.name);
    }
    if (zip_close(archive) != 0)
        qFatal("cannot write the benchmark document");
    QFile file(QString::fromLocal8Bit(path));
    file.open(QIODevice::ReadOnly);
    return file.readAll();
}

void decodeRow(benchmark::State &state, const char *mimeType, const QByteArray &format)
{
    BenchCommon::decodeLoop(state, makeDocument(mimeType), format, qint64(1920) * 1200);
}

void BM_OraDecode(benchmark::State &state)
{
    decodeRow(state, "image/openraster", "ora");
}
BENCHMARK(BM_OraDecode)->Unit(benchmark::kMillisecond);

void BM_VrnDecode(benchmark::State &state)
{
    decodeRow(state, "application/x-vorna", "vrn");
}
BENCHMARK(BM_VrnDecode)->Unit(benchmark::kMillisecond);

// Peer: Qt's PNG reader on the preview bytes alone.
void BM_QtPngPreview(benchmark::State &state)
{
    const QByteArray &png = previewPng();
    BenchCommon::decodeLoop(state, png, "png", qint64(1920) * 1200);
}
BENCHMARK(BM_QtPngPreview)->Unit(benchmark::kMillisecond);

// ---- Large photos ---------------------------------------------------------------------------

// The preview deflated, as most painting programs store it (a photograph's PNG hardly
// deflates, but inflating it costs time that the bare PNG does not have), or stored as it is:
// then the only work beside the PNG decode is ours.
struct LargeInput
{
    QByteArray png;
    QByteArray ora[2]; // deflated, stored
    QByteArray vrn[2];
};

const LargeInput &largeInput(int megapixels)
{
    static std::map<int, LargeInput> inputs;
    LargeInput &in = inputs[megapixels];
    if (in.png.isEmpty()) {
        in.png = BenchCommon::encode(BenchCommon::largePhoto(megapixels), "png");
        for (int stored = 0; stored < 2; ++stored) {
            const zip_int32_t method = stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE;
            in.ora[stored] = makeDocument("image/openraster", in.png, method);
            in.vrn[stored] = makeDocument("application/x-vorna", in.png, method);
        }
    }
    return in;
}

qint64 largePixels(benchmark::State &state)
{
    return BenchCommon::photoPixels(int(state.range(0)));
}

void BM_OraDecodeLarge(benchmark::State &state)
{
    // 48 MP in 32 bits a pixel is past Qt's default allocation limit.
    QImageReader::setAllocationLimit(1024);
    state.SetLabel(state.range(1) ? "stored" : "deflated");
    BenchCommon::decodeLoop(state, largeInput(int(state.range(0))).ora[state.range(1)], "ora", largePixels(state));
}
BENCHMARK(BM_OraDecodeLarge)->ArgsProduct({ { 12, 48 }, { 0, 1 } })->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_VrnDecodeLarge(benchmark::State &state)
{
    QImageReader::setAllocationLimit(1024);
    state.SetLabel(state.range(1) ? "stored" : "deflated");
    BenchCommon::decodeLoop(state, largeInput(int(state.range(0))).vrn[state.range(1)], "vrn", largePixels(state));
}
BENCHMARK(BM_VrnDecodeLarge)->ArgsProduct({ { 12, 48 }, { 0, 1 } })->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_QtPngPreviewLarge(benchmark::State &state)
{
    QImageReader::setAllocationLimit(1024);
    BenchCommon::decodeLoop(state, largeInput(int(state.range(0))).png, "png", largePixels(state));
}
BENCHMARK(BM_QtPngPreviewLarge)->Arg(12)->Arg(48)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

LUMO_BENCH_MAIN()
