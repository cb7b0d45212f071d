// SPDX-License-Identifier: MIT
#include "xcf/xcfformat.h"

#include "frame/scaledrows.h"

#include <QDebug>
#include <QImageReader>

struct XcfReader::Pass
{
    XcfRecordReader &records;
    const XcfDocument &doc;
    const XcfLayerPlan &plan;
    XcfWork &work;
    XcfTileSource &tiles;
    XcfCanvas canvas;
    // The read's own messages, logged as they arise.
    XcfLog log = XcfLog();
};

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

bool XcfReader::readXCF(QIODevice *device, QImage *outputImage, const QSize &reduceTo)
{
    XcfDocument doc;
    QDataStream stream(device);
    stream.setByteOrder(QDataStream::BigEndian);
    stream.setFloatingPointPrecision(QDataStream::SinglePrecision);

    if (!XcfRecordReader::readFileHeader(stream, &doc.header))
        return false;
    XcfRecordReader records(stream, doc.header.version);
    if (!records.readImageProperties(doc) || !records.readLayerList(doc))
        return false;

    // What the layers ask for is known from their records before any tile is decoded: a
    // document beyond its budget is refused before the work starts. The read itself counts
    // again as it goes, and also what only it walks (hierarchies, masks).
    XcfWork work;
    work.budget = workBudget(doc.header.width, doc.header.height, QImageReader::allocationLimit());
    const XcfLayerPlan plan = planXcfLayers(records, doc, work);
    if (!work.allows(plan.work))
        return false;

    const QSize canvas(int(doc.header.width), int(doc.header.height));
    if (doc.header.height > quint32(TileSize) && Frame::ScaledRows::likeSmoothScaling(canvas, reduceTo)) {
        const QDataStream::Status status = stream.status();
        if (readReduced(records, doc, plan, work, reduceTo, outputImage))
            return true;
        // The whole read, from where the reduced one started.
        lumoDebug(XCFPLUGIN) << "XCF: the composite is read whole and scaled";
        stream.resetStatus();
        stream.setStatus(status);
    }
    XcfTileSource tiles(records, work, doc.header, doc.header.height);
    Pass pass { records, doc, plan, work, tiles, XcfCanvas(doc, 0, doc.header.height) };
    if (!readTree(pass))
        return false;
    applyXcfParasites(doc, pass.canvas.result);
    *outputImage = pass.canvas.result;
    return true;
}

bool XcfReader::readTree(Pass &pass)
{
    // The list runs from the top layer down; compositing starts at the bottom.
    const QVector<qint64> &layerOffsets = pass.doc.layerOffsets;
    for (qsizetype i = layerOffsets.size() - 1; i >= 0; --i) {
        if (!xcfSeekTo(pass.records.stream().device(), layerOffsets.at(i)))
            return false;
        if (!readTreeEntry(pass, i))
            return false;
    }
    if (!pass.canvas.started) {
        lumoDebug(XCFPLUGIN) << "XCF: no visible layers!";
        return false;
    }
    return true;
}

bool XcfReader::readReduced(XcfRecordReader &records, const XcfDocument &doc, const XcfLayerPlan &plan, XcfWork work,
    const QSize &target, QImage *image)
{
    // Layers are composited one after another, so a row of the composite is final only once
    // the last layer is in. Each band of TileSize canvas rows is composited by itself, every
    // layer reading the tile rows that reach it only, and goes into the reduction: what is
    // held is the result and one band (with what its layers need). The bands share the read's
    // one work budget; what walking the records again for each band costs is charged as well.
    const quint32 height = doc.header.height;
    Frame::ScaledRows reduction;
    QImage::Format bandFormat = QImage::Format_Invalid;
    QImage::Format averaged = QImage::Format_Invalid;
    QImage first;
    // Each band sees the stream as the whole read would see it at its start, and a result of its
    // own; the decode buffers go on (they are zeroed once per read).
    QDataStream &stream = records.stream();
    const QDataStream::Status status = stream.status();
    XcfTileSource tiles(records, work, doc.header, 0);
    for (quint32 top = 0; top < height; top += TileSize) {
        stream.resetStatus();
        stream.setStatus(status);
        const quint32 rows = qMin<quint32>(TileSize, height - top);
        tiles.setBandRows(rows);
        Pass pass { records, doc, plan, work, tiles, XcfCanvas(doc, top, rows) };
        if (!readTree(pass) || pass.canvas.result.height() != int(rows))
            return false;
        QImage band = std::move(pass.canvas.result);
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
    applyXcfParasites(doc, result);
    *image = result;
    return true;
}

bool XcfReader::readTreeEntry(Pass &pass, qsizetype index)
{
    const XcfTreeEntry entry = pass.plan.entry(index);
    XcfCanvas &canvas = pass.canvas;
    for (int k = 0; k < entry.backdropsBefore; ++k) {
        // A copy of the result as it stands (none yet: a transparent backdrop). The copies and
        // the result together stay within the host's allocation limit, as one image must.
        if (!pass.work.charge(qint64(canvas.header.width) * canvas.bandRows))
            return false;
        const int limit = QImageReader::allocationLimit();
        const qint64 bytes = qint64(canvas.backdrops.size() + 2) * canvas.result.sizeInBytes();
        if (limit > 0 && bytes > qint64(limit) * 1024 * 1024) {
            lumoWarning(XCFPLUGIN) << "Rejecting image as the backdrops of its pass-through groups exceed the current "
                                      "allocation limit of"
                                   << limit << "megabytes";
            return false;
        }
        canvas.backdrops.push_back(canvas.result.copy());
        if (canvas.backdrops.back().isNull() != canvas.result.isNull())
            return false;
    }
    if (!readLayer(pass, index))
        return false;
    if (entry.mixes)
        canvas.backdrops.pop_back();
    return true;
}

bool XcfReader::readLayer(Pass &pass, qsizetype index)
{
    const XcfTreeEntry entry = pass.plan.entry(index);
    XcfCanvas &canvas = pass.canvas;
    XcfLayer layer;
    const qint64 start = pass.records.stream().device()->pos();
    if (!pass.records.readLayerRecord(layer, pass.log))
        return false;
    layer.compression = pass.doc.compression;
    if (!pass.work.charge(LayerRecordWork + pass.records.stream().device()->pos() - start))
        return false;

    lumoDebug(XCFPLUGIN).nospace() << "layer: \"" << layer.name << "\", size: " << layer.width << " x " << layer.height
                                   << ", type: " << GimpImageType(layer.type) << ", mode: " << LayerModeType(layer.mode)
                                   << ", opacity: " << layer.opacity << ", visible: " << layer.visible
                                   << ", offset: " << layer.xOffset << ", " << layer.yOffset << ", compression"
                                   << XcfCompressionType(layer.compression);

    // The result holds the canvas rows from bandTop on: a layer is placed relative to them.
    layer.yOffset = qint32(qBound(qint64(INT_MIN), qint64(layer.yOffset) - canvas.bandTop, qint64(INT_MAX)));

    if (layer.visible == 0)
        return true;
    if (entry.skipped) {
        lumoDebug(XCFPLUGIN) << "XCF: layer" << layer.name << "is shown through the pixels of its group";
        return true;
    }
    XcfLayerBlend blend;
    if (entry.passThrough) {
        // Its items are composited already; what is left is mixing them with its mask and
        // opacity into the backdrop they were composited onto.
        if (!entry.mixes || !canvas.started || canvas.backdrops.empty())
            return true;
        blend.mixInto = &canvas.backdrops.back();
    }
    if (!pass.records.readItemOffsets(layer))
        return false;
    return drawLayer(pass, layer, blend);
}

bool XcfReader::drawLayer(Pass &pass, XcfLayer &layer, XcfLayerBlend &blend)
{
    // A layer is composited a tile row at a time as its tiles come in, with the mask's tiles of
    // the same row where it has a mask (readLevel decides whether that can be done exactly). The
    // first visible layer places its rows into the result it creates at its first row.
    XcfCanvas &canvas = pass.canvas;
    const bool placing = !canvas.started;
    bool banded = !placing || XcfResultImage::willBeMade(canvas, layer);
    layer.palette = canvas.palette;
    if (!pass.tiles.allocateTileGrids(layer, &banded))
        return false;

    const QColorSpace before = canvas.result.colorSpace();
    QIODevice *device = pass.records.stream().device();
    quint32 bpp = 0;
    qint64 levelOffset = 0;
    if (!xcfSeekTo(device, layer.hierarchyOffset)
        || !pass.tiles.readHierarchyHeader(layer, false, pass.log, &bpp, &levelOffset))
        return false;
    const qint64 saved = device->pos();
    if (!xcfSeekTo(device, levelOffset) || !readLevel(pass, layer, blend, bpp, &banded) || !xcfSeekTo(device, saved))
        return false;
    if (banded) {
        if (!placing)
            XcfResultImage::restoreColorSpace(canvas, before);
        return true;
    }

    if (layer.maskOffset != 0) {
        XcfLevel mask;
        if (!pass.tiles.openMaskLevel(layer, pass.log, &mask) || !pass.tiles.readWholeMask(layer, mask))
            return false;
    }
    return compositeLayer(pass, layer, blend);
}

bool XcfReader::readLevel(Pass &pass, XcfLayer &layer, XcfLayerBlend &blend, quint32 bpp, bool *banded)
{
    XcfLevel level;
    if (!pass.tiles.readLevelHead(bpp, &level))
        return false;
    XcfMaskBands mask;
    if (*banded && layer.maskOffset != 0 && !pass.tiles.prepareMaskBands(layer, level, &mask)) {
        *banded = false;
        if (!pass.tiles.growToWholeLayer(layer))
            return false;
    }
    if (!*banded)
        return pass.tiles.readWholeLevel(layer, level, &XcfTileImages::storeTilePixels);
    if (level.first != 0 && layer.window.isEmpty())
        return true;
    return readBands(pass, layer, blend, level, layer.maskOffset != 0 ? &mask : nullptr);
}

bool XcfReader::readBands(Pass &pass, XcfLayer &layer, XcfLayerBlend &blend, const XcfLevel &level, XcfMaskBands *mask)
{
    const bool placing = !pass.canvas.started;
    const XcfLevelWalkPtr walk = pass.tiles.startRows(layer, level);
    for (;;) {
        const bool last = layer.bandRow + 1 == layer.window.rows;
        if (!pass.tiles.readRow(layer, walk.get()))
            return false;
        if (mask) {
            // After the layer's last row the mask's record and hierarchy are read as a whole
            // layer's would be, with their messages and work.
            if (last && !pass.tiles.openMaskLevel(layer, pass.log, &mask->level))
                return false;
            if (!pass.tiles.readMaskRow(layer, *mask, last))
                return false;
        }
        if ((!mask || !mask->failure) && !compositeBand(pass, layer, blend, placing, last))
            return false;
        if (last)
            return true;
        if (!pass.tiles.nextRow(layer))
            return false;
    }
}

bool XcfReader::compositeLayer(Pass &pass, XcfLayer &layer, XcfLayerBlend &blend)
{
    XcfCanvas &canvas = pass.canvas;
    if (!canvas.started) {
        if (!XcfResultImage::create(canvas, layer))
            return false;
        XcfCompositor::placeFirstLayer(canvas, layer);
        canvas.started = true;
        return true;
    }
    const QColorSpace before = canvas.result.colorSpace();
    XcfCompositor::blendLayerOntoResult(canvas, layer, blend);
    XcfResultImage::restoreColorSpace(canvas, before);
    return true;
}

bool XcfReader::compositeBand(Pass &pass, XcfLayer &layer, XcfLayerBlend &blend, bool placing, bool last)
{
    XcfCanvas &canvas = pass.canvas;
    if (placing) {
        if (!canvas.started) {
            if (!XcfResultImage::create(canvas, layer))
                return false;
            canvas.started = true;
        }
        XcfCompositor::placeFirstLayer(canvas, layer);
    } else {
        XcfCompositor::blendLayerOntoResult(canvas, layer, blend, last);
    }
    return true;
}
