// SPDX-License-Identifier: MIT
// The third stage of an XCF read: a layer's tiles. It walks the layer's hierarchy to its first
// level, and the level's tile offsets in the file's order, decoding the tiles of the layer's
// window into its tile images: all of them at once, or a tile row at a time for the caller to
// composite each row as it comes. A mask's tiles come the same way, after the layer's or beside
// each of its rows.
#pragma once

#include "xcf/xcfdocument.h"
#include "xcf/xcfplan.h"
#include "xcf/xcftiledecode.h"
#include "xcf/xcftilegrid.h"

#include <QByteArray>
#include <QDataStream>

#include <memory>
#include <optional>
#include <vector>

// Where a level's tiles are: the bytes per pixel its hierarchy gives, the first tile offset
// (0 for an empty level) and where the offsets after the first one start.
struct XcfLevel
{
    quint32 bpp = 0;
    qint64 first = 0;
    qint64 table = 0;
};

// One level being walked: its offsets, its tile stages, its decode buffer and the next tile.
class XcfLevelWalk;
struct XcfLevelWalkDeleter
{
    void operator()(XcfLevelWalk *walk) const;
};
using XcfLevelWalkPtr = std::unique_ptr<XcfLevelWalk, XcfLevelWalkDeleter>;

// A mask read a row at a time beside its layer's rows. Its rows read ahead of their turn: their
// messages are held, and a failure among them is the read's only after the layer's last row.
struct XcfMaskBands
{
    XcfLevel level;
    XcfLevelWalkPtr walk;
    // A row failed; what it owes the log comes after the layer's rows.
    std::optional<XcfLog> failure;
};

class XcfTileSource : private Xcf
{
public:
    // The tiles of a read of the canvas rows 0 .. bandRows - 1 (layers placed relative to them).
    XcfTileSource(XcfRecordReader &records, XcfWork &work, const Header &header, quint32 bandRows);
    ~XcfTileSource();
    XcfTileSource(const XcfTileSource &) = delete;
    XcfTileSource &operator=(const XcfTileSource &) = delete;

    // The layer's tile window and its grids, after the size checks and the limits: one row of
    // tiles where *banded (false after for a layer with no tile on the canvas), else all of them.
    bool allocateTileGrids(XcfLayer &layer, bool *banded);
    // The hierarchy record up to its level offset, with its checks; leaves the device after the
    // skipped list of smaller levels. A walk ahead of the read's turn charges no work.
    bool readHierarchyHeader(const XcfLayer &layer, bool forMask, XcfLog &messages, quint32 *bpp, qint64 *levelOffset);
    // The head of the level at the device's position, up to its tile offsets.
    bool readLevelHead(quint32 bpp, XcfLevel *level);
    // The mask record, its hierarchy and the head of its level, up to its tile offsets.
    bool openMaskLevel(const XcfLayer &layer, XcfLog &messages, XcfLevel *level);
    // Every tile of a level at once, into the grid rows of their own.
    bool readWholeLevel(XcfLayer &layer, const XcfLevel &level, XcfTileImages::StoreRoutine store);
    // An empty mask level clears the layer itself, as an empty level of the layer would.
    bool readWholeMask(XcfLayer &layer, const XcfLevel &level);

    // Whether a layer's mask can be read a row at a time beside the layer's own rows, exactly as
    // it would be read after them; on success *mask is ready for it.
    bool prepareMaskBands(XcfLayer &layer, const XcfLevel &level, XcfMaskBands *mask);
    // A layer to be read a row at a time that turns out to need all of its rows at once.
    bool growToWholeLayer(XcfLayer &layer);
    // The walk of a level's tiles a row at a time (null for an empty level).
    XcfLevelWalkPtr startRows(const XcfLayer &layer, const XcfLevel &level);
    // The layer's tiles of its current row.
    bool readRow(XcfLayer &layer, XcfLevelWalk *walk);
    // The mask's tiles of the current row. False only where the read fails here and now: a row
    // before the last that fails sets mask.failure.
    bool readMaskRow(XcfLayer &layer, XcfMaskBands &mask, bool last);
    // Moves a layer read a row at a time on to its next row of tiles.
    bool nextRow(XcfLayer &layer);
    // The canvas rows of the next pass (a band of a reduced read).
    void setBandRows(quint32 rows) { m_bandRows = rows; }

private:
    bool layerSizeAllowed(XcfLayer &layer) const;
    // The host's allocation limit and the work budget, for the layer's tile window.
    bool layerWithinLimits(const XcfLayer &layer, bool withAlpha, bool withMask);
    XcfLevelWalkPtr makeWalk(const XcfLayer &layer, const XcfLevel &level, XcfTileImages::StoreRoutine store,
        QByteArray *block, std::vector<uchar> *buffer);
    // The level's tiles up to index `last`, into grid row 0 (a row at a time) or into the row of
    // their own (a layer read whole).
    bool readTiles(XcfLayer &layer, XcfLevelWalk &walk, qint64 last, bool oneRow, XcfLog &log);
    // Where one tile's bytes are and which grid cell they fill.
    struct TilePlace
    {
        qint64 offset;
        qint64 length;
        int gridColumn;
        int gridRow;
    };
    bool readLevelTile(XcfLayer &layer, XcfLevelWalk &walk, const TilePlace &place, XcfLog &log);
    // Whether a hierarchy's bytes per pixel suit the layer's type (with a debug message if not).
    static bool depthMatchesType(qint32 type, quint32 bpp, quint32 bpc, bool forMask, XcfLog &messages);

    XcfRecordReader &m_records;
    QDataStream &m_stream;
    XcfWork &m_work;
    const Header m_header;
    quint32 m_bandRows;
    XcfTileDecoder m_decoder;
    // The decode buffer, zeroed once per read so that no byte a decoder skipped is ever
    // undefined. Each layer has a record of its own; the buffer outlives them.
    std::vector<uchar> m_tileBuffer;
    // The decode buffer of a mask read beside its layer's rows (made for the first one).
    std::vector<uchar> m_maskBuffer;
    QByteArray m_tileOffsets; // reused part of a level's tile offset list
    QByteArray m_maskTileOffsets; // the same for a mask read beside its layer
};
