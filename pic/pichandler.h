// SPDX-License-Identifier: MIT
#pragma once

#include "frame/handlerbase.h"
#include "frame/scaledsize.h"
#include "pic/picformat.h"

#include <QDataStream>
#include <QImageIOHandler>

struct PicHandlerTraits : Frame::HandlerTraits
{
    static constexpr const char *canonicalKey = "pic";
    static constexpr Frame::Truncation truncation = Frame::Truncation::Fails;
    // A missing device fails silently.
    static constexpr const char *noDeviceMessage = nullptr;
    static bool readTest(QIODevice *device);
};

class SoftimagePICHandler : public Frame::WithScaledSize<Frame::TestedHandler<PicHandlerTraits>>
{
    using Base = Frame::WithScaledSize<Frame::TestedHandler<PicHandlerTraits>>;

public:
    SoftimagePICHandler() = default;

    bool read(QImage *image) override;
    bool write(const QImage &image) override;

    bool supportsOption(ImageOption option) const override;
    QVariant option(ImageOption option) const override;
    void setOption(ImageOption option, const QVariant &value) override;

    enum HeaderState { Failed = 0, HeaderPending = 1, HeaderRead = 2, ChannelsRead = 3 };

private:
    bool readPicHeader() const;
    bool readChannelRecords() const;

    // Parse state: the header and records are read at most once per image, by read() or by
    // whichever option() call needs them first.
    mutable HeaderState m_headerState = HeaderPending;
    mutable QDataStream m_stream;
    mutable PIC::Header m_header;
    mutable QList<PIC::ChannelRecord> m_channels;

    // Writer settings.
    bool m_compressOutput = true;
    QByteArray m_description;
};
