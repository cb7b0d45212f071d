// SPDX-License-Identifier: MIT
#pragma once

#include "frame/handlerbase.h"
#include "zipdoc/zipdocformat.h"

// The two handlers are one piece of code with the values of their kind of document.
template <typename Traits> class ZipDocHandler : public Frame::TestedHandler<Traits>
{
public:
    using Frame::TestedHandler<Traits>::canRead;

    // A document holds one image: once it has been read, read() and canRead() say there is no
    // further one, so that hosts reading frame after frame (QMovie) stop.
    bool canRead() const override { return !m_delivered && Frame::TestedHandler<Traits>::canRead(); }
    bool read(QImage *image) override
    {
        if (m_delivered || !ZipDoc::readMergedImage(this->device(), image, m_scaledSize))
            return false;
        m_delivered = true;
        return true;
    }

    bool supportsOption(QImageIOHandler::ImageOption option) const override
    {
        return option == QImageIOHandler::Size || Frame::ScaledSize::isOption(option);
    }
    QVariant option(QImageIOHandler::ImageOption option) const override
    {
        if (option == QImageIOHandler::Size) {
            const QSize size = ZipDoc::mergedImageSize(this->device());
            return size.isValid() ? QVariant(size) : QVariant();
        }
        return Frame::ScaledSize::isOption(option) ? m_scaledSize.value() : QVariant();
    }
    void setOption(QImageIOHandler::ImageOption option, const QVariant &value) override
    {
        if (Frame::ScaledSize::isOption(option))
            m_scaledSize.set(value);
    }

private:
    bool m_delivered = false;
    Frame::ScaledSize m_scaledSize;
};

struct VrnHandlerTraits : Frame::HandlerTraits
{
    static constexpr const char *canonicalKey = "vrn";
    static constexpr const char *noDeviceMessage = "VrnHandler::canRead() called with no device";
    static bool readTest(QIODevice *device) { return ZipDoc::hasMimeType(device, ZipDoc::Vrn); }
};
using VrnHandler = ZipDocHandler<VrnHandlerTraits>;

struct OraHandlerTraits : Frame::HandlerTraits
{
    static constexpr const char *canonicalKey = "ora";
    static constexpr const char *noDeviceMessage = "OraHandler::canRead() called with no device";
    static bool readTest(QIODevice *device) { return ZipDoc::hasMimeType(device, ZipDoc::OpenRaster); }
};
using OraHandler = ZipDocHandler<OraHandlerTraits>;
