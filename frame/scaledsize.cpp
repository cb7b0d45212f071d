// SPDX-License-Identifier: MIT
#include "frame/scaledsize.h"

#include "frame/limits.h"

#include <QColorSpace>
#include <QStringList>

#include <optional>

namespace Frame {

void ScaledSize::set(const QVariant &value)
{
    const QSize size = value.toSize();
    m_size = size.isEmpty() ? QSize() : size;
}

namespace {

// Whether an image of size and depth fits the host's allocation limit, its bytes counted as
// QImage lays them out. QImage::scaled allocates outside QImageIOHandler::allocateImage, so the
// limit is applied here.
bool scaledImageFits(const QSize &size, int depth)
{
    const std::optional<qint64> lineBytes = checkedProduct(size.width(), depth);
    const std::optional<qint64> bytes
        = lineBytes ? checkedProduct((*lineBytes + 31) / 32 * 4, size.height()) : std::nullopt;
    return bytes && withinBudget(*bytes, allocationBudget());
}

} // namespace

bool ScaledSize::apply(QImage *image) const
{
    if (!isSet() || image->size() == m_size)
        return true;
    // Qt's smooth scaling reduces an image to less than half its width or height on
    // premultiplied pixels, and converts a copy of one with straight alpha (what PNG readers
    // and codecs often give) to get them. An image nobody else holds is converted in place
    // instead, so that a large one is never held twice; the conversions, and so the pixels, are
    // Qt's own. Only an allocation that fails within the limit then leaves it premultiplied and
    // back, which a failed read throws away.
    const bool halved = 2 * qint64(m_size.width()) < image->width() || 2 * qint64(m_size.height()) < image->height();
    if (halved && image->format() == QImage::Format_ARGB32 && image->isDetached()
        && scaledImageFits(m_size, image->depth())) {
        image->convertTo(QImage::Format_ARGB32_Premultiplied);
        QImage scaled = scaledExactly(*image, m_size);
        if (scaled.isNull()) {
            image->convertTo(QImage::Format_ARGB32);
            return false;
        }
        scaled.convertTo(QImage::Format_ARGB32);
        *image = std::move(scaled);
        return true;
    }
    QImage scaled = scaledExactly(*image, m_size);
    if (scaled.isNull())
        return false;
    *image = std::move(scaled);
    return true;
}

QImage scaledExactly(const QImage &image, const QSize &size)
{
    if (image.isNull() || size.isEmpty())
        return QImage();
    if (image.size() == size)
        return image;
    if (!scaledImageFits(size, image.depth()))
        return QImage();
    QImage scaled = image.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    if (scaled.isNull() || scaled.size() != size)
        return QImage();
    // Qt keeps the format and the metadata today; a later Qt that scales through a wider format
    // must not change what the reader hands out. A palette image is the exception: its smooth
    // reduction has colours the palette lacks, and comes out as Qt's scaling makes it.
    if (scaled.format() != image.format() && image.colorCount() == 0) {
        scaled.convertTo(image.format());
        if (scaled.format() != image.format())
            return QImage();
    }
    if (scaled.colorSpace() != image.colorSpace())
        scaled.setColorSpace(image.colorSpace());
    scaled.setDotsPerMeterX(image.dotsPerMeterX());
    scaled.setDotsPerMeterY(image.dotsPerMeterY());
    const QStringList keys = image.textKeys();
    for (const QString &key : keys)
        scaled.setText(key, image.text(key));
    return scaled;
}

} // namespace Frame
