// SPDX-License-Identifier: MIT
// The XCF reader: GIMP's layered documents, flattened into one image while they are read.
//
// A read runs four stages, each of which builds only on those before it:
//   document (xcfdocument)   the header, the image properties, the layer offsets, each layer's
//                            record and the offsets of its hierarchy and mask;
//   layer plan (xcfplan)     from the records alone: what is drawn, in what group structure,
//                            and what the read will cost;
//   tile source (xcftilesource, with xcftiledecode and xcftilegrid)  each layer's level and
//                            tiles, raw, run-length or zlib, into tile images, a tile row at a
//                            time or all at once;
//   compositor (xcfcompositor, with xcfcanvas)  the result image, and each layer placed or
//                            blended onto it.
// XcfReader runs them for every layer from the bottom up; xcfrecords.h holds what all share.
#pragma once

#include "xcf/xcfcompositor.h"
#include "xcf/xcfplan.h"
#include "xcf/xcftilesource.h"

#include <QIODevice>
#include <QImage>
#include <QSize>

class XcfReader : private Xcf
{
public:
    // Reads a whole document from the device's current position. On failure the image is left
    // as it was. Given a size of at most half the canvas on both sides (where an area average
    // looks like Qt's smooth scaling), the composite may come at that size instead, made a band
    // of canvas rows at a time: the caller scales whatever size comes.
    bool readXCF(QIODevice *device, QImage *image, const QSize &reduceTo = QSize());

private:
    // One pass over the layer list: the whole canvas, or one band of canvas rows.
    struct Pass;

    // Every layer of the list, bottom up, composited into the pass's result.
    static bool readTree(Pass &pass);
    static bool readTreeEntry(Pass &pass, qsizetype index);
    static bool readLayer(Pass &pass, qsizetype index);
    // A visible layer's tiles, from its hierarchy on, composited.
    static bool drawLayer(Pass &pass, XcfLayer &layer, XcfLayerBlend &blend);
    // The level's tiles: a row at a time (*banded), each row composited as it is complete, or
    // all at once (*banded false after).
    static bool readLevel(Pass &pass, XcfLayer &layer, XcfLayerBlend &blend, quint32 bpp, bool *banded);
    static bool readBands(Pass &pass, XcfLayer &layer, XcfLayerBlend &blend, const XcfLevel &level, XcfMaskBands *mask);
    static bool compositeLayer(Pass &pass, XcfLayer &layer, XcfLayerBlend &blend);
    static bool compositeBand(Pass &pass, XcfLayer &layer, XcfLayerBlend &blend, bool placing, bool last);
    // The composite reduced to target, one band of canvas rows at a time; false where that road
    // does not give what the whole read would (the caller reads whole then).
    static bool readReduced(XcfRecordReader &records, const XcfDocument &doc, const XcfLayerPlan &plan, XcfWork work,
        const QSize &target, QImage *image);
};
