// A buffered byte source over a QIODevice for decoders that take their input a byte or a few
// bytes at a time (run-length streams). It reads the device in chunks, so the per-byte cost is
// an inline compare instead of a device call, and it never runs past what the device gave.
//
// The device is read ahead of what the decoder consumed; restoreDevicePosition() seeks a
// random-access device back to the first byte not consumed, so that whatever follows the image
// is where a caller expects it. On a sequential device the read-ahead is lost.
#pragma once

#include <QByteArray>
#include <QIODevice>

#include <cstring>

namespace Frame {

class DeviceReader
{
public:
    explicit DeviceReader(QIODevice *device, qsizetype chunkSize = 65536);

    // True when every byte the device had has been consumed.
    bool atEnd() { return m_pos == m_end && !refill(); }

    // The next byte, or -1 at the end of the data.
    int getByte()
    {
        if (m_pos == m_end && !refill())
            return -1;
        return m_data[m_pos++];
    }

    // Gives back the byte the last successful getByte() returned.
    void ungetByte()
    {
        if (m_pos > 0)
            --m_pos;
    }

    // Copies up to count bytes to out; returns how many arrived (fewer only at the end).
    qsizetype read(void *out, qsizetype count);

    // Drops up to count bytes; returns how many were dropped.
    qsizetype skip(qsizetype count);

    // Seeks a random-access device to the first byte not consumed; false when the seek fails.
    bool restoreDevicePosition();

private:
    bool refill();

    QIODevice *m_device;
    QByteArray m_buffer;
    const uchar *m_data = nullptr;
    qsizetype m_chunkSize;
    qsizetype m_pos = 0;
    qsizetype m_end = 0;
    bool m_deviceDone = false;
};

} // namespace Frame
