// SPDX-License-Identifier: MIT
// The compositor: one walk up the layer stack that draws each visible layer, group, mask,
// clipping group and effect onto a canvas of rows, the whole document or one band of it. Where
// the samples of a channel come from (read whole, or band after band) is its source's business;
// the arithmetic of each row is psdblend's.
#pragma once

#include "psd/psdblend.h"
#include "psd/psdeffects.h"
#include "psd/psdlayers.h"

#include <vector>

namespace PSD {

// ---- Canvas -----------------------------------------------------------------------------------

// The document's rows from top on, all of them or one band; rows are named by document row.
template <typename T> struct Canvas
{
    qint64 width = 0;
    qint64 height = 0;
    int stride = 0; // colours + alpha
    std::vector<T> px;
    qint64 top = 0;

    T *row(qint64 y) { return px.data() + size_t((y - top) * width * stride); }
    const T *row(qint64 y) const { return px.data() + size_t((y - top) * width * stride); }
    qint64 bottom() const { return top + height; }
    LayerRect rect() const { return LayerRect { qint32(top), 0, qint32(top + height), qint32(width) }; }
};

// What a clipped layer is clipped to: the shape of the base layer below it.
template <typename T> struct ClipBase
{
    bool present = false;
    bool hidden = false; // a hidden base hides its clipping group
    ChannelPlane<T> shape; // the base's effective alpha
};

// The layer's own alpha, its masks and clipping as one alpha row.
template <typename T> struct AlphaSources
{
    const ChannelPlane<T> *transparency = nullptr;
    const ChannelPlane<T> *mask = nullptr;
    const LayerMask *maskInfo = nullptr;
    const ChannelPlane<T> *clip = nullptr;
    T opacity = T(SampleScale<T>::Max);
};

template <typename T> T planeValue(const ChannelPlane<T> &plane, qint64 x, qint64 y, T outside)
{
    if (!plane.rect.contains(x, y))
        return outside;
    return plane.row(y)[x - plane.rect.left];
}

// Where the compositor gets the samples of a channel inside a window: decoded whole from the
// input, or one band after another.
template <typename T> class ChannelSource
{
public:
    virtual ~ChannelSource() = default;
    virtual bool read(
        const LayerChannel &channel, const LayerRect &channelRect, const LayerRect &window, ChannelPlane<T> *plane)
        = 0;
};

// A group is a "group end" marker, its layers above it, and the group's own record last: per
// record, the index of the record that closes the group it opens, or -1.
std::vector<qint64> groupClosers(const std::vector<LayerRecord> &layers);

// The mask a layer's pixels go through: the real user mask where a vector mask is present too,
// otherwise the user mask, and none when it is missing or disabled.
inline qint16 maskChannel(const LayerRecord &layer)
{
    return layer.realMask.present && layer.channel(RealUserMaskChannel) ? RealUserMaskChannel : UserMaskChannel;
}

inline const LayerMask *usedMask(const LayerRecord &layer)
{
    const LayerMask &mask = maskChannel(layer) == RealUserMaskChannel ? layer.realMask : layer.mask;
    if (!layer.channel(maskChannel(layer)) || !mask.present || mask.disabled())
        return nullptr;
    return &mask;
}

template <typename T> class Compositor
{
public:
    Compositor(ChannelSource<T> &source, const Header &header, const LayerInfo &info)
        : m_source(source)
        , m_header(header)
        , m_layers(info.layers)
        , m_globalAngle(info.globalAngle)
        , m_colours(header.color_mode == RGB  ? 3
                  : header.color_mode == CMYK ? 4
                                              : 1)
    { }

    // Composites the rows of result, the whole document or a band of it. False when a channel
    // cannot be read; failedLayer() names its record.
    bool run(Canvas<T> &result);
    size_t failedLayer() const { return m_failed; }
    int pixelless() const { return m_pixelless; }
    int unknownModes() const { return m_unknownModes; }

private:
    struct Group
    {
        Canvas<T> canvas;
        size_t header = 0; // the record that closes it
        bool hidden = false;
        bool passThrough = false;
        ClipBase<T> base;
        // A pass-through group that is a clipping base: the union of the shapes drawn inside it,
        // one value a pixel of the canvas, since its layers leave no shape of their own.
        ChannelPlane<T> coverage;
        bool tracksCoverage = false;
    };

    Canvas<T> &current() { return m_groups.empty() ? *m_root : m_groups.back().canvas; }
    ClipBase<T> &currentBase() { return m_groups.empty() ? m_rootBase : m_groups.back().base; }
    bool insideHidden() const { return !m_groups.empty() && m_groups.back().hidden; }

    void matchGroups();
    void openGroup(size_t header);
    bool closeGroup();
    bool drawLayer(size_t index);
    // The planes of one layer inside its window: its colours (a missing one is 0), its
    // transparency and its mask, and the alpha they make.
    struct LayerPlanes
    {
        std::vector<ChannelPlane<T>> colour;
        ChannelPlane<T> transparency;
        ChannelPlane<T> mask;
        AlphaSources<T> alpha; // points into the planes above
    };
    bool readLayerPlanes(const LayerRecord &layer, const LayerRect &window, LayerPlanes &planes);
    bool readMask(const LayerRecord &layer, const LayerRect &window, ChannelPlane<T> *plane, const LayerMask **info);
    void blendPixels(const LayerRecord &layer, const std::vector<ChannelPlane<T>> &colour, const AlphaSources<T> &alpha,
        const LayerRect &window, ChannelPlane<T> *shape);
    void blendGroup(const Group &group, const LayerRecord &header, const ChannelPlane<T> *mask, const LayerMask *info,
        ChannelPlane<T> *shape);
    void mixPassThrough(const Group &group, const ChannelPlane<T> *mask, const LayerMask *info, T opacity);
    void cover(const T *alpha, qint64 x0, qint64 n, qint64 y);
    bool isClippingBase(size_t record) const { return record + 1 < m_layers.size() && m_layers[record + 1].clipped; }
    T opacityOf(const LayerRecord &layer) const;
    enum class EffectStage { Below, Overlay, Above };
    void drawEffects(const LayerRecord &layer, EffectStage stage, const EffectPlane &shape, const ChannelPlane<T> *clip,
        std::vector<ChannelPlane<T>> &colour);
    void blendEffect(
        const LayerEffect &effect, const EffectPlane &coverage, const ChannelPlane<T> *clip, float opacity);

    ChannelSource<T> &m_source;
    const Header &m_header;
    const std::vector<LayerRecord> &m_layers;
    const double m_globalAngle;
    const int m_colours;
    std::vector<qint64> m_closer; // per record: the index of the record that closes its group, or -1
    std::vector<Group> m_groups;
    Canvas<T> *m_root = nullptr;
    ClipBase<T> m_rootBase;
    int m_pixelless = 0;
    int m_unknownModes = 0;
    size_t m_failed = 0;
};

extern template class Compositor<quint8>;
extern template class Compositor<float>;

} // namespace PSD
