// SPDX-License-Identifier: MIT
// The XCF read sequence: the layer list, the work survey, and every layer's pipeline (record,
// tile grids, hierarchy, level, then for each tile: read, narrowing, store), then compositing.
// It builds on the document structure (xcfformat.cpp), the tile images (xcftiles.cpp) and the
// compositing (xcfcompose.cpp), none of which calls back into it.
#include "xcf/xcfformat.h"
#include "xcf/xcftiles.h"

#include "frame/inflate.h"
#include "frame/scaledrows.h"

#include <QDebug>
#include <QImageReader>
#include <QtEndian>

#include <cstring>
#include <optional>

namespace {

using X = XCFImageFormat;

// The largest tile payload a level may hold for bpp bytes per pixel: one and a half raw tiles,
// which leaves room for run-length data that grew instead of shrinking.
qsizetype maxTileLength(quint32 bpp)
{
    return qsizetype(double(bpp) * 4096 * 1.5);
}

// Seeks to an absolute offset inside the device; offsets past its end fail quietly.
bool seekTo(QIODevice *device, qint64 offset)
{
    if (offset < 0 || offset > device->size())
        return false;
    return device->seek(offset);
}

// Skips the offsets of a hierarchy's smaller levels: 32-bit words up to a 0 word, after which
// the file must go on. Returns the number of words, the 0 included, or -1 where the list runs
// into the end of the file. Read a block at a time: the list may be as long as the file.
qint64 skipLevelList(QIODevice *device)
{
    const qint64 size = device->size();
    qint64 at = device->pos();
    qint64 words = 0;
    char block[4096];
    while (at < size) {
        const qint64 got = device->read(block, qMin<qint64>(sizeof(block), size - at));
        if (got <= 0)
            return -1;
        for (qint64 i = 0; i + 4 <= got; i += 4) {
            ++words;
            if (qFromBigEndian<quint32>(block + i) == 0) {
                const qint64 end = at + i + 4;
                if (end >= size || !device->seek(end))
                    return -1;
                return words;
            }
        }
        if (got % 4 != 0) {
            if (got < 4 || at + got >= size)
                return -1; // a word cut by the end of the file
            if (!device->seek(at + got - got % 4))
                return -1;
        }
        at += got - got % 4;
    }
    return -1;
}

template <int Bpp> void spreadPixels(const uchar *packed, int pixels, int slot, uchar *destination)
{
    for (int p = 0; p < pixels; ++p)
        std::memcpy(destination + qsizetype(p) * slot, packed + qsizetype(p) * Bpp, Bpp);
}

// Moves packed pixels of bpp bytes into the decode buffer's slots, as many as it holds.
void spreadIntoSlots(const uchar *packed, int pixels, int bpp, uchar *destination, qsizetype destinationSize)
{
    const int slot = XcfTiles::slotWidth(bpp);
    if (destinationSize < bpp)
        return;
    pixels = int(qMin<qsizetype>(pixels, (destinationSize - bpp) / slot + 1));
    switch (bpp) {
    case 1:
        return spreadPixels<1>(packed, pixels, slot, destination);
    case 2:
        return spreadPixels<2>(packed, pixels, slot, destination);
    case 3:
        return spreadPixels<3>(packed, pixels, slot, destination);
    case 4:
        return spreadPixels<4>(packed, pixels, slot, destination);
    default:
        for (int p = 0; p < pixels; ++p)
            std::memcpy(destination + qsizetype(p) * slot, packed + qsizetype(p) * bpp, size_t(bpp));
        return;
    }
}

// The last tile of the layer's window, as an index into its level's offset list.
qint64 lastWindowTile(const X::LayerRecord &layer)
{
    const X::TileWindow &window = layer.window;
    return qint64(window.firstRow + window.rows - 1) * layer.columns + window.firstColumn + window.columns - 1;
}

} // namespace

// A message of the tile walk; none while a mask's rows are read ahead of their turn.
#define XCF_TILE_DEBUG                                                                                                 \
    if (m_quiet) {                                                                                                     \
    } else                                                                                                             \
        qCDebug(XCFPLUGIN)
#define XCF_TILE_WARNING                                                                                               \
    if (m_quiet) {                                                                                                     \
    } else                                                                                                             \
        qCWarning(XCFPLUGIN)

// The tile offset list of a level, read a block at a time as the walk reaches it: entry 0 is the
// first offset, read already, entry 1 is at `table`, and the walk needs entries up to `last`.
// Entries past the end of the file read as 0 and mark the stream as read past its end, as
// reading them one by one through it would.
class XCFImageFormat::TileOffsets
{
public:
    TileOffsets(QDataStream &stream, int width, qint64 first, qint64 table, qint64 last, QByteArray *block)
        : m_stream(stream)
        , m_width(width)
        , m_first(first)
        , m_last(last)
        , m_start(table)
        , m_block(*block)
    { }

    qint64 at(qint64 index)
    {
        if (index == 0)
            return m_first;
        if (index < m_blockFirst || index >= m_blockFirst + m_blockCount)
            load(index);
        const auto *p = reinterpret_cast<const uchar *>(m_block.constData()) + (index - m_blockFirst) * m_width;
        return m_width == 8 ? qFromBigEndian<qint64>(p) : qint64(qFromBigEndian<quint32>(p));
    }

private:
    static constexpr qint64 BlockEntries = 4096;

    void load(qint64 index)
    {
        const qint64 count = qMin(BlockEntries, m_last - index + 1);
        m_block.resize(count * m_width);
        QIODevice *device = m_stream.device();
        qint64 got = 0;
        if (seekTo(device, m_start + (index - 1) * m_width))
            got = qMax<qint64>(device->read(m_block.data(), m_block.size()), 0);
        if (got < m_block.size()) {
            std::memset(m_block.data() + got, 0, size_t(m_block.size() - got));
            m_stream.setStatus(QDataStream::ReadPastEnd);
        }
        m_blockFirst = index;
        m_blockCount = count;
    }

    QDataStream &m_stream;
    const int m_width;
    const qint64 m_first;
    const qint64 m_last;
    const qint64 m_start;
    QByteArray &m_block;
    qint64 m_blockFirst = 0;
    qint64 m_blockCount = 0;
};

struct XCFImageFormat::LevelWalk
{
    LevelWalk(QDataStream &stream, const LayerRecord &layer, quint32 bpp, GimpPrecision precision, StoreRoutine store,
        qint64 first, qint64 table, int offsetWidth, QByteArray *block, uchar *decodeBuffer)
        : stages { bpp, precision, isNarrowedPrecision(precision), maxTileLength(bpp), {}, store }
        , lastTile(lastWindowTile(layer))
        , offsets(stream, offsetWidth, first, table, lastTile + 1, block)
        , buffer(decodeBuffer)
    {
        if (stages.narrow)
            stages.wide.assign(size_t(stages.maxLength), 0);
    }

    // The index of the last tile of window row r.
    static qint64 rowEnd(const LayerRecord &layer, quint32 r)
    {
        return qint64(layer.window.firstRow + r) * layer.columns + layer.window.firstColumn + layer.window.columns - 1;
    }

    void noteSlots(int count) { slotsWritten = qMax(slotsWritten, count); }

    // A walk with a decode buffer of its own copies into the buffer it stands in for the bytes
    // its tiles wrote, so that the shared buffer ends as it would have, had they been decoded
    // into it after the tiles decoded before them.
    void copyWrittenBytes(uchar *to) const
    {
        if (slotsWritten == 0)
            return;
        if (stages.narrow) {
            // Narrowing rewrites the first half of the wide buffer's length every time.
            std::memcpy(to, buffer, size_t(stages.maxLength / 2));
            return;
        }
        const qsizetype slot = XcfTiles::slotWidth(int(stages.bpp));
        for (qsizetype s = 0; s < slotsWritten; ++s)
            std::memcpy(to + s * slot, buffer + s * slot, stages.bpp);
    }

    TileStages stages;
    const qint64 lastTile;
    TileOffsets offsets;
    uchar *const buffer;
    qint64 next = 0; // the next offset index to walk
    int slotsWritten = 0; // the most slots a tile of the walk filled
};

// A mask read a row at a time beside its layer's rows.
struct XCFImageFormat::MaskBands
{
    MaskLevel level;
    std::optional<LevelWalk> walk;
    bool failed = false; // a row failed, silently; the failure is met again after the layer's rows

    void emplaceWalk(
        QDataStream &stream, XcfDocument &doc, const LayerRecord &layer, int offsetWidth, QByteArray *block)
    {
        walk.emplace(stream, layer, level.bpp, doc.header.precision, &storeMaskPixels, level.first, level.table,
            offsetWidth, block, doc.maskBuffer.data());
    }
};

// ---------------------------------------------------------------------------------------------
// The read sequence

bool XCFImageFormat::readXCF(QIODevice *device, QImage *outputImage, const QSize &reduceTo)
{
    XcfDocument doc;
    QDataStream stream(device);
    stream.setByteOrder(QDataStream::BigEndian);
    stream.setFloatingPointPrecision(QDataStream::SinglePrecision);

    if (!readFileHeader(stream, &doc.header))
        return false;
    m_version = doc.header.version;
    if (!readImageProperties(stream, doc))
        return false;

    QVector<qint64> layerOffsets;
    for (;;) {
        const qint64 offset = readFileOffset(stream);
        if (offset < 0) {
            qCDebug(XCFPLUGIN) << "XCF: negative layer offset";
            return false;
        }
        if (offset == 0)
            break;
        layerOffsets.append(offset);
    }
    doc.layerCount = layerOffsets.size();
    if (layerOffsets.isEmpty()) {
        qCDebug(XCFPLUGIN) << "XCF: no layers!";
        return false;
    }
    qCDebug(XCFPLUGIN) << doc.layerCount << "layers";

    // What the layers ask for is known from their records before any tile is decoded: a
    // document beyond its budget is refused before the work starts. The read itself counts
    // again as it goes, and also what only it walks (hierarchies, masks).
    doc.workBudget = workBudget(doc.header.width, doc.header.height, QImageReader::allocationLimit());
    // Group masks came with version 13; from then on groups are shown through their pixels. In
    // older documents the survey finds out from the groups' modes.
    doc.groupsFromPixels = doc.header.version >= 13;
    if (!withinBudget(doc, surveyWork(stream, doc, layerOffsets)))
        return false;
    doc.bandRows = doc.header.height;

    const QSize canvas(int(doc.header.width), int(doc.header.height));
    if (doc.header.height > quint32(TileSize) && Frame::ScaledRows::likeSmoothScaling(canvas, reduceTo)) {
        const QDataStream::Status status = stream.status();
        if (readReduced(stream, doc, layerOffsets, reduceTo, outputImage))
            return true;
        // The whole read, from where the reduced one started.
        qCDebug(XCFPLUGIN) << "XCF: the composite is read whole and scaled";
        stream.resetStatus();
        stream.setStatus(status);
        m_quiet = false;
    }
    if (!readTree(stream, doc, layerOffsets))
        return false;
    applyParasites(doc, doc.result);
    *outputImage = doc.result;
    return true;
}

bool XCFImageFormat::readTree(QDataStream &stream, XcfDocument &doc, const QVector<qint64> &layerOffsets)
{
    // The list runs from the top layer down; compositing starts at the bottom.
    for (qsizetype i = layerOffsets.size() - 1; i >= 0; --i) {
        if (!seekTo(stream.device(), layerOffsets.at(i)))
            return false;
        if (!readTreeEntry(stream, doc, i))
            return false;
    }
    if (!doc.resultStarted) {
        qCDebug(XCFPLUGIN) << "XCF: no visible layers!";
        return false;
    }
    return true;
}

namespace {

// The format whose rows the reduction averages for a result in `format`: that one where the
// reducer averages it as stored, else its premultiplied form (Qt premultiplies straight alpha
// to scale it too, and the whole road converts the scaled image back to the result's format).
QImage::Format averagedFormat(QImage::Format format)
{
    if (Frame::ScaledRows::supports(format))
        return format;
    switch (format) {
    case QImage::Format_ARGB32:
        return QImage::Format_ARGB32_Premultiplied;
    case QImage::Format_RGBA8888:
        return QImage::Format_RGBA8888_Premultiplied;
    case QImage::Format_RGBA64:
        return QImage::Format_RGBA64_Premultiplied;
    case QImage::Format_RGBA32FPx4:
    case QImage::Format_RGBA16FPx4:
    case QImage::Format_RGBA16FPx4_Premultiplied:
        return QImage::Format_RGBA32FPx4_Premultiplied;
    case QImage::Format_RGBX16FPx4:
        return QImage::Format_RGBX32FPx4;
    default:
        return QImage::Format_Invalid;
    }
}

} // namespace

bool XCFImageFormat::readReduced(QDataStream &stream, const XcfDocument &start, const QVector<qint64> &layerOffsets,
    const QSize &target, QImage *image)
{
    // Layers are composited one after another, so a row of the composite is final only once
    // the last layer is in. Each band of TileSize canvas rows is composited by itself, every
    // layer reading the tile rows that reach it only, and goes into the reduction: what is
    // held is the result and one band (with what its layers need). The bands share the read's
    // one work budget; what walking the records again for each band costs is charged as well.
    const quint32 height = start.header.height;
    Frame::ScaledRows reduction;
    QImage::Format bandFormat = QImage::Format_Invalid;
    QImage::Format averaged = QImage::Format_Invalid;
    QImage first;
    // Each band sees the stream as the whole read would see it at its start.
    const QDataStream::Status status = stream.status();
    XcfDocument doc = start;
    for (quint32 top = 0; top < height; top += TileSize) {
        stream.resetStatus();
        stream.setStatus(status);
        // What a read changes in the document, back as it was before the first layer (the decode
        // buffers go on: they are zeroed once per read).
        doc.palette = start.palette;
        doc.colorCount = start.colorCount;
        doc.paletteShifted = false;
        doc.resultStarted = false;
        doc.result = QImage();
        doc.backdrops.clear();
        doc.bandTop = top;
        doc.bandRows = qMin<quint32>(TileSize, height - top);
        if (!readTree(stream, doc, layerOffsets) || doc.result.height() != int(doc.bandRows))
            return false;
        QImage band = std::move(doc.result);
        if (top == 0) {
            // Qt's smooth scaling of a palette image comes in a format and with colours that
            // depend on the sizes (a new palette, at times); those results are read whole.
            bandFormat = band.format();
            averaged = averagedFormat(bandFormat);
            if (band.colorCount() != 0 || averaged == QImage::Format_Invalid
                || !reduction.start(QSize(band.width(), int(height)), target, averaged))
                return false;
            first = band.copy(0, 0, 1, 1);
        } else if (band.format() != bandFormat) {
            return false;
        }
        if (band.format() != averaged)
            band.convertTo(averaged);
        if (band.format() != averaged)
            return false;
        for (int y = 0; y < band.height(); ++y)
            reduction.addRow(band.constScanLine(y));
    }
    QImage result = reduction.result();
    if (result.isNull())
        return false;
    if (result.format() != bandFormat)
        result.convertTo(bandFormat);
    if (result.format() != bandFormat)
        return false;
    result.setColorSpace(first.colorSpace());
    result.setDotsPerMeterX(first.dotsPerMeterX());
    result.setDotsPerMeterY(first.dotsPerMeterY());
    applyParasites(start, result);
    *image = result;
    return true;
}

qint64 XCFImageFormat::surveyWork(QDataStream &stream, XcfDocument &doc, const QVector<qint64> &layerOffsets)
{
    // The records are read exactly as the read will read them, each layer from its defaults,
    // but silently and without following a hierarchy. The walk stops where the read would
    // fail: nothing above that layer is ever decoded.
    QIODevice *device = stream.device();
    const QDataStream::Status status = stream.status();
    qint64 work = 0;
    std::vector<TreeItem> items(size_t(layerOffsets.size()));
    std::vector<qint64> visibleWork(items.size(), 0);
    for (qsizetype i = layerOffsets.size() - 1; i >= 0 && (doc.workBudget < 0 || work <= doc.workBudget); --i) {
        if (!seekTo(device, layerOffsets.at(i)))
            break;
        LayerRecord layer;
        stream >> layer.width >> layer.height >> layer.type;
        readString(stream);
        if (!readLayerProperties(stream, layer, Walk::Silent))
            break;
        work += LayerRecordWork + (device->pos() - layerOffsets.at(i));
        TreeItem &item = items[size_t(i)];
        item = { layer.group, layer.visible != 0, layer.opacity < 255, layer.depth, layer.mode };
        if (layer.group && layer.mode >= GIMP_LAYER_MODE_OVERLAY)
            doc.groupsFromPixels = true;
        if (layer.visible == 0)
            continue;
        const qint64 hierarchy = readFileOffset(stream);
        const qint64 mask = readFileOffset(stream);
        if (hierarchy < 0 || mask < 0 || !Frame::sidesAtMost(layer.width, layer.height, MaxImageSide))
            break;
        item.mixes = item.mixes || (mask != 0 && layer.applyMask != 0);
        const TileWindow window
            = tileWindow(layer.width, layer.height, layer.xOffset, layer.yOffset, doc.header.width, doc.header.height);
        visibleWork[size_t(i)] = visibleLayerWork(layer, window, mask != 0);
    }
    // The read proper sees the stream as the survey found it.
    stream.resetStatus();
    stream.setStatus(status);
    planTree(doc, items);
    // Items shown through their group cost nothing; each backdrop kept costs the canvas.
    const qint64 canvas = qint64(doc.header.width) * doc.header.height;
    for (size_t i = 0; i < items.size(); ++i) {
        if (!doc.tree[i].skipped)
            work += visibleWork[i];
        work += doc.tree[i].backdropsBefore * canvas;
    }
    return work;
}

void XCFImageFormat::planTree(XcfDocument &doc, const std::vector<TreeItem> &items)
{
    doc.tree.assign(items.size(), XcfDocument::TreeEntry());
    if (!doc.groupsFromPixels)
        return; // every layer is composited, as in documents of GIMP 2.8
    // The list holds the tree in order, each group before its items: the groups around an
    // item are the open ones of lower depth. An item at the top has no path (depth 1).
    struct Open
    {
        quint32 depth;
        size_t index;
        bool hides; // it or a group around it is not pass-through, or invisible: its items
                    // are not composited
    };
    std::vector<Open> open;
    const auto closeAbove = [&](quint32 depth, size_t end) {
        while (!open.empty() && open.back().depth >= depth) {
            const Open group = open.back();
            open.pop_back();
            // A mixing pass-through group keeps the backdrop before the first of its items
            // read, the last in the list (the group itself where it has none).
            if (doc.tree[group.index].mixes)
                ++doc.tree[end - 1].backdropsBefore;
        }
    };
    for (size_t i = 0; i < items.size(); ++i) {
        const TreeItem &item = items[i];
        const quint32 depth = qMax<quint32>(item.depth, 1);
        closeAbove(depth, i);
        XcfDocument::TreeEntry &entry = doc.tree[i];
        entry.skipped = !open.empty() && open.back().hides;
        if (!item.group)
            continue;
        entry.passThrough = item.mode == GIMP_LAYER_MODE_PASS_THROUGH;
        entry.mixes = entry.passThrough && item.visible && !entry.skipped && item.mixes;
        open.push_back({ depth, i, entry.skipped || !entry.passThrough || !item.visible });
    }
    closeAbove(0, items.size());
}

bool XCFImageFormat::readTreeEntry(QDataStream &stream, XcfDocument &doc, qsizetype index)
{
    const XcfDocument::TreeEntry entry = doc.tree.empty() ? XcfDocument::TreeEntry() : doc.tree[size_t(index)];
    for (int k = 0; k < entry.backdropsBefore; ++k) {
        // A copy of the result as it stands (none yet: a transparent backdrop). The copies and
        // the result together stay within the host's allocation limit, as one image must.
        if (!chargeWork(doc, qint64(doc.header.width) * doc.bandRows))
            return false;
        const int limit = QImageReader::allocationLimit();
        const qint64 bytes = qint64(doc.backdrops.size() + 2) * doc.result.sizeInBytes();
        if (limit > 0 && bytes > qint64(limit) * 1024 * 1024) {
            qCWarning(XCFPLUGIN) << "Rejecting image as the backdrops of its pass-through groups exceed the current "
                                    "allocation limit of"
                                 << limit << "megabytes";
            return false;
        }
        doc.backdrops.push_back(doc.result.copy());
        if (doc.backdrops.back().isNull() != doc.result.isNull())
            return false;
    }
    if (!readLayer(stream, doc, index))
        return false;
    if (entry.mixes)
        doc.backdrops.pop_back();
    return true;
}

// ---------------------------------------------------------------------------------------------
// Layers

bool XCFImageFormat::readLayer(QDataStream &stream, XcfDocument &doc, qsizetype index)
{
    const XcfDocument::TreeEntry entry = doc.tree.empty() ? XcfDocument::TreeEntry() : doc.tree[size_t(index)];
    // Every layer starts from the defaults: a property one layer sets says nothing of the next.
    LayerRecord layer;
    const qint64 start = stream.device()->pos();
    stream >> layer.width >> layer.height >> layer.type;
    layer.name = QString::fromUtf8(readString(stream));
    layer.compression = doc.compression;

    if (!readLayerProperties(stream, layer, Walk::Logged))
        return false;
    if (!chargeWork(doc, LayerRecordWork + stream.device()->pos() - start))
        return false;

    qCDebug(XCFPLUGIN).nospace() << "layer: \"" << layer.name << "\", size: " << layer.width << " x " << layer.height
                                 << ", type: " << GimpImageType(layer.type) << ", mode: " << LayerModeType(layer.mode)
                                 << ", opacity: " << layer.opacity << ", visible: " << layer.visible
                                 << ", offset: " << layer.xOffset << ", " << layer.yOffset << ", compression"
                                 << XcfCompressionType(layer.compression);

    // The result holds the canvas rows from bandTop on: a layer is placed relative to them.
    layer.yOffset = qint32(qBound(qint64(INT_MIN), qint64(layer.yOffset) - doc.bandTop, qint64(INT_MAX)));

    if (layer.visible == 0)
        return true;
    if (entry.skipped) {
        qCDebug(XCFPLUGIN) << "XCF: layer" << layer.name << "is shown through the pixels of its group";
        return true;
    }
    if (entry.passThrough) {
        // Its items are composited already; what is left is mixing them with its mask and
        // opacity into the backdrop they were composited onto.
        if (!entry.mixes || !doc.resultStarted || doc.backdrops.empty())
            return true;
        layer.mixInto = &doc.backdrops.back();
    }

    if (!readLayerOffsets(stream, layer))
        return false;

    // A layer is composited a tile row at a time as its tiles come in, with the mask's tiles of
    // the same row where it has a mask (readLevel decides whether that can be done exactly). The
    // first visible layer places its rows into the result it creates at its first row.
    layer.placing = !doc.resultStarted;
    layer.banded = !layer.placing || resultWillBeMade(doc, layer);
    layer.palette = doc.palette;
    if (!allocateTileGrids(doc, layer))
        return false;

    const QColorSpace before = doc.result.colorSpace();
    if (!seekTo(stream.device(), layer.hierarchyOffset))
        return false;
    if (!readHierarchy(stream, doc, layer, doc.header.precision, &storeTilePixels))
        return false;
    if (layer.banded) {
        if (!layer.placing)
            restoreColorSpace(doc, before);
        return true;
    }

    if (layer.maskOffset != 0) {
        MaskLevel level;
        if (!openMaskLevel(stream, doc, layer, Walk::Logged, &level) || !readWholeMask(stream, doc, layer, level))
            return false;
    }
    return compositeLayer(doc, layer);
}

// The offsets of the layer's hierarchy and mask, which follow its properties.
bool XCFImageFormat::readLayerOffsets(QDataStream &stream, LayerRecord &layer)
{
    layer.hierarchyOffset = readFileOffset(stream);
    layer.maskOffset = readFileOffset(stream);
    if (layer.hierarchyOffset < 0) {
        qCDebug(XCFPLUGIN) << "XCF: negative layer hierarchy_offset";
        return false;
    }
    if (layer.maskOffset < 0) {
        qCDebug(XCFPLUGIN) << "XCF: negative layer mask_offset";
        return false;
    }
    if (m_version >= 22) {
        // GIMP 3's non-destructive filters are not rendered: the layer's own pixels are composited.
        layer.filterOffset = readFileOffset(stream);
        if (layer.filterOffset != 0)
            qCDebug(XCFPLUGIN) << "XCF: layer" << layer.name
                               << "has non-destructive filters, which are not rendered: its own pixels are composited";
    }
    // Nothing before compositing reads the apply-mask value: it is settled here.
    if (layer.maskOffset != 0) {
        if (layer.applyMask == 9)
            layer.applyMask = 1;
    } else {
        layer.applyMask = 0;
    }
    return true;
}

bool XCFImageFormat::compositeLayer(XcfDocument &doc, LayerRecord &layer)
{
    if (!doc.resultStarted) {
        if (!createResultImage(doc, layer))
            return false;
        placeFirstLayer(doc, layer);
        doc.resultStarted = true;
        return true;
    }
    const QColorSpace before = doc.result.colorSpace();
    blendLayerOntoResult(doc, layer);
    restoreColorSpace(doc, before);
    return true;
}

void XCFImageFormat::restoreColorSpace(XcfDocument &doc, const QColorSpace &before)
{
    if (doc.result.colorSpace() != before) {
        qCDebug(XCFPLUGIN) << "Converting color space back to" << before << "after layer composition";
        doc.result.convertToColorSpace(before);
    }
}

bool XCFImageFormat::compositeBand(XcfDocument &doc, LayerRecord &layer, bool last)
{
    if (layer.placing) {
        if (!doc.resultStarted) {
            if (!createResultImage(doc, layer))
                return false;
            doc.resultStarted = true;
        }
        placeFirstLayer(doc, layer);
    } else {
        blendLayerOntoResult(doc, layer, last);
    }
    return true;
}

bool XCFImageFormat::nextBand(const XcfDocument &doc, LayerRecord &layer)
{
    // The row's tiles are released as the next row's are made.
    ++layer.bandRow;
    const GimpPrecision precision = doc.header.precision;
    return makeTileRow(layer, 0, pickTileFormat(layer, precision, 0, false), tileColorSpace(precision));
}

bool XCFImageFormat::openMaskLevel(
    QDataStream &stream, XcfDocument &doc, LayerRecord &layer, Walk messages, MaskLevel *level)
{
    QIODevice *device = stream.device();
    if (!seekTo(device, layer.maskOffset))
        return false;
    const qint64 start = device->pos();
    quint32 width = 0, height = 0;
    stream >> width >> height;
    // A group's mask is applied to the group's pixels as they are: it must cover them exactly.
    if (layer.group && (width != layer.width || height != layer.height)) {
        XCF_WALK_DEBUG(messages) << "XCF: group mask of" << width << "x" << height << "does not match its group"
                                 << layer.name << "of" << layer.width << "x" << layer.height;
        return false;
    }
    readString(stream);
    MaskProperties unused;
    if (!readMaskProperties(stream, messages == Walk::Logged ? layer.maskProperties : unused, messages))
        return false;
    // Layers may share a mask record of any length: walking it counts as work.
    if (messages == Walk::Logged && !chargeWork(doc, device->pos() - start))
        return false;
    const qint64 hierarchy = readFileOffset(stream);
    if (hierarchy < 0) {
        XCF_WALK_DEBUG(messages) << "XCF: negative mask hierarchy_offset";
        return false;
    }
    if (!seekTo(device, hierarchy))
        return false;
    qint64 levelOffset = 0;
    if (!readHierarchyHeader(stream, doc, layer, doc.header.precision, true, messages, &level->bpp, &levelOffset))
        return false;
    if (!seekTo(device, levelOffset))
        return false;
    qint32 levelWidth = 0, levelHeight = 0;
    stream >> levelWidth >> levelHeight;
    level->first = readFileOffset(stream);
    if (level->first < 0) {
        XCF_WALK_DEBUG(messages) << "XCF: negative level offset";
        return false;
    }
    level->table = device->pos();
    return true;
}

// ---------------------------------------------------------------------------------------------
// Hierarchy, level and tiles

bool XCFImageFormat::depthMatchesType(qint32 type, quint32 bpp, quint32 bpc, bool forMask, Walk messages)
{
    // The stored bytes per pixel each type asks for, in channels, and whether a mask's hierarchy
    // of another depth is only logged.
    struct Rule
    {
        GimpImageType type;
        quint32 channels;
        const char *message;
        bool toleratedForMask;
    };
    static constexpr Rule rules[] = {
        { RGB_GIMAGE, 3, "Found layer of type RGB but with bpp != 3", true },
        { RGBA_GIMAGE, 4, "Found layer of type RGBA but with bpp != 4, got", true },
        { GRAY_GIMAGE, 1, "Found layer of type Gray but with bpp != 1", false },
        { GRAYA_GIMAGE, 2, "Found layer of type Gray+Alpha but with bpp != 2", true },
        { INDEXED_GIMAGE, 1, "Found layer of type Indexed but with bpp != 1", false },
        { INDEXEDA_GIMAGE, 2, "Found layer of type Indexed+Alpha but with bpp != 2", true },
    };
    for (const Rule &rule : rules) {
        if (rule.type != type || bpp == rule.channels * bpc)
            continue;
        if (type == RGBA_GIMAGE)
            XCF_WALK_DEBUG(messages) << rule.message << bpp << "bpp";
        else
            XCF_WALK_DEBUG(messages) << rule.message << bpp;
        return forMask && rule.toleratedForMask;
    }
    return true;
}

bool XCFImageFormat::readHierarchy(
    QDataStream &stream, XcfDocument &doc, LayerRecord &layer, GimpPrecision precision, StoreRoutine store)
{
    quint32 bpp = 0;
    qint64 levelOffset = 0;
    if (!readHierarchyHeader(
            stream, doc, layer, precision, store == &storeMaskPixels, Walk::Logged, &bpp, &levelOffset))
        return false;
    const qint64 saved = stream.device()->pos();
    if (!seekTo(stream.device(), levelOffset))
        return false;
    if (!readLevel(stream, doc, layer, bpp, precision, store))
        return false;
    return seekTo(stream.device(), saved);
}

bool XCFImageFormat::readHierarchyHeader(QDataStream &stream, XcfDocument &doc, const LayerRecord &layer,
    GimpPrecision precision, bool forMask, Walk messages, quint32 *bpp, qint64 *levelOffset)
{
    const int bpc = channelByteWidth(precision);
    qint32 width = 0, height = 0;
    stream >> width >> height >> *bpp;
    *levelOffset = readFileOffset(stream);
    XCF_WALK_DEBUG(messages) << "width" << width << "height" << height << "bpp" << *bpp << "offset" << *levelOffset;
    if (*levelOffset < 0) {
        XCF_WALK_DEBUG(messages) << "XCF: negative hierarchy offset";
        return false;
    }

    // A mask's pixels have one channel whatever the layer's type.
    if (!depthMatchesType(layer.type, *bpp, quint32(bpc), forMask, messages))
        return false;
    const quint32 ubpc = quint32(bpc);
    if (*bpp > 4 * ubpc) {
        XCF_WALK_DEBUG(messages) << "bpp is" << *bpp << "We don't support layers with bpp > 4";
        return false;
    }

    // Only the first level is used; the offsets of the smaller ones are skipped. The list may
    // be as long as the file, and layers may share it: the walk counts as work.
    const qint64 words = skipLevelList(stream.device());
    if (words < 0) {
        XCF_WALK_DEBUG(messages) << "XCF: read failure on layer " << layer.name << " level offsets";
        return false;
    }
    return messages == Walk::Silent || chargeWork(doc, 4 * words);
}

bool XCFImageFormat::readLevel(
    QDataStream &stream, XcfDocument &doc, LayerRecord &layer, quint32 bpp, GimpPrecision precision, StoreRoutine store)
{
    qint32 width = 0, height = 0;
    stream >> width >> height;
    const qint64 first = readFileOffset(stream);
    if (first < 0) {
        qCDebug(XCFPLUGIN) << "XCF: negative level offset";
        return false;
    }
    const qint64 table = stream.device()->pos();
    bool bands = layer.banded && store == &storeTilePixels;
    MaskBands mask;
    if (bands && layer.maskOffset != 0 && !prepareMaskBands(stream, doc, layer, first, table, &mask)) {
        bands = false;
        if (!growToWholeLayer(doc, layer))
            return false;
    }
    MaskBands *maskBands = bands && layer.maskOffset != 0 ? &mask : nullptr;

    if (first == 0) {
        // An empty level: the layer is fully transparent.
        if (!bands) {
            clearLayerTiles(layer);
            return true;
        }
        return readBands(stream, doc, layer, nullptr, maskBands);
    }
    if (layer.window.isEmpty())
        return true;

    LevelWalk walk(
        stream, layer, bpp, precision, store, first, table, offsetWidth(), &m_tileOffsets, doc.tileBuffer.data());
    if (!bands)
        return readTiles(stream, layer, walk, walk.lastTile, false);
    return readBands(stream, doc, layer, &walk, maskBands);
}

bool XCFImageFormat::readWholeMask(QDataStream &stream, XcfDocument &doc, LayerRecord &layer, const MaskLevel &level)
{
    if (level.first == 0) {
        // An empty mask level clears the layer itself, as an empty level of the layer would.
        clearLayerTiles(layer);
        return true;
    }
    if (layer.window.isEmpty())
        return true;
    LevelWalk walk(stream, layer, level.bpp, doc.header.precision, &storeMaskPixels, level.first, level.table,
        offsetWidth(), &m_tileOffsets, doc.tileBuffer.data());
    return readTiles(stream, layer, walk, walk.lastTile, false);
}

bool XCFImageFormat::prepareMaskBands(
    QDataStream &stream, XcfDocument &doc, LayerRecord &layer, qint64 first, qint64 table, MaskBands *mask)
{
    // Read whole, the mask comes after the layer's tiles: its record and hierarchy are read once
    // they are all in, its tiles after them. Read beside the layer's rows, the mask must give
    // the same pixels and the same messages in the same order. So its record, hierarchy and
    // level head are first walked silently here (the walk is repeated aloud, and charged, after
    // the layer's last row), and the mask is read the whole way where that could differ:
    // - a tile offset list that runs past the end of the file marks the stream as read past
    //   its end, which the mask's record (read whole: after the layer's list) would see;
    // - a mask whose tiles would read bytes they did not decode themselves depends on the layer
    //   tiles decoded before it.
    const GimpPrecision precision = doc.header.precision;
    QIODevice *device = stream.device();
    const qint64 listEnd = (lastWindowTile(layer) + 1) * offsetWidth();
    if (first != 0 && table + listEnd > device->size())
        return false;
    const qint64 position = device->pos();
    const QDataStream::Status status = stream.status();
    const bool opened = openMaskLevel(stream, doc, layer, Walk::Silent, &mask->level);
    stream.resetStatus();
    stream.setStatus(status);
    if (!seekTo(device, position) || !opened)
        return false;
    if (mask->level.first != 0
        && (mask->level.table + listEnd > device->size() || !maskStoreReadsOwnBytes(mask->level.bpp, precision)))
        return false;
    if (doc.maskBuffer.size() != size_t(TileBufferSize))
        doc.maskBuffer.assign(size_t(TileBufferSize), 0);
    return true;
}

bool XCFImageFormat::growToWholeLayer(const XcfDocument &doc, LayerRecord &layer)
{
    layer.banded = false;
    const int rows = int(layer.window.rows);
    const int columns = int(layer.window.columns);
    for (TileGrid *grid : { &layer.imageTiles, &layer.alphaTiles, &layer.maskTiles }) {
        if (!grid->isEmpty())
            grid->resize(rows, QVector<QImage>(columns));
    }
    const GimpPrecision precision = doc.header.precision;
    const QImage::Format expected = pickTileFormat(layer, precision, 0, false);
    const QColorSpace colorSpace = tileColorSpace(precision);
    for (int r = 1; r < rows; ++r) {
        if (!makeTileRow(layer, r, expected, colorSpace))
            return false;
    }
    return true;
}

bool XCFImageFormat::readBands(
    QDataStream &stream, XcfDocument &doc, LayerRecord &layer, LevelWalk *walk, MaskBands *mask)
{
    for (;;) {
        const bool last = layer.bandRow + 1 == layer.window.rows;
        if (walk) {
            if (!readTiles(stream, layer, *walk, walk->rowEnd(layer, layer.bandRow), true))
                return false;
        } else {
            clearLayerTiles(layer);
        }
        if (mask) {
            // After the layer's last row the mask's record and hierarchy are read as a whole
            // layer's would be, with their messages and work.
            if (last && !openMaskLevel(stream, doc, layer, Walk::Logged, &mask->level))
                return false;
            if (!readMaskBand(stream, doc, layer, *mask, last))
                return false;
        }
        if ((!mask || !mask->failed) && !compositeBand(doc, layer, last))
            return false;
        if (last)
            return true;
        if (!nextBand(doc, layer))
            return false;
    }
}

bool XCFImageFormat::readMaskBand(QDataStream &stream, XcfDocument &doc, LayerRecord &layer, MaskBands &mask, bool last)
{
    if (mask.failed)
        return !last || replayMaskFailure(stream, doc, layer, mask);
    if (mask.level.first == 0) {
        clearLayerTiles(layer);
        return true;
    }
    if (!mask.walk)
        mask.emplaceWalk(stream, doc, layer, offsetWidth(), &m_maskTileOffsets);
    m_quiet = !last;
    const bool read = readTiles(stream, layer, *mask.walk, mask.walk->rowEnd(layer, layer.bandRow), true);
    m_quiet = false;
    if (read) {
        if (last)
            mask.walk->copyWrittenBytes(doc.tileBuffer.data());
        return true;
    }
    if (last)
        return false;
    // The layer's later rows come first: their failures are the read's. The mask's is met again
    // after them.
    mask.failed = true;
    return true;
}

bool XCFImageFormat::replayMaskFailure(QDataStream &stream, XcfDocument &doc, LayerRecord &layer, MaskBands &mask)
{
    // The same tiles from the first row, into rows of their own sizes: the walk fails where it
    // failed before, now with its messages.
    mask.emplaceWalk(stream, doc, layer, offsetWidth(), &m_maskTileOffsets);
    const GimpPrecision precision = doc.header.precision;
    const QImage::Format expected = pickTileFormat(layer, precision, 0, false);
    const QColorSpace colorSpace = tileColorSpace(precision);
    for (quint32 r = 0; r < layer.window.rows; ++r) {
        layer.bandRow = r;
        if (!makeTileRow(layer, 0, expected, colorSpace))
            return false;
        if (!readTiles(stream, layer, *mask.walk, mask.walk->rowEnd(layer, r), true))
            return false;
    }
    return false;
}

bool XCFImageFormat::readTiles(QDataStream &stream, LayerRecord &layer, LevelWalk &walk, qint64 last, bool oneRow)
{
    // The offsets are walked in the file's order, tile rows in order and columns within a row;
    // offset i + 1 ends the data of tile i. Tiles outside the window are passed over without
    // being read.
    const qint64 columns = layer.columns;
    for (; walk.next <= last; ++walk.next) {
        const qint64 index = walk.next;
        const qint64 offset = walk.offsets.at(index);
        if (offset == 0) {
            XCF_TILE_DEBUG << "XCF: incorrect number of tiles in layer " << layer.name;
            return false;
        }
        const qint64 next = walk.offsets.at(index + 1);
        if (next < 0) {
            XCF_TILE_DEBUG << "XCF: negative level offset";
            return false;
        }
        const quint32 row = quint32(index / columns);
        const quint32 column = quint32(index % columns);
        if (!layer.window.contains(row, column))
            continue;
        const qint64 dataEnd = next != 0 ? next : offset + walk.stages.maxLength;
        const int gridRow = oneRow ? 0 : int(row - layer.window.firstRow);
        if (!readLevelTile(stream.device(), layer, walk, offset, dataEnd - offset,
                int(column - layer.window.firstColumn), gridRow))
            return false;
    }
    return true;
}

void XCFImageFormat::clearLayerTiles(LayerRecord &layer)
{
    for (auto &row : layer.imageTiles)
        for (QImage &tile : row)
            tile.fill(Qt::transparent);
    if (layer.type == GRAYA_GIMAGE || layer.type == INDEXEDA_GIMAGE) {
        for (auto &row : layer.alphaTiles)
            for (QImage &tile : row)
                tile.fill(Qt::transparent);
    }
}

bool XCFImageFormat::readLevelTile(
    QIODevice *device, LayerRecord &layer, LevelWalk &walk, qint64 offset, qint64 length, int gridColumn, int gridRow)
{
    // Tile read: narrowed precisions are decoded into the wide buffer, the others straight into
    // the decode buffer.
    TileStages &stages = walk.stages;
    uchar *decoded = stages.narrow ? stages.wide.data() : walk.buffer;
    const qsizetype decodedSize = stages.narrow ? qsizetype(stages.wide.size()) : TileBufferSize;
    if (!seekTo(device, offset))
        return false;
    const QImage &tile = layer.imageTiles[gridRow][gridColumn];
    const int pixels = tile.width() * tile.height();
    qsizetype filled = 0;
    if (!decodeTile(
            device, layer.compression, stages.bpp, stages.narrow, pixels, length, decoded, decodedSize, &filled))
        return false;
    // Raw tiles fill every slot of a whole tile.
    walk.noteSlots(layer.compression == COMPRESS_NONE ? 4096 : pixels);

    // Sample narrowing.
    if (stages.narrow) {
        if (filled > stages.maxLength) {
            XCF_TILE_DEBUG << "Invalid number of bytes parsed" << filled << stages.maxLength;
            return false;
        }
        if (!narrowSamples(stages.wide.data(), stages.maxLength, walk.buffer, stages.precision))
            return false;
    }

    // Store.
    return stages.store(layer, walk.buffer, gridColumn, gridRow, stages.precision);
}

bool XCFImageFormat::decodeTile(QIODevice *device, qint8 compression, quint32 bpp, bool convert, int pixels,
    qint64 length, uchar *destination, qsizetype destinationSize, qsizetype *filled)
{
    if (compression == COMPRESS_NONE)
        return readRawTile(device, bpp, destination, destinationSize, filled);
    if (compression != COMPRESS_RLE && compression != COMPRESS_ZLIB) {
        XCF_TILE_DEBUG << "Unhandled compression" << XcfCompressionType(compression);
        return false;
    }
    if (!tileFits(bpp, convert, pixels))
        return false;
    const char *failure = compression == COMPRESS_RLE ? "Failed to read RLE" : "Failed to read zlib tile";
    qint64 got = 0;
    if (!readTileInput(device, compression, bpp, length, failure, &got))
        return false;
    const auto *input = reinterpret_cast<const uchar *>(m_tileInput.constData());
    if (compression == COMPRESS_ZLIB)
        return readZlibTile(input, got, pixels, bpp, destination, destinationSize, failure, filled);
    return readRleTile(input, got, length, pixels, bpp, destination, destinationSize, failure, filled);
}

bool XCFImageFormat::readRawTile(
    QIODevice *device, quint32 bpp, uchar *destination, qsizetype destinationSize, qsizetype *filled)
{
    if (bpp > 8 || m_version >= 12) {
        XCF_TILE_DEBUG << "Component reading not supported yet";
        return false;
    }
    const qsizetype rawSize = qsizetype(bpp) * 4096;
    m_tileInput.resize(rawSize);
    const qint64 got = device->read(m_tileInput.data(), rawSize);
    if (got < rawSize) {
        XCF_TILE_DEBUG << "short read, expected" << rawSize << "got" << got;
        return false;
    }
    spreadIntoSlots(
        reinterpret_cast<const uchar *>(m_tileInput.constData()), 4096, int(bpp), destination, destinationSize);
    *filled = rawSize;
    return true;
}

bool XCFImageFormat::tileFits(quint32 bpp, bool convert, int pixels) const
{
    const qsizetype maxLength = maxTileLength(bpp);
    const qint64 needed = qint64(pixels) * bpp;
    if (!convert) {
        if (needed > TileBufferSize) {
            XCF_TILE_DEBUG << "Tile data too big, we can only fit" << TileBufferSize << "but need" << needed;
            return false;
        }
        if (maxLength > TileBufferSize) {
            XCF_TILE_WARNING << "Too small tiles" << TileBufferSize << "this image requires" << maxLength << 8 << bpp;
            return false;
        }
    } else if (needed >= maxLength) {
        XCF_TILE_DEBUG << "Tile data too big, we can only fit" << maxLength << "but need" << needed;
        return false;
    }
    return true;
}

bool XCFImageFormat::readTileInput(
    QIODevice *device, qint8 compression, quint32 bpp, qint64 length, const char *failure, qint64 *got)
{
    if (bpp != 1 && bpp != 2 && bpp != 3 && bpp != 4 && bpp != 6 && bpp != 8 && bpp != 12 && bpp != 16) {
        XCF_TILE_DEBUG << "XCF: unhandled bit depth" << bpp;
        XCF_TILE_DEBUG << failure;
        return false;
    }
    const int slot = XcfTiles::slotWidth(int(bpp));
    // Run-length data may grow a little beyond a raw tile, deflated data by a few bytes a block:
    // neither comes near one and a half raw tiles.
    if (length < 0 || length > qint64(1.5 * 4096 * slot)
        || (compression == COMPRESS_ZLIB && length > maxTileLength(bpp))) {
        XCF_TILE_DEBUG << "XCF: invalid tile data length" << length;
        XCF_TILE_DEBUG << failure;
        return false;
    }
    m_tileInput.resize(length);
    *got = device->read(m_tileInput.data(), length);
    if (*got < 1) {
        XCF_TILE_DEBUG << "XCF: read failure on tile" << *got;
        XCF_TILE_DEBUG << failure;
        return false;
    }
    return true;
}

bool XCFImageFormat::readZlibTile(const uchar *input, qint64 got, int pixels, quint32 bpp, uchar *destination,
    qsizetype destinationSize, const char *failure, qsizetype *filled)
{
    // One zlib stream of the tile's pixels, bpp bytes each, in row order. The length of a
    // level's last tile is only an upper bound; what follows the stream is not looked at.
    const int slot = XcfTiles::slotWidth(int(bpp));
    const qint64 needed = qint64(pixels) * bpp;
    if (qsizetype(pixels) * slot > destinationSize) {
        XCF_TILE_DEBUG << "Tile data too big, we can only fit" << destinationSize << "but need"
                       << qsizetype(pixels) * slot;
        return false;
    }
    const bool packed = slot == int(bpp);
    if (!packed)
        m_inflated.resize(needed);
    uchar *out = packed ? destination : reinterpret_cast<uchar *>(m_inflated.data());
    const Frame::InflateResult result = Frame::inflateExactly(input, got, out, needed);
    if (result != Frame::InflateResult::Ok) {
        XCF_TILE_DEBUG << "XCF: zlib tile does not inflate to" << needed << "bytes:"
                       << (result == Frame::InflateResult::Short         ? "it ends early or is cut"
                                  : result == Frame::InflateResult::Long ? "it runs past them"
                                                                         : "corrupt data");
        XCF_TILE_DEBUG << failure;
        return false;
    }
    if (!packed)
        spreadIntoSlots(out, pixels, int(bpp), destination, destinationSize);
    *filled = qsizetype(pixels) * slot;
    return true;
}

bool XCFImageFormat::readRleTile(const uchar *input, qint64 got, qint64 length, int pixels, quint32 bpp,
    uchar *destination, qsizetype destinationSize, const char *failure, qsizetype *filled)
{
    // The input buffer holds `length` bytes, of which the device gave `got`; the rest reads as 0.
    if (got < length)
        std::memset(m_tileInput.data() + got, 0, size_t(length - got));
    qsizetype consumed = 0;
    if (!XcfTiles::decodeRleTile(
            input, length, destination, destinationSize, pixels, int(bpp), filled, &consumed, m_quiet)) {
        XCF_TILE_DEBUG << failure;
        return false;
    }
    // The length of a level's last tile is only an upper bound, so a short read is normal there;
    // but a tile that needed bytes beyond the end of the file is cut off.
    if (consumed > got) {
        XCF_TILE_DEBUG << "XCF: read failure on tile" << got;
        return false;
    }
    return true;
}

bool XCFImageFormat::narrowSamples(const uchar *in, qsizetype length, uchar *out, GimpPrecision precision) const
{
    const PrecisionTraits *traits = precisionTraits(precision);
    if (traits && traits->kind == SampleKind::Unsigned && traits->bytes == 4) {
        for (qsizetype i = 0; i + 4 <= length; i += 4)
            qToBigEndian<quint16>(quint16(qFromBigEndian<quint32>(in + i) / 65537), out + i / 2);
        return true;
    }
    if (traits && traits->kind == SampleKind::Double) {
        for (qsizetype i = 0; i + 8 <= length; i += 8) {
            const quint64 bits = qFromBigEndian<quint64>(in + i);
            double value;
            std::memcpy(&value, &bits, sizeof(value));
            const float narrow = float(value);
            quint32 narrowBits;
            std::memcpy(&narrowBits, &narrow, sizeof(narrowBits));
            qToBigEndian<quint32>(narrowBits, out + i / 2);
        }
        return true;
    }
    XCF_TILE_WARNING << "Unsupported precision" << precision;
    return false;
}
