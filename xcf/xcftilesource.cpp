// SPDX-License-Identifier: MIT
#include "xcf/xcftilesource.h"

#include <QImageReader>
#include <QtEndian>

#include <cstring>

namespace {

using X = Xcf;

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

// The last tile of the layer's window, as an index into its level's offset list.
qint64 lastWindowTile(const XcfLayer &layer)
{
    const X::TileWindow &window = layer.window;
    return qint64(window.firstRow + window.rows - 1) * layer.columns + window.firstColumn + window.columns - 1;
}

// The tile offset list of a level, read a block at a time as the walk reaches it: entry 0 is the
// first offset, read already, entry 1 is at `table`, and the walk needs entries up to `last`.
// Entries past the end of the file read as 0 and mark the stream as read past its end, as
// reading them one by one through it would.
class TileOffsets
{
public:
    // Where the entries are read from: the stream, the bytes of an entry, and the reused block.
    struct List
    {
        QDataStream &stream;
        int width;
        QByteArray *block;
    };

    TileOffsets(const List &list, qint64 first, qint64 table, qint64 last)
        : m_stream(list.stream)
        , m_width(list.width)
        , m_first(first)
        , m_last(last)
        , m_start(table)
        , m_block(*list.block)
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
        if (xcfSeekTo(device, m_start + (index - 1) * m_width))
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

} // namespace

class XcfLevelWalk
{
public:
    // How each tile of the walk is decoded and stored: its samples' precision, the store routine,
    // and the decode buffer (for narrowed precisions reached by way of a wide buffer of its own).
    struct Stages
    {
        Xcf::GimpPrecision precision;
        XcfTileImages::StoreRoutine store;
        uchar *buffer;
    };

    // The walk of `level`'s tiles up to the last of the layer's window, its offsets read through
    // `list`.
    XcfLevelWalk(const XcfLayer &layer, const XcfLevel &level, const TileOffsets::List &list, const Stages &stages)
        : bpp(level.bpp)
        , precision(stages.precision)
        , narrow(Xcf::isNarrowedPrecision(stages.precision))
        , maxLength(XcfTileDecoder::maxTileLength(level.bpp))
        , store(stages.store)
        , lastTile(lastWindowTile(layer))
        , offsets(list, level.first, level.table, lastTile + 1)
        , buffer(stages.buffer)
    {
        if (narrow)
            wide.assign(size_t(maxLength), 0);
    }

    // The index of the last tile of window row r.
    static qint64 rowEnd(const XcfLayer &layer, quint32 r)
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
        if (narrow) {
            // Narrowing rewrites the first half of the wide buffer's length every time.
            std::memcpy(to, buffer, size_t(maxLength / 2));
            return;
        }
        const qsizetype slot = XcfTiles::slotWidth(int(bpp));
        for (qsizetype s = 0; s < slotsWritten; ++s)
            std::memcpy(to + s * slot, buffer + s * slot, bpp);
    }

    // What every tile of the level goes through: read and decoded (into the decode buffer, or
    // for narrowed precisions into `wide`), its samples narrowed, then stored.
    const quint32 bpp;
    const Xcf::GimpPrecision precision;
    const bool narrow;
    const qsizetype maxLength;
    std::vector<uchar> wide;
    const XcfTileImages::StoreRoutine store;
    const qint64 lastTile;
    TileOffsets offsets;
    uchar *const buffer;
    qint64 next = 0; // the next offset index to walk
    int slotsWritten = 0; // the most slots a tile of the walk filled
};

void XcfLevelWalkDeleter::operator()(XcfLevelWalk *walk) const
{
    delete walk;
}

XcfTileSource::XcfTileSource(XcfRecordReader &records, XcfWork &work, const Header &header, quint32 bandRows)
    : m_records(records)
    , m_stream(records.stream())
    , m_work(work)
    , m_header(header)
    , m_bandRows(bandRows)
    , m_decoder(records.version())
    , m_tileBuffer(TileBufferSize, 0)
{ }

XcfTileSource::~XcfTileSource() = default;

bool XcfTileSource::allocateTileGrids(XcfLayer &layer, bool *banded)
{
    if (!layerSizeAllowed(layer))
        return false;
    const GimpPrecision precision = m_header.precision;
    const bool withAlpha = layer.type == GRAYA_GIMAGE || layer.type == INDEXEDA_GIMAGE;
    const bool withMask = layer.maskOffset != 0;
    const int bpc = channelByteWidth(precision);
    if (bpc == 8 && layer.type >= GRAY_GIMAGE && layer.type <= INDEXEDA_GIMAGE) {
        // Double-precision grey and indexed samples have no value rule.
        lumoWarning(XCFPLUGIN) << "Unsupported precision" << precision;
        return false;
    }

    // Only the tiles that reach the canvas are made.
    layer.window = tileWindow(layer.width, layer.height, layer.xOffset, layer.yOffset, m_header.width, m_bandRows);
    if (!layerWithinLimits(layer, withAlpha, withMask))
        return false;
    if (layer.window.isEmpty())
        *banded = false;

    const QColorSpace colorSpace = XcfTileImages::tileColorSpace(precision);
    const QImage::Format expected = XcfTileImages::pickTileFormat(layer, precision, 0, false);
    // A layer read a row at a time holds one row of tiles, made again for every row.
    const int rows = *banded ? 1 : int(layer.window.rows);
    const int columns = int(layer.window.columns);
    layer.imageTiles = XcfTileGrid(rows, QVector<QImage>(columns));
    layer.alphaTiles = withAlpha ? XcfTileGrid(rows, QVector<QImage>(columns)) : XcfTileGrid();
    layer.maskTiles = withMask ? XcfTileGrid(rows, QVector<QImage>(columns)) : XcfTileGrid();
    for (int r = 0; r < rows; ++r) {
        if (!XcfTileImages::makeTileRow(layer, r, expected, colorSpace))
            return false;
    }
    return true;
}

bool XcfTileSource::layerSizeAllowed(XcfLayer &layer) const
{
    layer.rows = (layer.height + 63) / 64;
    layer.columns = (layer.width + 63) / 64;
    lumoDebug(XCFPLUGIN) << "IMAGE: height=" << m_header.height << ", width=" << m_header.width;
    lumoDebug(XCFPLUGIN) << "LAYER: height=" << layer.height << ", width=" << layer.width;
    lumoDebug(XCFPLUGIN) << "LAYER: rows=" << layer.rows << ", columns=" << layer.columns;

    if (!Frame::sidesAtMost(layer.width, layer.height, MaxImageSide)) {
        lumoWarning(XCFPLUGIN) << "The maximum layer size is limited to" << MaxImageSide << "x" << MaxImageSide << "px";
        return false;
    }
    const qint64 pixels = qint64(layer.width) * layer.height;
    if (pixels > (qint64(1) << 28) && pixels / 10 > qint64(m_header.width) * m_header.height) {
        lumoWarning(XCFPLUGIN) << "Euristic sanity check: the image may be corrupted!";
        return false;
    }
    return true;
}

bool XcfTileSource::layerWithinLimits(const XcfLayer &layer, bool withAlpha, bool withMask)
{
    // The usual estimate of the whole layer's size, and beside it what the tiles made really
    // take (wide precisions, alpha and mask tiles): both must stay within the host's allocation
    // limit. A limit of 0 is none at all. A band of the canvas holds only the layer's tile rows
    // that reach it: the limit applies to those.
    const bool band = m_bandRows != m_header.height;
    const qint64 pixels = band ? layer.window.pixels(layer.width, layer.height) : qint64(layer.width) * layer.height;
    const int estimate = layer.type == RGB_GIMAGE ? 3 : layer.type == RGBA_GIMAGE ? 4 : 1;
    int tileBytes = 1;
    if (layer.type == RGB_GIMAGE || layer.type == RGBA_GIMAGE) {
        const QImage::Format format = XcfTileImages::pickTileFormat(layer, m_header.precision, 0, false);
        tileBytes = format == QImage::Format_Invalid ? 1 : QImage::toPixelFormat(format).bitsPerPixel() / 8;
    }
    tileBytes += (withAlpha ? 1 : 0) + (withMask ? 1 : 0);
    const int limit = QImageReader::allocationLimit();
    const qint64 windowPixels = layer.window.pixels(layer.width, layer.height);
    if (limit > 0 && (((estimate * pixels) >> 19) > limit || ((tileBytes * windowPixels) >> 20) > limit)) {
        lumoDebug(XCFPLUGIN) << "Rejecting image as it exceeds the current allocation limit of" << limit << "megabytes";
        return false;
    }
    return m_work.charge(xcfVisibleLayerWork(layer, layer.window, withMask));
}

bool XcfTileSource::openMaskLevel(const XcfLayer &layer, XcfLog &messages, XcfLevel *level)
{
    QIODevice *device = m_stream.device();
    if (!xcfSeekTo(device, layer.maskOffset))
        return false;
    const qint64 start = device->pos();
    quint32 width = 0, height = 0;
    m_stream >> width >> height;
    // A group's mask is applied to the group's pixels as they are: it must cover them exactly.
    if (layer.group && (width != layer.width || height != layer.height)) {
        messages.debug() << "XCF: group mask of" << width << "x" << height << "does not match its group" << layer.name
                         << "of" << layer.width << "x" << layer.height;
        return false;
    }
    XcfRecordReader::readString(m_stream);
    XcfMaskProperties properties;
    if (!m_records.readMaskProperties(properties, messages))
        return false;
    // Layers may share a mask record of any length: walking it counts as work.
    if (!messages.ahead() && !m_work.charge(device->pos() - start))
        return false;
    const qint64 hierarchy = m_records.readFileOffset();
    if (hierarchy < 0) {
        messages.debug() << "XCF: negative mask hierarchy_offset";
        return false;
    }
    if (!xcfSeekTo(device, hierarchy))
        return false;
    qint64 levelOffset = 0;
    if (!readHierarchyHeader(layer, true, messages, &level->bpp, &levelOffset))
        return false;
    if (!xcfSeekTo(device, levelOffset))
        return false;
    qint32 levelWidth = 0, levelHeight = 0;
    m_stream >> levelWidth >> levelHeight;
    level->first = m_records.readFileOffset();
    if (level->first < 0) {
        messages.debug() << "XCF: negative level offset";
        return false;
    }
    level->table = device->pos();
    return true;
}

bool XcfTileSource::depthMatchesType(qint32 type, quint32 bpp, quint32 bpc, bool forMask, XcfLog &messages)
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
            messages.debug() << rule.message << bpp << "bpp";
        else
            messages.debug() << rule.message << bpp;
        return forMask && rule.toleratedForMask;
    }
    return true;
}

bool XcfTileSource::readHierarchyHeader(
    const XcfLayer &layer, bool forMask, XcfLog &messages, quint32 *bpp, qint64 *levelOffset)
{
    const int bpc = channelByteWidth(m_header.precision);
    qint32 width = 0, height = 0;
    m_stream >> width >> height >> *bpp;
    *levelOffset = m_records.readFileOffset();
    messages.debug() << "width" << width << "height" << height << "bpp" << *bpp << "offset" << *levelOffset;
    if (*levelOffset < 0) {
        messages.debug() << "XCF: negative hierarchy offset";
        return false;
    }

    // A mask's pixels have one channel whatever the layer's type.
    if (!depthMatchesType(layer.type, *bpp, quint32(bpc), forMask, messages))
        return false;
    const quint32 ubpc = quint32(bpc);
    if (*bpp > 4 * ubpc) {
        messages.debug() << "bpp is" << *bpp << "We don't support layers with bpp > 4";
        return false;
    }

    // Only the first level is used; the offsets of the smaller ones are skipped. The list may
    // be as long as the file, and layers may share it: the walk counts as work.
    const qint64 words = skipLevelList(m_stream.device());
    if (words < 0) {
        messages.debug() << "XCF: read failure on layer " << layer.name << " level offsets";
        return false;
    }
    return messages.ahead() || m_work.charge(4 * words);
}

bool XcfTileSource::readLevelHead(quint32 bpp, XcfLevel *level)
{
    qint32 width = 0, height = 0;
    m_stream >> width >> height;
    level->bpp = bpp;
    level->first = m_records.readFileOffset();
    if (level->first < 0) {
        lumoDebug(XCFPLUGIN) << "XCF: negative level offset";
        return false;
    }
    level->table = m_stream.device()->pos();
    return true;
}

XcfLevelWalkPtr XcfTileSource::makeWalk(const XcfLayer &layer, const XcfLevel &level, XcfTileImages::StoreRoutine store,
    QByteArray *block, std::vector<uchar> *buffer)
{
    const TileOffsets::List list { m_stream, m_records.offsetWidth(), block };
    return XcfLevelWalkPtr(new XcfLevelWalk(layer, level, list, { m_header.precision, store, buffer->data() }));
}

bool XcfTileSource::readWholeLevel(XcfLayer &layer, const XcfLevel &level, XcfTileImages::StoreRoutine store)
{
    if (level.first == 0) {
        // An empty level: the layer is fully transparent.
        XcfTileImages::clearLayerTiles(layer);
        return true;
    }
    if (layer.window.isEmpty())
        return true;
    const XcfLevelWalkPtr walk = makeWalk(layer, level, store, &m_tileOffsets, &m_tileBuffer);
    XcfLog log;
    return readTiles(layer, *walk, walk->lastTile, false, log);
}

bool XcfTileSource::readWholeMask(XcfLayer &layer, const XcfLevel &level)
{
    return readWholeLevel(layer, level, &XcfTileImages::storeMaskPixels);
}

XcfLevelWalkPtr XcfTileSource::startRows(const XcfLayer &layer, const XcfLevel &level)
{
    if (level.first == 0)
        return nullptr;
    return makeWalk(layer, level, &XcfTileImages::storeTilePixels, &m_tileOffsets, &m_tileBuffer);
}

bool XcfTileSource::readRow(XcfLayer &layer, XcfLevelWalk *walk)
{
    if (!walk) {
        XcfTileImages::clearLayerTiles(layer);
        return true;
    }
    XcfLog log;
    return readTiles(layer, *walk, walk->rowEnd(layer, layer.bandRow), true, log);
}

bool XcfTileSource::readMaskRow(XcfLayer &layer, XcfMaskBands &mask, bool last)
{
    if (mask.failure) {
        if (!last)
            return true;
        mask.failure->release();
        return false;
    }
    if (mask.level.first == 0) {
        XcfTileImages::clearLayerTiles(layer);
        return true;
    }
    if (!mask.walk)
        mask.walk = makeWalk(layer, mask.level, &XcfTileImages::storeMaskPixels, &m_maskTileOffsets, &m_maskBuffer);
    // Rows before the last one read ahead of their turn: what they owe the log waits.
    XcfLog log(last ? XcfLog::Mode::Immediate : XcfLog::Mode::Held);
    if (readTiles(layer, *mask.walk, mask.walk->rowEnd(layer, layer.bandRow), true, log)) {
        if (last)
            mask.walk->copyWrittenBytes(m_tileBuffer.data());
        return true;
    }
    if (last)
        return false;
    // The layer's later rows come first: their failures are the read's. The mask's comes after.
    mask.failure = std::move(log);
    return true;
}

bool XcfTileSource::nextRow(XcfLayer &layer)
{
    // The row's tiles are released as the next row's are made.
    ++layer.bandRow;
    return XcfTileImages::makeTileRow(layer, 0, m_header.precision);
}

bool XcfTileSource::prepareMaskBands(XcfLayer &layer, const XcfLevel &level, XcfMaskBands *mask)
{
    // Read whole, the mask comes after the layer's tiles: its record and hierarchy are read once
    // they are all in, its tiles after them. Read beside the layer's rows, the mask must give
    // the same pixels and the same messages in the same order. So its record, hierarchy and
    // level head are first walked here ahead of their turn, their messages dropped (the walk is
    // made again, logged and charged, after the layer's last row), and the mask is read the
    // whole way where that could differ:
    // - a tile offset list that runs past the end of the file marks the stream as read past
    //   its end, which the mask's record (read whole: after the layer's list) would see;
    // - a mask whose tiles would read bytes they did not decode themselves depends on the layer
    //   tiles decoded before it.
    const GimpPrecision precision = m_header.precision;
    QIODevice *device = m_stream.device();
    const qint64 listEnd = (lastWindowTile(layer) + 1) * m_records.offsetWidth();
    if (level.first != 0 && level.table + listEnd > device->size())
        return false;
    const qint64 position = device->pos();
    const QDataStream::Status status = m_stream.status();
    XcfLog dropped(XcfLog::Mode::Dropped);
    const bool opened = openMaskLevel(layer, dropped, &mask->level);
    m_stream.resetStatus();
    m_stream.setStatus(status);
    if (!xcfSeekTo(device, position) || !opened)
        return false;
    if (mask->level.first != 0
        && (mask->level.table + listEnd > device->size()
            || !XcfTileImages::maskStoreReadsOwnBytes(mask->level.bpp, precision)))
        return false;
    if (m_maskBuffer.size() != size_t(TileBufferSize))
        m_maskBuffer.assign(size_t(TileBufferSize), 0);
    return true;
}

bool XcfTileSource::growToWholeLayer(XcfLayer &layer)
{
    const int rows = int(layer.window.rows);
    const int columns = int(layer.window.columns);
    for (XcfTileGrid *grid : { &layer.imageTiles, &layer.alphaTiles, &layer.maskTiles }) {
        if (!grid->isEmpty())
            grid->resize(rows, QVector<QImage>(columns));
    }
    const GimpPrecision precision = m_header.precision;
    const QImage::Format expected = XcfTileImages::pickTileFormat(layer, precision, 0, false);
    const QColorSpace colorSpace = XcfTileImages::tileColorSpace(precision);
    for (int r = 1; r < rows; ++r) {
        if (!XcfTileImages::makeTileRow(layer, r, expected, colorSpace))
            return false;
    }
    return true;
}

bool XcfTileSource::readTiles(XcfLayer &layer, XcfLevelWalk &walk, qint64 last, bool oneRow, XcfLog &log)
{
    // The offsets are walked in the file's order, tile rows in order and columns within a row;
    // offset i + 1 ends the data of tile i. Tiles outside the window are passed over without
    // being read.
    const qint64 columns = layer.columns;
    for (; walk.next <= last; ++walk.next) {
        const qint64 index = walk.next;
        const qint64 offset = walk.offsets.at(index);
        if (offset == 0) {
            log.debug() << "XCF: incorrect number of tiles in layer " << layer.name;
            return false;
        }
        const qint64 next = walk.offsets.at(index + 1);
        if (next < 0) {
            log.debug() << "XCF: negative level offset";
            return false;
        }
        const quint32 row = quint32(index / columns);
        const quint32 column = quint32(index % columns);
        if (!layer.window.contains(row, column))
            continue;
        const qint64 dataEnd = next != 0 ? next : offset + walk.maxLength;
        const int gridRow = oneRow ? 0 : int(row - layer.window.firstRow);
        const TilePlace place { offset, dataEnd - offset, int(column - layer.window.firstColumn), gridRow };
        if (!readLevelTile(layer, walk, place, log))
            return false;
    }
    return true;
}

bool XcfTileSource::readLevelTile(XcfLayer &layer, XcfLevelWalk &walk, const TilePlace &place, XcfLog &log)
{
    // Tile read: narrowed precisions are decoded into the wide buffer, the others straight into
    // the decode buffer.
    QIODevice *device = m_stream.device();
    if (!xcfSeekTo(device, place.offset))
        return false;
    const QImage &tile = layer.imageTiles[place.gridRow][place.gridColumn];
    XcfTileJob job;
    job.compression = layer.compression;
    job.bpp = walk.bpp;
    job.narrow = walk.narrow;
    job.pixels = tile.width() * tile.height();
    job.length = place.length;
    job.destination = walk.narrow ? walk.wide.data() : walk.buffer;
    job.destinationSize = walk.narrow ? qsizetype(walk.wide.size()) : TileBufferSize;
    const std::optional<qsizetype> filled = m_decoder.decode(device, job, log);
    if (!filled)
        return false;
    // Raw tiles fill every slot of a whole tile.
    walk.noteSlots(layer.compression == COMPRESS_NONE ? 4096 : job.pixels);

    // Sample narrowing.
    if (walk.narrow) {
        if (*filled > walk.maxLength) {
            log.debug() << "Invalid number of bytes parsed" << *filled << walk.maxLength;
            return false;
        }
        if (!XcfTileDecoder::narrowSamples(walk.wide.data(), walk.maxLength, walk.buffer, walk.precision, log))
            return false;
    }

    // Store.
    return walk.store(layer, walk.buffer, place.gridColumn, place.gridRow, walk.precision);
}
