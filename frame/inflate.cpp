// SPDX-License-Identifier: MIT
#include "frame/inflate.h"

#include <QIODevice>

#include <zlib.h>

#include <algorithm>
#include <limits>

namespace Frame {

InflateResult inflateExactly(const uchar *in, qsizetype inSize, uchar *out, qsizetype outSize)
{
    if (inSize < 0 || outSize < 0)
        return InflateResult::Corrupt;
    z_stream stream {};
    if (inflateInit(&stream) != Z_OK)
        return InflateResult::Corrupt;

    // zlib counts in uInt: both sides are handed over in pieces it can hold.
    constexpr qsizetype Step = std::numeric_limits<uInt>::max();
    qsizetype inLeft = inSize;
    qsizetype outLeft = outSize;
    stream.next_in = const_cast<Bytef *>(in);
    stream.next_out = out;
    // Once the output is full, one byte of room tells a stream that ends there from one that
    // would go on.
    uchar probe = 0;
    bool probing = false;
    InflateResult result;
    for (;;) {
        if (stream.avail_in == 0 && inLeft > 0) {
            stream.avail_in = uInt(std::min(inLeft, Step));
            inLeft -= stream.avail_in;
        }
        if (!probing && stream.avail_out == 0) {
            if (outLeft > 0) {
                stream.avail_out = uInt(std::min(outLeft, Step));
                outLeft -= stream.avail_out;
            } else {
                probing = true;
                stream.next_out = &probe;
                stream.avail_out = 1;
            }
        }
        const int status = inflate(&stream, Z_NO_FLUSH);
        if (probing && stream.avail_out == 0) {
            result = InflateResult::Long;
            break;
        }
        if (status == Z_STREAM_END) {
            result = probing || (stream.avail_out == 0 && outLeft == 0) ? InflateResult::Ok : InflateResult::Short;
            break;
        }
        if (status != Z_OK && status != Z_BUF_ERROR) {
            result = InflateResult::Corrupt;
            break;
        }
        if (stream.avail_in == 0 && inLeft == 0 && stream.avail_out > 0) {
            // All input taken, room left and the stream has not ended: it is cut.
            result = InflateResult::Short;
            break;
        }
    }
    inflateEnd(&stream);
    return result;
}

// Input is read in pieces of this size: large enough that refills (and the seeks before them)
// are rare, small enough to stay a fixed cost.
constexpr qint64 InputPiece = 64 * 1024;

InflateStream::InflateStream(QIODevice *device, qint64 start, qint64 inputLength)
    : m_device(device)
    , m_zs(std::make_unique<z_stream_s>())
    , m_inputPos(start)
    , m_inputLeft(inputLength < 0 ? std::numeric_limits<qint64>::max() : inputLength)
{
    *m_zs = z_stream {};
    if (!m_device || inflateInit(m_zs.get()) != Z_OK) {
        m_result = InflateResult::Corrupt;
        m_zs.reset();
    }
}

InflateStream::~InflateStream()
{
    if (m_zs)
        inflateEnd(m_zs.get());
}

bool InflateStream::refill()
{
    if (m_inputLeft <= 0)
        return false;
    // A sequential device has no positions to go back to: its stream just reads on.
    if (!m_device->isSequential() && m_device->pos() != m_inputPos && !m_device->seek(m_inputPos))
        return false;
    m_input.resize(qsizetype(std::min(m_inputLeft, InputPiece)));
    const qint64 got = m_device->read(m_input.data(), m_input.size());
    if (got <= 0)
        return false;
    m_inputPos += got;
    m_inputLeft -= got;
    m_zs->next_in = reinterpret_cast<Bytef *>(m_input.data());
    m_zs->avail_in = uInt(got);
    return true;
}

bool InflateStream::read(uchar *out, qsizetype n)
{
    if (m_result != InflateResult::Ok || n < 0)
        return false;
    constexpr qsizetype Step = std::numeric_limits<uInt>::max();
    while (n > 0) {
        if (m_ended) {
            m_result = InflateResult::Short;
            return false;
        }
        if (m_zs->avail_in == 0 && !refill()) {
            m_result = InflateResult::Short;
            return false;
        }
        const uInt room = uInt(std::min(n, Step));
        m_zs->next_out = out;
        m_zs->avail_out = room;
        const int status = inflate(m_zs.get(), Z_NO_FLUSH);
        const qsizetype produced = qsizetype(room - m_zs->avail_out);
        out += produced;
        n -= produced;
        if (status == Z_STREAM_END) {
            m_ended = true;
        } else if (status != Z_OK && status != Z_BUF_ERROR) {
            m_result = InflateResult::Corrupt;
            return false;
        }
    }
    return true;
}

bool InflateStream::skip(qint64 n)
{
    uchar scratch[16384];
    while (n > 0) {
        const qsizetype piece = qsizetype(std::min<qint64>(n, sizeof scratch));
        if (!read(scratch, piece))
            return false;
        n -= piece;
    }
    return true;
}

InflateResult InflateStream::finish()
{
    if (m_result != InflateResult::Ok || m_ended)
        return m_result;
    // One byte of room tells a stream that ends here from one that goes on.
    uchar probe = 0;
    if (read(&probe, 1))
        return m_result = InflateResult::Long;
    // The stream ended without giving another byte: that is the expected end, unless its input
    // ran out or it is damaged.
    if (m_ended && m_result == InflateResult::Short)
        return m_result = InflateResult::Ok;
    return m_result;
}

} // namespace Frame
