#include "xcf/xcfblend.h"

#include "xcf/xcfformat.h"

namespace XcfBlend {

Formula formulaFor(unsigned mode, Routine routine)
{
    using X = XCFImageFormat;
    const bool rgb = routine == Routine::RgbOverRgb;
    switch (mode) {
    case X::GIMP_LAYER_MODE_NORMAL_LEGACY:
    case X::GIMP_LAYER_MODE_NORMAL:
    case X::GIMP_LAYER_MODE_DISSOLVE:
        return Normal;
    case X::GIMP_LAYER_MODE_MULTIPLY_LEGACY:
    case X::GIMP_LAYER_MODE_MULTIPLY:
        return Multiply;
    case X::GIMP_LAYER_MODE_SCREEN_LEGACY:
    case X::GIMP_LAYER_MODE_SCREEN:
        return Screen;
    case X::GIMP_LAYER_MODE_OVERLAY_LEGACY:
    case X::GIMP_LAYER_MODE_OVERLAY:
        return Overlay;
    case X::GIMP_LAYER_MODE_DIFFERENCE_LEGACY:
    case X::GIMP_LAYER_MODE_DIFFERENCE:
        return Difference;
    case X::GIMP_LAYER_MODE_ADDITION_LEGACY:
    case X::GIMP_LAYER_MODE_ADDITION:
        return Addition;
    case X::GIMP_LAYER_MODE_SUBTRACT_LEGACY:
    case X::GIMP_LAYER_MODE_SUBTRACT:
        return Subtract;
    case X::GIMP_LAYER_MODE_DARKEN_ONLY_LEGACY:
    case X::GIMP_LAYER_MODE_DARKEN_ONLY:
        return DarkenOnly;
    case X::GIMP_LAYER_MODE_LIGHTEN_ONLY_LEGACY:
    case X::GIMP_LAYER_MODE_LIGHTEN_ONLY:
        return LightenOnly;
    case X::GIMP_LAYER_MODE_HSV_HUE_LEGACY:
    case X::GIMP_LAYER_MODE_HSV_HUE:
        return rgb ? HsvHue : NoFormula;
    case X::GIMP_LAYER_MODE_HSV_SATURATION_LEGACY:
    case X::GIMP_LAYER_MODE_HSV_SATURATION:
        return rgb ? HsvSaturation : NoFormula;
    case X::GIMP_LAYER_MODE_HSL_COLOR_LEGACY:
    case X::GIMP_LAYER_MODE_HSL_COLOR:
        return rgb ? HslColor : NoFormula;
    case X::GIMP_LAYER_MODE_HSV_VALUE_LEGACY:
    case X::GIMP_LAYER_MODE_HSV_VALUE:
        return rgb ? HsvValue : NoFormula;
    case X::GIMP_LAYER_MODE_DIVIDE_LEGACY:
    case X::GIMP_LAYER_MODE_DIVIDE:
        return Divide;
    case X::GIMP_LAYER_MODE_DODGE_LEGACY:
    case X::GIMP_LAYER_MODE_DODGE:
        return Dodge;
    case X::GIMP_LAYER_MODE_BURN_LEGACY:
    case X::GIMP_LAYER_MODE_BURN:
        return Burn;
    case X::GIMP_LAYER_MODE_HARDLIGHT_LEGACY:
    case X::GIMP_LAYER_MODE_HARDLIGHT:
        return HardLight;
    case X::GIMP_LAYER_MODE_SOFTLIGHT_LEGACY:
    case X::GIMP_LAYER_MODE_SOFTLIGHT:
        return SoftLight;
    case X::GIMP_LAYER_MODE_GRAIN_EXTRACT_LEGACY:
    case X::GIMP_LAYER_MODE_GRAIN_EXTRACT:
        return GrainExtract;
    case X::GIMP_LAYER_MODE_GRAIN_MERGE_LEGACY:
    case X::GIMP_LAYER_MODE_GRAIN_MERGE:
        return GrainMerge;
    case X::GIMP_LAYER_MODE_VIVID_LIGHT:
        return rgb ? VividLight : NoFormula;
    case X::GIMP_LAYER_MODE_LINEAR_LIGHT:
        return rgb ? LinearLight : NoFormula;
    default:
        return NoFormula;
    }
}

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
        if (mode >= X::GIMP_LAYER_MODE_COUNT)
            qCWarning(XCFPLUGIN) << "Unhandled layer mode" << XCFImageFormat::LayerModeType(mode);
        return false;
    }
}

} // namespace XcfBlend
