// SPDX-License-Identifier: MIT
#include "psd/psdbudget.h"
#include "psd/psdcompositor.h"
#include "psd/psdeffects.h"

#include "frame/limits.h"

#include <QDebug>
#include <QtEndian>

#include <algorithm>

namespace PSD {

namespace {

int groupDepth(const std::vector<LayerRecord> &layers)
{
    int depth = 0;
    int deepest = 0;
    for (const LayerRecord &layer : layers) {
        if (layer.section == SectionType::GroupEnd)
            deepest = std::max(deepest, ++depth);
        else if (layer.isGroup() && depth > 0)
            --depth;
    }
    return deepest;
}

// The work of a composite, counted in channel samples as XCF counts layer pixels: what the layers'
// channels decode, with every group's canvas once more for drawing it onto its parent, against a
// budget of WorkPerCanvasPixel layer pixels for each pixel of the canvas, at least
// MinimumWorkBudget, and with a host allocation limit at most WorkPerLimitByte per byte of it.
// A layer pixel is a sample of each colour channel and one of alpha. A real document of up to 256
// layers the size of its canvas stays inside, and under Qt's default limit of 128 MiB so does a
// 12-megapixel one of 150 (the cap is then 2^31 layer pixels); one whose layers are huge beside
// its canvas, or many thousands, is refused before any of them is decoded.
constexpr qint64 WorkPerCanvasPixel = 256;
constexpr qint64 MinimumWorkBudget = qint64(1) << 26;
constexpr qint64 WorkPerLimitByte = 16;
// What a layer costs beyond its samples: its record, and for one that is drawn its planes and
// row loops.
constexpr qint64 LayerRecordWork = 64;
constexpr qint64 DrawnLayerWork = 4096;

qint64 workBudget(const Header &header, int colours)
{
    const qint64 canvas = qint64(header.width) * header.height;
    qint64 budget = std::max(WorkPerCanvasPixel * canvas, MinimumWorkBudget);
    const qint64 limitBytes = Frame::allocationBudget();
    if (limitBytes > 0)
        budget = std::min(budget, WorkPerLimitByte * limitBytes);
    return budget * (colours + 1);
}

// The compression field of a channel, where the device can go back to it; -1 where it cannot.
int peekCompression(QIODevice *device, const LayerChannel &channel)
{
    if (device->isSequential() || channel.length < 2 || channel.offset < 0 || channel.offset > device->size()
        || !device->seek(channel.offset))
        return -1;
    uchar field[2];
    if (device->read(reinterpret_cast<char *>(field), 2) != 2)
        return -1;
    return qFromBigEndian<quint16>(field);
}

// The samples a channel's readers decode for a layer drawn inside window: raw and PackBits rows
// are decoded only inside it (each whole), a zlib stream is inflated to its end. A compression
// not known beforehand counts as a zlib stream.
qint64 channelWork(int compression, const LayerRect &channelRect, const LayerRect &window)
{
    if (compression == Raw || compression == PackBits)
        return channelRect.intersected(window).height() * channelRect.width();
    return channelRect.width() * channelRect.height();
}

// The work of the composite, walking the stack as the compositor does, so that what it never
// decodes (hidden layers and groups, layers outside the document, unused channels) costs
// nothing. On a random-access device each counted channel's compression is looked at (the
// device is put back afterwards); on a pipe every channel counts whole. The walk stops once the
// budget is passed.
qint64 surveyWork(QIODevice *device, const Header &header, const LayerInfo &info, int colours, qint64 budget)
{
    const std::vector<LayerRecord> &layers = info.layers;
    const std::vector<qint64> closers = groupClosers(layers);
    const LayerRect document { 0, 0, qint32(header.height), qint32(header.width) };
    const qint64 canvasSamples = qint64(header.width) * header.height * (colours + 1);
    const qint64 start = device->pos();
    struct Open
    {
        qint64 closer;
        bool hidden;
    };
    std::vector<Open> groups;
    qint64 work = 0;
    auto maskWork = [&](const LayerRecord &layer, const LayerRect &window) {
        const LayerMask *mask = usedMask(layer);
        if (!mask)
            return qint64(0);
        const LayerChannel *channel = layer.channel(maskChannel(layer));
        return channelWork(peekCompression(device, *channel), mask->rect, window);
    };
    for (size_t i = 0; i < layers.size() && work <= budget; ++i) {
        const LayerRecord &layer = layers[i];
        const bool insideHidden = !groups.empty() && groups.back().hidden;
        work += LayerRecordWork;
        if (layer.section == SectionType::GroupEnd && closers[i] >= 0) {
            groups.push_back(Open { closers[i], insideHidden || layers[size_t(closers[i])].hidden() });
            continue;
        }
        if (layer.isGroup() && !groups.empty() && groups.back().closer == qint64(i)) {
            groups.pop_back();
            if (!insideHidden)
                work += canvasSamples + maskWork(layer, document);
            continue;
        }
        if (layer.section != SectionType::Layer || insideHidden || layer.pixelless || layer.hidden())
            continue;
        const LayerRect window = layer.rect.intersected(document);
        if (window.isEmpty())
            continue;
        work += DrawnLayerWork + maskWork(layer, window);
        for (const LayerChannel &channel : layer.channels)
            if (channel.id == TransparencyChannel || (channel.id >= 0 && channel.id < colours))
                work += channelWork(peekCompression(device, channel), layer.rect, window);
    }
    // Effects are drawn from the layer's shape over the area they reach.
    qint64 effectBytes = 0;
    qint64 effectWork = 0;
    effectCosts(info, document, &effectBytes, &effectWork);
    work += effectWork;
    if (!device->isSequential())
        device->seek(start);
    return work;
}

} // namespace

bool withinWorkBudget(QIODevice *device, const Header &header, const LayerInfo &info, int colours)
{
    const qint64 budget = workBudget(header, colours);
    const qint64 work = surveyWork(device, header, info, colours, budget);
    if (work > budget) {
        qWarning() << "Too many layer samples to composite:" << work << "for a budget of" << budget
                   << "samples for this canvas and allocation limit";
        return false;
    }
    return true;
}

namespace {

// The canvas of a band holds about this much, and at least one row.
constexpr qint64 BandBytes = 1 << 20;

} // namespace

qint64 bandRowsOf(const Header &header, int colours, int sampleBytes)
{
    const qint64 rowBytes = std::max<qint64>(1, qint64(header.width) * (colours + 1) * sampleBytes);
    return std::clamp<qint64>(BandBytes / rowBytes, 1, std::max<qint64>(1, header.height));
}

CompositeMemory compositeMemory(const Header &header, const LayerInfo &info, int colours, int sampleBytes)
{
    const qint64 width = header.width;
    const qint64 bandRows = bandRowsOf(header, colours, sampleBytes);
    const qint64 pixelBytes = qint64(colours + 1) * sampleBytes;
    const LayerRect document { 0, 0, qint32(header.height), qint32(header.width) };
    qint64 largestLayer = 0;
    qint64 largestBand = 0;
    for (const LayerRecord &layer : info.layers) {
        const LayerRect window = layer.rect.intersected(document);
        const qint64 planes = qint64(layer.channels.size() + 1);
        largestLayer = std::max(largestLayer, window.width() * window.height() * planes);
        largestBand = std::max(largestBand, window.width() * std::min(window.height(), bandRows) * planes);
    }
    const qint64 levels = 1 + groupDepth(info.layers);
    // A group that is a clipping base keeps its shape, a plane of the canvas, and a pass-through
    // one gathers it while open, a plane at each level.
    qint64 groupShape = 0;
    for (size_t i = 0; i + 1 < info.layers.size(); ++i)
        if (info.layers[i].isGroup() && info.layers[i + 1].clipped)
            groupShape = sampleBytes * (1 + levels);
    qint64 effectBytes = 0;
    qint64 effectWork = 0;
    effectCosts(info, document, &effectBytes, &effectWork);
    CompositeMemory memory;
    memory.whole
        = width * header.height * (pixelBytes * levels + groupShape) + largestLayer * sampleBytes + effectBytes;
    memory.band = width * bandRows * (pixelBytes * levels + groupShape) + largestBand * sampleBytes;
    return memory;
}

bool withinMemory(qint64 bytes)
{
    if (!Frame::withinBudget(bytes, Frame::allocationBudget())) {
        qWarning() << "Compositing the layers needs more memory than the allocation limit allows:" << bytes;
        return false;
    }
    return true;
}

} // namespace PSD
