// SPDX-License-Identifier: MIT
#include "xcf/xcfblend.h"

#include "xcf/xcfrecords.h"

namespace XcfBlend {

// Turns a layer's mode number into the two decisions the per-pixel blenders need: which formula
// computes the colour, and whether the result's alpha grows. The compositor's BlendPlan asks for
// both once per layer, before any pixel is touched, and withFormula then makes the formula a
// compile-time constant for the loops. Both lookups depend on their arguments alone and accept any
// mode number. NoFormula makes the blenders stop the layer at its first visible pixel instead of
// blending it.
Formula formulaFor(unsigned mode, Routine routine)
{
    using X = XCFImageFormat;
    // Pads rows that have fewer than three modes. The count is used because 0 could be mistaken
    // for a mode.
    constexpr unsigned None = X::GIMP_LAYER_MODE_COUNT;
    // The modes of each formula (a legacy one and its current twin, mostly), and whether the
    // formula needs the colour of an RGB layer over an RGB result.
    static constexpr struct
    {
        unsigned modes[3];
        Formula formula;
        bool rgbOnly;
    } table[] = {
        { { X::GIMP_LAYER_MODE_NORMAL_LEGACY, X::GIMP_LAYER_MODE_NORMAL, X::GIMP_LAYER_MODE_DISSOLVE }, Normal, false },
        { { X::GIMP_LAYER_MODE_MULTIPLY_LEGACY, X::GIMP_LAYER_MODE_MULTIPLY, None }, Multiply, false },
        { { X::GIMP_LAYER_MODE_SCREEN_LEGACY, X::GIMP_LAYER_MODE_SCREEN, None }, Screen, false },
        { { X::GIMP_LAYER_MODE_OVERLAY_LEGACY, X::GIMP_LAYER_MODE_OVERLAY, None }, Overlay, false },
        { { X::GIMP_LAYER_MODE_DIFFERENCE_LEGACY, X::GIMP_LAYER_MODE_DIFFERENCE, None }, Difference, false },
        { { X::GIMP_LAYER_MODE_ADDITION_LEGACY, X::GIMP_LAYER_MODE_ADDITION, None }, Addition, false },
        { { X::GIMP_LAYER_MODE_SUBTRACT_LEGACY, X::GIMP_LAYER_MODE_SUBTRACT, None }, Subtract, false },
        { { X::GIMP_LAYER_MODE_DARKEN_ONLY_LEGACY, X::GIMP_LAYER_MODE_DARKEN_ONLY, None }, DarkenOnly, false },
        { { X::GIMP_LAYER_MODE_LIGHTEN_ONLY_LEGACY, X::GIMP_LAYER_MODE_LIGHTEN_ONLY, None }, LightenOnly, false },
        { { X::GIMP_LAYER_MODE_HSV_HUE_LEGACY, X::GIMP_LAYER_MODE_HSV_HUE, None }, HsvHue, true },
        { { X::GIMP_LAYER_MODE_HSV_SATURATION_LEGACY, X::GIMP_LAYER_MODE_HSV_SATURATION, None }, HsvSaturation, true },
        { { X::GIMP_LAYER_MODE_HSL_COLOR_LEGACY, X::GIMP_LAYER_MODE_HSL_COLOR, None }, HslColor, true },
        { { X::GIMP_LAYER_MODE_HSV_VALUE_LEGACY, X::GIMP_LAYER_MODE_HSV_VALUE, None }, HsvValue, true },
        { { X::GIMP_LAYER_MODE_DIVIDE_LEGACY, X::GIMP_LAYER_MODE_DIVIDE, None }, Divide, false },
        { { X::GIMP_LAYER_MODE_DODGE_LEGACY, X::GIMP_LAYER_MODE_DODGE, None }, Dodge, false },
        { { X::GIMP_LAYER_MODE_BURN_LEGACY, X::GIMP_LAYER_MODE_BURN, None }, Burn, false },
        { { X::GIMP_LAYER_MODE_HARDLIGHT_LEGACY, X::GIMP_LAYER_MODE_HARDLIGHT, None }, HardLight, false },
        { { X::GIMP_LAYER_MODE_SOFTLIGHT_LEGACY, X::GIMP_LAYER_MODE_SOFTLIGHT, None }, SoftLight, false },
        { { X::GIMP_LAYER_MODE_GRAIN_EXTRACT_LEGACY, X::GIMP_LAYER_MODE_GRAIN_EXTRACT, None }, GrainExtract, false },
        { { X::GIMP_LAYER_MODE_GRAIN_MERGE_LEGACY, X::GIMP_LAYER_MODE_GRAIN_MERGE, None }, GrainMerge, false },
        { { X::GIMP_LAYER_MODE_VIVID_LIGHT, None, None }, VividLight, true },
        { { X::GIMP_LAYER_MODE_LINEAR_LIGHT, None, None }, LinearLight, true },
    };
    for (const auto &entry : table) {
        for (unsigned entryMode : entry.modes) {
            // Without the second test, a mode equal to the count would match the padding of the
            // Multiply row. A grey-alpha routine asking for an rgbOnly mode gets NoFormula, since
            // channelResult would give 0, black, for hue, saturation, colour or value.
            if (entryMode == mode && mode != None)
                return entry.rgbOnly && routine != Routine::RgbOverRgb ? NoFormula : entry.formula;
        }
    }
    // GIMP_LAYER_MODE_BEHIND_LEGACY ends here although modeSetsAlpha accepts it.
    return NoFormula;
}

// With true, blendRgb stores the union u: a result alpha of 100 under a layer weight of 128
// becomes 100 + mul255(128, 155) = 178. With false it stays 100.
bool modeSetsAlpha(unsigned mode)
{
    using X = XCFImageFormat;
    switch (mode) {
    case X::GIMP_LAYER_MODE_NORMAL_LEGACY:
    case X::GIMP_LAYER_MODE_DISSOLVE:
    case X::GIMP_LAYER_MODE_BEHIND_LEGACY:
    case X::GIMP_LAYER_MODE_NORMAL:
        return true;
    default:
        // Modes below the count keep the result's alpha silently; only numbers outside the
        // enumeration are logged.
        if (mode >= X::GIMP_LAYER_MODE_COUNT)
            lumoWarning(XCFPLUGIN) << "Unhandled layer mode" << XCFImageFormat::LayerModeType(mode);
        return false;
    }
}

} // namespace XcfBlend
