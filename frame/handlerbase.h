// SPDX-License-Identifier: MIT
// The two shapes a handler takes, so that a handler class says only what its format adds.
//
// TestedHandler<Traits> gives the static read test with its "no device" message and the
// instance canRead() that sets the canonical key. Its traits say:
//
//     static constexpr const char *canonicalKey = "qoi";
//     static constexpr const char *noDeviceMessage = "QOIHandler::canRead() called with no device";
//                                    // or nullptr: a missing device fails silently
//     static bool readTest(QIODevice *device);  // the format's test, on a device that is there
//     static constexpr Frame::Truncation truncation = Frame::Truncation::Fails;
//                                    // what a file cut in its pixel data gives (truncation.h)
//
// HeaderHandler<Traits> adds the options that come from the file's header: a record cached by
// read() (which fills header()) or by the first option call that peeks it. Its traits add:
//
//     using Header = QOI::Header;               // value-initialised until something fills it
//     static bool holdsHeader(const Header &);  // the cached record answers options
//     static bool peekHeader(QIODevice *, Header *);  // fill it without moving the device;
//                                    // true when the record then answers options
//
// Traits derive from Frame::HandlerTraits for the usual answers, which they may restate: where
// the "no device" message goes (logCategory: Qt's default category; noDeviceLevel: a warning),
// the options offered (offers: Size and ImageFormat), options answered without a header
// (fixedOption: none) and the answers from the record (headerOption: its size() and
// imageFormat()).
#pragma once

#include "frame/pluginframe.h"
#include "frame/truncation.h"

#include <QImageIOHandler>
#include <QIODevice>
#include <QLoggingCategory>
#include <QVariant>

namespace Frame {

struct HandlerTraits
{
    static const QLoggingCategory &logCategory() { return *QLoggingCategory::defaultCategory(); }
    static constexpr QtMsgType noDeviceLevel = QtWarningMsg;
    static bool offers(QImageIOHandler::ImageOption option)
    {
        return option == QImageIOHandler::Size || option == QImageIOHandler::ImageFormat;
    }
    static QVariant fixedOption(QImageIOHandler::ImageOption) { return QVariant(); }
    // For a record with size() and imageFormat().
    template <typename Header>
    static QVariant headerOption(const Header &header, QImageIOHandler::ImageOption option)
    {
        if (option == QImageIOHandler::Size)
            return header.size();
        return QVariant::fromValue(header.imageFormat());
    }
};

template <typename Traits>
class TestedHandler : public QImageIOHandler
{
public:
    // Also the plug-in's capability test: it inspects the first bytes and never consumes them.
    static bool canRead(QIODevice *device)
    {
        if (!device) {
            if constexpr (Traits::noDeviceMessage != nullptr) {
                if constexpr (Traits::noDeviceLevel == QtDebugMsg)
                    qCDebug(Traits::logCategory, "%s", Traits::noDeviceMessage);
                else
                    qCWarning(Traits::logCategory, "%s", Traits::noDeviceMessage);
            }
            return false;
        }
        return Traits::readTest(device);
    }

    bool canRead() const override { return canReadAs(this, &TestedHandler::canRead, Traits::canonicalKey); }

    static constexpr Truncation truncation = Traits::truncation;
};

template <typename Traits>
class HeaderHandler : public TestedHandler<Traits>
{
public:
    using Header = typename Traits::Header;
    using ImageOption = QImageIOHandler::ImageOption;

    bool supportsOption(ImageOption option) const override { return Traits::offers(option); }

    QVariant option(ImageOption option) const override
    {
        if (!Traits::offers(option))
            return QVariant();
        const QVariant fixed = Traits::fixedOption(option);
        if (fixed.isValid())
            return fixed;
        if (!Traits::holdsHeader(m_header)) {
            QIODevice *device = this->device();
            if (!device || !Traits::peekHeader(device, &m_header))
                return QVariant();
        }
        return Traits::headerOption(m_header, option);
    }

protected:
    // The record read() parses into, which later option calls reuse.
    Header &header() const { return m_header; }

private:
    mutable Header m_header{};
};

} // namespace Frame
