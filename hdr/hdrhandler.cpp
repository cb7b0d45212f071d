// SPDX-License-Identifier: MIT
#include "hdr/hdrhandler.h"

#include "frame/imagehelpers.h"
#include "frame/peek.h"

#include <QColorSpace>
#include <QDebug>
#include <QVariant>

// Recognises Radiance files and decodes them into linear floating-point images. The read test and
// the header peek only probe the device, while read() consumes the header and then the scan lines,
// so it has to start at the header. A size of (-1, -1) marks a refused header in all three.
bool HdrHandlerTraits::readTest(QIODevice *device)
{
    if (Frame::peekHead(device, 11) == "#?RADIANCE\n" || Frame::peekHead(device, 7) == "#?RGBE\n")
        return true;
    const QSize size = HDR::probeHdrHeader(device);
    return size.width() >= 0 && size.height() >= 0;
}

QVariant HdrHandlerTraits::fixedOption(QImageIOHandler::ImageOption option)
{
    if (option == QImageIOHandler::ImageFormat)
        return QVariant::fromValue(QImage::Format_RGBX32FPx4);
    return QVariant();
}

bool HdrHandlerTraits::peekHeader(QIODevice *device, Header *size)
{
    *size = HDR::probeHdrHeader(device);
    return size->width() >= 0 && size->height() >= 0;
}

bool HDRHandler::read(QImage *outImage)
{
    if (!device())
        return false;
    const QSize size = HDR::parseHdrHeader(device());
    // Stored before the check, so a refused header leaves -1 x -1, which holdsHeader() rejects.
    header() = size;
    if (size.width() < 0 || size.height() < 0)
        return false;
    Frame::RowTarget target;
    if (!target.start(size, QImage::Format_RGBX32FPx4, {}, scaledSize())) {
        lumoDebug(LOG_HDRPLUGIN) << "Couldn't create image with size" << size.width() << size.height()
                                 << "and format RGB32";
        return false;
    }
    if (!HDR::decodePixels(device(), size, &target))
        return false;
    QImage image = target.take();
    if (image.isNull())
        return false;
    image.setColorSpace(QColorSpace(QColorSpace::SRgbLinear));
    // The caller's image is assigned only after this succeeds, so a failed read leaves it
    // untouched.
    if (!scaledSize().apply(&image))
        return false;
    *outImage = image;
    return true;
}
