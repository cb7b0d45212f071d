// SPDX-License-Identifier: MIT
// Buffered reading from a QIODevice for pixel loops. Readers that take their data a byte or a
// packet at a time (run-length decoders) read through this instead of calling the device, or a
// QDataStream, for every byte. It reads the device in chunks, so the device ends up past the
// bytes consumed; that suits readers of single-image files that read to the end.
//
// A short read at the end of the data is not an error: read() returns fewer bytes and atEnd()
// becomes true. error() is true only when the device itself reported a failure.
#pragma once

#include <QByteArray>
#include <QIODevice>

#include <cstring>

namespace Frame {

class DeviceInput
{
public:
    explicit DeviceInput(QIODevice *device, qsizetype chunkSize = 64 * 1024);

    // True when no byte is left: the device has no more data or reported an error.
    bool atEnd()
    {
        return m_pos == m_end && !refill();
    }
    bool error() const { return m_error; }

    // The next byte, or -1 at the end of the data.
    int getByte()
    {
        if (m_pos == m_end && !refill())
            return -1;
        return m_buffer[m_pos++];
    }

    // Copies up to count bytes to out; returns how many were copied (fewer only at the end).
    qsizetype read(void *out, qsizetype count)
    {
        if (count <= 0)
            return 0;
        if (count <= m_end - m_pos) {
            std::memcpy(out, m_buffer + m_pos, size_t(count));
            m_pos += count;
            return count;
        }
        return readSlow(static_cast<uchar *>(out), count);
    }

    // Skips up to count bytes; returns how many were skipped.
    qsizetype skip(qsizetype count);

    // The bytes buffered and not yet consumed; consume(n) takes n of them. Lets a decoder work
    // on the buffer directly. available() may be 0 before the first refill.
    const uchar *data() const { return m_buffer + m_pos; }
    qsizetype available() const { return m_end - m_pos; }
    void consume(qsizetype count) { m_pos += count; }
    // Reads more data from the device; false at the end of the data or on a device error.
    bool refill();

private:
    qsizetype readSlow(uchar *out, qsizetype count);

    QIODevice *m_device;
    QByteArray m_storage;
    uchar *m_buffer = nullptr;
    qsizetype m_chunkSize;
    qsizetype m_pos = 0;
    qsizetype m_end = 0;
    bool m_eof = false;
    bool m_error = false;
};

} // namespace Frame
