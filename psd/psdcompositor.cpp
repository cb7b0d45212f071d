// SPDX-License-Identifier: MIT
#include "psd/psdcompositor.h"

#include <algorithm>
#include <cmath>

namespace PSD {

namespace {

// Multiplies up to four factors into alpha for n pixels from document column x0: transparency,
// opacity, mask and clip. Without transparency the row starts opaque. The transparency plane is
// copied without a bounds check, so its rect must contain the whole span; mask and clip go through
// planeValue with a fallback and may cover less.
template <typename T> void buildAlphaRow(const AlphaSources<T> &sources, qint64 x0, qint64 n, qint64 y, T *alpha)
{
    if (sources.transparency)
        std::copy(sources.transparency->row(y) + (x0 - sources.transparency->rect.left),
            sources.transparency->row(y) + (x0 - sources.transparency->rect.left) + n, alpha);
    else
        std::fill(alpha, alpha + n, T(SampleScale<T>::Max));
    if (sources.opacity != T(SampleScale<T>::Max))
        for (qint64 x = 0; x < n; ++x)
            alpha[x] = SampleScale<T>::scale(alpha[x], sources.opacity);
    if (sources.mask) {
        const LayerMask &info = *sources.maskInfo;
        // defaultColor is on a 0 to 255 scale whatever the depth, so 255 becomes 255 in 8-bit and
        // 1.0 in float. It stands in for the mask beyond its rect.
        const T outside = sizeof(T) == 1 ? T(info.defaultColor) : T(info.defaultColor / 255.0f);
        for (qint64 x = 0; x < n; ++x) {
            T m = planeValue(*sources.mask, x0 + x, y, outside);
            // Inverting after the lookup flips the outside value too: an inverted mask with
            // default 0 leaves the layer fully visible beyond the mask's rect.
            if (info.inverted())
                m = SampleScale<T>::invert(m);
            alpha[x] = SampleScale<T>::scale(alpha[x], m);
        }
    }
    // Beyond the base's shape the factor is 0, so a clipped layer cannot draw outside its base.
    if (sources.clip)
        for (qint64 x = 0; x < n; ++x)
            alpha[x] = SampleScale<T>::scale(alpha[x], planeValue(*sources.clip, x0 + x, y, T(0)));
}

} // namespace

// A group is a "group end" marker, its layers above it, and the group's own record last: per
// record, the index of the record that closes the group it opens, or -1.
std::vector<qint64> groupClosers(const std::vector<LayerRecord> &layers)
{
    std::vector<qint64> closer(layers.size(), -1);
    // A stack pairs nested groups innermost first. For the records end, end, layer, group, group,
    // the result is closer[1] = 3 and closer[0] = 4. A marker never closed keeps -1, and a group
    // record with no open marker is ignored.
    std::vector<size_t> open;
    for (size_t i = 0; i < layers.size(); ++i) {
        if (layers[i].section == SectionType::GroupEnd) {
            open.push_back(i);
        } else if (layers[i].isGroup() && !open.empty()) {
            closer[open.back()] = qint64(i);
            open.pop_back();
        }
    }
    return closer;
}

template <typename T> void Compositor<T>::matchGroups()
{
    m_closer = groupClosers(m_layers);
}

template <typename T> T Compositor<T>::opacityOf(const LayerRecord &layer) const
{
    if constexpr (sizeof(T) == 1)
        return T(mul255(layer.opacity, layer.fillOpacity));
    else
        return T(layer.opacity / 255.0f * (layer.fillOpacity / 255.0f));
}

// Runs at the group's end marker, before any of its layers, with the index of the group record
// still to come, because visibility and blend mode decide what canvas the contents are drawn on. A
// hidden group gets no canvas at all, so nothing may draw into it.
template <typename T> void Compositor<T>::openGroup(size_t header)
{
    const LayerRecord &record = m_layers[header];
    Group group;
    group.header = header;
    group.hidden = insideHidden() || record.hidden();
    group.passThrough = record.mode == BlendMode::PassThrough;
    if (!group.hidden) {
        if (group.passThrough) {
            // Starting from a copy of the backdrop lets the layers inside blend with what lies
            // below the group, while the parent stays untouched until closeGroup mixes the result
            // in.
            group.canvas = current();
            if (isClippingBase(header)) {
                // The canvas already contains the backdrop, so its alpha cannot tell what the
                // group itself drew. A separate plane, starting at 0, collects that for the layers
                // clipped to the group.
                group.tracksCoverage = true;
                group.coverage.rect = current().rect();
                group.coverage.samples.assign(size_t(current().width * current().height), T(0));
            }
        } else {
            // An isolated group starts fully transparent but keeps the parent's size, stride and
            // top, so the rows and columns of both canvases match when blendGroup combines them.
            group.canvas = Canvas<T> { current().width, current().height, current().stride, {}, current().top };
            group.canvas.px.assign(current().px.size(), T(0));
        }
    }
    // Pushed last, since current() and insideHidden() above must still answer for the parent.
    m_groups.push_back(std::move(group));
}

// Having no usable mask counts as success: info becomes null and plane is left alone. Callers
// therefore test info, not the plane, and treat false purely as a read failure.
template <typename T>
bool Compositor<T>::readMask(
    const LayerRecord &layer, const LayerRect &window, ChannelPlane<T> *plane, const LayerMask **info)
{
    *info = usedMask(layer);
    return !*info || m_source.read(*layer.channel(maskChannel(layer)), (*info)->rect, window, plane);
}

template <typename T> bool Compositor<T>::closeGroup()
{
    // The group leaves the stack before anything else happens, so that current() and currentBase()
    // below mean the parent's canvas and clipping base.
    Group group = std::move(m_groups.back());
    m_groups.pop_back();
    const LayerRecord &header = m_layers[group.header];
    // A group is the base of the layers clipped to it above: a hidden one hides them, an
    // isolated one clips them to its own shape, a pass-through one to the union of the shapes
    // drawn inside it; each through the group's mask and opacity.
    ClipBase<T> &base = currentBase();
    base = ClipBase<T>();
    const bool isBase = isClippingBase(group.header);
    if (group.hidden) {
        base.hidden = true;
        return true;
    }
    ChannelPlane<T> mask;
    const LayerMask *info = nullptr;
    // The mask is read for the whole canvas, not just the drawn part, because mixPassThrough and
    // blendGroup both walk every row and column of the parent.
    if (!readMask(header, current().rect(), &mask, &info))
        return false;
    if (group.passThrough) {
        mixPassThrough(group, info ? &mask : nullptr, info, opacityOf(header));
        if (group.tracksCoverage) {
            AlphaSources<T> sources;
            // The collected coverage takes the role of a layer's transparency, so mask and opacity
            // are applied to it just as for an ordinary clipping base.
            sources.transparency = &group.coverage;
            sources.mask = info ? &mask : nullptr;
            sources.maskInfo = info;
            sources.opacity = opacityOf(header);
            const Canvas<T> &parent = current();
            base.shape.rect = parent.rect();
            base.shape.samples.resize(size_t(parent.width * parent.height));
            for (qint64 y = parent.top; y < parent.bottom(); ++y)
                buildAlphaRow(sources, 0, parent.width, y, base.shape.samples.data() + (y - parent.top) * parent.width);
            base.present = true;
        }
    } else {
        blendGroup(group, header, info ? &mask : nullptr, info, isBase ? &base.shape : nullptr);
        base.present = isBase;
    }
    return true;
}

// Adds an alpha row drawn onto the current canvas to the coverage of the pass-through clipping
// bases it reaches: the open groups out to the first isolated one, whose own drawing adds to
// them when it closes.
template <typename T> void Compositor<T>::cover(const T *alpha, qint64 x0, qint64 n, qint64 y)
{
    // The walk goes from the innermost group outwards and stops at the first isolated one.
    // Pass-through groups that do not track are skipped but do not stop it, as a tracking group
    // may lie further out.
    for (auto group = m_groups.rbegin(); group != m_groups.rend() && group->passThrough; ++group) {
        if (!group->tracksCoverage)
            continue;
        const ChannelPlane<T> &plane = group->coverage;
        // x0 is used directly as the column, which relies on the coverage plane starting at
        // document column 0 like the canvas. Only the row is made relative, to the top of the
        // band.
        T *c = group->coverage.samples.data() + size_t((y - plane.rect.top) * plane.rect.width() + x0);
        // The union of two alphas is c + a - c * a. Drawing 0.5 over 0.5 gives 0.75, and the
        // result does not exceed full coverage.
        for (qint64 x = 0; x < n; ++x)
            c[x] = T(c[x] + alpha[x] - SampleScale<T>::scale(c[x], alpha[x]));
    }
}

// A pass-through group's layers were drawn onto a copy of the backdrop; its opacity and mask
// mix that copy back.
template <typename T>
void Compositor<T>::mixPassThrough(const Group &group, const ChannelPlane<T> *mask, const LayerMask *info, T opacity)
{
    Canvas<T> &parent = current();
    // With full weight everywhere the mix would return the group's canvas unchanged, so it is
    // copied whole.
    if (!mask && opacity == T(SampleScale<T>::Max)) {
        parent.px = group.canvas.px;
        return;
    }
    // With no transparency set, the weight row starts full and holds just mask times opacity.
    AlphaSources<T> sources;
    sources.mask = mask;
    sources.maskInfo = info;
    sources.opacity = opacity;
    std::vector<T> weight(size_t(parent.width));
    for (qint64 y = parent.top; y < parent.bottom(); ++y) {
        buildAlphaRow(sources, 0, parent.width, y, weight.data());
        T *d = parent.row(y);
        const T *s = group.canvas.row(y);
        for (qint64 x = 0; x < parent.width; ++x) {
            const float w = float(weight[size_t(x)]) / float(SampleScale<T>::Max);
            // All components of a pixel are interpolated, alpha included, since the group's canvas
            // already holds the finished backdrop and must not be blended a second time. Adding
            // 0.5 before truncation rounds 8-bit values: from 100 to 200 at weight 64/255 gives
            // 125.
            for (int c = 0; c < parent.stride; ++c) {
                const size_t i = size_t(x * parent.stride + c);
                d[i] = T(float(d[i]) + (float(s[i]) - float(d[i])) * w + (sizeof(T) == 1 ? 0.5f : 0.0f));
            }
        }
    }
}

// An isolated group's canvas is drawn onto its parent as one layer; shape, when given, gets the
// group's effective alpha as a clipping base.
template <typename T>
void Compositor<T>::blendGroup(const Group &group, const LayerRecord &header, const ChannelPlane<T> *mask,
    const LayerMask *info, ChannelPlane<T> *shape)
{
    Canvas<T> &parent = current();
    const Canvas<T> &source = group.canvas;
    // The canvas stores pixels interleaved while blendRow takes one row per colour, so each line
    // is split into these buffers. They are refilled but never resized, which keeps the pointers
    // in src valid for all lines.
    std::vector<std::vector<T>> rows(size_t(m_colours), std::vector<T>(size_t(parent.width)));
    std::vector<const T *> src;
    for (const auto &r : rows)
        src.push_back(r.data());
    std::vector<T> alpha(size_t(parent.width));
    std::vector<T> own(size_t(parent.width));
    AlphaSources<T> sources;
    sources.mask = mask;
    sources.maskInfo = info;
    sources.opacity = opacityOf(header);
    if (shape) {
        shape->rect = parent.rect();
        shape->samples.resize(size_t(parent.width * parent.height));
    }
    for (qint64 y = parent.top; y < parent.bottom(); ++y) {
        const T *s = source.row(y);
        for (qint64 x = 0; x < parent.width; ++x) {
            for (int c = 0; c < m_colours; ++c)
                rows[size_t(c)][size_t(x)] = s[x * source.stride + c];
            own[size_t(x)] = s[x * source.stride + m_colours];
        }
        buildAlphaRow(sources, 0, parent.width, y, alpha.data());
        // sources covers only the group's mask and opacity; the alpha accumulated inside the
        // group, stored after the colours in each pixel, is multiplied in here.
        for (qint64 x = 0; x < parent.width; ++x)
            alpha[size_t(x)] = SampleScale<T>::scale(alpha[size_t(x)], own[size_t(x)]);
        // The shape is saved before dissolveRow changes the row, so layers clipped to a dissolving
        // group still get its smooth alpha. cover, by contrast, receives the row as it is actually
        // drawn.
        if (shape)
            std::copy(alpha.begin(), alpha.end(), shape->samples.begin() + (y - parent.top) * parent.width);
        if (header.mode == BlendMode::Dissolve)
            dissolveRow(alpha.data(), parent.width, 0, y);
        cover(alpha.data(), 0, parent.width, y);
        blendRow(header.mode, parent.row(y), m_colours, src.data(), alpha.data(), parent.width);
    }
}

// Draws one layer's planes onto the current canvas. The window must lie inside that canvas, and
// the colour planes must start at the window's left edge, since their row pointers are passed on
// without an offset; only the canvas pointer is moved, by window.left pixels.
template <typename T>
void Compositor<T>::blendPixels(const LayerRecord &layer, const std::vector<ChannelPlane<T>> &colour,
    const AlphaSources<T> &alpha, const LayerRect &window, ChannelPlane<T> *shape)
{
    Canvas<T> &canvas = current();
    const qint64 n = window.width();
    std::vector<T> alphaRow(static_cast<size_t>(n));
    std::vector<const T *> src(static_cast<size_t>(m_colours));
    if (shape) {
        shape->rect = window;
        shape->samples.resize(size_t(n * window.height()));
    }
    for (qint64 y = window.top; y < window.bottom; ++y) {
        buildAlphaRow(alpha, window.left, n, y, alphaRow.data());
        if (shape)
            std::copy(alphaRow.begin(), alphaRow.end(), shape->samples.begin() + (y - window.top) * n);
        if (layer.mode == BlendMode::Dissolve)
            dissolveRow(alphaRow.data(), n, window.left, y);
        cover(alphaRow.data(), window.left, n, y);
        for (int c = 0; c < m_colours; ++c)
            src[size_t(c)] = colour[size_t(c)].row(y);
        blendRow(
            layer.mode, canvas.row(y) + qint64(window.left) * canvas.stride, m_colours, src.data(), alphaRow.data(), n);
    }
}

namespace {

// The layer's shape as its effects see it: transparency and mask only.
template <typename T> EffectPlane effectShape(const AlphaSources<T> &alpha, const LayerRect &window)
{
    // drawLayer calls this before it sets opacity and clip in alpha, which is what keeps both out
    // of the shape. Values are scaled to 0 to 1 for either sample type, so the effect code needs
    // no case for depth.
    EffectPlane shape;
    shape.rect = window;
    shape.values.resize(size_t(window.width() * window.height()));
    std::vector<T> row(static_cast<size_t>(window.width()));
    for (qint64 y = window.top; y < window.bottom; ++y) {
        buildAlphaRow(alpha, window.left, window.width(), y, row.data());
        for (qint64 x = 0; x < window.width(); ++x)
            shape.values[size_t((y - window.top) * window.width() + x)]
                = float(row[size_t(x)]) / float(SampleScale<T>::Max);
    }
    return shape;
}

} // namespace

// Fills planes for the part of the layer inside window. planes.alpha ends up pointing at members
// of the same object, so planes must stay in place while alpha is used. Without a transparency
// channel that pointer is not set and buildAlphaRow treats the layer as opaque.
template <typename T>
bool Compositor<T>::readLayerPlanes(const LayerRecord &layer, const LayerRect &window, LayerPlanes &planes)
{
    planes.colour.resize(static_cast<size_t>(m_colours));
    const LayerMask *maskInfo = usedMask(layer);
    // The channels in the order the file stores them, so that a pipe is read front to back.
    for (const LayerChannel &channel : layer.channels) {
        bool ok = true;
        if (channel.id >= 0 && channel.id < m_colours) {
            ok = m_source.read(channel, layer.rect, window, &planes.colour[size_t(channel.id)]);
        } else if (channel.id == TransparencyChannel) {
            ok = m_source.read(channel, layer.rect, window, &planes.transparency);
            planes.alpha.transparency = &planes.transparency;
        } else if (maskInfo && channel.id == maskChannel(layer)) {
            // The mask has a rect of its own that may differ from the layer's, so it is read
            // against that one. Channels matching none of these cases are skipped without being
            // read.
            ok = m_source.read(channel, maskInfo->rect, window, &planes.mask);
            planes.alpha.mask = &planes.mask;
            planes.alpha.maskInfo = maskInfo;
        }
        if (!ok)
            return false;
    }
    for (ChannelPlane<T> &plane : planes.colour) { // a missing colour channel is 0
        plane.rect = window;
        // resize fills new samples with zeros, which gives an absent channel its value and makes
        // every colour plane indexable over the window.
        plane.samples.resize(size_t(window.width() * window.height()));
    }
    return true;
}

template <typename T> bool Compositor<T>::drawLayer(size_t index)
{
    const LayerRecord &layer = m_layers[index];
    ClipBase<T> &base = currentBase();
    // An unclipped layer ends the previous clipping run. This comes before all the early returns,
    // so that a layer that draws nothing cannot leave an older base behind for the layers above
    // it.
    if (!layer.clipped)
        base = ClipBase<T>();
    if (insideHidden())
        return true;
    if (layer.pixelless) {
        ++m_pixelless;
        return true;
    }
    if (layer.clipped && base.hidden)
        return true;
    if (layer.hidden()) {
        // Only a hidden base hides the run. A hidden clipped layer leaves base alone, as the other
        // layers clipped to it still need it.
        if (!layer.clipped)
            base.hidden = true;
        return true;
    }
    const LayerRect window = layer.rect.intersected(current().rect());
    const bool isBase = !layer.clipped && index + 1 < m_layers.size() && m_layers[index + 1].clipped;
    if (!layer.knownMode)
        ++m_unknownModes;
    if (window.isEmpty()) { // nothing of it inside the document, nor of what is clipped to it
        base.present = isBase;
        return true;
    }
    LayerPlanes planes;
    if (!readLayerPlanes(layer, window, planes))
        return false;
    // This points into the parent's clipping base, which stays unchanged while a clipped layer is
    // drawn: isBase requires an unclipped layer, so blendPixels never writes the shape it is
    // reading.
    const ChannelPlane<T> *clip = layer.clipped && base.present ? &base.shape : nullptr;
    const bool styled = layer.effects && !layer.effects->effects.empty();
    EffectPlane shape;
    if (styled) {
        // The shape has to be taken before opacity and clip are set below. The overlay stage then
        // changes planes.colour in place, so it must run before blendPixels uses those planes.
        shape = effectShape(planes.alpha, window);
        drawEffects(layer, EffectStage::Below, shape, clip, planes.colour);
        drawEffects(layer, EffectStage::Overlay, shape, clip, planes.colour);
    }
    planes.alpha.opacity = opacityOf(layer);
    planes.alpha.clip = clip;
    blendPixels(layer, planes.colour, planes.alpha, window, isBase ? &base.shape : nullptr);
    if (styled)
        drawEffects(layer, EffectStage::Above, shape, clip, planes.colour);
    // Set only once blendPixels has filled the shape, with the layer's mask and both opacities
    // included.
    if (isBase)
        base.present = true;
    return true;
}

// ---- Layer effects ----------------------------------------------------------------------------
// Shadows, glows and outside strokes go below the layer's pixels, the colour overlay into them,
// inside and centred strokes above them (the order and the approximation are psdeffects.h's).
// The effects' alpha is the layer's opacity, not its fill opacity.

template <typename T>
void Compositor<T>::drawEffects(const LayerRecord &layer, EffectStage stage, const EffectPlane &shape,
    const ChannelPlane<T> *clip, std::vector<ChannelPlane<T>> &colour)
{
    // Effects can reach beyond the layer's pixels, so the area comes from their reach, cut to the
    // canvas being drawn.
    const LayerRect area = effectReach(*layer.effects, shape.rect, m_globalAngle).intersected(current().rect());
    // drawLayer passes over this list once per stage, and the tests below let each effect through
    // in exactly one of them.
    for (const LayerEffect &effect : layer.effects->effects) {
        const bool below = effect.kind == EffectKind::DropShadow || effect.kind == EffectKind::OuterGlow
            || (effect.kind == EffectKind::Stroke && effect.position == StrokePosition::Outside);
        // The overlay is mixed into an opaque fill's colour; under a lower fill opacity, which does
        // not hide it, it is drawn above the layer's pixels instead.
        if (effect.kind == EffectKind::ColorOverlay && layer.fillOpacity == 255) {
            if (stage != EffectStage::Overlay)
                continue;
            float c[4];
            effectColor(effect.color, m_colours, c);
            const float weight = float(effect.opacity);
            const bool whole = isNonSeparable(effect.mode);
            // shape and the colour planes cover the same window, so one index serves both.
            // Coverage itself is not applied here, as blendPixels later multiplies in the layer's
            // alpha. In 8-bit, a channel at 0 blended to 1 with weight 0.4 is stored as 102.
            for (size_t i = 0; i < shape.values.size(); ++i) {
                float b[4];
                float blended[4];
                for (int k = 0; k < m_colours; ++k)
                    b[k] = float(colour[size_t(k)].samples[i]) / float(SampleScale<T>::Max);
                // Non-separable modes need all the colours of a pixel at once; the others work
                // channel by channel.
                if (whole)
                    blendWholeColor(effect.mode, m_colours, b, c, blended);
                else
                    for (int k = 0; k < m_colours; ++k)
                        blended[k] = blendChannel(effect.mode, b[k], c[k]);
                for (int k = 0; k < m_colours; ++k) {
                    const float v = std::clamp(b[k] + (blended[k] - b[k]) * weight, 0.0f, 1.0f);
                    colour[size_t(k)].samples[i] = sizeof(T) == 1 ? T(v * 255.0f + 0.5f) : T(v);
                }
            }
            continue;
        }
        // What remains is either below or above the pixels. A colour overlay under reduced fill
        // opacity is not below, so it is drawn in the Above stage.
        if ((stage == EffectStage::Below) != below || stage == EffectStage::Overlay)
            continue;
        EffectPlane coverage;
        renderEffect(effect, shape, area, m_globalAngle, layer.fillOpacity / 255.0, &coverage);
        blendEffect(effect, coverage, clip, layer.opacity / 255.0f);
    }
}

// Draws an effect as a layer of one solid colour whose alpha is its coverage times both opacities
// and the clip. It does not add to the coverage of pass-through groups, so effects do not widen a
// clipping shape, just as they are left out of an ordinary layer's base shape.
template <typename T>
void Compositor<T>::blendEffect(
    const LayerEffect &effect, const EffectPlane &coverage, const ChannelPlane<T> *clip, float opacity)
{
    const LayerRect &r = coverage.rect;
    if (r.isEmpty())
        return;
    Canvas<T> &canvas = current();
    const qint64 n = r.width();
    float c[4];
    effectColor(effect.color, m_colours, c);
    // The 8-bit branch clamps before converting, because an out-of-range float does not convert
    // reliably to a byte. A coverage of 0.5 at weight 0.5 is stored as 64.
    const auto sample = [](float v) { return sizeof(T) == 1 ? T(std::clamp(v, 0.0f, 1.0f) * 255.0f + 0.5f) : T(v); };
    std::vector<std::vector<T>> rows(static_cast<size_t>(m_colours));
    std::vector<const T *> src;
    for (int k = 0; k < m_colours; ++k) {
        // The colour is the same on every line, so its rows are built once and only alpha is
        // recomputed.
        rows[size_t(k)].assign(size_t(n), sample(c[k]));
        src.push_back(rows[size_t(k)].data());
    }
    std::vector<T> alpha(static_cast<size_t>(n));
    const float weight = float(effect.opacity) * opacity;
    for (qint64 y = r.top; y < r.bottom; ++y) {
        const float *cover = coverage.values.data() + (y - r.top) * n;
        for (qint64 x = 0; x < n; ++x) {
            float a = cover[x] * weight;
            if (clip)
                a *= float(planeValue(*clip, r.left + x, y, T(0))) / float(SampleScale<T>::Max);
            alpha[size_t(x)] = sample(a);
        }
        if (effect.mode == BlendMode::Dissolve)
            dissolveRow(alpha.data(), n, r.left, y);
        blendRow(effect.mode, canvas.row(y) + qint64(r.left) * canvas.stride, m_colours, src.data(), alpha.data(), n);
    }
}

// Walks the records bottom to top, drawing into result, which must outlive any use of m_root. On
// failure it stops at once with m_failed naming the record, and result keeps what was drawn so
// far.
template <typename T> bool Compositor<T>::run(Canvas<T> &result)
{
    // Every band walks the whole stack afresh.
    m_root = &result;
    // A run that failed inside a group returns with that group still open, so the stack has to be
    // emptied before the next one.
    m_groups.clear();
    m_rootBase = ClipBase<T>();
    m_pixelless = 0;
    m_unknownModes = 0;
    matchGroups();
    for (size_t i = 0; i < m_layers.size(); ++i) {
        const LayerRecord &layer = m_layers[i];
        bool ok = true;
        if (layer.section == SectionType::GroupEnd && m_closer[i] >= 0)
            openGroup(size_t(m_closer[i]));
        else if (layer.isGroup() && !m_groups.empty() && m_groups.back().header == i)
            ok = closeGroup();
        else if (layer.section == SectionType::Layer)
            ok = drawLayer(i);
        if (!ok) {
            m_failed = i;
            return false;
        }
    }
    return true;
}

// The member templates are defined in this source file, so other files can link only against the
// instantiations listed here. A further sample type needs its own line.
template class Compositor<quint8>;
template class Compositor<float>;

} // namespace PSD
