// SPDX-License-Identifier: MIT
#include "pic/pichandler.h"

#include "frame/imagehelpers.h"
#include "frame/peek.h"

#include <QDebug>
#include <QSize>
#include <QStringList>
#include <QVariant>

// Recognises, reads and writes Softimage PIC images for Qt, leaving the byte format to the PIC
// functions and keeping only the parse state and writer settings here. Reading goes forward
// through one stream: header, then channel records, then rows, with m_headerState recording how
// far it has got. Option queries may advance the first two stages before read() does, and read()
// continues from there. A finished image sets the state back to pending so that the next one in
// the stream can be parsed; a failed parse stays failed. Writing uses none of this state.
bool PicHandlerTraits::readTest(QIODevice *device)
{
    return PIC::hasMagic(Frame::peekHead(device, 4));
}

bool SoftimagePICHandler::readPicHeader() const
{
    if (m_headerState != HeaderPending)
        return m_headerState != Failed;
    // Set before any work, so every early return below leaves the failure recorded and later calls
    // do not parse again.
    m_headerState = Failed;
    QIODevice *dev = device();
    // Nothing to parse on a missing or write-only device; asking it to read would only warn.
    if (!dev || !dev->isReadable())
        return false;
    m_stream.setDevice(dev);
    // QDataStream keeps its first error until reset, so one left from earlier use would spoil this
    // header.
    m_stream.resetStatus();
    m_stream.setByteOrder(QDataStream::BigEndian);
    // The header's floats take 4 bytes; at the default double precision the stream would read 8
    // for each and shift every later field.
    m_stream.setFloatingPointPrecision(QDataStream::SinglePrecision);
    if (PIC::readHeader(m_stream, &m_header))
        m_headerState = HeaderRead;
    return m_headerState != Failed;
}

bool SoftimagePICHandler::readChannelRecords() const
{
    // The result is dropped because the state tells more: ChannelsRead returns true below without
    // touching the stream again.
    readPicHeader();
    if (m_headerState != HeaderRead)
        return m_headerState != Failed;
    m_headerState = Failed;
    if (!PIC::readChannelRecords(m_stream, &m_channels))
        return false;
    m_headerState = ChannelsRead;
    return true;
}

bool SoftimagePICHandler::read(QImage *image)
{
    if (!readChannelRecords())
        return false;
    for (const PIC::ChannelRecord &record : std::as_const(m_channels)) {
        if (record.size != 8) {
            qDebug() << "Channel size was" << record.size;
            m_headerState = Failed;
            return false;
        }
    }
    const QSize size(m_header.width, m_header.height);
    const QImage::Format format = PIC::imageFormat(m_channels);
    Frame::RowTarget target;
    // A failure here leaves the state at ChannelsRead, as no row has been consumed yet.
    if (!target.start(size, format, {}, scaledSize())) {
        qDebug() << "Failed to allocate image, invalid dimensions?" << size << format;
        return false;
    }
    if (!PIC::readRows(device(), m_channels, size, &target)) {
        m_headerState = Failed;
        return false;
    }
    // The rows are read: the next image in the stream may follow, whether or not this one can
    // be brought to the requested size.
    m_headerState = HeaderPending;
    QImage result = target.take();
    if (result.isNull() || !scaledSize().apply(&result))
        return false;
    *image = result;
    return true;
}

bool SoftimagePICHandler::write(const QImage &image)
{
    return device() && PIC::writeImage(device(), image, m_compressOutput, m_description);
}

bool SoftimagePICHandler::supportsOption(ImageOption option) const
{
    return option == Size || option == Description || option == CompressionRatio || option == ImageFormat
        || Base::supportsOption(option);
}

QVariant SoftimagePICHandler::option(ImageOption option) const
{
    // Answered before the header is parsed, so these queries do not move the device.
    if (Frame::ScaledSize::isOption(option))
        return Base::option(option);
    const bool haveHeader = readPicHeader();
    switch (option) {
    case Size:
        return haveHeader ? QVariant(QSize(m_header.width, m_header.height)) : QVariant();
    case Description:
        if (haveHeader && !m_header.comment.isEmpty())
            return QString(
                QStringLiteral("Description: ") + QString::fromUtf8(m_header.comment) + QStringLiteral("\n\n"));
        return QString();
    case CompressionRatio:
        return m_compressOutput;
    case ImageFormat:
        // Moves the device past the records to the first row, where read() picks up.
        if (!readChannelRecords())
            return QVariant();
        return int(PIC::imageFormat(m_channels));
    default:
        return QVariant();
    }
}

void SoftimagePICHandler::setOption(ImageOption option, const QVariant &value)
{
    switch (option) {
    case CompressionRatio:
        m_compressOutput = value.toBool();
        break;
    case Description: {
        // Texts come as "Key: value" parts separated by blank lines; the last "Description"
        // part is the one written.
        m_description.clear();
        static const QString key = QStringLiteral("Description: ");
        const QStringList parts = value.toString().split(QStringLiteral("\n\n"));
        for (const QString &part : parts) {
            // For example, "Title: A\n\nDescription: two  words" stores "two words"; without such
            // a part the description stays empty.
            if (part.startsWith(key))
                m_description = part.mid(key.size()).simplified().toUtf8();
        }
        break;
    }
    default:
        Base::setOption(option, value);
        break;
    }
}
