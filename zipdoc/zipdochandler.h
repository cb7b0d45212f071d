// SPDX-License-Identifier: MIT
#pragma once

#include "frame/handlerbase.h"
#include "frame/scaledsize.h"
#include "zipdoc/zipdocformat.h"

// The two handlers are one piece of code with the values of their kind of document.
template <typename Traits> class ZipDocHandler : public Frame::WithScaledSize<Frame::TestedHandler<Traits>>
{
    using Base = Frame::WithScaledSize<Frame::TestedHandler<Traits>>;

public:
    using Frame::TestedHandler<Traits>::canRead;

    // A document holds one image: once it has been read, read() and canRead() say there is no
    // further one, so that hosts reading frame after frame (QMovie) stop.
    bool canRead() const override { return !m_delivered && Frame::TestedHandler<Traits>::canRead(); }
    bool read(QImage *image) override
    {
        if (m_delivered || !ZipDoc::readMergedImage(this->device(), image, this->scaledSize()))
            return false;
        m_delivered = true;
        return true;
    }

    bool supportsOption(QImageIOHandler::ImageOption option) const override
    {
        return option == QImageIOHandler::Size || Base::supportsOption(option);
    }
    QVariant option(QImageIOHandler::ImageOption option) const override
    {
        if (option == QImageIOHandler::Size) {
            const QSize size = ZipDoc::mergedImageSize(this->device());
            return size.isValid() ? QVariant(size) : QVariant();
        }
        return Base::option(option);
    }

private:
    bool m_delivered = false;
};

struct VrnHandlerTraits : Frame::HandlerTraits
{
    static constexpr const char *canonicalKey = "vrn";
    static constexpr Frame::Truncation truncation = Frame::Truncation::Fails;
    static constexpr const char *noDeviceMessage = "VrnHandler::canRead() called with no device";
    static bool readTest(QIODevice *device) { return ZipDoc::hasMimeType(device, ZipDoc::Vrn); }
};
using VrnHandler = ZipDocHandler<VrnHandlerTraits>;

struct OraHandlerTraits : Frame::HandlerTraits
{
    static constexpr const char *canonicalKey = "ora";
    static constexpr Frame::Truncation truncation = Frame::Truncation::Fails;
    static constexpr const char *noDeviceMessage = "OraHandler::canRead() called with no device";
    static bool readTest(QIODevice *device) { return ZipDoc::hasMimeType(device, ZipDoc::OpenRaster); }
};
using OraHandler = ZipDocHandler<OraHandlerTraits>;
