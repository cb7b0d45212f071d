// SPDX-License-Identifier: MIT
#include "xcf/xcfplan.h"

namespace {

using X = Xcf;

// What the survey learns of each layer for the layer tree.
struct TreeItem
{
    bool group = false;
    bool visible = true;
    bool mixes = false; // a mask that applies or an opacity below 255
    quint32 depth = 0;
    quint32 mode = 0;
};

void planTree(XcfLayerPlan &plan, const std::vector<TreeItem> &items)
{
    plan.entries.assign(items.size(), XcfTreeEntry());
    if (!plan.groupsFromPixels)
        return; // every layer is composited, as in documents of GIMP 2.8
    // The list holds the tree in order, each group before its items: the groups around an
    // item are the open ones of lower depth. An item at the top has no path (depth 1).
    struct Open
    {
        quint32 depth;
        size_t index;
        bool hides; // it or a group around it is not pass-through, or invisible: its items
                    // are not composited
    };
    std::vector<Open> open;
    const auto closeAbove = [&](quint32 depth, size_t end) {
        while (!open.empty() && open.back().depth >= depth) {
            const Open group = open.back();
            open.pop_back();
            // A mixing pass-through group keeps the backdrop before the first of its items
            // read, the last in the list (the group itself where it has none).
            if (plan.entries[group.index].mixes)
                ++plan.entries[end - 1].backdropsBefore;
        }
    };
    for (size_t i = 0; i < items.size(); ++i) {
        const TreeItem &item = items[i];
        const quint32 depth = qMax<quint32>(item.depth, 1);
        closeAbove(depth, i);
        XcfTreeEntry &entry = plan.entries[i];
        entry.skipped = !open.empty() && open.back().hides;
        if (!item.group)
            continue;
        entry.passThrough = item.mode == X::GIMP_LAYER_MODE_PASS_THROUGH;
        entry.mixes = entry.passThrough && item.visible && !entry.skipped && item.mixes;
        open.push_back({ depth, i, entry.skipped || !entry.passThrough || !item.visible });
    }
    closeAbove(0, items.size());
}

} // namespace

XcfLayerPlan planXcfLayers(XcfRecordReader &records, const XcfDocument &doc, const XcfWork &work)
{
    // The records are read exactly as the read will read them, each layer from its defaults,
    // but with their messages dropped and without following a hierarchy.
    QDataStream &stream = records.stream();
    QIODevice *device = stream.device();
    const QDataStream::Status status = stream.status();
    const QVector<qint64> &layerOffsets = doc.layerOffsets;
    XcfLayerPlan plan;
    // Group masks came with version 13; from then on groups are shown through their pixels. In
    // older documents the survey finds out from the groups' modes.
    plan.groupsFromPixels = doc.header.version >= 13;
    qint64 total = 0;
    std::vector<TreeItem> items(size_t(layerOffsets.size()));
    std::vector<qint64> visibleWork(items.size(), 0);
    for (qsizetype i = layerOffsets.size() - 1; i >= 0 && (work.budget < 0 || total <= work.budget); --i) {
        XcfLayerProperties layer;
        XcfLog dropped(XcfLog::Mode::Dropped);
        if (!xcfSeekTo(device, layerOffsets.at(i)) || !records.readLayerRecord(layer, dropped))
            break;
        total += X::LayerRecordWork + (device->pos() - layerOffsets.at(i));
        TreeItem &item = items[size_t(i)];
        item = { layer.group, layer.visible != 0, layer.opacity < 255, layer.depth, layer.mode };
        if (layer.group && layer.mode >= X::GIMP_LAYER_MODE_OVERLAY)
            plan.groupsFromPixels = true;
        if (layer.visible == 0)
            continue;
        const qint64 hierarchy = records.readFileOffset();
        const qint64 mask = records.readFileOffset();
        if (hierarchy < 0 || mask < 0 || !Frame::sidesAtMost(layer.width, layer.height, X::MaxImageSide))
            break;
        item.mixes = item.mixes || (mask != 0 && layer.applyMask.value_or(1) != 0);
        const X::TileWindow window = X::tileWindow(
            layer.width, layer.height, layer.xOffset, layer.yOffset, doc.header.width, doc.header.height);
        visibleWork[size_t(i)] = xcfVisibleLayerWork(layer, window, mask != 0);
    }
    // The read proper sees the stream as the survey found it.
    stream.resetStatus();
    stream.setStatus(status);
    planTree(plan, items);
    // Items shown through their group cost nothing; each backdrop kept costs the canvas.
    const qint64 canvas = qint64(doc.header.width) * doc.header.height;
    for (size_t i = 0; i < items.size(); ++i) {
        if (!plan.entries[i].skipped)
            total += visibleWork[i];
        total += plan.entries[i].backdropsBefore * canvas;
    }
    plan.work = total;
    return plan;
}

qint64 xcfVisibleLayerWork(const XcfLayerProperties &layer, const Xcf::TileWindow &window, bool withMask)
{
    // The tiles that reach the canvas and the tile offsets read to find them, as much again for
    // a mask, and the layer's grids, hierarchy and compositing.
    qint64 pixels = window.pixels(layer.width, layer.height);
    if (!window.isEmpty()) {
        const qint64 columns = (qint64(layer.width) + Xcf::TileSize - 1) / Xcf::TileSize;
        pixels += qint64(window.firstRow + window.rows - 1) * columns + window.firstColumn + window.columns + 1;
    }
    return Xcf::VisibleLayerWork + pixels * (withMask ? 2 : 1);
}
