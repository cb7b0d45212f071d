// SPDX-License-Identifier: MIT
// The vocabulary of GIMP's XCF documents that every stage of the reader shares: the numbers a
// file stores (as a gadget's enumerations, so that messages print their names), the reader's
// limits, the header, the precisions, tile windows, the work budget and the log every stage
// writes its messages to. It knows no stage.
#pragma once

#include "frame/limits.h"
#include "frame/logging.h"

#include <QDebug>
#include <QIODevice>
#include <QObject>
#include <QString>
#include <QtGlobal>

#include <utility>
#include <vector>

Q_DECLARE_LOGGING_CATEGORY(XCFPLUGIN)

// Where a stage's messages go. The read logs them as they arise. (A held message keeps the spaces
// between its items, as every message of the reader does.) A walk ahead of the read's turn
// (the work survey over the layer records, the look at a mask's record before its layer's tiles)
// drops them and charges no work: the read logs and charges each where it meets it. A mask's
// rows read beside their layer's hold theirs, to hand them over with their failure after the
// layer's last row.
class XcfLog
{
public:
    enum class Mode : quint8 { Immediate, Held, Dropped };
    explicit XcfLog(Mode mode = Mode::Immediate)
        : m_mode(mode)
    { }

    QDebug debug();
    QDebug warning();
    // Whether the walk runs ahead of the read's turn.
    bool ahead() const { return m_mode != Mode::Immediate; }
    // The held messages, logged in order; none are held after.
    void release();

private:
    QDebug held(QtMsgType type);

    Mode m_mode;
    std::vector<std::pair<QtMsgType, QString>> m_held;
};

// The vocabulary's gadget keeps the reader's old class name: messages print an enumerator
// under it (XCFImageFormat::RGB_GIMAGE), and the stages name it Xcf.
struct XCFImageFormat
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
};

using Xcf = XCFImageFormat;

// The work of one read against its budget (negative: none).
struct XcfWork
{
    qint64 done = 0;
    qint64 budget = -1;

    // Whether `work` stays within the budget; a warning where it does not.
    bool allows(qint64 work) const;
    // Adds to the work done; false, with a warning, once it exceeds the budget.
    bool charge(qint64 units);
};

// Seeks to an absolute offset inside the device; offsets past its end fail quietly.
bool xcfSeekTo(QIODevice *device, qint64 offset);
