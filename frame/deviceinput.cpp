// SPDX-License-Identifier: MIT
#include "frame/deviceinput.h"

#include <algorithm>

namespace Frame {

// From this size on, a read that finds the buffer empty goes to the device directly: one copy
// instead of two, and no gain from buffering.
constexpr qsizetype DirectReadSize = 4096;

DeviceInput::DeviceInput(QIODevice *device, qsizetype chunkSize)
    : m_device(device)
    , m_chunkSize(std::max<qsizetype>(chunkSize, 16))
{
    m_storage.resize(m_chunkSize);
    m_buffer = reinterpret_cast<uchar *>(m_storage.data());
    if (!m_device)
        m_eof = true;
}

bool DeviceInput::refill()
{
    if (m_pos < m_end)
        return true;
    m_pos = m_end = 0;
    if (m_eof || m_error)
        return false;
    const qint64 got = m_device->read(reinterpret_cast<char *>(m_buffer), m_chunkSize);
    if (got < 0) {
        m_error = true;
        return false;
    }
    if (got == 0) {
        // A device with nothing more to give; a sequential device may still be waiting for
        // data, but readers here work on what has arrived.
        m_eof = true;
        return false;
    }
    m_end = qsizetype(got);
    return true;
}

qsizetype DeviceInput::readSlow(uchar *out, qsizetype count)
{
    qsizetype done = 0;
    while (done < count) {
        if (m_pos == m_end) {
            // Large requests go straight to the caller's memory once the buffer is drained.
            if (count - done >= std::min<qsizetype>(m_chunkSize, DirectReadSize) && !m_eof && !m_error) {
                const qint64 got = m_device->read(reinterpret_cast<char *>(out + done), count - done);
                if (got < 0) {
                    m_error = true;
                    break;
                }
                if (got == 0) {
                    m_eof = true;
                    break;
                }
                done += qsizetype(got);
                continue;
            }
            if (!refill())
                break;
        }
        const qsizetype n = std::min(count - done, m_end - m_pos);
        std::memcpy(out + done, m_buffer + m_pos, size_t(n));
        m_pos += n;
        done += n;
    }
    return done;
}

qsizetype DeviceInput::skip(qsizetype count)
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

} // namespace Frame
