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

bool ScaledSize::apply(QImage *image) const
{
    if (!isSet() || image->size() == m_size)
        return true;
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
    // QImage::scaled allocates outside QImageIOHandler::allocateImage: the host's limit is
    // applied here, to the result's bytes as QImage lays them out.
    const std::optional<qint64> lineBytes = checkedProduct(size.width(), image.depth());
    const std::optional<qint64> bytes
        = lineBytes ? checkedProduct((*lineBytes + 31) / 32 * 4, size.height()) : std::nullopt;
    if (!bytes || !withinBudget(*bytes, allocationBudget()))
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
