// SPDX-License-Identifier: MIT
#include "xcf/xcfcanvas.h"

#include "xcf/xcftilegrid.h"

#include "frame/imagehelpers.h"

#include <QDebug>

bool XcfResultImage::willBeMade(const XcfCanvas &canvas, const XcfLayerProperties &layer)
{
    // An indexed document of no colours or more than an indexed image holds fails the format
    // check (create); every other known type gets the format it expects.
    const int n = canvas.colorCount;
    if (layer.type == INDEXED_GIMAGE && (n == 0 || n > 256))
        return false;
    if (layer.type < RGB_GIMAGE || layer.type > INDEXEDA_GIMAGE || !precisionTraits(canvas.header.precision))
        return false;
    const QImage::Format format = XcfTileImages::pickTileFormat(layer, canvas.header.precision, n, true);
    if (format == QImage::Format_Invalid)
        return false;
    // The host's limit as QImageIOHandler::allocateImage applies it: to the image's bytes at
    // 32 bits a pixel or more, as Qt reckons every image it may convert for display.
    const int depth = qMax(int(QImage::toPixelFormat(format).bitsPerPixel()), 32);
    const qint64 bytesPerLine = ((qint64(canvas.header.width) * depth + 31) >> 5) << 2;
    return Frame::withinBudget(bytesPerLine * canvas.bandRows, Frame::allocationBudget());
}

bool XcfResultImage::create(XcfCanvas &canvas, const XcfLayerProperties &layer)
{
    const QImage::Format expected
        = XcfTileImages::pickTileFormat(layer, canvas.header.precision, canvas.colorCount, true);
    QImage &image = canvas.result;
    if (!allocate(canvas, layer, expected))
        return false;
    if (image.format() != expected) {
        lumoWarning(XCFPLUGIN) << "Selected wrong format:" << image.format() << "expected" << expected;
        return false;
    }
    // A layer of an unknown type has no result format at all; that is no image to report.
    if (image.isNull())
        return false;

    if (canvas.xResolution > 0 && canvas.yResolution > 0) {
        const float dpmX = canvas.xResolution * 39.370079f;
        const float dpmY = canvas.yResolution * 39.370079f;
        if (dpmX > 2147483648.0f || dpmY > 2147483648.0f)
            return false;
        // A product of exactly 2^31 has no int; it saturates rather than overflow.
        image.setDotsPerMeterX(dpmX >= 2147483647.0f ? INT_MAX : int(dpmX));
        image.setDotsPerMeterY(dpmY >= 2147483647.0f ? INT_MAX : int(dpmY));
    }
    return true;
}

bool XcfResultImage::allocate(XcfCanvas &canvas, const XcfLayerProperties &layer, QImage::Format expected)
{
    const QSize size(int(canvas.header.width), int(canvas.bandRows));
    QImage &image = canvas.result;
    auto allocate = [&](QImage::Format format) { return Frame::allocateImage(size, format, &image); };
    auto fillEmpty = [&] { image.fill(image.hasAlphaChannel() ? Qt::transparent : Qt::white); };

    switch (layer.type) {
    case RGB_GIMAGE:
    case RGBA_GIMAGE:
    case GRAYA_GIMAGE:
        if (!allocate(expected))
            return false;
        fillEmpty();
        return true;
    case GRAY_GIMAGE:
        if (layer.opacity != 255) {
            if (!allocate(expected))
                return false;
            fillEmpty();
            return true;
        }
        if (!allocate(QImage::Format_Indexed8))
            return false;
        image.setColorTable(XcfTileImages::greyColorTable());
        image.fill(255);
        return true;
    case INDEXED_GIMAGE:
    case INDEXEDA_GIMAGE:
        return allocateIndexed(canvas, layer.type == INDEXEDA_GIMAGE);
    default:
        return true;
    }
}

bool XcfResultImage::allocateIndexed(XcfCanvas &canvas, bool withAlpha)
{
    const QSize size(int(canvas.header.width), int(canvas.bandRows));
    const int n = canvas.colorCount;
    QImage &image = canvas.result;
    auto allocate = [&](QImage::Format format) { return Frame::allocateImage(size, format, &image); };

    if (withAlpha && n > 255) {
        // No room for a transparent entry in front of the palette.
        if (!allocate(QImage::Format_ARGB32))
            return false;
        image.fill(qRgba(255, 255, 255, 0));
        return true;
    }
    if (!withAlpha && n > 256)
        return true; // no indexed result holds the palette; the format check refuses it
    const bool mono = withAlpha ? n == 1 : n < 3;
    if (!allocate(mono ? QImage::Format_MonoLSB : QImage::Format_Indexed8))
        return false;
    if (withAlpha) {
        // A transparent entry 0 in front of the document's palette.
        if (n == 1)
            canvas.palette = { qRgba(255, 255, 255, 0), canvas.palette.value(0) };
        else
            canvas.palette.prepend(qRgba(255, 255, 255, 0));
        canvas.colorCount = n + 1;
        canvas.paletteShifted = true;
    }
    image.setColorTable(canvas.palette);
    image.fill(0);
    return true;
}

void XcfResultImage::restoreColorSpace(XcfCanvas &canvas, const QColorSpace &before)
{
    if (canvas.result.colorSpace() != before) {
        lumoDebug(XCFPLUGIN) << "Converting color space back to" << before << "after layer composition";
        canvas.result.convertToColorSpace(before);
    }
}
