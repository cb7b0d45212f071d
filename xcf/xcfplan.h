// SPDX-License-Identifier: MIT
// The second stage of an XCF read: the layer plan. From the layer records alone, before any tile
// is decoded, it settles what is drawn and how: which items show through the pixels of a group
// around them, which groups pass their items through, how many copies of the result are kept
// for those that mix their items into a backdrop, and what the whole read will cost.
#pragma once

#include "xcf/xcfdocument.h"

#include <vector>

// What the layer tree asks of one entry of the layer list, by its index there: whether an item
// is shown through the pixels of a group around it (or hidden with it), whether it is a
// pass-through group, whose items are composited onto the layers below it as they are and whose
// own pixels are not, and how many copies of the result as it stands are kept before the item is
// composited: the backdrops that pass-through groups with a mask or an opacity mix their items
// into.
struct XcfTreeEntry
{
    bool skipped = false;
    bool passThrough = false;
    bool mixes = false;
    int backdropsBefore = 0;
};

struct XcfLayerPlan
{
    // Whether layer groups are composited from their own pixels, which hold GIMP's composite
    // of their items, and the items inside them are left out: as GIMP 2.10 and 3 show groups.
    // Documents whose groups are all of the legacy modes composite every layer, as before.
    bool groupsFromPixels = false;
    std::vector<XcfTreeEntry> entries;
    // The work the layers ask for.
    qint64 work = 0;

    XcfTreeEntry entry(qsizetype index) const { return entries.empty() ? XcfTreeEntry() : entries[size_t(index)]; }
};

// The plan of the document's layers, from their records read ahead of the read (the stream is left as it
// was found). The survey stops where the read would fail, or once the work passes the budget:
// nothing above that layer is ever decoded.
XcfLayerPlan planXcfLayers(XcfRecordReader &records, const XcfDocument &doc, const XcfWork &work);

// What a visible layer costs beyond its record: the tiles of its window that reach the canvas and
// the tile offsets read to find them, as much again for a mask, and its grids, hierarchy and
// compositing.
qint64 xcfVisibleLayerWork(const XcfLayerProperties &layer, const Xcf::TileWindow &window, bool withMask);
