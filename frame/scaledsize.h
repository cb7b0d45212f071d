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

    // Whether a stored reduction of the full image (a thumbnail) serves the request: at least the
    // requested size, no larger than the full image and of its proportions. Sides rounded on
    // reduction differ from the exact proportions by at most half a pixel each, so the cross
    // products differ by at most half the sum of the full sides.
    bool servedByReductionOf(const QSize &reduced, const QSize &full) const
    {
        if (!servedBy(reduced) || reduced.width() > full.width() || reduced.height() > full.height())
            return false;
        const qint64 skew = qAbs(qint64(reduced.width()) * full.height() - qint64(reduced.height()) * full.width());
        return 2 * skew <= qint64(full.width()) + full.height();
    }

    // Brings *image to the requested size (nothing to do without a request or at that size
    // already). False, with *image untouched, when the result would be beyond the host's
    // allocation limit or cannot be allocated. A straight-alpha image reduced below half a side
    // is converted in place to the premultiplied pixels Qt's scaling works on, so that it is
    // never held twice.
    bool apply(QImage *image) const;

private:
    QSize m_size;
};

// A handler base with the ScaledSize option added: kept, answered and offered on top of what
// Base offers. The handler's read() takes the request from scaledSize().
template <typename Base> class WithScaledSize : public Base
{
public:
    using Option = QImageIOHandler::ImageOption;

    bool supportsOption(Option option) const override
    {
        return ScaledSize::isOption(option) || Base::supportsOption(option);
    }
    QVariant option(Option option) const override
    {
        return ScaledSize::isOption(option) ? m_scaledSize.value() : Base::option(option);
    }
    void setOption(Option option, const QVariant &value) override
    {
        if (ScaledSize::isOption(option))
            m_scaledSize.set(value);
        else
            Base::setOption(option, value);
    }

protected:
    const ScaledSize &scaledSize() const { return m_scaledSize; }

private:
    ScaledSize m_scaledSize;
};

// image at exactly size, smoothly scaled, in image's format (a palette image in the format
// Qt's smooth scaling gives it), colour space, resolution and texts; a null image when the
// result is beyond the host's allocation limit or cannot be made.
QImage scaledExactly(const QImage &image, const QSize &size);

} // namespace Frame
