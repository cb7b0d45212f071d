// SPDX-License-Identifier: MIT
// The last stage of an XCF read: compositing. The first visible layer is placed into the result,
// every later one blended onto it, a tile row at a time or all its tiles at once. Modes with a
// QPainter composition mode are drawn by QPainter; GIMP 2.10's modes in documents of perceptual
// values go through linear light (xcflinear.h); the others through the exact 8-bit arithmetic of
// xcfblend.h.
#pragma once

#include "xcf/xcfcanvas.h"
#include "xcf/xcftilegrid.h"

// What compositing keeps of one layer from one of its rows to the next.
struct XcfLayerBlend
{
    // A pass-through group: its pixels are not composited; where it has a mask or an opacity,
    // it mixes the result its items made into this backdrop instead.
    const QImage *mixInto = nullptr;
    // A mode without a formula stops the layer at its first visible pixel, with a warning; the
    // rows after it blend nothing. A row-at-a-time read owes the warning until its last row,
    // where it follows the layer's other messages as the whole layer's would.
    enum class Stop : quint8 { No, WarningOwed, Warned } stopped = Stop::No;
};

class XcfCompositor : private Xcf
{
public:
    // The first visible layer's tiles into the result it made.
    static void placeFirstLayer(XcfCanvas &canvas, XcfLayer &layer);
    // A later layer's tiles onto the result. A layer read a row at a time logs what it does
    // once, with its last row (`logged`): where the whole layer would have logged it.
    static void blendLayerOntoResult(XcfCanvas &canvas, XcfLayer &layer, XcfLayerBlend &blend, bool logged = true);

private:
    static void logBlendSpaces(const XcfLayer &layer);
};
