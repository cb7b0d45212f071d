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
    m_pieceStart = m_pieceEnd = 0;
    if (m_sequential) {
        if (position < m_devicePos || !Frame::skipExactly(m_device, position - m_devicePos))
            return nullptr;
    } else if (position > m_device->size() || (m_device->pos() != position && !m_device->seek(position))) {
        return nullptr;
    }
    m_devicePos = position;
    const qint64 ahead = std::max(n, std::min(PieceBytes, limit - position));
    // On a random-access device a piece beyond the device's end is not asked for.
    const qint64 size = m_sequential ? ahead : std::min(ahead, std::max(n, m_device->size() - position));
    m_piece.resize(qsizetype(size));
    qint64 got = 0;
    while (got < size) {
        const qint64 r = m_device->read(m_piece.data() + got, size - got);
        if (r <= 0)
            break;
        got += r;
    }
    m_devicePos += got;
    if (got < n)
        return nullptr;
    m_pieceStart = position;
    m_pieceEnd = position + got;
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

ChannelRowDecoder::ChannelRowDecoder(RowInput &input, const RowLayout &layout)
    : m_input(input)
    , m_layout(layout)
    , m_row(layout.rowBytes + PackBitsSlack, '\0')
{
    if (layout.compression == PackBits)
        m_work = QByteArray(layout.rowBytes + PackBitsSlack, '\0');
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

const uchar *ChannelRowDecoder::next(quint32 count, uchar *into)
{
    auto *row = reinterpret_cast<uchar *>(m_row.data());
    if (isZip(m_layout.compression)) {
        if (!inflateRow(row))
            return nullptr;
        if (m_layout.compression == ZipPrediction)
            unpredictRow(row, m_layout.width, m_layout.depth, m_scratch);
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
        if (!unpackBitsInto(packed, count, into, m_layout.rowBytes, &produced))
            return nullptr;
        m_shortRows |= produced < m_layout.rowBytes;
        return into;
    }
    // The row is decoded in the work buffer; a whole row becomes the row by a swap, and a short
    // one takes its bytes over the rest of the row before it.
    auto *work = reinterpret_cast<uchar *>(m_work.data());
    if (!unpackBitsInto(packed, count, work, m_layout.rowBytes, &produced))
        return nullptr;
    if (produced == m_layout.rowBytes) {
        std::swap(m_row, m_work);
    } else {
        m_shortRows = true;
        std::memcpy(row, work, size_t(produced));
    }
    return reinterpret_cast<const uchar *>(m_row.constData());
}

bool ChannelRowDecoder::pass(quint32 count)
{
    if (isZip(m_layout.compression))
        return inflateRow(reinterpret_cast<uchar *>(m_row.data())) != nullptr;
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
