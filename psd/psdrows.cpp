// SPDX-License-Identifier: MIT
#include "psd/psdrows.h"
#include "psd/psdzip.h"

#include "frame/deviceread.h"
#include "frame/inflate.h"
#include "frame/limits.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace PSD {

namespace {

// What an open zlib stream keeps: its piece of input (64 KiB) and zlib's state with its 32 KiB
// window.
constexpr qint64 InflateHeldBytes = (64 + 48) * 1024;

} // namespace

// ---- Input -----------------------------------------------------------------------------------

RowInput::RowInput(QIODevice *device, qint64 position)
    : m_device(device)
    , m_origin(device->isSequential() ? position : 0)
    , m_window(device, Frame::InputWindow::Leave::ReadAhead, Frame::InputWindow::InMemory::View)
{
    // The window counts from where the device stands when it first looks at it: a random-access
    // device from its first byte, so that the window's positions are the file's.
    if (!device->isSequential() && device->pos() != 0)
        device->seek(0);
    m_window.moveTo(0);
}

bool RowInput::reaches(qint64 position) const
{
    if (!m_device->isSequential())
        return position >= 0 && position <= m_device->size();
    return position >= m_origin;
}

const uchar *RowInput::take(qint64 position, qint64 n, qint64 limit)
{
    if (n < 0 || position < m_origin || n > Frame::MaxBlockBytes)
        return nullptr;
    // The limit first: on a pipe the way to position is read too, and never past it.
    m_window.clearLimit();
    m_window.setLimit(std::max(position + n, limit) - m_origin - m_window.consumed());
    if (!m_window.moveTo(position - m_origin))
        return nullptr;
    return m_window.need(n);
}

bool RowInput::settle(qint64 position)
{
    if (m_device->isSequential()) {
        if (position < m_origin)
            return false;
        m_window.clearLimit();
        m_window.setLimit(position - m_origin - m_window.consumed());
        return m_window.moveTo(position - m_origin);
    }
    return m_device->pos() == position || m_device->seek(position);
}

// ---- Decoder ---------------------------------------------------------------------------------

ChannelRowDecoder::ChannelRowDecoder(RowInput &input, const RowLayout &layout, RowScratch *shared)
    : m_input(input)
    , m_layout(layout)
    , m_shared(shared)
{
    // The row starts zeroed: a short PackBits first row must not show uninitialised memory.
    const qsizetype size = layout.rowBytes + PackBitsSlack;
    if (layout.compression == PackBits || (isZip(layout.compression) && !shared))
        m_row = QByteArray(size, '\0');
    if (layout.compression == PackBits && !shared)
        m_work = QByteArray(size, '\0');
}

qint64 ChannelRowDecoder::heldBytes() const
{
    return m_row.capacity() + m_work.capacity() + m_scratch.capacity() + (m_streamStarted ? InflateHeldBytes : 0);
}

ChannelRowDecoder::~ChannelRowDecoder() = default;

void ChannelRowDecoder::start(qint64 position, qint64 limit)
{
    m_pos = position;
    m_limit = limit;
}

void ChannelRowDecoder::startStream(qint64 position, qint64 length, qint64 skipBytes)
{
    m_streamStarted = true;
    m_streamStart = position;
    m_streamLength = length;
    m_skipBytes = skipBytes;
}

bool ChannelRowDecoder::openStream()
{
    if (m_inflate)
        return m_inflate->result() == Frame::InflateResult::Ok;
    m_inflate = std::make_unique<Frame::InflateStream>(m_input.device(), m_streamStart, m_streamLength);
    return m_inflate->skip(m_skipBytes);
}

const uchar *ChannelRowDecoder::inflateRow(uchar *row)
{
    if (!openStream() || !m_inflate->read(row, m_layout.rowBytes))
        return nullptr;
    return row;
}

uchar *ChannelRowDecoder::zipRow()
{
    if (!m_shared)
        return reinterpret_cast<uchar *>(m_row.data());
    m_shared->row.resize(m_layout.rowBytes);
    return reinterpret_cast<uchar *>(m_shared->row.data());
}

const uchar *ChannelRowDecoder::next(quint32 count, uchar *into)
{
    if (isZip(m_layout.compression)) {
        uchar *row = zipRow();
        if (!inflateRow(row))
            return nullptr;
        if (m_layout.compression == ZipPrediction)
            unpredictRow(row, m_layout.width, m_layout.depth, m_shared ? m_shared->predict : m_scratch);
        return row;
    }
    if (m_layout.compression == Raw) {
        const uchar *bytes = m_input.take(m_pos, m_layout.rowBytes, m_limit);
        if (bytes)
            m_pos += m_layout.rowBytes;
        return bytes;
    }
    if (count > Frame::MaxBlockBytes)
        return nullptr;
    const uchar *packed = m_input.take(m_pos, count, m_limit);
    if (!packed)
        return nullptr;
    m_pos += count;
    // The next row's bytes most often follow: asked for now, they arrive while this row is
    // decoded. A prefetch is a hint and never faults, wherever the address lies.
    const quintptr after = quintptr(packed) + count;
    for (quintptr k = 0; k < count; k += 64)
        __builtin_prefetch(reinterpret_cast<const void *>(after + k));
    qsizetype produced = 0;
    if (into) {
        if (!unpackBitsRow(packed, count, into, m_layout.rowBytes, &produced))
            return nullptr;
        m_shortRows |= produced < m_layout.rowBytes;
        return into;
    }
    // The row is decoded in the work buffer; a whole row becomes the row by a swap where the
    // buffer is the decoder's own, and a short one (or any, in shared room) takes its bytes over
    // the rest of the row before it.
    auto *row = reinterpret_cast<uchar *>(m_row.data());
    if (m_shared)
        m_shared->work.resize(m_layout.rowBytes + PackBitsSlack);
    auto *work = reinterpret_cast<uchar *>(m_shared ? m_shared->work.data() : m_work.data());
    if (!unpackBitsRow(packed, count, work, m_layout.rowBytes, &produced))
        return nullptr;
    if (produced == m_layout.rowBytes && !m_shared) {
        std::swap(m_row, m_work);
    } else {
        m_shortRows |= produced < m_layout.rowBytes;
        std::memcpy(row, work, size_t(produced));
    }
    return reinterpret_cast<const uchar *>(m_row.constData());
}

bool ChannelRowDecoder::pass(quint32 count)
{
    if (isZip(m_layout.compression))
        return inflateRow(zipRow()) != nullptr;
    const qint64 stored = m_layout.compression == Raw ? qint64(m_layout.rowBytes) : qint64(count);
    if (!m_input.reaches(m_pos + stored))
        return false;
    m_pos += stored;
    return true;
}

bool ChannelRowDecoder::streamEndsHere()
{
    return !m_inflate || m_inflate->finish() == Frame::InflateResult::Ok;
}

qint64 ChannelRowDecoder::streamPosition() const
{
    return m_inflate ? m_inflate->inputPosition() : m_streamStart;
}

} // namespace PSD
