// SPDX-License-Identifier: MIT
// The XCF reader: GIMP's layered documents, flattened into one image while they are read.
//
// A read goes header -> image properties -> layer offsets -> every visible layer from the bottom
// up (record, properties, hierarchy, first level, tiles, mask) -> compositing -> parasites. The
// enumerations are a gadget's so that debug messages print enumerator names.
//
// The class is implemented in layers, each calling only those below it: xcfreader.cpp (the read
// sequence and each layer's pipeline) -> xcfcompose.cpp (compositing, with xcfblend) ->
// xcftiles.cpp (tile images and the result image) -> xcfformat.cpp (document structure,
// precisions, properties, tile windows and the work budget).
#pragma once

// The tile-level pieces the reader builds on, which depend on nothing here.
#include "xcf/xcftiles.h"

#include "frame/limits.h"

#include <QByteArray>
#include <QColorSpace>
#include <QDataStream>
#include <QHash>
#include <QImage>
#include <QLoggingCategory>
#include <QMetaEnum>
#include <QObject>
#include <QString>
#include <QVector>

#include <vector>

Q_DECLARE_LOGGING_CATEGORY(XCFPLUGIN)

// A debug message of a walk over records; none while the walk is silent (the work survey's, and
// the look ahead at a mask before its layer's tiles).
#define XCF_WALK_DEBUG(messages)                                                                                       \
    if (messages == Walk::Silent) {                                                                                    \
    } else                                                                                                             \
        qCDebug(XCFPLUGIN)

class XCFImageFormat
{
    Q_GADGET

public:
    enum PropType : quint32 {
        PROP_END = 0,
        PROP_COLORMAP = 1,
        PROP_ACTIVE_LAYER = 2,
        PROP_ACTIVE_CHANNEL = 3,
        PROP_SELECTION = 4,
        PROP_FLOATING_SELECTION = 5,
        PROP_OPACITY = 6,
        PROP_MODE = 7,
        PROP_VISIBLE = 8,
        PROP_LINKED = 9,
        PROP_LOCK_ALPHA = 10,
        PROP_APPLY_MASK = 11,
        PROP_EDIT_MASK = 12,
        PROP_SHOW_MASK = 13,
        PROP_SHOW_MASKED = 14,
        PROP_OFFSETS = 15,
        PROP_COLOR = 16,
        PROP_COMPRESSION = 17,
        PROP_GUIDES = 18,
        PROP_RESOLUTION = 19,
        PROP_TATTOO = 20,
        PROP_PARASITES = 21,
        PROP_UNIT = 22,
        PROP_PATHS = 23,
        PROP_USER_UNIT = 24,
        PROP_VECTORS = 25,
        PROP_TEXT_LAYER_FLAGS = 26,
        PROP_OLD_SAMPLE_POINTS = 27,
        PROP_LOCK_CONTENT = 28,
        PROP_GROUP_ITEM = 29,
        PROP_ITEM_PATH = 30,
        PROP_GROUP_ITEM_FLAGS = 31,
        PROP_LOCK_POSITION = 32,
        PROP_FLOAT_OPACITY = 33,
        PROP_COLOR_TAG = 34,
        PROP_COMPOSITE_MODE = 35,
        PROP_COMPOSITE_SPACE = 36,
        PROP_BLEND_SPACE = 37,
        PROP_FLOAT_COLOR = 38,
        PROP_SAMPLE_POINTS = 39,
        MAX_SUPPORTED_PROPTYPE = 40,
    };
    Q_ENUM(PropType)

    enum XcfCompressionType : qint32 {
        COMPRESS_INVALID = -1,
        COMPRESS_NONE = 0,
        COMPRESS_RLE = 1,
        COMPRESS_ZLIB = 2,
        COMPRESS_FRACTAL = 3,
    };
    Q_ENUM(XcfCompressionType)

    enum LayerModeType : quint32 {
        GIMP_LAYER_MODE_NORMAL_LEGACY,
        GIMP_LAYER_MODE_DISSOLVE,
        GIMP_LAYER_MODE_BEHIND_LEGACY,
        GIMP_LAYER_MODE_MULTIPLY_LEGACY,
        GIMP_LAYER_MODE_SCREEN_LEGACY,
        GIMP_LAYER_MODE_OVERLAY_LEGACY,
        GIMP_LAYER_MODE_DIFFERENCE_LEGACY,
        GIMP_LAYER_MODE_ADDITION_LEGACY,
        GIMP_LAYER_MODE_SUBTRACT_LEGACY,
        GIMP_LAYER_MODE_DARKEN_ONLY_LEGACY,
        GIMP_LAYER_MODE_LIGHTEN_ONLY_LEGACY,
        GIMP_LAYER_MODE_HSV_HUE_LEGACY,
        GIMP_LAYER_MODE_HSV_SATURATION_LEGACY,
        GIMP_LAYER_MODE_HSL_COLOR_LEGACY,
        GIMP_LAYER_MODE_HSV_VALUE_LEGACY,
        GIMP_LAYER_MODE_DIVIDE_LEGACY,
        GIMP_LAYER_MODE_DODGE_LEGACY,
        GIMP_LAYER_MODE_BURN_LEGACY,
        GIMP_LAYER_MODE_HARDLIGHT_LEGACY,
        GIMP_LAYER_MODE_SOFTLIGHT_LEGACY,
        GIMP_LAYER_MODE_GRAIN_EXTRACT_LEGACY,
        GIMP_LAYER_MODE_GRAIN_MERGE_LEGACY,
        GIMP_LAYER_MODE_COLOR_ERASE_LEGACY,
        GIMP_LAYER_MODE_OVERLAY,
        GIMP_LAYER_MODE_LCH_HUE,
        GIMP_LAYER_MODE_LCH_CHROMA,
        GIMP_LAYER_MODE_LCH_COLOR,
        GIMP_LAYER_MODE_LCH_LIGHTNESS,
        GIMP_LAYER_MODE_NORMAL,
        GIMP_LAYER_MODE_BEHIND,
        GIMP_LAYER_MODE_MULTIPLY,
        GIMP_LAYER_MODE_SCREEN,
        GIMP_LAYER_MODE_DIFFERENCE,
        GIMP_LAYER_MODE_ADDITION,
        GIMP_LAYER_MODE_SUBTRACT,
        GIMP_LAYER_MODE_DARKEN_ONLY,
        GIMP_LAYER_MODE_LIGHTEN_ONLY,
        GIMP_LAYER_MODE_HSV_HUE,
        GIMP_LAYER_MODE_HSV_SATURATION,
        GIMP_LAYER_MODE_HSL_COLOR,
        GIMP_LAYER_MODE_HSV_VALUE,
        GIMP_LAYER_MODE_DIVIDE,
        GIMP_LAYER_MODE_DODGE,
        GIMP_LAYER_MODE_BURN,
        GIMP_LAYER_MODE_HARDLIGHT,
        GIMP_LAYER_MODE_SOFTLIGHT,
        GIMP_LAYER_MODE_GRAIN_EXTRACT,
        GIMP_LAYER_MODE_GRAIN_MERGE,
        GIMP_LAYER_MODE_VIVID_LIGHT,
        GIMP_LAYER_MODE_PIN_LIGHT,
        GIMP_LAYER_MODE_LINEAR_LIGHT,
        GIMP_LAYER_MODE_HARD_MIX,
        GIMP_LAYER_MODE_EXCLUSION,
        GIMP_LAYER_MODE_LINEAR_BURN,
        GIMP_LAYER_MODE_LUMA_DARKEN_ONLY,
        GIMP_LAYER_MODE_LUMA_LIGHTEN_ONLY,
        GIMP_LAYER_MODE_LUMINANCE,
        GIMP_LAYER_MODE_COLOR_ERASE,
        GIMP_LAYER_MODE_ERASE,
        GIMP_LAYER_MODE_MERGE,
        GIMP_LAYER_MODE_SPLIT,
        GIMP_LAYER_MODE_PASS_THROUGH,
        GIMP_LAYER_MODE_COUNT,
    };
    Q_ENUM(LayerModeType)

    enum GimpImageType : qint32 {
        RGB_GIMAGE = 0,
        RGBA_GIMAGE = 1,
        GRAY_GIMAGE = 2,
        GRAYA_GIMAGE = 3,
        INDEXED_GIMAGE = 4,
        INDEXEDA_GIMAGE = 5,
    };
    Q_ENUM(GimpImageType)

    enum GimpColorSpace : qint32 {
        AutoColorSpace = 0,
        RgbLinearSpace = 1,
        RgbPerceptualSpace = 2,
        LabSpace = 3,
        // GIMP 3: values through the sRGB curve whatever the image's profile (2 is then the
        // profile's own curve, the same for the sRGB documents this reader blends in linear light).
        RgbSrgbPerceptualSpace = 4,
    };
    Q_ENUM(GimpColorSpace)

    enum GimpCompositeMode : qint32 {
        CompositeAuto = 0,
        CompositeUnion = 1,
        CompositeClipBackdrop = 2,
        CompositeClipLayer = 3,
        CompositeIntersect = 4,
    };
    Q_ENUM(GimpCompositeMode)

    enum GimpPrecision : qint32 {
        GIMP_PRECISION_U8_LINEAR = 100,
        GIMP_PRECISION_U8_NON_LINEAR = 150,
        GIMP_PRECISION_U8_PERCEPTUAL = 175,
        GIMP_PRECISION_U16_LINEAR = 200,
        GIMP_PRECISION_U16_NON_LINEAR = 250,
        GIMP_PRECISION_U16_PERCEPTUAL = 275,
        GIMP_PRECISION_U32_LINEAR = 300,
        GIMP_PRECISION_U32_NON_LINEAR = 350,
        GIMP_PRECISION_U32_PERCEPTUAL = 375,
        GIMP_PRECISION_HALF_LINEAR = 500,
        GIMP_PRECISION_HALF_NON_LINEAR = 550,
        GIMP_PRECISION_HALF_PERCEPTUAL = 575,
        GIMP_PRECISION_FLOAT_LINEAR = 600,
        GIMP_PRECISION_FLOAT_NON_LINEAR = 650,
        GIMP_PRECISION_FLOAT_PERCEPTUAL = 675,
        GIMP_PRECISION_DOUBLE_LINEAR = 700,
        GIMP_PRECISION_DOUBLE_NON_LINEAR = 750,
        GIMP_PRECISION_DOUBLE_PERCEPTUAL = 775,
    };
    Q_ENUM(GimpPrecision)

    // Limits of the reader.
    static constexpr quint32 MaxImageSide = quint32(Frame::MaxSide300000); // at most, image and layer sides
    static constexpr int TileSize = 64;
    static constexpr int TileBufferSize = 64 * 64 * 24; // 98304: 4096 slots of 24 bytes at most
    static constexpr quint32 MaxPropertySize = 1024000;
    // The newest version seen from GIMP 3.0.4 (22: a layer with non-destructive filters, 23: a blend
    // space of RgbSrgbPerceptualSpace, which every screen layer has); newer ones may lay out what
    // this reader relies on differently and are refused.
    static constexpr int NewestVersion = 23;
    // GIMP 3's property of every item beside the other locks; it changes no pixel.
    static constexpr quint32 PropLockVisibility = 42;

    // The work budget of one read, in layer pixels (decoded and composited, counted again for a
    // mask) and bytes of records walked: WorkPerCanvasPixel times the canvas, at least
    // MinimumWorkBudget, and with a host allocation limit at most WorkPerLimitByte per byte of it.
    static constexpr qint64 WorkPerCanvasPixel = 256;
    static constexpr qint64 MinimumWorkBudget = qint64(1) << 26;
    static constexpr qint64 WorkPerLimitByte = 4;
    // What a layer costs beyond its pixels: reading its record, and for a visible one its grids,
    // hierarchy and compositing.
    static constexpr qint64 LayerRecordWork = 64;
    static constexpr qint64 VisibleLayerWork = 4096;
    static qint64 workBudget(quint32 canvasWidth, quint32 canvasHeight, int allocationLimit);

    // Every enumeration has a fixed underlying type: a file may hold any number in its fields.

    // The parts of a document header the read test and the reader share.
    struct Header
    {
        int version = 0;
        quint32 width = 0;
        quint32 height = 0;
        qint32 baseType = 0;
        GimpPrecision precision = GIMP_PRECISION_U8_NON_LINEAR;
    };

    // What the reader knows of each precision: bytes per channel, whether its samples are
    // linear, how a sample is stored, and whether the reader takes documents of it.
    enum class SampleKind : quint8 { Unsigned, Half, Float, Double };
    struct PrecisionTraits
    {
        GimpPrecision precision;
        quint8 bytes;
        bool linear;
        SampleKind kind;
        bool readable;
    };
    // The traits of a precision; nullptr for a number that names none.
    static const PrecisionTraits *precisionTraits(GimpPrecision precision);
    // Bytes per channel of a precision; 0 (with a debug message) for an unknown one.
    static int channelByteWidth(GimpPrecision precision);
    static bool isLinearPrecision(GimpPrecision precision);
    static bool isReadablePrecision(GimpPrecision precision);
    // Half, single and double floats.
    static bool isFloatPrecision(GimpPrecision precision);
    // 32-bit integers and doubles are narrowed (to 16-bit integers and floats) before they are
    // stored; so is an unknown precision, which the narrowing then refuses.
    static bool isNarrowedPrecision(GimpPrecision precision);

    // One layer's tile images: rows x columns QImages, for the tiles of its window only.
    using TileGrid = QVector<QVector<QImage>>;

    // The tiles of a layer that reach the canvas: tile rows firstRow .. firstRow + rows - 1 and
    // columns firstColumn .. firstColumn + columns - 1. Nothing of the other tiles can show in
    // the result, so they are neither made nor decoded.
    struct TileWindow
    {
        quint32 firstRow = 0;
        quint32 firstColumn = 0;
        quint32 rows = 0;
        quint32 columns = 0;

        bool isEmpty() const { return rows == 0 || columns == 0; }
        bool contains(quint32 row, quint32 column) const
        {
            return row - firstRow < rows && column - firstColumn < columns;
        }
        // Pixels of the window's tiles, for a layer of the given size.
        qint64 pixels(quint32 layerWidth, quint32 layerHeight) const;
    };
    static TileWindow tileWindow(quint32 layerWidth, quint32 layerHeight, qint32 xOffset, qint32 yOffset,
        quint32 canvasWidth, quint32 canvasHeight);

    struct MaskProperties
    {
        quint32 opacity = 255;
        float floatOpacity = 1.0f;
        qint32 visible = 1;
        qint32 showMasked = 0;
        uchar color[3] = { 255, 255, 255 };
        float floatColor[3] = { 1.0f, 1.0f, 1.0f };
        qint32 tattoo = 0;
    };

    struct LayerRecord
    {
        quint32 width = 0;
        quint32 height = 0;
        qint32 type = 0;
        QString name;
        qint64 hierarchyOffset = 0;
        qint64 maskOffset = 0;
        quint32 rows = 0;
        quint32 columns = 0;
        TileWindow window; // the grids below hold this window's tiles, indexed from its corner
        // The palette indexed tiles are made with: the document's as the layer starts. A first
        // indexed-alpha layer widens the document's palette when it creates the result, and
        // its own rows made after that must not see the wider table.
        QVector<QRgb> palette;
        TileGrid imageTiles;
        TileGrid alphaTiles;
        TileGrid maskTiles;
        MaskProperties maskProperties;
        qint8 compression = COMPRESS_RLE;
        bool active = false;
        quint32 opacity = 255;
        float floatOpacity = 1.0f;
        qint32 visible = 1;
        qint32 linked = 0;
        qint32 lockAlpha = 0;
        qint32 editMask = 0;
        qint32 showMask = 0;
        qint32 tattoo = 0;
        qint32 applyMask = 9; // 9: not given, settled once the mask offset is known
        qint32 xOffset = 0;
        qint32 yOffset = 0;
        quint32 mode = GIMP_LAYER_MODE_NORMAL_LEGACY;
        // A layer group (PROP_GROUP_ITEM), and how deep in the layer tree an item sits: the
        // entries of its PROP_ITEM_PATH, none for an item at the top of the stack.
        bool group = false;
        quint32 depth = 0;
        // Where its list of non-destructive filters starts (version 22 on); 0: none.
        qint64 filterOffset = 0;
        // A pass-through group: its pixels are not composited; where it has a mask or an
        // opacity, it mixes the result its items made into this backdrop instead.
        const QImage *mixInto = nullptr;
        qint32 blendSpace = RgbLinearSpace;
        qint32 compositeSpace = RgbLinearSpace;
        qint32 compositeMode = CompositeUnion;
        // A layer is read and composited a tile row at a time, so that no more than one row of
        // its tiles (and of its mask's) is held beside the result: its grids then hold one
        // row, window tile row bandRow. placing: the rows are placed as the first layer.
        bool banded = false;
        bool placing = false;
        quint32 bandRow = 0;
        // A mode without a formula stops the layer at its first visible pixel, with a warning;
        // the rows after it blend nothing. A row-at-a-time read owes the warning until its last
        // row, where it follows the layer's other messages as the whole layer's would.
        enum class Stop : quint8 { No, WarningOwed, Warned } stopped = Stop::No;
    };

    // The last stage of a level's tiles: moves one decoded tile (slots as the decoders leave
    // them, samples narrowed) into the layer's tile images at grid column and row.
    using StoreRoutine
        = bool (*)(LayerRecord &layer, const uchar *decoded, int column, int row, GimpPrecision precision);

    struct XcfDocument
    {
        Header header;
        qint8 compression = COMPRESS_RLE;
        float xResolution = -1;
        float yResolution = -1;
        qint32 tattoo = 0;
        qint32 unit = 0;
        int colorCount = 0;
        QVector<QRgb> palette;
        QHash<QString, QByteArray> parasites;
        int layerCount = 0;
        // The decode buffer, zeroed once per read so that no byte a decoder skipped is ever
        // undefined. Each layer has a record of its own; the buffer outlives them.
        std::vector<uchar> tileBuffer = std::vector<uchar>(TileBufferSize, 0);
        // The decode buffer of a mask read beside its layer's rows (made for the first one).
        std::vector<uchar> maskBuffer;
        bool resultStarted = false;
        // Whether layer groups are composited from their own pixels, which hold GIMP's composite
        // of their items, and the items inside them are left out: as GIMP 2.10 and 3 show groups.
        // Documents whose groups are all of the legacy modes composite every layer, as before.
        bool groupsFromPixels = false;
        // What the layer tree asks of each entry of the layer list, by its index there (made
        // from the records before the read): whether an item is shown through the pixels of a
        // group around it (or hidden with it), whether it is a pass-through group, whose items
        // are composited onto the layers below it as they are and whose own pixels are not, and
        // how many copies of the result as it stands are kept before an item is composited: the
        // backdrops that pass-through groups with a mask or an opacity mix their items into.
        struct TreeEntry
        {
            bool skipped = false;
            bool passThrough = false;
            bool mixes = false;
            int backdropsBefore = 0;
        };
        std::vector<TreeEntry> tree;
        std::vector<QImage> backdrops;
        // Set when the result's palette gained a transparent entry 0 in front of the document's.
        bool paletteShifted = false;
        QImage result;
        // The canvas rows the result holds: all of them, or one band of a reduced read.
        quint32 bandTop = 0;
        quint32 bandRows = 0;
        // The work of the read so far, in layer pixels and bytes walked, against its budget
        // (negative: none).
        qint64 work = 0;
        qint64 workBudget = -1;
    };

    XCFImageFormat() = default;

    // Reads a whole document from the device's current position. On failure the image is left
    // as it was. Given a size of at most half the canvas on both sides (where an area average
    // looks like Qt's smooth scaling), the composite may come at that size instead, made a band
    // of canvas rows at a time: the caller scales whatever size comes.
    bool readXCF(QIODevice *device, QImage *image, const QSize &reduceTo = QSize());

    // The header step alone, shared with the handler's read test.
    static bool readFileHeader(QDataStream &stream, Header *header);

    // A human-readable name of an enumerator, for messages.
    template <typename E> static const char *name(E value);

    // Tile creation and the per-pixel store routines (tile images).
    static QImage::Format pickTileFormat(const LayerRecord &layer, GimpPrecision precision, int colorCount, bool final);
    static const QVector<QRgb> &greyColorTable();
    static QColorSpace tileColorSpace(GimpPrecision precision);

private:
    // Document structure (xcfformat.cpp).
    qint64 readFileOffset(QDataStream &stream) const;
    // A length-prefixed string: a 32-bit count (the terminating zero included) and the bytes.
    static QByteArray readString(QDataStream &stream);
    // The messages of a walk over property records: the work survey walks the layer records
    // once before the read proper and stays silent, so that each message appears once, where
    // the read meets it.
    enum class Walk : bool { Logged, Silent };
    static bool readProperty(QDataStream &stream, PropType *type, QByteArray *payload, quint32 *rawType, Walk messages);
    // The two properties whose size field is not used: the user unit is walked and dropped, the
    // colour map is read by its colour count.
    static bool skipUserUnit(QDataStream &stream, Walk messages);
    static bool readColormapPayload(QDataStream &stream, QByteArray *payload);
    // The name of a property type of 40 or more (those of newer GIMP versions) for messages.
    static const char *newerPropertyName(quint32 rawType);
    // Reads property records until PROP_END, handing each to handle(type, raw type, payload,
    // payload stream); a false from it ends the list with a failure.
    template <typename Handler>
    static bool readPropertyList(QDataStream &stream, const char *failure, Walk messages, Handler &&handle);
    bool readImageProperties(QDataStream &stream, XcfDocument &doc);
    // The work the layers ask for, from their records alone; the stream is left as it was found.
    // It also settles whether groups are composited from their own pixels.
    qint64 surveyWork(QDataStream &stream, XcfDocument &doc, const QVector<qint64> &layerOffsets);
    // What the survey learns of each layer for the layer tree.
    struct TreeItem
    {
        bool group = false;
        bool visible = true;
        bool mixes = false; // a mask that applies or an opacity below 255
        quint32 depth = 0;
        quint32 mode = 0;
    };
    static void planTree(XcfDocument &doc, const std::vector<TreeItem> &items);
    bool readTreeEntry(QDataStream &stream, XcfDocument &doc, qsizetype index);
    // Every layer of the list, bottom up, composited into doc.result.
    bool readTree(QDataStream &stream, XcfDocument &doc, const QVector<qint64> &layerOffsets);
    // The composite reduced to target, one band of canvas rows at a time; false where that road
    // does not give what the whole read would (the caller reads whole then).
    bool readReduced(QDataStream &stream, const XcfDocument &start, const QVector<qint64> &layerOffsets,
        const QSize &target, QImage *image);
    // Adds to the read's work; false, with a warning, once it exceeds the budget.
    bool chargeWork(XcfDocument &doc, qint64 units);
    static bool withinBudget(const XcfDocument &doc, qint64 work);
    static qint64 visibleLayerWork(const LayerRecord &layer, const TileWindow &window, bool withMask);
    void applyParasites(const XcfDocument &doc, QImage &image) const;

    // Layers, masks and tiles.
    bool readLayer(QDataStream &stream, XcfDocument &doc, qsizetype index);
    bool readLayerOffsets(QDataStream &stream, LayerRecord &layer);
    static bool readLayerProperties(QDataStream &stream, LayerRecord &layer, Walk messages);
    static bool readLayerProperty(LayerRecord &layer, PropType type, quint32 rawType, const QByteArray &bytes,
        QDataStream &property, Walk messages);
    bool readMaskProperties(QDataStream &stream, MaskProperties &mask, Walk messages);
    bool allocateTileGrids(XcfDocument &doc, LayerRecord &layer);
    static bool makeTileRow(LayerRecord &layer, int r, QImage::Format expected, const QColorSpace &colorSpace);
    // A layer to be read a row at a time that turns out to need all of its rows at once.
    bool growToWholeLayer(const XcfDocument &doc, LayerRecord &layer);
    // Whether the first visible layer can make its result image at its first row: the format
    // check and the host's allocation limit are known to pass. Where they would not, the layer
    // is read whole, so that its messages come before the refusal as they always did.
    static bool resultWillBeMade(const XcfDocument &doc, const LayerRecord &layer);
    // The grid shape and the size checks that come before anything is allocated.
    static bool layerSizeAllowed(const XcfDocument &doc, LayerRecord &layer);
    // The host's allocation limit and the work budget, for the layer's tile window.
    bool layerWithinLimits(XcfDocument &doc, const LayerRecord &layer, bool withAlpha, bool withMask);
    // The image tile at grid row r, column c, and its alpha and mask tiles where the layer has them.
    static bool makeTiles(LayerRecord &layer, const QVector<QRgb> &palette, int r, int c, QImage::Format expected,
        const QColorSpace &colorSpace);

    // What every tile of one level goes through: read and decoded (into the decode buffer, or
    // for narrowed precisions into `wide`), its samples narrowed, then stored.
    struct TileStages
    {
        quint32 bpp;
        GimpPrecision precision;
        bool narrow;
        qsizetype maxLength;
        std::vector<uchar> wide;
        StoreRoutine store;
    };
    // A level's tile offsets, read a block at a time (xcfreader.cpp).
    class TileOffsets;
    // One level being walked: its offsets, its tile stages, its decode buffer and the next tile.
    struct LevelWalk;
    // Where a mask's level is, as the mask record and hierarchy lead to it.
    struct MaskLevel
    {
        quint32 bpp = 0;
        qint64 first = 0; // the first tile offset; 0 for an empty level
        qint64 table = 0; // where the offsets after the first one start
    };
    struct MaskBands;

    bool readHierarchy(
        QDataStream &stream, XcfDocument &doc, LayerRecord &layer, GimpPrecision precision, StoreRoutine store);
    // The hierarchy record up to its level offset, with its checks; leaves the device after the
    // skipped list of smaller levels. A silent walk logs nothing and charges no work.
    bool readHierarchyHeader(QDataStream &stream, XcfDocument &doc, const LayerRecord &layer, GimpPrecision precision,
        bool forMask, Walk messages, quint32 *bpp, qint64 *levelOffset);
    bool readLevel(QDataStream &stream, XcfDocument &doc, LayerRecord &layer, quint32 bpp, GimpPrecision precision,
        StoreRoutine store);
    // The mask record, its hierarchy and the head of its level, up to its tile offsets.
    bool openMaskLevel(QDataStream &stream, XcfDocument &doc, LayerRecord &layer, Walk messages, MaskLevel *level);
    // Every tile of the mask at once, after the layer's (a layer read whole).
    bool readWholeMask(QDataStream &stream, XcfDocument &doc, LayerRecord &layer, const MaskLevel &level);
    // Whether a layer's mask can be read a row at a time beside the layer's own rows, exactly as
    // it would be read after them; on success *mask is ready for it.
    bool prepareMaskBands(
        QDataStream &stream, XcfDocument &doc, LayerRecord &layer, qint64 first, qint64 table, MaskBands *mask);
    // The rows of a layer read a row at a time, each composited as it is complete; `walk` is
    // null for an empty level, `mask` null for a layer without one.
    bool readBands(QDataStream &stream, XcfDocument &doc, LayerRecord &layer, LevelWalk *walk, MaskBands *mask);
    // The mask's tiles of the current row. False only where the read fails here and now.
    bool readMaskBand(QDataStream &stream, XcfDocument &doc, LayerRecord &layer, MaskBands &mask, bool last);
    bool replayMaskFailure(QDataStream &stream, XcfDocument &doc, LayerRecord &layer, MaskBands &mask);
    // The level's tiles up to index `last`, stored into grid row 0 (a row at a time) or into the
    // row of their own (a layer read whole).
    bool readTiles(QDataStream &stream, LayerRecord &layer, LevelWalk &walk, qint64 last, bool oneRow);
    // Composites the current row of a layer read a row at a time; the last one logs the blend.
    bool compositeBand(XcfDocument &doc, LayerRecord &layer, bool last);
    // Moves a layer read a row at a time on to its next row of tiles.
    bool nextBand(const XcfDocument &doc, LayerRecord &layer);
    // Whether a hierarchy's bytes per pixel suit the layer's type (with a debug message if not).
    static bool depthMatchesType(qint32 type, quint32 bpp, quint32 bpc, bool forMask, Walk messages);
    // Whether storing a mask tile reads only bytes that decoding the same tile wrote: otherwise
    // it sees what the tile decoded before it left, and must be read after its layer's tiles.
    static bool maskStoreReadsOwnBytes(quint32 bpp, GimpPrecision precision);
    static void clearLayerTiles(LayerRecord &layer);
    bool readLevelTile(QIODevice *device, LayerRecord &layer, LevelWalk &walk, qint64 offset, qint64 length,
        int gridColumn, int gridRow);
    // Reads and decodes one tile of `length` bytes at the device's position into the slots of
    // the destination; *filled is the number of destination bytes the decoder reached.
    bool decodeTile(QIODevice *device, qint8 compression, quint32 bpp, bool convert, int pixels, qint64 length,
        uchar *destination, qsizetype destinationSize, qsizetype *filled);
    // The three tile encodings: raw bytes, run-length planes, one zlib stream.
    bool readRawTile(QIODevice *device, quint32 bpp, uchar *destination, qsizetype destinationSize, qsizetype *filled);
    bool readRleTile(const uchar *input, qint64 got, qint64 length, int pixels, quint32 bpp, uchar *destination,
        qsizetype destinationSize, const char *failure, qsizetype *filled);
    bool readZlibTile(const uchar *input, qint64 got, int pixels, quint32 bpp, uchar *destination,
        qsizetype destinationSize, const char *failure, qsizetype *filled);
    // Whether a compressed tile of `pixels` pixels fits the decode buffers.
    bool tileFits(quint32 bpp, bool convert, int pixels) const;
    // The input bytes of one compressed tile into m_tileInput, after the checks of its length.
    bool readTileInput(
        QIODevice *device, qint8 compression, quint32 bpp, qint64 length, const char *failure, qint64 *got);
    // 32-bit integer and double samples narrowed to 16-bit integers and floats.
    bool narrowSamples(const uchar *in, qsizetype length, uchar *out, GimpPrecision precision) const;
    static bool storeTilePixels(LayerRecord &layer, const uchar *decoded, int column, int row, GimpPrecision precision);
    static bool storeMaskPixels(LayerRecord &layer, const uchar *decoded, int column, int row, GimpPrecision precision);
    bool createResultImage(XcfDocument &doc, const LayerRecord &layer);
    // The result in the first visible layer's format, filled as an empty canvas of it.
    static bool allocateResult(XcfDocument &doc, const LayerRecord &layer, QImage::Format expected);
    static bool allocateIndexedResult(XcfDocument &doc, bool withAlpha);

    // Compositing: the first visible layer makes the result, every later one is blended onto it.
    bool compositeLayer(XcfDocument &doc, LayerRecord &layer);
    void placeFirstLayer(XcfDocument &doc, LayerRecord &layer);
    void blendLayerOntoResult(XcfDocument &doc, LayerRecord &layer, bool logged = true);
    static void logBlendSpaces(LayerRecord &layer);
    static void restoreColorSpace(XcfDocument &doc, const QColorSpace &before);

    // Bytes of a file offset: 64-bit from version 11 on.
    int offsetWidth() const { return m_version >= 11 ? 8 : 4; }

    int m_version = 0;
    QByteArray m_tileInput; // reused input bytes of one tile
    QByteArray m_inflated; // reused inflated bytes of one zlib tile
    QByteArray m_tileOffsets; // reused part of a level's tile offset list
    QByteArray m_maskTileOffsets; // the same for a mask read beside its layer
    // Set while a mask's rows are read ahead of the end of its layer's: the tile messages are
    // held back then (a failure is walked again, aloud, where a whole layer would meet it).
    bool m_quiet = false;
};

template <typename E> const char *XCFImageFormat::name(E value)
{
    const char *n = QMetaEnum::fromType<E>().valueToKey(int(value));
    return n ? n : "(unknown)";
}
