// SPDX-License-Identifier: MIT
// Layer effects ("layer styles") for documents composited from their layers: the effects blocks
// of a layer record ("lfx2", the object-based form, and the older "lrFX" where only it is
// present), and the coverage of the effects drawn: drop shadow, outer glow, colour overlay and
// a solid stroke. Photoshop does not publish its filters; what is drawn here is an
// approximation of them:
//   - the layer's shape is its transparency times its user mask;
//   - spread dilates the shape by size x spread / 100 pixels (Euclidean distance from the
//     pixels whose shape is at least one half, plus one pixel of soft edge), and the rest of
//     the size blurs it with three passes of a box of radius (blur + 1) / 3 across and down,
//     which approaches a Gaussian whose reach is the size;
//   - a drop shadow is that matte moved by the distance away from the light's angle;
//   - a stroke covers the pixels whose centres lie within its size of the shape's edge (the
//     same distance), outside it, inside it, or half of the size on each side for a centred one;
//   - under a fill opacity below 100 %, the layer's shape knocks out its outside stroke and its
//     drop shadow (unless the shadow says otherwise) as far as the fill no longer hides them;
//   - contours, noise, range and jitter are not modelled.
// Shadows, glows and outside strokes lie below the layer's pixels, the overlay colours them (or,
// under a fill opacity below 100 %, lies above them), and inside and centred strokes lie above
// them; each effect blends with its own mode and opacity
// times the layer's opacity (not its fill opacity), and is clipped as the layer is.
#pragma once

#include "psd/psdrecords.h"

#include <memory>
#include <vector>

namespace PSD {

enum class EffectKind : quint8 { DropShadow, OuterGlow, ColorOverlay, Stroke };
enum class StrokePosition : quint8 { Outside, Inside, Center };

// The largest values the effects dialog takes; a file's values are clamped to them before any
// buffer is sized.
constexpr int MaxEffectSize = 250;
constexpr int MaxEffectSpread = 100;
constexpr int MaxEffectDistance = 30000;

struct EffectColor
{
    double rgb[3] = { 0, 0, 0 }; // 0 to 1
    bool hasInk = false; // given as CMYK: a CMYK document takes these inks as they are
    double ink[4] = { 0, 0, 0, 0 }; // 0 to 1, 1 full ink
};

struct LayerEffect
{
    EffectKind kind = EffectKind::ColorOverlay;
    BlendMode mode = BlendMode::Normal;
    double opacity = 1; // 0 to 1
    EffectColor color;
    int size = 0; // pixels
    int spread = 0; // percent of the size
    int distance = 0; // pixels
    double angle = 120; // degrees, counter-clockwise from the right: where the light comes from
    bool globalAngle = false; // the document's light angle holds instead
    StrokePosition position = StrokePosition::Outside;
    bool knockOut = true; // a drop shadow: the layer's shape hides it under a lower fill opacity
};

// The effects a layer draws: enabled, of a kind drawn here, with the whole set switched on.
struct LayerEffects
{
    std::vector<LayerEffect> effects;
    bool fromObjects = false; // read from "lfx2", which "lrFX" does not replace
};

// Whether any layer draws an effect.
bool hasLayerEffects(const LayerInfo &info);

// The layer's rectangle grown by the reach of its effects.
LayerRect effectReach(const LayerEffects &effects, const LayerRect &rect, double globalAngle);

// Memory (bytes) the effects of the largest layer hold at once, and the pixels all effects go
// over, for layers inside document.
void effectCosts(const LayerInfo &info, const LayerRect &document, qint64 *bytes, qint64 *work);

// The effect's colour in the document's colours (1 grey, 3 RGB, 4 CMYK as stored: 1 no ink).
void effectColor(const EffectColor &color, int colours, float out[4]);

// Coverage from 0 to 1 over a rectangle, row by row.
struct EffectPlane
{
    LayerRect rect;
    std::vector<float> values;

    float at(qint64 x, qint64 y) const
    {
        return rect.contains(x, y) ? values[size_t((y - rect.top) * rect.width() + (x - rect.left))] : 0.0f;
    }
};

// The coverage of a shadow, glow, stroke or overlay over area, from the layer's shape. Its
// rectangle may be smaller than area, where the effect does not reach. Under a fill opacity
// below 1, the layer knocks out what of an outside stroke (and of a drop shadow that says so)
// its fill no longer hides: the coverage is multiplied by 1 - shape x (1 - fill).
void renderEffect(const LayerEffect &effect, const EffectPlane &shape, const LayerRect &area, double globalAngle,
    double fillOpacity, EffectPlane *coverage);

} // namespace PSD
