// OpenRaster and vrn decode: a document whose flattened preview is the 1920x1200 benchmark
// input as PNG, deflated inside the archive as painting programs write it, read through
// QImageReader, beside Qt's PNG reader on the bare preview bytes (the work the ZIP readers
// hand to it). The archive is made by libzip itself.
#include "benchcommon.h"

#include <QFile>
#include <QTemporaryDir>

#include <zip.h>

namespace {

const QByteArray &previewPng()
{
    static const QByteArray png = BenchCommon::encode(BenchCommon::inputImage(), "png");
    return png;
}

QByteArray makeDocument(const char *mimeType)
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
        { "mergedimage.png", previewPng(), ZIP_CM_DEFLATE },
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

} // namespace

LUMO_BENCH_MAIN()
