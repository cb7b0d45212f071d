// SPDX-License-Identifier: MIT
#include "frame/deviceoutput.h"

#include <QFileDevice>

#include <algorithm>

namespace Frame {

// A device that accepts nothing this many times in a row makes no progress and counts as failed.
constexpr int MaxStalledWrites = 16;

DeviceOutput::DeviceOutput(QIODevice *device, qsizetype chunkSize)
    : m_device(device)
    , m_capacity(std::max<qsizetype>(chunkSize, 16))
{
    // m_buffer points into m_storage, so the storage must keep this size: a later resize could
    // move it and leave the pointer dangling.
    m_storage.resize(m_capacity);
    m_buffer = reinterpret_cast<uchar *>(m_storage.data());
    if (!m_device || !m_device->isWritable())
        fail(QStringLiteral("the device is not open for writing"));
}

void DeviceOutput::fail(const QString &fallback)
{
    // Only the first failure is recorded; later calls keep its reason.
    if (!m_ok)
        return;
    m_ok = false;
    // A device that sets no reason of its own answers Qt's "Unknown error".
    const QString reason = m_device ? m_device->errorString() : QString();
    m_error = reason.isEmpty() || reason == QLatin1String("Unknown error") ? fallback : reason;
}

bool DeviceOutput::writeAll(const uchar *data, qsizetype count)
{
    int stalled = 0;
    while (count > 0 && m_ok) {
        const qint64 written = m_device->write(reinterpret_cast<const char *>(data), count);
        if (written < 0) {
            fail(QStringLiteral("the device refused the data"));
            break;
        }
        // Any progress restarts the count, so only consecutive zero-byte writes add up to a stall.
        stalled = written == 0 ? stalled + 1 : 0;
        if (stalled >= MaxStalledWrites)
            fail(QStringLiteral("the device accepts no more data"));
        data += written;
        count -= qsizetype(written);
    }
    return m_ok;
}

void DeviceOutput::flushBuffer()
{
    if (m_len > 0 && m_ok)
        writeAll(m_buffer, m_len);
    // Cleared after a failure too, which drops the bytes and keeps room for later writes.
    m_len = 0;
}

void DeviceOutput::write(const void *data, qsizetype count)
{
    if (count <= 0)
        return;
    // An exact fit stays buffered: with capacity 16 and 10 bytes held, 6 more fill it, and the
    // next non-empty write flushes.
    if (count <= m_capacity - m_len) {
        std::memcpy(m_buffer + m_len, data, size_t(count));
        m_len += count;
        return;
    }
    // Earlier bytes must leave first, or a large block written directly below would overtake them.
    flushBuffer();
    if (count >= m_capacity) {
        if (m_ok)
            writeAll(static_cast<const uchar *>(data), count);
        return;
    }
    std::memcpy(m_buffer, data, size_t(count));
    m_len = count;
}

bool flushDevice(QIODevice *device)
{
    auto *file = qobject_cast<QFileDevice *>(device);
    // A null device also casts to null and so counts as flushed.
    return !file || file->flush();
}

bool DeviceOutput::finish()
{
    // Must precede the device flush, which cannot cover bytes still held here.
    flushBuffer();
    if (m_ok && !flushDevice(m_device))
        fail(QStringLiteral("the device refused the data"));
    return m_ok;
}

} // namespace Frame
