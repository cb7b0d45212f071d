// SPDX-License-Identifier: MIT
#include "xcf/xcftilegrid.h"

#include <QDebug>
#include <QFloat16>
#include <QtEndian>
#include <QtGui/qrgbafloat.h>

#include <cmath>
#include <cstring>

namespace {

using X = Xcf;

// Half and single floats by the ranges of their precision numbers, as the format groups them:
// a number between two named ones (no GIMP writes one) still picks a float tile format.
bool isHalf(X::GimpPrecision p)
{
    return p >= X::GIMP_PRECISION_HALF_LINEAR && p <= X::GIMP_PRECISION_HALF_PERCEPTUAL;
}

bool isSingle(X::GimpPrecision p)
{
    return p >= X::GIMP_PRECISION_FLOAT_LINEAR && p <= X::GIMP_PRECISION_FLOAT_PERCEPTUAL;
}

// The low 8 bits of a sample scaled to 0..255 and truncated toward zero. Samples far outside
// 0..1 (or not numbers at all) have no integer to truncate to; they give 0.
template <typename Real> uchar truncatedByte(Real scaled)
{
    // Written as a negated range test so that a NaN, for which both comparisons are false, also
    // returns here; converting such values to int would be undefined.
    if (!(scaled > Real(-2147483648.0) && scaled < Real(2147483647.0)))
        return 0;
    // A sample of 0.5 gives 127.5 and so 127. Values above 1 wrap instead of clamping: 1.5 gives
    // 382, whose low byte is 126.
    return uchar(int(scaled) & 0xff);
}

float halfAt(const uchar *p)
{
    const quint16 bits = qFromBigEndian<quint16>(p);
    float f;
    qFloatFromFloat16(&f, reinterpret_cast<const qfloat16 *>(&bits), 1);
    return f;
}

float floatAt(const uchar *p)
{
    const quint32 bits = qFromBigEndian<quint32>(p);
    float f;
    std::memcpy(&f, &bits, sizeof(f));
    return f;
}

// One grey, alpha or mask value from a decoded sample at p, by channel width and whether the
// precision is a floating-point one.
uchar sampleByte(const uchar *p, int bpc, bool floating)
{
    switch (bpc) {
    case 1:
        return p[0];
    case 2:
        if (floating)
            return truncatedByte(double(halfAt(p)) * 255.0);
        // 257 is 65535 / 255, so 65535 gives 255 and 0x8080 gives 128.
        return uchar(qFromBigEndian<quint16>(p) / 257);
    case 4:
        if (floating)
            return truncatedByte(floatAt(p) * 255.0f);
        // 32-bit integers were narrowed to 16 bits.
        return uchar(qFromBigEndian<quint16>(p) / 257);
    default:
        return 0;
    }
}

// Offset of the second sample and slot step of a one-value (+alpha) layer in the decode buffer.
struct GreySlots
{
    int alphaOffset;
    int step;
};

GreySlots greySlots(int bpc, bool floating, bool withAlpha)
{
    // The steps follow slotWidth(): pixels of 1, 2 or 4 bytes sit in 4-byte slots, and a single
    // float with its alpha takes 8. The alpha comes one sample after the value.
    switch (bpc) {
    case 1:
        return { 1, 4 };
    case 2:
        return { 2, 4 };
    case 4:
        if (floating)
            return { 4, withAlpha ? 8 : 4 };
        // Narrowing has halved everything: a 4-byte value becomes 2 bytes, and a value with alpha
        // shrinks from 8 bytes to 4.
        return { 2, withAlpha ? 4 : 2 };
    default:
        return { 0, 4 };
    }
}

// Grey and indexed values (and their alpha) from the decode buffer into 8-bit tiles; a value
// beyond the tile's colour table leaves the zeroed index as it is.
void storeValuePixels(const uchar *buffer, int bpc, bool floating, QImage &image, QImage *alpha)
{
    const GreySlots layout = greySlots(bpc, floating, alpha != nullptr);
    const int colorCount = image.colorCount();
    const uchar *p = buffer;
    for (int y = 0; y < image.height(); ++y) {
        uchar *values = image.scanLine(y);
        uchar *alphas = alpha ? alpha->scanLine(y) : nullptr;
        // The buffer pointer runs on across rows, since decoded rows have no padding: in a tile 10
        // pixels wide with 4-byte steps, row 1 starts at byte 40. The image rows are fetched by
        // scanLine() because Qt may pad them.
        for (int x = 0; x < image.width(); ++x, p += layout.step) {
            const uchar value = sampleByte(p, bpc, floating);
            // Grey tiles carry 256 colours, so this only ever stops indices of palette layers.
            if (value < colorCount)
                values[x] = value;
            if (alphas)
                alphas[x] = sampleByte(p + layout.alphaOffset, bpc, floating);
        }
    }
}

// 8-bit colour: the slots are the tile's RGBA bytes already.
void storeRgb8Pixels(const uchar *buffer, bool opaque, QImage &image)
{
    const int w = image.width();
    for (int y = 0; y < image.height(); ++y) {
        uchar *out = image.scanLine(y);
        std::memcpy(out, buffer + qsizetype(y) * w * 4, size_t(w) * 4);
        // A 3-byte pixel leaves the fourth byte of its slot unwritten, and tileLineToArgb() reads
        // that byte as alpha.
        if (opaque) {
            for (int x = 0; x < w; ++x)
                out[4 * x + 3] = 255;
        }
    }
}

// 16-bit integer and half-float colour, big-endian in 8-byte slots; `one` is the opaque alpha.
void storeRgb16Pixels(const uchar *buffer, bool opaque, quint16 one, QImage &image)
{
    const int w = image.width();
    for (int y = 0; y < image.height(); ++y) {
        auto *out = reinterpret_cast<quint16 *>(image.scanLine(y));
        const uchar *p = buffer + qsizetype(y) * w * 8;
        for (int x = 0; x < w; ++x, p += 8, out += 4) {
            // Only the byte order changes, so integers and half floats can share this code. An RGB
            // slot has no sample in its last two bytes.
            out[0] = qFromBigEndian<quint16>(p);
            out[1] = qFromBigEndian<quint16>(p + 2);
            out[2] = qFromBigEndian<quint16>(p + 4);
            out[3] = opaque ? one : qFromBigEndian<quint16>(p + 6);
        }
    }
}

// Single-float colour, big-endian in 16-byte slots.
void storeRgb32Pixels(const uchar *buffer, bool opaque, QImage &image)
{
    // The bit pattern of 1.0 as a single float; samples are moved as bits and not converted.
    const quint32 one = 0x3F800000;
    const int w = image.width();
    for (int y = 0; y < image.height(); ++y) {
        auto *out = reinterpret_cast<quint32 *>(image.scanLine(y));
        const uchar *p = buffer + qsizetype(y) * w * 16;
        for (int x = 0; x < w; ++x, p += 16, out += 4) {
            out[0] = qFromBigEndian<quint32>(p);
            out[1] = qFromBigEndian<quint32>(p + 4);
            out[2] = qFromBigEndian<quint32>(p + 8);
            out[3] = opaque ? one : qFromBigEndian<quint32>(p + 12);
        }
    }
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Tile formats

QImage::Format XcfTileImages::pickTileFormat(
    const XcfLayerProperties &layer, GimpPrecision precision, int colorCount, bool final)
{
    // The final image has 8 bits a channel at most, so `final` rules out the float formats and
    // folds each known width to 1. With `final`, a width of 0 stays 0 and colour layers get
    // Format_Invalid.
    int bpc = channelByteWidth(precision);
    const bool half = isHalf(precision) && !final;
    const bool single = isSingle(precision) && !final;
    if (final && bpc > 0)
        bpc = 1;

    switch (layer.type) {
    case RGB_GIMAGE:
        // Padding in place of alpha is enough only for an opaque layer; any other opacity falls
        // through to the formats with alpha.
        if (layer.opacity == 255) {
            if (half)
                return QImage::Format_RGBX16FPx4;
            if (single)
                return QImage::Format_RGBX32FPx4;
            if (bpc == 1)
                return QImage::Format_RGBX8888;
            // 32-bit integers are narrowed to 16 bits before they are stored, so width 4 uses the
            // 16-bit format too.
            if (bpc == 2 || bpc == 4)
                return QImage::Format_RGBX64;
            lumoDebug(XCFPLUGIN) << "Layer has invalid bpc" << bpc << precision;
            return QImage::Format_Invalid;
        }
        Q_FALLTHROUGH();
    case RGBA_GIMAGE:
        if (half)
            return QImage::Format_RGBA16FPx4;
        if (single)
            return QImage::Format_RGBA32FPx4;
        if (bpc == 1)
            return QImage::Format_RGBA8888;
        if (bpc == 2 || bpc == 4)
            return QImage::Format_RGBA64;
        lumoDebug(XCFPLUGIN) << "Layer has invalid bpc" << bpc;
        return QImage::Format_Invalid;
    case GRAY_GIMAGE:
        if (layer.opacity == 255)
            return QImage::Format_Indexed8;
        return QImage::Format_RGBA8888;
    case GRAYA_GIMAGE:
        return QImage::Format_RGBA8888;
    case INDEXED_GIMAGE:
        if (colorCount == 1 || colorCount == 2)
            return QImage::Format_MonoLSB;
        return QImage::Format_Indexed8;
    case INDEXEDA_GIMAGE:
        if (colorCount == 1)
            return QImage::Format_MonoLSB;
        // With 256 colours no 8-bit index is left over for a transparent entry, so the result does
        // without a palette.
        if (final && colorCount > 255)
            return QImage::Format_ARGB32;
        return QImage::Format_Indexed8;
    default:
        lumoWarning(XCFPLUGIN) << "Unhandled layer type" << layer.type;
        return QImage::Format_Invalid;
    }
}

const QVector<QRgb> &XcfTileImages::greyColorTable()
{
    // Built once, on the first call, and alive until the program ends, so the reference can be
    // kept. Entry i is grey i, which lets a tile's bytes be read as plain values.
    static const QVector<QRgb> table = [] {
        QVector<QRgb> t(256);
        for (int i = 0; i < 256; ++i)
            t[i] = qRgb(i, i, i);
        return t;
    }();
    return table;
}

QColorSpace XcfTileImages::tileColorSpace(GimpPrecision precision)
{
    if (channelByteWidth(precision) == 0)
        return QColorSpace();
    return QColorSpace(isLinearPrecision(precision) ? QColorSpace::SRgbLinear : QColorSpace::SRgb);
}

// ---------------------------------------------------------------------------------------------
// Tile grids

bool XcfTileImages::makeTileRow(XcfLayer &layer, int r, QImage::Format expected, const QColorSpace &colorSpace)
{
    // makeTiles() assigns by index, so the layer's grids must already have their rows and columns.
    // The first tile that fails ends the row and leaves those before it in place.
    for (int c = 0; c < int(layer.window.columns); ++c) {
        if (!makeTiles(layer, r, c, expected, colorSpace))
            return false;
    }
    return true;
}

void XcfTileImages::clearLayerTiles(XcfLayer &layer)
{
    // On an indexed tile Qt fills with the index of the transparent colour, or with 0 if the
    // colour table does not hold it.
    for (auto &row : layer.imageTiles)
        for (QImage &tile : row)
            tile.fill(Qt::transparent);
    if (layer.type == GRAYA_GIMAGE || layer.type == INDEXEDA_GIMAGE) {
        for (auto &row : layer.alphaTiles)
            for (QImage &tile : row)
                tile.fill(Qt::transparent);
    }
}

bool XcfTileImages::makeTileRow(XcfLayer &layer, int r, GimpPrecision precision)
{
    // A colour count of 0 keeps indexed layers away from the one-bit formats, which makeTiles()
    // would refuse, and `final` false keeps the samples' depth.
    return makeTileRow(layer, r, pickTileFormat(layer, precision, 0, false), tileColorSpace(precision));
}

bool XcfTileImages::makeTiles(XcfLayer &layer, int r, int c, QImage::Format expected, const QColorSpace &colorSpace)
{
    // Every tile starts zeroed: an index a file never stores must not leave memory undefined.
    auto greyTile = [](int w, int h) {
        QImage tile(w, h, QImage::Format_Indexed8);
        if (!tile.isNull()) {
            tile.setColorTable(greyColorTable());
            tile.fill(0);
        }
        return tile;
    };
    // Tiles are 64 pixels a side and only the last row and column can be smaller: at height 150,
    // tile row 2 is 150 - 128 = 22 high. The tile must lie inside the layer, or the unsigned
    // difference would wrap and yield 64.
    const int h = int(qMin<quint32>(64, layer.height - 64 * (layer.window.firstRow + layer.bandRow + quint32(r))));
    const int w = int(qMin<quint32>(64, layer.width - 64 * (layer.window.firstColumn + quint32(c))));
    QImage tile;
    switch (layer.type) {
    case RGB_GIMAGE:
    case RGBA_GIMAGE:
        tile = QImage(w, h, expected);
        break;
    case GRAY_GIMAGE:
    case GRAYA_GIMAGE:
        tile = greyTile(w, h);
        break;
    case INDEXED_GIMAGE:
    case INDEXEDA_GIMAGE:
        tile = QImage(w, h, QImage::Format_Indexed8);
        if (!tile.isNull())
            tile.setColorTable(layer.palette);
        break;
    default:
        break;
    }
    // Catches a failed allocation, Format_Invalid passed as the format, and an unknown layer type
    // alike.
    if (tile.isNull())
        return false;
    tile.fill(0);
    // Only palette layers can fail here: grey tiles are Indexed8 whatever `expected` says, and
    // colour tiles were just made with it.
    if (layer.type != GRAY_GIMAGE && layer.type != GRAYA_GIMAGE && tile.format() != expected) {
        lumoWarning(XCFPLUGIN) << "Selected wrong tile format" << tile.format() << "expected" << expected;
        return false;
    }
    tile.setColorSpace(colorSpace);
    layer.imageTiles[r][c] = tile;

    // Alpha and mask tiles exist exactly where their grids do.
    for (XcfTileGrid *grid : { &layer.alphaTiles, &layer.maskTiles }) {
        if (grid->isEmpty())
            continue;
        QImage values = greyTile(w, h);
        if (values.isNull())
            return false;
        (*grid)[r][c] = values;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Decoded bytes into tiles

bool XcfTileImages::storeTilePixels(XcfLayer &layer, const uchar *buffer, int column, int row, GimpPrecision precision)
{
    QImage &image = layer.imageTiles[row][column];
    const int bpc = channelByteWidth(precision);
    const bool floating = isFloatPrecision(precision);

    if (layer.type == GRAY_GIMAGE || layer.type == GRAYA_GIMAGE || layer.type == INDEXEDA_GIMAGE) {
        QImage *alpha = layer.type != GRAY_GIMAGE ? &layer.alphaTiles[row][column] : nullptr;
        storeValuePixels(buffer, bpc, floating, image, alpha);
        return true;
    }

    // An RGB layer below full opacity gets a format with alpha, yet its pixels hold none, so the
    // layer type also forces the opaque fill.
    const bool rgbLayer = layer.type == RGB_GIMAGE;
    switch (image.format()) {
    case QImage::Format_Indexed8:
        // The index is the first byte of a 4-byte slot and is stored as read; tileLineToArgb()
        // turns indices past the colour table into 0.
        for (int y = 0; y < image.height(); ++y) {
            uchar *out = image.scanLine(y);
            const uchar *p = buffer + qsizetype(y) * image.width() * 4;
            for (int x = 0; x < image.width(); ++x)
                out[x] = p[4 * x];
        }
        return true;
    case QImage::Format_RGBX8888:
    case QImage::Format_RGBA8888:
        storeRgb8Pixels(buffer, rgbLayer || image.format() == QImage::Format_RGBX8888, image);
        return true;
    case QImage::Format_RGBX64:
    case QImage::Format_RGBA64:
        storeRgb16Pixels(buffer, rgbLayer || image.format() == QImage::Format_RGBX64, 0xFFFF, image);
        return true;
    case QImage::Format_RGBX16FPx4:
    case QImage::Format_RGBA16FPx4:
        storeRgb16Pixels(buffer, rgbLayer || image.format() == QImage::Format_RGBX16FPx4, 0x3C00, image);
        return true;
    case QImage::Format_RGBX32FPx4:
    case QImage::Format_RGBA32FPx4:
        storeRgb32Pixels(buffer, rgbLayer || image.format() == QImage::Format_RGBX32FPx4, image);
        return true;
    default:
        lumoWarning(XCFPLUGIN) << "Unhandled image format" << image.format() << "and/or layer type"
                               << GimpImageType(layer.type);
        return false;
    }
}

bool XcfTileImages::maskStoreReadsOwnBytes(quint32 bpp, GimpPrecision precision)
{
    if (!precisionTraits(precision))
        return false;
    const int bpc = channelByteWidth(precision);
    const bool floating = isFloatPrecision(precision);
    const int step = greySlots(bpc, floating, false).step;
    // For 32-bit integers with bpp 4 the step is 2, so the store reads 8192 bytes of the 12288 in
    // that half.
    if (isNarrowedPrecision(precision)) {
        // Narrowing writes the first half of the wide buffer's length; the store reads two
        // bytes a pixel from the start.
        return qsizetype(4096) * step <= qsizetype(double(bpp) * 4096 * 1.5) / 2;
    }
    // Each slot holds bpp decoded bytes; the store reads a sample of bpc bytes every `step`.
    const int slot = XcfTiles::slotWidth(int(bpp));
    // Read offsets within a slot repeat after at most `slot` pixels, so that many cover the whole
    // tile. For bpp 12 with float samples, step 4 and slot 16 put pixel 3 at byte 12, past the
    // slot's decoded bytes, so the answer is no.
    for (int i = 0; i < slot; ++i) {
        for (int b = 0; b < bpc; ++b) {
            if ((i * step + b) % slot >= int(bpp))
                return false;
        }
    }
    return true;
}

bool XcfTileImages::storeMaskPixels(XcfLayer &layer, const uchar *decoded, int column, int row, GimpPrecision precision)
{
    QImage &mask = layer.maskTiles[row][column];
    // A tile that was never made is a null image of depth 0 and is refused here as well.
    if (mask.depth() != 8) {
        lumoWarning(XCFPLUGIN) << "invalid bytes per pixel, we only do 8 bit masks" << mask.depth();
        return false;
    }
    const int bpc = channelByteWidth(precision);
    const bool floating = isFloatPrecision(precision);
    // A mask has one value a pixel, hence the step without alpha: 4 bytes, or 2 for narrowed
    // integers.
    const int step = greySlots(bpc, floating, false).step;
    const uchar *p = decoded;
    for (int y = 0; y < mask.height(); ++y) {
        uchar *out = mask.scanLine(y);
        for (int x = 0; x < mask.width(); ++x, p += step)
            out[x] = sampleByte(p, bpc, floating);
    }
    return true;
}
