// SPDX-License-Identifier: MIT
#pragma once

#include "frame/handlerbase.h"
#include "frame/scaledsize.h"
#include "xcf/xcfformat.h"

#include <QSize>

// Lets the shared handler base recognise an XCF document and learn its canvas size without
// decoding a layer, while XCFHandler reads the composite through XcfReader and scales it. The two
// meet in the header value: read() clears it first and sets it once a composite is in, to the
// canvas size even where the pixels came reduced.
struct XcfHandlerTraits : Frame::HandlerTraits
{
    // The size of the last image read, or of the canvas as peeked; invalid until then.
    using Header = QSize;
    static constexpr const char *canonicalKey = "xcf";
    static constexpr Frame::Truncation truncation = Frame::Truncation::Fails;
    static constexpr const char *noDeviceMessage = "XCFHandler::canRead() called with no device";
    static const QLoggingCategory &logCategory() { return XCFPLUGIN(); }
    static constexpr QtMsgType noDeviceLevel = QtDebugMsg;
    static bool readTest(QIODevice *device);
    static bool offers(QImageIOHandler::ImageOption option) { return option == QImageIOHandler::Size; }
    // peekHeader() passes on zero or negative sides unchecked, and read() leaves an invalid size
    // after a failure; both count as no header here.
    static bool holdsHeader(const Header &size) { return size.width() > 0 && size.height() > 0; }
    static bool peekHeader(QIODevice *device, Header *size);
    static QVariant headerOption(const Header &size, QImageIOHandler::ImageOption) { return size; }
};

class XCFHandler : public Frame::WithScaledSize<Frame::HeaderHandler<XcfHandlerTraits>>
{
public:
    XCFHandler() = default;

    bool read(QImage *image) override;
    // Documents are not written.
    bool write(const QImage &image) override;
};
