/*
 * Serves small reads from a chunk held in memory. Consuming bytes moves m_pos towards m_end, and
 * refill() replaces the chunk once the two meet. The gap between them also tells
 * restoreDevicePosition() how far the device has run ahead.
 */
#include "frame/devicereader.h"

#include <algorithm>

namespace Frame {

DeviceReader::DeviceReader(QIODevice *device, qsizetype chunkSize)
    : m_device(device)
    , m_chunkSize(std::max<qsizetype>(chunkSize, 16))
{ }

bool DeviceReader::refill()
{
    if (m_deviceDone || !m_device)
        return false;
    if (m_buffer.size() != m_chunkSize)
        m_buffer.resize(m_chunkSize);
    const qint64 got = m_device->read(m_buffer.data(), m_chunkSize);
    m_data = reinterpret_cast<const uchar *>(m_buffer.constData());
    m_pos = 0;
    // A failed read counts as 0 bytes, so callers see it as the end of the data, and m_deviceDone
    // stops further attempts.
    m_end = got > 0 ? qsizetype(got) : 0;
    if (got <= 0)
        m_deviceDone = true;
    return m_end > 0;
}

qsizetype DeviceReader::read(void *out, qsizetype count)
{
    auto *dst = static_cast<uchar *>(out);
    qsizetype done = 0;
    while (done < count) {
        if (m_pos == m_end && !refill())
            break;
        const qsizetype n = std::min(count - done, m_end - m_pos);
        std::memcpy(dst + done, m_data + m_pos, size_t(n));
        m_pos += n;
        done += n;
    }
    return done;
}

qsizetype DeviceReader::skip(qsizetype count)
{
    qsizetype done = 0;
    while (done < count) {
        if (m_pos == m_end && !refill())
            break;
        const qsizetype n = std::min(count - done, m_end - m_pos);
        m_pos += n;
        done += n;
    }
    return done;
}

bool DeviceReader::restoreDevicePosition()
{
    if (!m_device || m_device->isSequential())
        return false;
    // After a 100-byte chunk with 30 bytes consumed, 70 are unread and the device goes back from
    // 100 to 30.
    const qsizetype unread = m_end - m_pos;
    if (unread == 0)
        return true;
    const bool ok = m_device->seek(m_device->pos() - unread);
    // Drops the rest of the chunk, even when the seek failed; the next read refills from the
    // device.
    m_pos = m_end;
    return ok;
}

} // namespace Frame
