// SPDX-License-Identifier: MIT
// A layer's tile images: the format of its tiles, their creation, and the store routines that
// move a decoded tile (slots as the decoders leave them, samples narrowed) into them.
#pragma once

#include "xcf/xcfdocument.h"
#include "xcf/xcftiles.h"

#include <QColorSpace>
#include <QImage>
#include <QVector>

// One layer's tile images: rows x columns QImages, for the tiles of its window only.
using XcfTileGrid = QVector<QVector<QImage>>;

struct XcfLayerTiles
{
    // The layer's whole grid of tiles.
    quint32 rows = 0;
    quint32 columns = 0;
    // The grids below hold this window's tiles, indexed from its corner.
    Xcf::TileWindow window;
    // The palette indexed tiles are made with: the document's as the layer starts. A first
    // indexed-alpha layer widens the document's palette when it creates the result, and
    // its own rows made after that must not see the wider table.
    QVector<QRgb> palette;
    XcfTileGrid imageTiles;
    XcfTileGrid alphaTiles;
    XcfTileGrid maskTiles;
    // A layer read a tile row at a time holds one row of its window: window tile row bandRow.
    quint32 bandRow = 0;
};

// A layer as the tile stages fill it and the compositor draws it: its record and its tiles.
struct XcfLayer : XcfLayerProperties, XcfLayerTiles
{
};

class XcfTileImages : private Xcf
{
public:
    static QImage::Format pickTileFormat(
        const XcfLayerProperties &layer, GimpPrecision precision, int colorCount, bool final);
    static const QVector<QRgb> &greyColorTable();
    static QColorSpace tileColorSpace(GimpPrecision precision);

    // The image tile at grid row r, column c, and its alpha and mask tiles where the layer has them.
    static bool makeTiles(XcfLayer &layer, int r, int c, QImage::Format expected, const QColorSpace &colorSpace);
    static bool makeTileRow(XcfLayer &layer, int r, QImage::Format expected, const QColorSpace &colorSpace);
    // The tiles of the layer's current row at the format they start with.
    static bool makeTileRow(XcfLayer &layer, int r, GimpPrecision precision);
    // Every image and alpha tile transparent: a layer whose level holds no tiles.
    static void clearLayerTiles(XcfLayer &layer);

    // The last stage of a level's tiles: moves one decoded tile into the layer's tile images at
    // grid column and row.
    using StoreRoutine = bool (*)(XcfLayer &layer, const uchar *decoded, int column, int row, GimpPrecision precision);
    static bool storeTilePixels(XcfLayer &layer, const uchar *decoded, int column, int row, GimpPrecision precision);
    static bool storeMaskPixels(XcfLayer &layer, const uchar *decoded, int column, int row, GimpPrecision precision);
    // Whether storing a mask tile reads only bytes that decoding the same tile wrote: otherwise
    // it sees what the tile decoded before it left, and must be read after its layer's tiles.
    static bool maskStoreReadsOwnBytes(quint32 bpp, GimpPrecision precision);
};
