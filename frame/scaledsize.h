// SPDX-License-Identifier: MIT
// The host's ScaledSize option (QImageReader::setScaledSize), kept by a handler that serves it:
// the image comes back at exactly the requested size, as a full decode scaled with
// Qt::SmoothTransformation would, and the reader may get there by a cheaper road (a stored
// thumbnail, a reduced decoding stage) when that road gives at least the requested size.
#pragma once

#include <QImage>
#include <QImageIOHandler>
#include <QSize>
#include <QVariant>

namespace Frame {

class ScaledSize
{
public:
    static bool isOption(QImageIOHandler::ImageOption option) { return option == QImageIOHandler::ScaledSize; }

    // Qt hands a QSize; anything else, or an empty size, clears the request.
    void set(const QVariant &value);
    bool isSet() const { return !m_size.isEmpty(); }
    QSize size() const { return m_size; }
    // The answer to option(ScaledSize): the request, or nothing when there is none.
    QVariant value() const { return isSet() ? QVariant(m_size) : QVariant(); }

    // Whether an image of this size holds enough to be scaled to the request: at least the
    // requested size on both sides. Without a request only the full image does.
    bool servedBy(const QSize &available) const
    {
        return isSet() && available.width() >= m_size.width() && available.height() >= m_size.height();
    }

    // Brings *image to the requested size (nothing to do without a request or at that size
    // already). False, with *image untouched, when the result would be beyond the host's
    // allocation limit or cannot be allocated.
    bool apply(QImage *image) const;

private:
    QSize m_size;
};

// image at exactly size, smoothly scaled, in image's format (a palette image in the format
// Qt's smooth scaling gives it), colour space, resolution and texts; a null image when the
// result is beyond the host's allocation limit or cannot be made.
QImage scaledExactly(const QImage &image, const QSize &size);

} // namespace Frame
