// SPDX-License-Identifier: MIT
#include "xcf/xcfcompositor.h"

#include "xcf/xcfblend.h"
#include "xcf/xcflinear.h"

#include <QDebug>
#include <QPainter>

#include <cstring>

namespace {

using X = Xcf;
using namespace XcfBlend;

// Reads and writes result pixels with the meaning QImage::pixel(), pixelIndex() and
// setPixel(uint) give them for the formats a result can have, without their per-call cost.
// Values setPixel() would refuse (an index outside the colour table) leave the pixel as it is.
class ResultAccess
{
public:
    explicit ResultAccess(QImage &image)
        : m_image(image)
        , m_format(image.format())
        , m_table(image.colorTable())
    { }

    bool isNull() const { return m_image.isNull(); }
    int width() const { return m_image.width(); }
    int height() const { return m_image.height(); }
    bool deeperThan8() const { return m_image.depth() > 8; }

    Q_ALWAYS_INLINE QRgb pixel(const uchar *line, int x) const
    {
        switch (m_format) {
        case QImage::Format_RGBX8888:
        case QImage::Format_RGBA8888: {
            const uchar *p = line + 4 * x;
            return qRgba(p[0], p[1], p[2], p[3]);
        }
        case QImage::Format_ARGB32:
            return reinterpret_cast<const QRgb *>(line)[x];
        default: {
            const int i = index(line, x);
            return i < m_table.size() ? m_table[i] : 0;
        }
        }
    }

    Q_ALWAYS_INLINE int index(const uchar *line, int x) const
    {
        if (m_format == QImage::Format_MonoLSB)
            return (line[x >> 3] >> (x & 7)) & 1;
        return line[x];
    }

    Q_ALWAYS_INLINE void setPixel(uchar *line, int x, uint value) const
    {
        switch (m_format) {
        case QImage::Format_RGBX8888:
            value |= 0xff000000;
            Q_FALLTHROUGH();
        case QImage::Format_RGBA8888: {
            uchar *p = line + 4 * x;
            p[0] = uchar(value >> 16);
            p[1] = uchar(value >> 8);
            p[2] = uchar(value);
            p[3] = uchar(value >> 24);
            return;
        }
        case QImage::Format_ARGB32:
            reinterpret_cast<QRgb *>(line)[x] = value;
            return;
        case QImage::Format_Indexed8:
            if (value < uint(m_table.size()))
                line[x] = uchar(value);
            return;
        case QImage::Format_MonoLSB:
            if (value == 0)
                line[x >> 3] &= uchar(~(1 << (x & 7)));
            else if (value == 1)
                line[x >> 3] |= uchar(1 << (x & 7));
            return;
        default:
            return;
        }
    }

    uchar *scanLine(int y) { return m_image.scanLine(y); }

private:
    QImage &m_image;
    QImage::Format m_format;
    QVector<QRgb> m_table;
};

// QPainter can only draw onto the result's 32-bit formats.
bool paintable(const QImage &image)
{
    return !image.isNull() && image.depth() == 32;
}

// The part of a tile row that lands inside the result: tile pixels k0 .. k0 + count - 1 of row l
// go to result pixels x0 .. x0 + count - 1 of row y. False when nothing lands.
struct Span
{
    int k0 = 0;
    int x0 = 0;
    int count = 0;
    int y = 0;
};

// The layer's tile grids hold its window only: grid cell (column, row) is the layer's tile
// (window.firstColumn + column, window.firstRow + row), at these coordinates of the result.
qint64 tileLeft(const XcfLayer &layer, int column)
{
    return qint64(layer.xOffset) + 64 * (qint64(layer.window.firstColumn) + column);
}

qint64 tileTop(const XcfLayer &layer, int row)
{
    return qint64(layer.yOffset) + 64 * (qint64(layer.window.firstRow) + layer.bandRow + row);
}

bool spanOf(const XcfLayer &layer, int column, int row, int l, const QSize &result, Span *span)
{
    const qint64 y = tileTop(layer, row) + l;
    if (y < 0 || y >= result.height())
        return false;
    const qint64 left = tileLeft(layer, column);
    const qint64 from = qMax<qint64>(left, 0);
    const qint64 to = qMin<qint64>(left + layer.imageTiles[row][column].width(), result.width());
    if (from >= to)
        return false;
    span->k0 = int(from - left);
    span->x0 = int(from);
    span->count = int(to - from);
    span->y = int(y);
    return true;
}

// The mask value of tile pixel k of mask row `maskLine`, or -1 where the layer has no mask pixel.
const uchar *maskLine(const XcfLayer &layer, int column, int row, int l)
{
    if (!layer.appliesMask() || layer.maskTiles.size() <= row || layer.maskTiles[row].size() <= column)
        return nullptr;
    return layer.maskTiles[row][column].constScanLine(l);
}

// The dissolve generator's state after `steps` steps of state * 0x807DBCB5 + 0xA70427DF, by
// squaring the step: the same value as stepping one by one, in logarithmic time (tiles far to the
// right of a wide layer would otherwise cost a step per pixel to their left, per row).
quint32 advanceDissolveState(quint32 state, quint32 steps)
{
    quint32 multiplier = 0x807DBCB5u;
    quint32 increment = 0xA70427DFu;
    while (steps) {
        if (steps & 1)
            state = state * multiplier + increment;
        increment = increment * (multiplier + 1);
        multiplier = multiplier * multiplier;
        steps >>= 1;
    }
    return state;
}

// The dissolve pre-pass: clears the alpha of pixels whose position-seeded threshold exceeds it.
void dissolveTile(QImage &tile, int x0, int y0, bool alphaTile)
{
    const quint32 *seeds = XcfTiles::dissolveSeeds();
    for (int l = 0; l < tile.height(); ++l) {
        quint32 state = advanceDissolveState(seeds[(y0 + l) % 4096], quint32(x0));
        uchar *line = tile.scanLine(l);
        for (int k = 0; k < tile.width(); ++k) {
            state = state * 0x807DBCB5u + 0xA70427DFu;
            const int threshold = (state >> 16) & 0xFF;
            if (alphaTile) {
                if (threshold > line[k])
                    line[k] = 0;
            } else if (tile.format() == QImage::Format_RGBA8888) {
                if (threshold > line[4 * k + 3])
                    line[4 * k + 3] = 0;
            } else {
                const QRgb p = tile.pixel(k, l);
                if (threshold > qAlpha(p))
                    tile.setPixel(k, l, qRgba(qRed(p), qGreen(p), qBlue(p), 0));
            }
        }
    }
}

void dissolveIfAsked(XcfLayer &layer, int column, int row)
{
    if (layer.mode != X::GIMP_LAYER_MODE_DISSOLVE)
        return;
    // The pattern follows the pixel's position in the whole layer.
    const int x0 = 64 * int(layer.window.firstColumn + quint32(column));
    const int y0 = 64 * int(layer.window.firstRow + layer.bandRow + quint32(row));
    if (layer.type == X::RGBA_GIMAGE)
        dissolveTile(layer.imageTiles[row][column], x0, y0, false);
    else if (layer.type == X::GRAYA_GIMAGE)
        dissolveTile(layer.alphaTiles[row][column], x0, y0, true);
}

bool isKnownType(qint32 type)
{
    return type >= X::RGB_GIMAGE && type <= X::INDEXEDA_GIMAGE;
}

// The QPainter composition mode of a layer mode, where there is one.
bool compositionModeFor(quint32 mode, QPainter::CompositionMode *out)
{
    switch (mode) {
    case X::GIMP_LAYER_MODE_NORMAL_LEGACY:
    case X::GIMP_LAYER_MODE_NORMAL:
        *out = QPainter::CompositionMode_SourceOver;
        return true;
    case X::GIMP_LAYER_MODE_MULTIPLY_LEGACY:
    case X::GIMP_LAYER_MODE_MULTIPLY:
        *out = QPainter::CompositionMode_Multiply;
        return true;
    case X::GIMP_LAYER_MODE_SCREEN_LEGACY:
    case X::GIMP_LAYER_MODE_SCREEN:
        *out = QPainter::CompositionMode_Screen;
        return true;
    case X::GIMP_LAYER_MODE_OVERLAY_LEGACY:
    case X::GIMP_LAYER_MODE_OVERLAY:
        *out = QPainter::CompositionMode_Overlay;
        return true;
    case X::GIMP_LAYER_MODE_DIFFERENCE_LEGACY:
    case X::GIMP_LAYER_MODE_DIFFERENCE:
        *out = QPainter::CompositionMode_Difference;
        return true;
    case X::GIMP_LAYER_MODE_ADDITION_LEGACY:
    case X::GIMP_LAYER_MODE_ADDITION:
        *out = QPainter::CompositionMode_Plus;
        return true;
    case X::GIMP_LAYER_MODE_DARKEN_ONLY_LEGACY:
    case X::GIMP_LAYER_MODE_DARKEN_ONLY:
        *out = QPainter::CompositionMode_Darken;
        return true;
    case X::GIMP_LAYER_MODE_LIGHTEN_ONLY_LEGACY:
    case X::GIMP_LAYER_MODE_LIGHTEN_ONLY:
        *out = QPainter::CompositionMode_Lighten;
        return true;
    case X::GIMP_LAYER_MODE_DODGE_LEGACY:
    case X::GIMP_LAYER_MODE_DODGE:
        *out = QPainter::CompositionMode_ColorDodge;
        return true;
    case X::GIMP_LAYER_MODE_BURN_LEGACY:
    case X::GIMP_LAYER_MODE_BURN:
        *out = QPainter::CompositionMode_ColorBurn;
        return true;
    case X::GIMP_LAYER_MODE_HARDLIGHT_LEGACY:
    case X::GIMP_LAYER_MODE_HARDLIGHT:
        *out = QPainter::CompositionMode_HardLight;
        return true;
    case X::GIMP_LAYER_MODE_SOFTLIGHT_LEGACY:
    case X::GIMP_LAYER_MODE_SOFTLIGHT:
        *out = QPainter::CompositionMode_SoftLight;
        return true;
    case X::GIMP_LAYER_MODE_EXCLUSION:
        *out = QPainter::CompositionMode_Exclusion;
        return true;
    default:
        return false;
    }
}

// Draws every tile of an RGB layer with QPainter: one painter for the whole layer, or (when
// placing the first layer) a painter per tile.
void paintLayer(QImage &result, XcfLayer &layer, QPainter::CompositionMode mode, bool painterPerTile, bool dissolve)
{
    if (!paintable(result))
        return;
    const qreal opacity = layer.opacity / 255.0;
    QPainter shared;
    if (!painterPerTile) {
        shared.begin(&result);
        shared.setOpacity(opacity);
        shared.setCompositionMode(mode);
    }
    for (int r = 0; r < layer.imageTiles.size(); ++r) {
        for (int c = 0; c < layer.imageTiles[r].size(); ++c) {
            if (dissolve)
                dissolveIfAsked(layer, c, r);
            const QImage &tile = layer.imageTiles[r][c];
            const qint64 x = tileLeft(layer, c);
            const qint64 y = tileTop(layer, r);
            // Tiles far outside the result are not drawn: their position would not fit QPainter's
            // coordinates, and nothing of them would show.
            if (x >= 300000 || y >= 300000 || x + tile.width() <= 0 || y + tile.height() <= 0)
                continue;
            if (painterPerTile) {
                QPainter painter(&result);
                painter.setOpacity(opacity);
                painter.setCompositionMode(mode);
                painter.drawImage(QPoint(int(x), int(y)), tile);
            } else {
                shared.drawImage(QPoint(int(x), int(y)), tile);
            }
        }
    }
}

// Runs fn(span, tile, tileRow, alphaLine, maskLine, resultLine) over every tile row segment of
// the layer that lands inside the result, tiles in row order; the alpha and mask lines (null when
// the layer has none) start at the span's first pixel. fn returns false to stop the layer.
template <typename Fn> void forEachSpan(XcfLayer &layer, ResultAccess &result, bool dissolve, Fn &&fn)
{
    const bool withAlpha = !layer.alphaTiles.isEmpty();
    const QSize resultSize(result.width(), result.height());
    for (int r = 0; r < layer.imageTiles.size(); ++r) {
        for (int c = 0; c < layer.imageTiles[r].size(); ++c) {
            if (dissolve)
                dissolveIfAsked(layer, c, r);
            const QImage &tile = layer.imageTiles[r][c];
            for (int l = 0; l < tile.height(); ++l) {
                Span span;
                if (!spanOf(layer, c, r, l, resultSize, &span))
                    continue;
                const uchar *alpha = withAlpha ? layer.alphaTiles[r][c].constScanLine(l) + span.k0 : nullptr;
                const uchar *mask = maskLine(layer, c, r, l);
                if (mask)
                    mask += span.k0;
                if (!fn(span, tile, l, alpha, mask, result.scanLine(span.y)))
                    return;
            }
        }
    }
}

// The colour-table value of an indexed tile pixel as pixel() gives it.
inline QRgb tableColor(const QVector<QRgb> &table, int index)
{
    return index < table.size() ? table[index] : 0;
}

// The per-pixel routines for the layer types without a QPainter route. They replace result
// pixels outright (grey, indexed and indexed-alpha layers) or blend grey-alpha layers.
void placeOrReplaceIndexedAndGrey(
    XcfLayer &layer, ResultAccess &result, bool placing, bool dissolve, bool paletteShifted)
{
    // File indices move up by one where the result palette gained its transparent entry 0.
    const int shift = paletteShifted ? 1 : 0;
    const int opacity = int(layer.opacity);
    const QVector<QRgb> table = layer.imageTiles.isEmpty() || layer.imageTiles[0].isEmpty()
        ? QVector<QRgb>()
        : layer.imageTiles[0][0].colorTable();
    const bool deep = result.deeperThan8();

    forEachSpan(layer, result, dissolve,
        [&](const Span &span, const QImage &tile, int l, const uchar *alpha, const uchar *mask, uchar *out) {
            const uchar *index = tile.constScanLine(l) + span.k0;
            for (int i = 0; i < span.count; ++i) {
                const int x = span.x0 + i;
                switch (layer.type) {
                case X::GRAY_GIMAGE:
                    if (opacity == 255 && (placing || !deep)) {
                        result.setPixel(out, x, index[i]);
                    } else {
                        const int g = qRed(tableColor(table, index[i]));
                        result.setPixel(out, x, qRgba(g, g, g, opacity));
                    }
                    break;
                case X::GRAYA_GIMAGE: {
                    // Only placing comes here; blending grey-alpha layers has its own routines.
                    int a = mul255(opacity, alpha[i]);
                    if (mask)
                        a = mul255(a, mask[i]);
                    const int g = qRed(tableColor(table, index[i]));
                    result.setPixel(out, x, qRgba(g, g, g, a));
                    break;
                }
                case X::INDEXED_GIMAGE:
                    result.setPixel(out, x, index[i]);
                    break;
                case X::INDEXEDA_GIMAGE: {
                    int a = mul255(opacity, alpha[i]);
                    if (mask)
                        a = mul255(a, mask[i]);
                    if (deep) {
                        const QRgb c = tableColor(table, index[i]);
                        result.setPixel(out, x, qRgba(qRed(c), qGreen(c), qBlue(c), a >= 128 ? 255 : 0));
                    } else if (a >= 128) {
                        result.setPixel(out, x, (index[i] + shift) % 256);
                    } else if (placing) {
                        result.setPixel(out, x, 0);
                    }
                    break;
                }
                default:
                    break;
                }
            }
            return true;
        });
}

// A layer whose mode has no formula blends nothing: the routine stops, with its warning, at the
// first pixel inside the result that it would have blended (one whose alpha is not 0).
void stopAtFirstVisiblePixel(
    XcfLayer &layer, XcfLayerBlend::Stop &stopped, ResultAccess &result, bool dissolve, bool logged)
{
    using Stop = XcfLayerBlend::Stop;
    if (stopped != Stop::No) {
        if (logged && stopped == Stop::WarningOwed) {
            lumoWarning(XCFPLUGIN) << "Unhandled mode" << X::LayerModeType(layer.mode);
            stopped = Stop::Warned;
        }
        return;
    }
    forEachSpan(layer, result, dissolve,
        [&](const Span &span, const QImage &tile, int l, const uchar *alpha, const uchar *, uchar *) {
            QRgb line[64];
            const bool rgb = layer.type == X::RGB_GIMAGE || layer.type == X::RGBA_GIMAGE;
            if (rgb)
                XcfTiles::tileLineToArgb(tile, l, span.k0, span.count, line);
            for (int i = 0; i < span.count; ++i) {
                const bool visible = rgb ? qAlpha(line[i]) != 0 : !alpha || alpha[i] != 0;
                if (visible) {
                    if (logged)
                        lumoWarning(XCFPLUGIN) << "Unhandled mode" << X::LayerModeType(layer.mode);
                    stopped = logged ? Stop::Warned : Stop::WarningOwed;
                    return false;
                }
            }
            return true;
        });
}

// What a blender takes from a layer's mode for one routine, decided once per layer.
struct BlendPlan
{
    BlendPlan(const XcfLayer &layer, Routine routine)
        : formula(formulaFor(layer.mode, routine))
        , opacity(int(layer.opacity))
        , layerAlphaOnly(usesLayerAlphaOnly(layer.mode, routine))
        , setsAlpha(modeSetsAlpha(layer.mode))
        , dissolve(layer.mode == X::GIMP_LAYER_MODE_DISSOLVE)
    { }

    // A mode without a formula composites nothing; the layer stops at its first visible pixel.
    bool stoppedWithoutFormula(XcfLayer &layer, XcfLayerBlend &blend, ResultAccess &result, bool logged) const
    {
        if (formula != NoFormula)
            return false;
        stopAtFirstVisiblePixel(layer, blend.stopped, result, dissolve, logged);
        return true;
    }

    const Formula formula;
    const int opacity;
    const bool layerAlphaOnly;
    const bool setsAlpha;
    const bool dissolve;
};

void blendRgbLayer(XcfLayer &layer, XcfLayerBlend &blend, ResultAccess &result, bool logged)
{
    const BlendPlan plan(layer, Routine::RgbOverRgb);
    if (plan.stoppedWithoutFormula(layer, blend, result, logged))
        return;

    withFormula(plan.formula, [&](auto tag) {
        constexpr Formula F = decltype(tag)::value;
        forEachSpan(layer, result, plan.dissolve,
            [&](const Span &span, const QImage &tile, int l, const uchar *, const uchar *mask, uchar *out) {
                QRgb line[64];
                XcfTiles::tileLineToArgb(tile, l, span.k0, span.count, line);
                for (int i = 0; i < span.count; ++i) {
                    const QRgb L = line[i];
                    if (qAlpha(L) == 0)
                        continue;
                    const int x = span.x0 + i;
                    const QRgb D = result.pixel(out, x);
                    result.setPixel(out, x,
                        blendRgb<F>(L, D, plan.opacity, mask ? mask[i] : -1, plan.layerAlphaOnly, plan.setsAlpha));
                }
                return true;
            });
    });
}

void blendGreyAlphaLayer(XcfLayer &layer, XcfLayerBlend &blend, ResultAccess &result, bool logged)
{
    const bool overRgb = result.deeperThan8();
    const BlendPlan plan(layer, overRgb ? Routine::GreyAlphaOverRgb : Routine::GreyAlphaOverGrey);
    if (plan.stoppedWithoutFormula(layer, blend, result, logged))
        return;

    withFormula(plan.formula, [&](auto tag) {
        constexpr Formula F = decltype(tag)::value;
        forEachSpan(layer, result, plan.dissolve,
            [&](const Span &span, const QImage &tile, int l, const uchar *alpha, const uchar *mask, uchar *out) {
                const uchar *index = tile.constScanLine(l) + span.k0;
                for (int i = 0; i < span.count; ++i) {
                    const int layerAlpha = alpha ? alpha[i] : 255;
                    if (layerAlpha == 0)
                        continue;
                    // Grey tiles hold the grey value itself as their index.
                    const int s = index[i];
                    const int x = span.x0 + i;
                    const int m = mask ? mask[i] : -1;
                    if (overRgb) {
                        const QRgb D = result.pixel(out, x);
                        result.setPixel(out, x,
                            blendGreyAlphaOverRgb<F>(
                                s, layerAlpha, D, plan.opacity, m, plan.layerAlphaOnly, plan.setsAlpha));
                    } else {
                        const int d = result.index(out, x);
                        result.setPixel(out, x, uint(blendGreyAlphaOverGrey<F>(s, layerAlpha, d, plan.opacity, m)));
                    }
                }
                return true;
            });
    });
}

// The modes GIMP 2.10 blends on perceptual values whose 8-bit formulas here agree with GIMP's
// (grain extract and merge, dodge and burn do not: GIMP 2.10 changed them).
bool preblendable(quint32 mode)
{
    switch (mode) {
    case X::GIMP_LAYER_MODE_HSV_HUE:
    case X::GIMP_LAYER_MODE_HSV_SATURATION:
    case X::GIMP_LAYER_MODE_HSL_COLOR:
    case X::GIMP_LAYER_MODE_HSV_VALUE:
    case X::GIMP_LAYER_MODE_HARDLIGHT:
    case X::GIMP_LAYER_MODE_SOFTLIGHT:
        return true;
    default:
        return false;
    }
}

// A layer of GIMP 2.10's modes in a document of perceptual values, blended and composited in
// linear light as the document asks; false where it asks for perceptual compositing or the mode
// is not one of those done so.
bool linearLightPlan(const XcfCanvas &canvas, const XcfLayer &layer, XcfLinear::Plan *plan)
{
    if (layer.mode < X::GIMP_LAYER_MODE_OVERLAY || X::isLinearPrecision(canvas.header.precision)
        || !paintable(canvas.result))
        return false;
    // GIMP stores a space it chose itself ("auto") negated; the reader has made every one
    // positive but the blend space, whose sign it flips. 0 is auto, linear light for these modes.
    const qint32 composite = layer.compositeSpace;
    if (composite != X::AutoColorSpace && composite != X::RgbLinearSpace)
        return false;
    const qint64 blendSpace = std::abs(qint64(layer.blendSpace));
    plan->perceptualBlend = blendSpace == X::RgbPerceptualSpace || blendSpace == X::RgbSrgbPerceptualSpace;
    if (XcfLinear::handlesMode(layer.mode)) {
        plan->mode = layer.mode;
    } else if (plan->perceptualBlend && preblendable(layer.mode)) {
        // Blended by the 8-bit formula on the perceptual values, then composited here.
        plan->mode = XcfLinear::Preblended;
    } else {
        return false;
    }
    switch (layer.compositeMode) {
    case X::CompositeUnion:
    case X::CompositeClipBackdrop:
    case X::CompositeClipLayer:
    case X::CompositeIntersect:
        plan->composite = XcfLinear::Composite(layer.compositeMode);
        break;
    default:
        plan->composite = layer.mode == X::GIMP_LAYER_MODE_NORMAL ? XcfLinear::Composite::Union
                                                                  : XcfLinear::Composite::ClipToBackdrop;
        break;
    }
    return true;
}

void blendLinearRgbLayer(XcfLayer &layer, ResultAccess &result, const XcfLinear::Plan &plan)
{
    const int opacity = int(layer.opacity);
    const bool preblended = plan.mode == XcfLinear::Preblended;
    const Formula formula = formulaFor(layer.mode, Routine::RgbOverRgb);
    forEachSpan(layer, result, false,
        [&](const Span &span, const QImage &tile, int l, const uchar *, const uchar *mask, uchar *out) {
            QRgb line[64];
            QRgb below[64];
            QRgb blended[64];
            XcfTiles::tileLineToArgb(tile, l, span.k0, span.count, line);
            for (int i = 0; i < span.count; ++i)
                below[i] = result.pixel(out, span.x0 + i);
            if (preblended) {
                withFormula(formula, [&](auto tag) {
                    constexpr Formula F = decltype(tag)::value;
                    for (int i = 0; i < span.count; ++i) {
                        int res[3];
                        modeResult<F>(line[i], below[i], res);
                        blended[i] = qRgb(res[0], res[1], res[2]);
                    }
                });
            }
            XcfLinear::compositeSpan(plan, line, below, span.count, opacity, mask, blended);
            for (int i = 0; i < span.count; ++i)
                result.setPixel(out, span.x0 + i, below[i]);
            return true;
        });
}

// A pass-through group with a mask or an opacity: the result its items made, mixed into the
// backdrop they were composited onto (the result before them; none: transparent).
void mixIntoBackdrop(XcfLayer &layer, ResultAccess &result, const QImage &backdrop)
{
    QImage source = backdrop; // shared, only read
    ResultAccess below(source);
    const int opacity = int(layer.opacity);
    forEachSpan(
        layer, result, false, [&](const Span &span, const QImage &, int, const uchar *, const uchar *mask, uchar *out) {
            QRgb made[64];
            QRgb mixed[64];
            const uchar *line = source.isNull() ? nullptr : source.constScanLine(span.y);
            for (int i = 0; i < span.count; ++i) {
                made[i] = result.pixel(out, span.x0 + i);
                mixed[i] = line ? below.pixel(line, span.x0 + i) : 0;
            }
            XcfLinear::mixSpan(made, mixed, span.count, opacity, mask);
            for (int i = 0; i < span.count; ++i)
                result.setPixel(out, span.x0 + i, mixed[i]);
            return true;
        });
}

// The first layer, RGB or RGBA with an applied mask: its colours with the weighted alpha.
void placeMaskedRgbLayer(XcfLayer &layer, ResultAccess &result, bool dissolve)
{
    const int opacity = int(layer.opacity);
    const bool withAlpha = layer.type == X::RGBA_GIMAGE;
    forEachSpan(layer, result, dissolve,
        [&](const Span &span, const QImage &tile, int l, const uchar *, const uchar *mask, uchar *out) {
            QRgb line[64];
            XcfTiles::tileLineToArgb(tile, l, span.k0, span.count, line);
            for (int i = 0; i < span.count; ++i) {
                const QRgb p = line[i];
                int a = withAlpha ? mul255(opacity, qAlpha(p)) : opacity;
                if (mask)
                    a = mul255(mask[i], a);
                result.setPixel(out, span.x0 + i, qRgba(qRed(p), qGreen(p), qBlue(p), a));
            }
            return true;
        });
}

} // namespace

void XcfCompositor::placeFirstLayer(XcfCanvas &canvas, XcfLayer &layer)
{
    if (!isKnownType(layer.type))
        return;
    ResultAccess result(canvas.result);
    const bool dissolve = layer.mode == GIMP_LAYER_MODE_DISSOLVE;
    if (layer.type == RGB_GIMAGE || layer.type == RGBA_GIMAGE) {
        if (!layer.appliesMask())
            paintLayer(canvas.result, layer, QPainter::CompositionMode_Source, true, dissolve);
        else
            placeMaskedRgbLayer(layer, result, dissolve);
        return;
    }
    placeOrReplaceIndexedAndGrey(layer, result, true, dissolve, canvas.paletteShifted);
}

void XcfCompositor::blendLayerOntoResult(XcfCanvas &canvas, XcfLayer &layer, XcfLayerBlend &blend, bool logged)
{
    if (blend.mixInto) {
        if (logged)
            lumoDebug(XCFPLUGIN) << "Mixing the items of pass-through group" << layer.name << "into their backdrop";
        ResultAccess result(canvas.result);
        if (paintable(canvas.result))
            mixIntoBackdrop(layer, result, *blend.mixInto);
        return;
    }
    if (layer.opacity == 0)
        return;

    // A layer read a row at a time logs what it does once, with its last row: where the whole
    // layer would have logged it, after its tiles were read.
    if (logged)
        logBlendSpaces(layer);

    if (!isKnownType(layer.type))
        return;

    ResultAccess result(canvas.result);
    const bool dissolve = layer.mode == GIMP_LAYER_MODE_DISSOLVE;
    switch (layer.type) {
    case RGB_GIMAGE:
    case RGBA_GIMAGE: {
        XcfLinear::Plan plan;
        if (linearLightPlan(canvas, layer, &plan)) {
            if (logged)
                lumoDebug(XCFPLUGIN) << "Compositing in linear light, mode" << LayerModeType(layer.mode);
            blendLinearRgbLayer(layer, result, plan);
            return;
        }
        QPainter::CompositionMode mode;
        if (!layer.appliesMask() && compositionModeFor(layer.mode, &mode)) {
            if (logged)
                lumoDebug(XCFPLUGIN) << "Using QPainter for mode" << LayerModeType(layer.mode);
            paintLayer(canvas.result, layer, mode, false, false);
            return;
        }
        if (logged && !layer.appliesMask() && !dissolve)
            lumoDebug(XCFPLUGIN) << "No QPainter equivalent to" << LayerModeType(layer.mode);
        blendRgbLayer(layer, blend, result, logged);
        return;
    }
    case GRAYA_GIMAGE:
        blendGreyAlphaLayer(layer, blend, result, logged);
        return;
    case GRAY_GIMAGE:
        // A grey result cannot hold a grey with an opacity: the layer is mixed into its levels
        // as a fully opaque grey-alpha layer would be, instead of being dropped.
        if (layer.opacity < 255 && !result.deeperThan8()) {
            blendGreyAlphaLayer(layer, blend, result, logged);
            return;
        }
        placeOrReplaceIndexedAndGrey(layer, result, false, dissolve, canvas.paletteShifted);
        return;
    default:
        placeOrReplaceIndexedAndGrey(layer, result, false, dissolve, canvas.paletteShifted);
        return;
    }
}

void XcfCompositor::logBlendSpaces(const XcfLayer &layer)
{
    qint32 blendSpace = layer.blendSpace;
    if (blendSpace != RgbLinearSpace) {
        if (blendSpace == AutoColorSpace) {
            lumoDebug(XCFPLUGIN) << "Auto blend space, defaulting to RgbLinearSpace (same as Gimp when writing this)";
            blendSpace = RgbLinearSpace;
        } else {
            lumoDebug(XCFPLUGIN) << "Unimplemented blend color space" << GimpColorSpace(blendSpace);
        }
    }
    lumoDebug(XCFPLUGIN) << "Blend color space" << GimpColorSpace(blendSpace);
    if (layer.compositeSpace == AutoColorSpace)
        lumoDebug(XCFPLUGIN) << "Auto composite space, defaulting to RgbLinearSpace (same as Gimp when writing this)";
    else if (layer.compositeSpace != RgbLinearSpace)
        lumoDebug(XCFPLUGIN) << "Unimplemented composite color space" << GimpColorSpace(layer.compositeSpace);
    if (layer.compositeMode != CompositeUnion)
        lumoDebug(XCFPLUGIN) << "Unhandled composite mode" << GimpCompositeMode(layer.compositeMode);
}
