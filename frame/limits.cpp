// SPDX-License-Identifier: MIT
#include "frame/limits.h"

#include <QImage>
#include <QImageReader>

namespace Frame {

// Turns the host's allocation limit into a byte budget and vets an image before it is saved,
// stopping with a warning at the first check that fails.
qint64 allocationBudget()
{
    return allocationBudgetOf(QImageReader::allocationLimit());
}

bool writableSize(const QImage &image, qint64 maxSide, qint64 maxPixels, const SizeRefusals &refusals)
{
    // Tested before the sides, since a null image also has zero width and would otherwise get the
    // zero-dimension text.
    if (image.format() == QImage::Format_Invalid) {
        qWarning("%s", refusals.noImage);
        return false;
    }
    const int width = image.width();
    const int height = image.height();
    if (width < 1 || height < 1) {
        qWarning("Image has zero dimension!");
        return false;
    }
    if (!sidesAtMost(width, height, maxSide)) {
        qWarning("Image (%dx%d) is too large to save!", width, height);
        return false;
    }
    // An overflowing product counts as too large; with maxPixels 268435456, 16384x16384 still
    // passes and 16385x16384 is refused.
    if (!checkedProductAtMost(maxPixels, width, height)) {
        qWarning("%s", qPrintable(QString::fromLatin1(refusals.tooManyPixels).arg(width).arg(height)));
        return false;
    }
    return true;
}

} // namespace Frame
