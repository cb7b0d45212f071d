// SPDX-License-Identifier: MIT
#include "psd/psdrows.h"
#include "psd/psdzip.h"

#include "frame/deviceread.h"
#include "frame/inflate.h"
#include "frame/limits.h"

#include <QBuffer>

#include <algorithm>
#include <cstring>
#include <utility>

namespace PSD {

namespace {

// What a take reads ahead at most, besides a row longer than this.
constexpr qint64 PieceBytes = 64 * 1024;

// What an open zlib stream keeps: its piece of input (64 KiB) and zlib's state with its 32 KiB
// window.
constexpr qint64 InflateHeldBytes = (64 + 48) * 1024;

} // namespace

// ---- Input -----------------------------------------------------------------------------------

RowInput::RowInput(QIODevice *device, qint64 position)
    : m_device(device)
    , m_sequential(device->isSequential())
    , m_devicePos(position)
{
    // A buffer's bytes are taken where they are, without a copy.
    if (const auto *buffer = qobject_cast<const QBuffer *>(device); buffer && !m_sequential)
        m_memory = &buffer->data();
}

bool RowInput::reaches(qint64 position) const
{
    if (!m_sequential)
        return position >= 0 && position <= (m_memory ? m_memory->size() : m_device->size());
    return position >= m_devicePos || (position >= m_pieceStart && position <= m_pieceEnd);
}

const uchar *RowInput::take(qint64 position, qint64 n, qint64 limit)
{
    if (n < 0 || position < 0)
        return nullptr;
    if (m_memory) {
        if (position > m_memory->size() || n > m_memory->size() - position)
            return nullptr;
        return reinterpret_cast<const uchar *>(m_memory->constData()) + position;
    }
    if (position >= m_pieceStart && n <= m_pieceEnd - position)
        return reinterpret_cast<const uchar *>(m_piece.constData()) + (position - m_pieceStart);
    return fill(position, n, limit);
}

const uchar *RowInput::fill(qint64 position, qint64 n, qint64 limit)
{
    if (n > Frame::MaxBlockBytes)
        return nullptr;
    qint64 kept = 0;
    if (m_sequential) {
        // What the piece holds from position on is kept: a pipe cannot give it again.
        if (position >= m_pieceStart && position < m_pieceEnd) {
            kept = m_pieceEnd - position;
            std::memmove(m_piece.data(), m_piece.constData() + (position - m_pieceStart), size_t(kept));
        } else if (position < m_devicePos || !Frame::skipExactly(m_device, position - m_devicePos)) {
            m_pieceStart = m_pieceEnd = 0;
            return nullptr;
        }
    } else if (position > m_device->size() || (m_device->pos() != position && !m_device->seek(position))) {
        m_pieceStart = m_pieceEnd = 0;
        return nullptr;
    }
    const qint64 ahead = std::max(n, std::min(PieceBytes, limit - position));
    // On a random-access device a piece beyond the device's end is not asked for.
    const qint64 size = m_sequential ? ahead : std::min(ahead, std::max(n, m_device->size() - position));
    m_piece.resize(qsizetype(size));
    qint64 got = kept;
    while (got < size) {
        const qint64 r = m_device->read(m_piece.data() + got, size - got);
        if (r <= 0)
            break;
        got += r;
    }
    m_devicePos = position + got;
    m_pieceStart = position;
    m_pieceEnd = position + got;
    if (got < n)
        return nullptr;
    return reinterpret_cast<const uchar *>(m_piece.constData());
}

bool RowInput::settle(qint64 position)
{
    if (m_memory)
        return m_device->pos() == position || m_device->seek(position);
    if (m_sequential) {
        if (position < m_devicePos || !Frame::skipExactly(m_device, position - m_devicePos))
            return false;
        m_devicePos = position;
        return true;
    }
    m_devicePos = position;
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
