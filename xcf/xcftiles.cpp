// SPDX-License-Identifier: MIT
// XCF tile images: the format of each layer's tiles, their creation under the size and
// allocation checks, moving decoded bytes into them, and the flattened result image; and the
// tile-level pieces of xcftiles.h (run-length decoding, slots, tile rows, dissolve seeds).
#include "xcf/xcftiles.h"

#include "frame/imagehelpers.h"

#include "xcf/xcfformat.h"

#include <QDebug>
#include <QFloat16>
#include <QImageIOHandler>
#include <QImageReader>
#include <QtEndian>
#include <QtGui/qrgbafloat.h>

#include <cmath>
#include <cstring>

namespace {

using X = XCFImageFormat;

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
    if (!(scaled > Real(-2147483648.0) && scaled < Real(2147483647.0)))
        return 0;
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
    switch (bpc) {
    case 1:
        return { 1, 4 };
    case 2:
        return { 2, 4 };
    case 4:
        if (floating)
            return { 4, withAlpha ? 8 : 4 };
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
        for (int x = 0; x < image.width(); ++x, p += layout.step) {
            const uchar value = sampleByte(p, bpc, floating);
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

// The count of a run in its long form: the 16-bit big-endian number in the next two bytes.
bool longRun(const uchar **data, const uchar *end, qsizetype *n)
{
    if (end - *data < 2)
        return false;
    *n = qsizetype((*data)[0]) << 8 | (*data)[1];
    *data += 2;
    return true;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Tile formats

QImage::Format XCFImageFormat::pickTileFormat(
    const LayerRecord &layer, GimpPrecision precision, int colorCount, bool final)
{
    int bpc = channelByteWidth(precision);
    const bool half = isHalf(precision) && !final;
    const bool single = isSingle(precision) && !final;
    if (final && bpc > 0)
        bpc = 1;

    switch (layer.type) {
    case RGB_GIMAGE:
        if (layer.opacity == 255) {
            if (half)
                return QImage::Format_RGBX16FPx4;
            if (single)
                return QImage::Format_RGBX32FPx4;
            if (bpc == 1)
                return QImage::Format_RGBX8888;
            if (bpc == 2 || bpc == 4)
                return QImage::Format_RGBX64;
            qCDebug(XCFPLUGIN) << "Layer has invalid bpc" << bpc << precision;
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
        qCDebug(XCFPLUGIN) << "Layer has invalid bpc" << bpc;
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
        if (final && colorCount > 255)
            return QImage::Format_ARGB32;
        return QImage::Format_Indexed8;
    default:
        qCWarning(XCFPLUGIN) << "Unhandled layer type" << layer.type;
        return QImage::Format_Invalid;
    }
}

const QVector<QRgb> &XCFImageFormat::greyColorTable()
{
    static const QVector<QRgb> table = [] {
        QVector<QRgb> t(256);
        for (int i = 0; i < 256; ++i)
            t[i] = qRgb(i, i, i);
        return t;
    }();
    return table;
}

QColorSpace XCFImageFormat::tileColorSpace(GimpPrecision precision)
{
    if (channelByteWidth(precision) == 0)
        return QColorSpace();
    return QColorSpace(isLinearPrecision(precision) ? QColorSpace::SRgbLinear : QColorSpace::SRgb);
}

// ---------------------------------------------------------------------------------------------
// Tile grids

bool XCFImageFormat::allocateTileGrids(XcfDocument &doc, LayerRecord &layer)
{
    if (!layerSizeAllowed(doc, layer))
        return false;
    const GimpPrecision precision = doc.header.precision;
    const bool withAlpha = layer.type == GRAYA_GIMAGE || layer.type == INDEXEDA_GIMAGE;
    const bool withMask = layer.maskOffset != 0;
    const int bpc = channelByteWidth(precision);
    if (bpc == 8 && layer.type >= GRAY_GIMAGE && layer.type <= INDEXEDA_GIMAGE) {
        // Double-precision grey and indexed samples have no value rule.
        qCWarning(XCFPLUGIN) << "Unsupported precision" << precision;
        return false;
    }

    // Only the tiles that reach the canvas are made.
    layer.window = tileWindow(layer.width, layer.height, layer.xOffset, layer.yOffset, doc.header.width, doc.bandRows);
    if (!layerWithinLimits(doc, layer, withAlpha, withMask))
        return false;
    if (layer.window.isEmpty())
        layer.banded = false;

    const QColorSpace colorSpace = tileColorSpace(precision);
    const QImage::Format expected = pickTileFormat(layer, precision, 0, false);
    // A layer read a row at a time holds one row of tiles, made again for every row.
    const int rows = layer.banded ? 1 : int(layer.window.rows);
    const int columns = int(layer.window.columns);
    layer.imageTiles = TileGrid(rows, QVector<QImage>(columns));
    layer.alphaTiles = withAlpha ? TileGrid(rows, QVector<QImage>(columns)) : TileGrid();
    layer.maskTiles = withMask ? TileGrid(rows, QVector<QImage>(columns)) : TileGrid();
    for (int r = 0; r < rows; ++r) {
        if (!makeTileRow(layer, r, expected, colorSpace))
            return false;
    }
    return true;
}

bool XCFImageFormat::makeTileRow(LayerRecord &layer, int r, QImage::Format expected, const QColorSpace &colorSpace)
{
    for (int c = 0; c < int(layer.window.columns); ++c) {
        if (!makeTiles(layer, layer.palette, r, c, expected, colorSpace))
            return false;
    }
    return true;
}

bool XCFImageFormat::resultWillBeMade(const XcfDocument &doc, const LayerRecord &layer)
{
    // An indexed document of no colours or more than an indexed image holds fails the format
    // check (createResultImage); every other known type gets the format it expects.
    const int n = doc.colorCount;
    if (layer.type == INDEXED_GIMAGE && (n == 0 || n > 256))
        return false;
    if (layer.type < RGB_GIMAGE || layer.type > INDEXEDA_GIMAGE || !precisionTraits(doc.header.precision))
        return false;
    const QImage::Format format = pickTileFormat(layer, doc.header.precision, n, true);
    if (format == QImage::Format_Invalid)
        return false;
    // The host's limit as QImageIOHandler::allocateImage applies it: to the image's bytes at
    // 32 bits a pixel or more, as Qt reckons every image it may convert for display.
    const int depth = qMax(int(QImage::toPixelFormat(format).bitsPerPixel()), 32);
    const qint64 bytesPerLine = ((qint64(doc.header.width) * depth + 31) >> 5) << 2;
    return Frame::withinBudget(bytesPerLine * doc.bandRows, Frame::allocationBudget());
}

bool XCFImageFormat::layerSizeAllowed(const XcfDocument &doc, LayerRecord &layer)
{
    layer.rows = (layer.height + 63) / 64;
    layer.columns = (layer.width + 63) / 64;
    qCDebug(XCFPLUGIN) << "IMAGE: height=" << doc.header.height << ", width=" << doc.header.width;
    qCDebug(XCFPLUGIN) << "LAYER: height=" << layer.height << ", width=" << layer.width;
    qCDebug(XCFPLUGIN) << "LAYER: rows=" << layer.rows << ", columns=" << layer.columns;

    if (!Frame::sidesAtMost(layer.width, layer.height, MaxImageSide)) {
        qCWarning(XCFPLUGIN) << "The maximum layer size is limited to" << MaxImageSide << "x" << MaxImageSide << "px";
        return false;
    }
    const qint64 pixels = qint64(layer.width) * layer.height;
    if (pixels > (qint64(1) << 28) && pixels / 10 > qint64(doc.header.width) * doc.header.height) {
        qCWarning(XCFPLUGIN) << "Euristic sanity check: the image may be corrupted!";
        return false;
    }
    return true;
}

bool XCFImageFormat::layerWithinLimits(XcfDocument &doc, const LayerRecord &layer, bool withAlpha, bool withMask)
{
    // The usual estimate of the whole layer's size, and beside it what the tiles made really
    // take (wide precisions, alpha and mask tiles): both must stay within the host's allocation
    // limit. A limit of 0 is none at all. A band of the canvas holds only the layer's tile rows
    // that reach it: the limit applies to those.
    const bool band = doc.bandRows != doc.header.height;
    const qint64 pixels = band ? layer.window.pixels(layer.width, layer.height) : qint64(layer.width) * layer.height;
    const int estimate = layer.type == RGB_GIMAGE ? 3 : layer.type == RGBA_GIMAGE ? 4 : 1;
    int tileBytes = 1;
    if (layer.type == RGB_GIMAGE || layer.type == RGBA_GIMAGE) {
        const QImage::Format format = pickTileFormat(layer, doc.header.precision, 0, false);
        tileBytes = format == QImage::Format_Invalid ? 1 : QImage::toPixelFormat(format).bitsPerPixel() / 8;
    }
    tileBytes += (withAlpha ? 1 : 0) + (withMask ? 1 : 0);
    const int limit = QImageReader::allocationLimit();
    const qint64 windowPixels = layer.window.pixels(layer.width, layer.height);
    if (limit > 0 && (((estimate * pixels) >> 19) > limit || ((tileBytes * windowPixels) >> 20) > limit)) {
        qCDebug(XCFPLUGIN) << "Rejecting image as it exceeds the current allocation limit of" << limit << "megabytes";
        return false;
    }
    return chargeWork(doc, visibleLayerWork(layer, layer.window, withMask));
}

bool XCFImageFormat::makeTiles(LayerRecord &layer, const QVector<QRgb> &palette, int r, int c, QImage::Format expected,
    const QColorSpace &colorSpace)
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
            tile.setColorTable(palette);
        break;
    default:
        break;
    }
    if (tile.isNull())
        return false;
    tile.fill(0);
    if (layer.type != GRAY_GIMAGE && layer.type != GRAYA_GIMAGE && tile.format() != expected) {
        qCWarning(XCFPLUGIN) << "Selected wrong tile format" << tile.format() << "expected" << expected;
        return false;
    }
    tile.setColorSpace(colorSpace);
    layer.imageTiles[r][c] = tile;

    // Alpha and mask tiles exist exactly where their grids do.
    for (TileGrid *grid : { &layer.alphaTiles, &layer.maskTiles }) {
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

bool XCFImageFormat::storeTilePixels(
    LayerRecord &layer, const uchar *buffer, int column, int row, GimpPrecision precision)
{
    QImage &image = layer.imageTiles[row][column];
    const int bpc = channelByteWidth(precision);
    const bool floating = isFloatPrecision(precision);

    if (layer.type == GRAY_GIMAGE || layer.type == GRAYA_GIMAGE || layer.type == INDEXEDA_GIMAGE) {
        QImage *alpha = layer.type != GRAY_GIMAGE ? &layer.alphaTiles[row][column] : nullptr;
        storeValuePixels(buffer, bpc, floating, image, alpha);
        return true;
    }

    const bool rgbLayer = layer.type == RGB_GIMAGE;
    switch (image.format()) {
    case QImage::Format_Indexed8:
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
        qCWarning(XCFPLUGIN) << "Unhandled image format" << image.format() << "and/or layer type"
                             << GimpImageType(layer.type);
        return false;
    }
}

bool XCFImageFormat::maskStoreReadsOwnBytes(quint32 bpp, GimpPrecision precision)
{
    if (!precisionTraits(precision))
        return false;
    const int bpc = channelByteWidth(precision);
    const bool floating = isFloatPrecision(precision);
    const int step = greySlots(bpc, floating, false).step;
    if (isNarrowedPrecision(precision)) {
        // Narrowing writes the first half of the wide buffer's length; the store reads two
        // bytes a pixel from the start.
        return qsizetype(4096) * step <= qsizetype(double(bpp) * 4096 * 1.5) / 2;
    }
    // Each slot holds bpp decoded bytes; the store reads a sample of bpc bytes every `step`.
    const int slot = XcfTiles::slotWidth(int(bpp));
    for (int i = 0; i < slot; ++i) {
        for (int b = 0; b < bpc; ++b) {
            if ((i * step + b) % slot >= int(bpp))
                return false;
        }
    }
    return true;
}

bool XCFImageFormat::storeMaskPixels(
    LayerRecord &layer, const uchar *decoded, int column, int row, GimpPrecision precision)
{
    QImage &mask = layer.maskTiles[row][column];
    if (mask.depth() != 8) {
        qCWarning(XCFPLUGIN) << "invalid bytes per pixel, we only do 8 bit masks" << mask.depth();
        return false;
    }
    const int bpc = channelByteWidth(precision);
    const bool floating = isFloatPrecision(precision);
    const int step = greySlots(bpc, floating, false).step;
    const uchar *p = decoded;
    for (int y = 0; y < mask.height(); ++y) {
        uchar *out = mask.scanLine(y);
        for (int x = 0; x < mask.width(); ++x, p += step)
            out[x] = sampleByte(p, bpc, floating);
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// The result image

bool XCFImageFormat::createResultImage(XcfDocument &doc, const LayerRecord &layer)
{
    const QImage::Format expected = pickTileFormat(layer, doc.header.precision, doc.colorCount, true);
    QImage &image = doc.result;
    if (!allocateResult(doc, layer, expected))
        return false;
    if (image.format() != expected) {
        qCWarning(XCFPLUGIN) << "Selected wrong format:" << image.format() << "expected" << expected;
        return false;
    }
    // A layer of an unknown type has no result format at all; that is no image to report.
    if (image.isNull())
        return false;

    if (doc.xResolution > 0 && doc.yResolution > 0) {
        const float dpmX = doc.xResolution * 39.370079f;
        const float dpmY = doc.yResolution * 39.370079f;
        if (dpmX > 2147483648.0f || dpmY > 2147483648.0f)
            return false;
        // A product of exactly 2^31 has no int; it saturates rather than overflow.
        image.setDotsPerMeterX(dpmX >= 2147483647.0f ? INT_MAX : int(dpmX));
        image.setDotsPerMeterY(dpmY >= 2147483647.0f ? INT_MAX : int(dpmY));
    }
    return true;
}

bool XCFImageFormat::allocateResult(XcfDocument &doc, const LayerRecord &layer, QImage::Format expected)
{
    const QSize size(int(doc.header.width), int(doc.bandRows));
    QImage &image = doc.result;
    auto allocate = [&](QImage::Format format) { return Frame::allocateImage(size, format, &image); };
    auto fillEmpty = [&] { image.fill(image.hasAlphaChannel() ? Qt::transparent : Qt::white); };

    switch (layer.type) {
    case RGB_GIMAGE:
    case RGBA_GIMAGE:
    case GRAYA_GIMAGE:
        if (!allocate(expected))
            return false;
        fillEmpty();
        return true;
    case GRAY_GIMAGE:
        if (layer.opacity != 255) {
            if (!allocate(expected))
                return false;
            fillEmpty();
            return true;
        }
        if (!allocate(QImage::Format_Indexed8))
            return false;
        image.setColorTable(greyColorTable());
        image.fill(255);
        return true;
    case INDEXED_GIMAGE:
    case INDEXEDA_GIMAGE:
        return allocateIndexedResult(doc, layer.type == INDEXEDA_GIMAGE);
    default:
        return true;
    }
}

bool XCFImageFormat::allocateIndexedResult(XcfDocument &doc, bool withAlpha)
{
    const QSize size(int(doc.header.width), int(doc.bandRows));
    const int n = doc.colorCount;
    QImage &image = doc.result;
    auto allocate = [&](QImage::Format format) { return Frame::allocateImage(size, format, &image); };

    if (withAlpha && n > 255) {
        // No room for a transparent entry in front of the palette.
        if (!allocate(QImage::Format_ARGB32))
            return false;
        image.fill(qRgba(255, 255, 255, 0));
        return true;
    }
    if (!withAlpha && n > 256)
        return true; // no indexed result holds the palette; the format check refuses it
    const bool mono = withAlpha ? n == 1 : n < 3;
    if (!allocate(mono ? QImage::Format_MonoLSB : QImage::Format_Indexed8))
        return false;
    if (withAlpha) {
        // A transparent entry 0 in front of the document's palette.
        if (n == 1)
            doc.palette = { qRgba(255, 255, 255, 0), doc.palette.value(0) };
        else
            doc.palette.prepend(qRgba(255, 255, 255, 0));
        doc.colorCount = n + 1;
        doc.paletteShifted = true;
    }
    image.setColorTable(doc.palette);
    image.fill(0);
    return true;
}

// ---------------------------------------------------------------------------------------------
// Run-length tiles

int XcfTiles::slotWidth(int bpp)
{
    return bpp <= 4 ? 4 : bpp <= 8 ? 8 : 16;
}

bool XcfTiles::decodeRleTile(const uchar *data, qsizetype length, uchar *destination, qsizetype destinationSize,
    int pixelCount, int bpp, qsizetype *spanned, qsizetype *consumed, bool quiet)
{
    const uchar *start = data;
    const qsizetype slot = slotWidth(bpp);
    const qsizetype room = qsizetype(1.5 * double(slot) * pixelCount);
    const uchar *end = data + length;
    qsizetype position = 0;
    auto fail = [quiet] {
        if (!quiet)
            qCDebug(XCFPLUGIN) << "The run length encoding could not be decoded properly";
        return false;
    };

    for (int k = 0; k < bpp; ++k) {
        position = k;
        qsizetype left = pixelCount;
        while (left > 0) {
            if (data >= end)
                return fail();
            const uchar opcode = *data++;
            if (opcode >= 128) {
                qsizetype n = 256 - opcode;
                if (opcode == 128 && !longRun(&data, end, &n))
                    return fail();
                left -= n;
                if (left < 0 || end - data < n)
                    return fail();
                // Slots past the destination could only come from a level of a mismatched
                // depth; refuse them rather than write past the buffer.
                if (n > 0 && position + (n - 1) * slot >= destinationSize)
                    return fail();
                for (qsizetype i = 0; i < n; ++i, position += slot)
                    destination[position] = *data++;
            } else {
                qsizetype n = qsizetype(opcode) + 1;
                if (n == 128 && !longRun(&data, end, &n))
                    return fail();
                left -= n;
                if (left < 0 || end - data < 1)
                    return fail();
                if (position + n * slot >= room) {
                    if (!quiet)
                        qCDebug(XCFPLUGIN)
                            << "Ran out of space when trying to unpack image, over:" << position + n * slot - pixelCount
                            << position << pixelCount << n;
                    return fail();
                }
                if (n > 0 && position + (n - 1) * slot >= destinationSize)
                    return fail();
                const uchar value = *data++;
                for (qsizetype i = 0; i < n; ++i, position += slot)
                    destination[position] = value;
            }
        }
    }
    *spanned = position;
    *consumed = data - start;
    return true;
}

// ---------------------------------------------------------------------------------------------
// Tile rows as 8-bit ARGB

void XcfTiles::tileLineToArgb(const QImage &tile, int y, int x0, int count, QRgb *out)
{
    const uchar *line = tile.constScanLine(y);
    switch (tile.format()) {
    case QImage::Format_RGBX8888:
    case QImage::Format_RGBA8888: {
        // The padding byte of RGBX8888 tiles is always 255 as they are stored.
        const uchar *p = line + 4 * x0;
        for (int i = 0; i < count; ++i, p += 4)
            out[i] = qRgba(p[0], p[1], p[2], p[3]);
        return;
    }
    case QImage::Format_RGBX64:
    case QImage::Format_RGBA64: {
        const auto *p = reinterpret_cast<const QRgba64 *>(line) + x0;
        for (int i = 0; i < count; ++i)
            out[i] = p[i].toArgb32();
        return;
    }
    case QImage::Format_RGBX16FPx4:
    case QImage::Format_RGBA16FPx4: {
        const auto *p = reinterpret_cast<const QRgbaFloat16 *>(line) + x0;
        for (int i = 0; i < count; ++i)
            out[i] = p[i].toArgb32();
        return;
    }
    case QImage::Format_RGBX32FPx4:
    case QImage::Format_RGBA32FPx4: {
        const auto *p = reinterpret_cast<const QRgbaFloat32 *>(line) + x0;
        for (int i = 0; i < count; ++i)
            out[i] = p[i].toArgb32();
        return;
    }
    case QImage::Format_Indexed8: {
        const QVector<QRgb> table = tile.colorTable();
        const int size = table.size();
        for (int i = 0; i < count; ++i) {
            const int index = line[x0 + i];
            out[i] = index < size ? table[index] : 0;
        }
        return;
    }
    default:
        for (int i = 0; i < count; ++i)
            out[i] = tile.pixel(x0 + i, y);
        return;
    }
}

// ---------------------------------------------------------------------------------------------
// The dissolve seeds

const quint32 *XcfTiles::dissolveSeeds()
{
    struct Table
    {
        quint32 seeds[4096];
        Table()
        {
            quint32 s = 314159265;
            auto draw = [&s] {
                s = s * 1103515245u + 12345u;
                const quint32 a = (s >> 16) % 2048;
                s = s * 1103515245u + 12345u;
                const quint32 b = (s >> 16) % 1024;
                s = s * 1103515245u + 12345u;
                const quint32 c = (s >> 16) % 1024;
                return (a << 20) ^ (b << 10) ^ c;
            };
            for (quint32 &seed : seeds)
                seed = draw();
            for (quint32 i = 0; i < 4096; ++i) {
                const quint32 j = i + draw() % (4096 - i);
                std::swap(seeds[i], seeds[j]);
            }
        }
    };
    static const Table table;
    return table.seeds;
}
