// SPDX-License-Identifier: MIT
#include "psd/psdeffects.h"

#include "frame/bytereader.h"

#include <QDebug>

#include <cmath>
#include <cstring>
#include <limits>

namespace PSD {

// Works out how far a layer's effects reach, what they cost, their colour in the document's mode,
// and how strongly each one covers every pixel. For shadows and glows, spreadRadius and boxRadius
// decide both how far reachOf grows a rectangle and how far renderMatte spreads and blurs, so the
// two must change together. Drawing starts in renderEffect, which sizes the coverage plane by
// reachOf, has it filled from the layer's shape, and then thins some effects under a partly filled
// layer. No state is kept between calls.
bool hasLayerEffects(const LayerInfo &info)
{
    for (const LayerRecord &layer : info.layers)
        if (layer.effects && !layer.effects->effects.empty())
            return true;
    return false;
}

// ---- Geometry ---------------------------------------------------------------------------------

namespace {

// The spread's dilation and the blur's box radius of a shadow or glow.
int spreadRadius(const LayerEffect &e)
{
    // Adding 50 rounds to the nearest pixel: size 10 with spread 25 gives 300 / 100 = 3.
    return (e.size * e.spread + 50) / 100;
}

int boxRadius(const LayerEffect &e)
{
    // Three box passes of radius r reach 3r pixels, so each gets a third of what the spread
    // leaves, rounded: size 10 with a spread radius of 3 gives 8 / 3 = 2.
    return (e.size - spreadRadius(e) + 1) / 3;
}

void shadowOffset(const LayerEffect &e, double globalAngle, qint64 *dx, qint64 *dy)
{
    // The angle points towards the light and y grows downwards, so the shadow falls the other way:
    // at distance 5, 90 degrees gives dx 0 and dy 5, and 0 degrees gives dx -5 and dy 0.
    const double a = (e.globalAngle ? globalAngle : e.angle) * M_PI / 180.0;
    *dx = qint64(std::lround(-std::cos(a) * e.distance));
    *dy = qint64(std::lround(std::sin(a) * e.distance));
}

LayerRect grown(const LayerRect &r, qint64 left, qint64 top, qint64 right, qint64 bottom)
{
    // The sums are made in 64 bits and cut to the 32-bit range, so a rectangle near the limit
    // stops there instead of wrapping round.
    const auto clamp32 = [](qint64 v) {
        return qint32(std::clamp<qint64>(v, std::numeric_limits<qint32>::min(), std::numeric_limits<qint32>::max()));
    };
    return LayerRect { clamp32(qint64(r.top) - top), clamp32(qint64(r.left) - left), clamp32(qint64(r.bottom) + bottom),
        clamp32(qint64(r.right) + right) };
}

LayerRect reachOf(const LayerEffect &e, const LayerRect &rect, double globalAngle)
{
    if (e.kind == EffectKind::ColorOverlay || (e.kind == EffectKind::Stroke && e.position == StrokePosition::Inside))
        return rect;
    if (e.kind == EffectKind::Stroke) {
        // The extra pixel holds the partial coverage that within() gives just beyond the radius.
        const qint64 r = e.size + 1;
        return grown(rect, r, r, r, r);
    }
    // Spread, three blur passes and one pixel for the soft edge: size 10 with spread 25 gives 3 +
    // 6 + 1 = 10.
    const qint64 r = spreadRadius(e) + 3 * boxRadius(e) + 1;
    qint64 dx = 0;
    qint64 dy = 0;
    if (e.kind == EffectKind::DropShadow)
        shadowOffset(e, globalAngle, &dx, &dy);
    // An offset widens only the side it points to: dx 5 adds 5 on the right and nothing on the
    // left, so the unshifted reach stays inside too.
    return grown(rect, r - std::min<qint64>(dx, 0), r - std::min<qint64>(dy, 0), r + std::max<qint64>(dx, 0),
        r + std::max<qint64>(dy, 0));
}

LayerRect united(const LayerRect &a, const LayerRect &b)
{
    // An empty rectangle must not pull the union towards its coordinates.
    if (a.isEmpty())
        return b;
    if (b.isEmpty())
        return a;
    return LayerRect { std::min(a.top, b.top), std::min(a.left, b.left), std::max(a.bottom, b.bottom),
        std::max(a.right, b.right) };
}

} // namespace

LayerRect effectReach(const LayerEffects &effects, const LayerRect &rect, double globalAngle)
{
    LayerRect out = rect;
    for (const LayerEffect &e : effects.effects)
        out = united(out, reachOf(e, rect, globalAngle));
    return out;
}

void effectCosts(const LayerInfo &info, const LayerRect &document, qint64 *bytes, qint64 *work)
{
    *bytes = 0;
    *work = 0;
    for (const LayerRecord &layer : info.layers) {
        if (!layer.effects || layer.effects->effects.empty())
            continue;
        const LayerRect area = effectReach(*layer.effects, layer.rect, info.globalAngle).intersected(document);
        // Memory is the need of the largest layer, work the sum of all: areas of 2 and 3 million
        // pixels count as 3 million for bytes, but both count for work.
        const qint64 pixels = area.width() * area.height();
        // The shape, a coverage and two planes of distances, and a few lines; each effect goes
        // over the area a dozen times (distances, dilation, six blur passes).
        *bytes = std::max(*bytes, pixels * qint64(4 * sizeof(float)) + std::max(area.width(), area.height()) * 32);
        *work += pixels * qint64(layer.effects->effects.size()) * 12;
    }
}

// Results run from 0 to 1 with 1 the lightest, inks included, so 1 means no ink. Grey sets out[0]
// alone and RGB the first three entries.
void effectColor(const EffectColor &color, int colours, float out[4])
{
    if (colours == 1) {
        out[0] = float(0.3 * color.rgb[0] + 0.59 * color.rgb[1] + 0.11 * color.rgb[2]);
    } else if (colours == 3) {
        for (int i = 0; i < 3; ++i)
            out[i] = float(color.rgb[i]);
    } else if (color.hasInk) {
        for (int i = 0; i < 4; ++i)
            out[i] = float(1 - color.ink[i]);
    } else {
        // The simplest separation: black from the lightest component, the rest as it leaves.
        const double k = 1 - std::max({ color.rgb[0], color.rgb[1], color.rgb[2] });
        // For rgb 0.5, 0.25, 0 the black k is 0.5, and out becomes 1, 0.5, 0 with 0.5 for black.
        // Pure black has k at 1, where the division would be by zero, so the other inks are left
        // at none.
        for (int i = 0; i < 3; ++i)
            out[i] = float(k >= 1 ? 1 : 1 - (1 - color.rgb[i] - k) / (1 - k));
        out[3] = float(1 - k);
    }
}

// ---- Rendering --------------------------------------------------------------------------------

namespace {

constexpr float Far = 1e20f;

// Squared distances beyond what any effect asks for count as far, so that every distance kept is
// a small integer, exact in a float.
constexpr float FarSquared = float((MaxEffectSize + 2) * (MaxEffectSize + 2));

// Squared Euclidean distances along one line of n values to the nearest pixel, where f holds the
// squared distance already found for each (Far for none), by the lower envelope of the parabolas
// of the pixels that have one (Felzenszwalb and Huttenlocher).
void distanceLine(const float *f, qint64 n, float *d, std::vector<qint64> &v, std::vector<double> &z)
{
    // v lists the pixels whose parabolas form the envelope, k is the last of them, and z[k] to z[k
    // + 1] is the stretch where parabola k is lowest. That is why z needs n + 1 entries.
    qint64 k = -1;
    for (qint64 q = 0; q < n; ++q) {
        if (f[q] >= Far)
            continue;
        if (k < 0) {
            k = 0;
            v[0] = q;
            z[0] = -double(Far);
            z[1] = double(Far);
            continue;
        }
        double s;
        for (;;) {
            const qint64 p = v[size_t(k)];
            // The point where the parabolas of p and q cross: with both values 0, p 2 and q 6 give
            // 32 / 8 = 4, halfway. A crossing at or before the start of p's stretch means p is
            // lowest nowhere, so it is dropped and the one before it is tried. As q is greater
            // than p, the divisor is never 0.
            s = ((double(f[q]) + double(q) * double(q)) - (double(f[p]) + double(p) * double(p))) / double(2 * (q - p));
            if (k > 0 && s <= z[size_t(k)]) {
                --k;
                continue;
            }
            break;
        }
        ++k;
        v[size_t(k)] = q;
        z[size_t(k)] = s;
        z[size_t(k + 1)] = double(Far);
    }
    if (k < 0) {
        std::fill(d, d + n, Far);
        return;
    }
    k = 0;
    for (qint64 q = 0; q < n; ++q) {
        while (z[size_t(k + 1)] < double(q))
            ++k;
        const qint64 p = v[size_t(k)];
        const double squared = double(q - p) * double(q - p) + double(f[p]);
        d[q] = squared >= double(FarSquared) ? Far : float(squared);
    }
}

// The distance of every pixel of rect to the nearest pixel where seed is true (Far beyond the
// reach of any effect).
template <typename Seed> std::vector<float> distances(const LayerRect &rect, Seed seed)
{
    const qint64 w = rect.width();
    const qint64 h = rect.height();
    std::vector<float> grid(size_t(w * h));
    for (qint64 y = 0; y < h; ++y)
        for (qint64 x = 0; x < w; ++x)
            grid[size_t(y * w + x)] = seed(rect.left + x, rect.top + y) ? 0.0f : Far;
    const qint64 n = std::max(w, h);
    std::vector<float> line(static_cast<size_t>(n));
    std::vector<float> out(static_cast<size_t>(n));
    std::vector<qint64> v(static_cast<size_t>(n));
    std::vector<double> z(size_t(n + 1));
    // Columns first, then rows over their results: a seed 3 columns and 4 rows away gives 16 here
    // and 9 + 16 = 25 in the row pass. The root waits until then, because the row pass needs
    // squares.
    for (qint64 x = 0; x < w; ++x) {
        for (qint64 y = 0; y < h; ++y)
            line[size_t(y)] = grid[size_t(y * w + x)];
        distanceLine(line.data(), h, out.data(), v, z);
        for (qint64 y = 0; y < h; ++y)
            grid[size_t(y * w + x)] = out[size_t(y)];
    }
    for (qint64 y = 0; y < h; ++y) {
        std::copy(grid.begin() + y * w, grid.begin() + (y + 1) * w, line.begin());
        distanceLine(line.data(), w, out.data(), v, z);
        for (qint64 x = 0; x < w; ++x)
            grid[size_t(y * w + x)] = out[size_t(x)] >= Far ? Far : std::sqrt(out[size_t(x)]);
    }
    return grid;
}

// Whether a pixel of a distance d lies within r of the edge: wholly up to r, partly up to r + 1.
inline float within(float r, float d)
{
    // With r at 3, a distance of 3 gives 1, 3.5 gives 0.5 and 4 gives 0.
    return std::clamp(r + 1.0f - d, 0.0f, 1.0f);
}

// Box blurs of radius r across and then down, edges as zero; three passes each.
void boxBlur(std::vector<float> &values, qint64 w, qint64 h, int r)
{
    if (r <= 0)
        return;
    const float scale = 1.0f / float(2 * r + 1);
    std::vector<float> line(size_t(std::max(w, h)));
    const auto pass = [&](float *start, qint64 n, qint64 step) {
        // Results overwrite the input in place, while the window still needs the old values behind
        // it, hence the copy.
        for (qint64 i = 0; i < n; ++i)
            line[size_t(i)] = start[i * step];
        double sum = 0;
        // The sum starts with the first r values; each step then adds the value that enters and
        // takes off the one that leaves, so the cost does not grow with r. The divisor stays 2r +
        // 1 near the ends, which is what counts missing pixels as zero.
        for (qint64 i = 0; i < std::min<qint64>(r, n); ++i)
            sum += line[size_t(i)];
        for (qint64 i = 0; i < n; ++i) {
            if (i + r < n)
                sum += line[size_t(i + r)];
            if (i - r - 1 >= 0)
                sum -= line[size_t(i - r - 1)];
            start[i * step] = float(std::max(sum, 0.0)) * scale;
        }
    };
    for (int k = 0; k < 3; ++k)
        for (qint64 y = 0; y < h; ++y)
            pass(values.data() + y * w, w, 1);
    for (int k = 0; k < 3; ++k)
        for (qint64 x = 0; x < w; ++x)
            pass(values.data() + x, h, w);
}

void renderMatte(const LayerEffect &e, const EffectPlane &shape, qint64 dx, qint64 dy, EffectPlane *out)
{
    const LayerRect &rect = out->rect;
    const qint64 w = rect.width();
    const qint64 h = rect.height();
    const int spread = spreadRadius(e);
    std::vector<float> &v = out->values;
    v.assign(size_t(w * h), 0.0f);
    if (spread > 0) {
        const std::vector<float> d
            = distances(rect, [&](qint64 x, qint64 y) { return shape.at(x - dx, y - dy) >= 0.5f; });
        // Sampling at x - dx moves the shape by dx. The larger value is kept because a pixel below
        // 0.5 seeds no distance, yet its own faint alpha should remain in the matte.
        for (qint64 i = 0; i < w * h; ++i)
            v[size_t(i)] = std::max(
                shape.at(rect.left + i % w - dx, rect.top + i / w - dy), within(float(spread), d[size_t(i)]));
    } else {
        for (qint64 i = 0; i < w * h; ++i)
            v[size_t(i)] = shape.at(rect.left + i % w - dx, rect.top + i / w - dy);
    }
    boxBlur(v, w, h, boxRadius(e));
}

void renderStroke(const LayerEffect &e, const EffectPlane &shape, EffectPlane *out)
{
    const LayerRect &rect = out->rect;
    const qint64 w = rect.width();
    std::vector<float> &v = out->values;
    v.assign(size_t(w * rect.height()), 0.0f);
    if (e.size <= 0)
        return;
    const auto inside = [&](qint64 x, qint64 y) { return shape.at(x, y) >= 0.5f; };
    // A centred stroke of odd size puts the extra pixel outside: size 5 gives 3 outside and 2
    // inside.
    const float outer = e.position == StrokePosition::Inside ? 0.0f
        : e.position == StrokePosition::Outside              ? float(e.size)
                                                             : float(e.size - e.size / 2);
    const float inner = float(e.size) - outer;
    std::vector<float> toInside;
    std::vector<float> toOutside;
    if (outer > 0)
        toInside = distances(rect, inside);
    if (inner > 0)
        toOutside = distances(rect, [&](qint64 x, qint64 y) { return !inside(x, y); });
    for (size_t i = 0; i < v.size(); ++i) {
        const qint64 x = rect.left + qint64(i) % w;
        const qint64 y = rect.top + qint64(i) / w;
        const float s = shape.at(x, y);
        if (e.position == StrokePosition::Outside) {
            // Drawn below the layer, which covers its inside.
            v[i] = within(outer, toInside[i]);
        } else if (s >= 0.5f) {
            v[i] = s * within(inner, toOutside[i]) + (outer > 0 ? 1.0f - s : 0.0f);
        } else {
            // For an inside stroke, a faint edge pixel takes the stroke at its own alpha, so the
            // stroke ends where the layer does.
            v[i] = outer > 0 ? within(outer, toInside[i]) : s;
        }
    }
}

} // namespace

void renderEffect(const LayerEffect &effect, const EffectPlane &shape, const LayerRect &area, double globalAngle,
    double fillOpacity, EffectPlane *coverage)
{
    coverage->rect = reachOf(effect, shape.rect, globalAngle).intersected(area);
    coverage->values.clear();
    if (coverage->rect.isEmpty())
        return;
    qint64 dx = 0;
    qint64 dy = 0;
    switch (effect.kind) {
    case EffectKind::DropShadow:
        shadowOffset(effect, globalAngle, &dx, &dy);
        renderMatte(effect, shape, dx, dy, coverage);
        break;
    case EffectKind::OuterGlow:
        renderMatte(effect, shape, 0, 0, coverage);
        break;
    case EffectKind::Stroke:
        renderStroke(effect, shape, coverage);
        break;
    case EffectKind::ColorOverlay:
        // The overlay covers just the shape, so its plane is copied and the rectangle cut to area
        // is replaced with it; the values are indexed by the rectangle, and the two must match.
        coverage->values = shape.values;
        coverage->rect = shape.rect;
        break;
    }
    const bool knocked = (effect.kind == EffectKind::DropShadow && effect.knockOut)
        || (effect.kind == EffectKind::Stroke && effect.position == StrokePosition::Outside);
    if (!knocked || fillOpacity >= 1)
        return;
    const LayerRect r = coverage->rect.intersected(shape.rect);
    const qint64 w = coverage->rect.width();
    // At a fill opacity of 0.4, open is 0.6: where the shape is 1 the coverage is multiplied by
    // 0.4, and where it is 0 it stays as it was.
    const float open = float(1 - std::max(fillOpacity, 0.0));
    for (qint64 y = r.top; y < r.bottom; ++y)
        for (qint64 x = r.left; x < r.right; ++x)
            coverage->values[size_t((y - coverage->rect.top) * w + (x - coverage->rect.left))]
                *= 1 - shape.at(x, y) * open;
}

} // namespace PSD
