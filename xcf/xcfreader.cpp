// SPDX-License-Identifier: MIT
// The XCF read sequence: the layer list, the work survey, and every layer's pipeline (record,
// tile grids, hierarchy, level, then for each tile: read, narrowing, store), then compositing.
// It builds on the document structure (xcfformat.cpp), the tile images (xcftiles.cpp) and the
// compositing (xcfcompose.cpp), none of which calls back into it.
#include "xcf/xcfformat.h"
#include "xcf/xcftiles.h"

#include "frame/inflate.h"

#include <QDebug>
#include <QImageReader>
#include <QtEndian>

#include <cstring>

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

// The tile offset list of a level, read a block at a time as the walk reaches it: entry 0 is the
// first offset, read already, and the walk needs entries up to `last`. Entries past the end of
// the file read as 0 and mark the stream as read past its end, as reading them one by one
// through it would.
class TileOffsets
{
public:
    TileOffsets(QDataStream &stream, int width, qint64 first, qint64 last, QByteArray *block)
        : m_stream(stream)
        , m_width(width)
        , m_first(first)
        , m_last(last)
        , m_start(stream.device()->pos())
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

} // namespace

// ---------------------------------------------------------------------------------------------
// The read sequence

bool XCFImageFormat::readXCF(QIODevice *device, QImage *outputImage)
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
    if (!withinBudget(doc, surveyWork(stream, doc, layerOffsets)))
        return false;

    // The list runs from the top layer down; compositing starts at the bottom.
    for (qsizetype i = layerOffsets.size() - 1; i >= 0; --i) {
        if (!seekTo(device, layerOffsets.at(i)))
            return false;
        if (!readLayer(stream, doc))
            return false;
    }
    if (!doc.resultStarted) {
        qCDebug(XCFPLUGIN) << "XCF: no visible layers!";
        return false;
    }
    applyParasites(doc, doc.result);
    *outputImage = doc.result;
    return true;
}

qint64 XCFImageFormat::surveyWork(QDataStream &stream, const XcfDocument &doc, const QVector<qint64> &layerOffsets)
{
    // The records are read exactly as the read will read them, each layer from its defaults,
    // but silently and without following a hierarchy. The walk stops where the read would
    // fail: nothing above that layer is ever decoded.
    QIODevice *device = stream.device();
    const QDataStream::Status status = stream.status();
    qint64 work = 0;
    for (qsizetype i = layerOffsets.size() - 1; i >= 0 && (doc.workBudget < 0 || work <= doc.workBudget); --i) {
        if (!seekTo(device, layerOffsets.at(i)))
            break;
        LayerRecord layer;
        stream >> layer.width >> layer.height >> layer.type;
        readString(stream);
        if (!readLayerProperties(stream, layer, Walk::Silent))
            break;
        work += LayerRecordWork + (device->pos() - layerOffsets.at(i));
        if (layer.visible == 0)
            continue;
        const qint64 hierarchy = readFileOffset(stream);
        const qint64 mask = readFileOffset(stream);
        if (hierarchy < 0 || mask < 0 || !Frame::sidesAtMost(layer.width, layer.height, MaxImageSide))
            break;
        const TileWindow window
            = tileWindow(layer.width, layer.height, layer.xOffset, layer.yOffset, doc.header.width, doc.header.height);
        work += visibleLayerWork(layer, window, mask != 0);
    }
    // The read proper sees the stream as the survey found it.
    stream.resetStatus();
    stream.setStatus(status);
    return work;
}

// ---------------------------------------------------------------------------------------------
// Layers

bool XCFImageFormat::readLayer(QDataStream &stream, XcfDocument &doc)
{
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

    if (layer.visible == 0)
        return true;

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

    // A layer without a mask is composited a tile row at a time as its tiles come in (a mask's
    // tiles come from a hierarchy of their own, after the layer's). The first visible layer
    // places its rows into the result it creates.
    layer.banded = layer.maskOffset == 0;
    layer.placing = !doc.resultStarted;
    if (layer.banded)
        layer.applyMask = 0;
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
        if (layer.applyMask == 9)
            layer.applyMask = 1;
        if (!seekTo(stream.device(), layer.maskOffset))
            return false;
        if (!readLayerMask(stream, doc, layer, doc.header.precision))
            return false;
    } else {
        layer.applyMask = 0;
    }

    return compositeLayer(doc, layer);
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
    if (last)
        return true;
    // The row's tiles are released as the next row's are made.
    ++layer.bandRow;
    const GimpPrecision precision = doc.header.precision;
    return makeTileRow(doc, layer, 0, pickTileFormat(layer, precision, 0, false), tileColorSpace(precision));
}

bool XCFImageFormat::readLayerMask(QDataStream &stream, XcfDocument &doc, LayerRecord &layer, GimpPrecision precision)
{
    const qint64 start = stream.device()->pos();
    quint32 width = 0, height = 0;
    stream >> width >> height;
    readString(stream);
    if (!readMaskProperties(stream, layer.maskProperties))
        return false;
    // Layers may share a mask record of any length: walking it counts as work.
    if (!chargeWork(doc, stream.device()->pos() - start))
        return false;
    const qint64 hierarchy = readFileOffset(stream);
    if (hierarchy < 0) {
        qCDebug(XCFPLUGIN) << "XCF: negative mask hierarchy_offset";
        return false;
    }
    if (!seekTo(stream.device(), hierarchy))
        return false;
    return readHierarchy(stream, doc, layer, precision, &storeMaskPixels);
}

// ---------------------------------------------------------------------------------------------
// Hierarchy, level and tiles

bool XCFImageFormat::depthMatchesType(qint32 type, quint32 bpp, quint32 bpc, bool forMask)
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
            qCDebug(XCFPLUGIN) << rule.message << bpp << "bpp";
        else
            qCDebug(XCFPLUGIN) << rule.message << bpp;
        return forMask && rule.toleratedForMask;
    }
    return true;
}

bool XCFImageFormat::readHierarchy(
    QDataStream &stream, XcfDocument &doc, LayerRecord &layer, GimpPrecision precision, StoreRoutine store)
{
    const int bpc = channelByteWidth(precision);
    qint32 width = 0, height = 0;
    quint32 bpp = 0;
    stream >> width >> height >> bpp;
    const qint64 levelOffset = readFileOffset(stream);
    qCDebug(XCFPLUGIN) << "width" << width << "height" << height << "bpp" << bpp << "offset" << levelOffset;
    if (levelOffset < 0) {
        qCDebug(XCFPLUGIN) << "XCF: negative hierarchy offset";
        return false;
    }

    // A mask's pixels have one channel whatever the layer's type.
    if (!depthMatchesType(layer.type, bpp, quint32(bpc), store == &storeMaskPixels))
        return false;
    const quint32 ubpc = quint32(bpc);
    if (bpp > 4 * ubpc) {
        qCDebug(XCFPLUGIN) << "bpp is" << bpp << "We don't support layers with bpp > 4";
        return false;
    }

    // Only the first level is used; the offsets of the smaller ones are skipped. The list may
    // be as long as the file, and layers may share it: the walk counts as work.
    const qint64 words = skipLevelList(stream.device());
    if (words < 0) {
        qCDebug(XCFPLUGIN) << "XCF: read failure on layer " << layer.name << " level offsets";
        return false;
    }
    if (!chargeWork(doc, 4 * words))
        return false;

    const qint64 saved = stream.device()->pos();
    if (!seekTo(stream.device(), levelOffset))
        return false;
    if (!readLevel(stream, doc, layer, bpp, precision, store))
        return false;
    return seekTo(stream.device(), saved);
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
    if (first == 0) {
        // An empty level: the layer is fully transparent.
        if (!layer.banded || store != &storeTilePixels) {
            clearLayerTiles(layer);
            return true;
        }
        for (;;) {
            clearLayerTiles(layer);
            const bool last = layer.bandRow + 1 == layer.window.rows;
            if (!compositeBand(doc, layer, last))
                return false;
            if (last)
                return true;
        }
    }
    if (layer.window.isEmpty())
        return true;

    TileStages stages { bpp, precision, isNarrowedPrecision(precision), maxTileLength(bpp), {}, store };
    if (stages.narrow)
        stages.wide.assign(size_t(stages.maxLength), 0);

    // The offsets are walked in the file's order, tile rows in order and columns within a row,
    // up to the window's last tile; offset i + 1 ends the data of tile i. Tiles outside the
    // window are passed over without being read.
    const qint64 columns = layer.columns;
    const qint64 lastTile = qint64(layer.window.firstRow + layer.window.rows - 1) * columns + layer.window.firstColumn
        + layer.window.columns - 1;
    TileOffsets offsets(stream, m_version >= 11 ? 8 : 4, first, lastTile + 1, &m_tileOffsets);
    const bool banded = layer.banded && store == &storeTilePixels;
    const quint32 lastColumn = layer.window.firstColumn + layer.window.columns - 1;
    const quint32 lastRow = layer.window.firstRow + layer.window.rows - 1;
    for (qint64 index = 0; index <= lastTile; ++index) {
        const qint64 offset = offsets.at(index);
        if (offset == 0) {
            qCDebug(XCFPLUGIN) << "XCF: incorrect number of tiles in layer " << layer.name;
            return false;
        }
        const qint64 next = offsets.at(index + 1);
        if (next < 0) {
            qCDebug(XCFPLUGIN) << "XCF: negative level offset";
            return false;
        }
        const quint32 row = quint32(index / columns);
        const quint32 column = quint32(index % columns);
        if (!layer.window.contains(row, column))
            continue;
        const qint64 dataEnd = next != 0 ? next : offset + stages.maxLength;
        if (!readLevelTile(stream.device(), doc, layer, stages, offset, dataEnd - offset,
                int(column - layer.window.firstColumn), int(row - layer.window.firstRow - layer.bandRow)))
            return false;
        if (banded && column == lastColumn && !compositeBand(doc, layer, row == lastRow))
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

bool XCFImageFormat::readLevelTile(QIODevice *device, XcfDocument &doc, LayerRecord &layer, TileStages &stages,
    qint64 offset, qint64 length, int gridColumn, int gridRow)
{
    // Tile read: narrowed precisions are decoded into the wide buffer, the others straight into
    // the decode buffer.
    uchar *decoded = stages.narrow ? stages.wide.data() : doc.tileBuffer.data();
    const qsizetype decodedSize = stages.narrow ? qsizetype(stages.wide.size()) : TileBufferSize;
    if (!seekTo(device, offset))
        return false;
    const QImage &tile = layer.imageTiles[gridRow][gridColumn];
    const int pixels = tile.width() * tile.height();
    qsizetype filled = 0;
    if (!decodeTile(
            device, layer.compression, stages.bpp, stages.narrow, pixels, length, decoded, decodedSize, &filled))
        return false;

    // Sample narrowing.
    if (stages.narrow) {
        if (filled > stages.maxLength) {
            qCDebug(XCFPLUGIN) << "Invalid number of bytes parsed" << filled << stages.maxLength;
            return false;
        }
        if (!narrowSamples(stages.wide.data(), stages.maxLength, doc.tileBuffer.data(), stages.precision))
            return false;
    }

    // Store.
    return stages.store(layer, doc.tileBuffer.data(), gridColumn, gridRow, stages.precision);
}

bool XCFImageFormat::decodeTile(QIODevice *device, qint8 compression, quint32 bpp, bool convert, int pixels,
    qint64 length, uchar *destination, qsizetype destinationSize, qsizetype *filled)
{
    if (compression == COMPRESS_NONE)
        return readRawTile(device, bpp, destination, destinationSize, filled);
    if (compression != COMPRESS_RLE && compression != COMPRESS_ZLIB) {
        qCDebug(XCFPLUGIN) << "Unhandled compression" << XcfCompressionType(compression);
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
        qCDebug(XCFPLUGIN) << "Component reading not supported yet";
        return false;
    }
    const qsizetype rawSize = qsizetype(bpp) * 4096;
    m_tileInput.resize(rawSize);
    const qint64 got = device->read(m_tileInput.data(), rawSize);
    if (got < rawSize) {
        qCDebug(XCFPLUGIN) << "short read, expected" << rawSize << "got" << got;
        return false;
    }
    spreadIntoSlots(
        reinterpret_cast<const uchar *>(m_tileInput.constData()), 4096, int(bpp), destination, destinationSize);
    *filled = rawSize;
    return true;
}

bool XCFImageFormat::tileFits(quint32 bpp, bool convert, int pixels)
{
    const qsizetype maxLength = maxTileLength(bpp);
    const qint64 needed = qint64(pixels) * bpp;
    if (!convert) {
        if (needed > TileBufferSize) {
            qCDebug(XCFPLUGIN) << "Tile data too big, we can only fit" << TileBufferSize << "but need" << needed;
            return false;
        }
        if (maxLength > TileBufferSize) {
            qCWarning(XCFPLUGIN) << "Too small tiles" << TileBufferSize << "this image requires" << maxLength << 8
                                 << bpp;
            return false;
        }
    } else if (needed >= maxLength) {
        qCDebug(XCFPLUGIN) << "Tile data too big, we can only fit" << maxLength << "but need" << needed;
        return false;
    }
    return true;
}

bool XCFImageFormat::readTileInput(
    QIODevice *device, qint8 compression, quint32 bpp, qint64 length, const char *failure, qint64 *got)
{
    if (bpp != 1 && bpp != 2 && bpp != 3 && bpp != 4 && bpp != 6 && bpp != 8 && bpp != 12 && bpp != 16) {
        qCDebug(XCFPLUGIN) << "XCF: unhandled bit depth" << bpp;
        qCDebug(XCFPLUGIN) << failure;
        return false;
    }
    const int slot = XcfTiles::slotWidth(int(bpp));
    // Run-length data may grow a little beyond a raw tile, deflated data by a few bytes a block:
    // neither comes near one and a half raw tiles.
    if (length < 0 || length > qint64(1.5 * 4096 * slot)
        || (compression == COMPRESS_ZLIB && length > maxTileLength(bpp))) {
        qCDebug(XCFPLUGIN) << "XCF: invalid tile data length" << length;
        qCDebug(XCFPLUGIN) << failure;
        return false;
    }
    m_tileInput.resize(length);
    *got = device->read(m_tileInput.data(), length);
    if (*got < 1) {
        qCDebug(XCFPLUGIN) << "XCF: read failure on tile" << *got;
        qCDebug(XCFPLUGIN) << failure;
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
        qCDebug(XCFPLUGIN) << "Tile data too big, we can only fit" << destinationSize << "but need"
                           << qsizetype(pixels) * slot;
        return false;
    }
    const bool packed = slot == int(bpp);
    if (!packed)
        m_inflated.resize(needed);
    uchar *out = packed ? destination : reinterpret_cast<uchar *>(m_inflated.data());
    const Frame::InflateResult result = Frame::inflateExactly(input, got, out, needed);
    if (result != Frame::InflateResult::Ok) {
        qCDebug(XCFPLUGIN) << "XCF: zlib tile does not inflate to" << needed << "bytes:"
                           << (result == Frame::InflateResult::Short         ? "it ends early or is cut"
                                      : result == Frame::InflateResult::Long ? "it runs past them"
                                                                             : "corrupt data");
        qCDebug(XCFPLUGIN) << failure;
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
    if (!XcfTiles::decodeRleTile(input, length, destination, destinationSize, pixels, int(bpp), filled, &consumed)) {
        qCDebug(XCFPLUGIN) << failure;
        return false;
    }
    // The length of a level's last tile is only an upper bound, so a short read is normal there;
    // but a tile that needed bytes beyond the end of the file is cut off.
    if (consumed > got) {
        qCDebug(XCFPLUGIN) << "XCF: read failure on tile" << got;
        return false;
    }
    return true;
}

bool XCFImageFormat::narrowSamples(const uchar *in, qsizetype length, uchar *out, GimpPrecision precision)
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
    qCWarning(XCFPLUGIN) << "Unsupported precision" << precision;
    return false;
}
