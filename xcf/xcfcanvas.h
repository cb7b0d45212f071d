// SPDX-License-Identifier: MIT
// The result an XCF read composites into: the canvas rows it holds (all of them, or one band of a
// reduced read), the palette it was made with, and the copies kept as backdrops. The first
// visible layer decides its format and makes it.
#pragma once

#include "xcf/xcfdocument.h"

#include <QColorSpace>
#include <QImage>

#include <vector>

struct XcfCanvas
{
    XcfCanvas(const XcfDocument &doc, quint32 top, quint32 rows)
        : header(doc.header)
        , xResolution(doc.xResolution)
        , yResolution(doc.yResolution)
        , palette(doc.palette)
        , colorCount(doc.colorCount)
        , bandTop(top)
        , bandRows(rows)
    { }

    Xcf::Header header;
    float xResolution;
    float yResolution;
    // The document's palette; a first indexed-alpha layer puts a transparent entry 0 in front
    // of it when it makes the result (paletteShifted then).
    QVector<QRgb> palette;
    int colorCount;
    bool paletteShifted = false;
    // The canvas rows the result holds: bandRows of them from bandTop on.
    quint32 bandTop;
    quint32 bandRows;
    bool started = false;
    QImage result;
    std::vector<QImage> backdrops;
};

class XcfResultImage : private Xcf
{
public:
    // Whether the first visible layer can make its result image at its first row: the format
    // check and the host's allocation limit are known to pass. Where they would not, the layer
    // is read whole, so that its messages come before the refusal as they always did.
    static bool willBeMade(const XcfCanvas &canvas, const XcfLayerProperties &layer);
    // The result in the first visible layer's format, filled as an empty canvas of it.
    static bool create(XcfCanvas &canvas, const XcfLayerProperties &layer);
    // A blend may leave the result in another colour space: it goes back to the one it had.
    static void restoreColorSpace(XcfCanvas &canvas, const QColorSpace &before);

private:
    static bool allocate(XcfCanvas &canvas, const XcfLayerProperties &layer, QImage::Format expected);
    static bool allocateIndexed(XcfCanvas &canvas, bool withAlpha);
};
