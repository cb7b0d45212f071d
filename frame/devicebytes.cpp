// SPDX-License-Identifier: MIT
#include "frame/devicebytes.h"

#include <QBuffer>

namespace Frame {

// Gives readers the rest of a device as one block. Both the constructor and readRemaining try
// viewInPlace first and fall back to readAll(), for instance for a QBuffer not open for reading;
// they move the device to its end themselves, since viewInPlace leaves it alone.
bool DeviceBytes::viewInPlace(QIODevice *device, QByteArray *data, qsizetype *pos)
{
    auto *buffer = qobject_cast<QBuffer *>(device);
    if (!buffer || !buffer->isReadable())
        return false;
    // pos() counts what the device has buffered ahead, so it is the position in the data.
    const qint64 at = buffer->pos();
    const QByteArray &bytes = buffer->data();
    if (at < 0 || at > bytes.size())
        return false;
    *data = bytes;
    *pos = qsizetype(at);
    return true;
}

DeviceBytes::DeviceBytes(QIODevice *device)
{
    if (!device)
        return;
    qsizetype pos = 0;
    if (viewInPlace(device, &m_bytes, &pos)) {
        // Points into m_bytes, which keeps the shared data alive: 100 bytes at position 30 give a
        // view of 70.
        m_data = reinterpret_cast<const uchar *>(m_bytes.constData()) + pos;
        m_size = m_bytes.size() - pos;
        device->seek(m_bytes.size());
        return;
    }
    m_bytes = device->readAll();
    m_data = reinterpret_cast<const uchar *>(m_bytes.constData());
    m_size = m_bytes.size();
}

QByteArray DeviceBytes::readRemaining(QIODevice *device)
{
    if (!device)
        return QByteArray();
    QByteArray bytes;
    qsizetype pos = 0;
    if (viewInPlace(device, &bytes, &pos)) {
        device->seek(bytes.size());
        return pos == 0 ? bytes : bytes.mid(pos);
    }
    return device->readAll();
}

} // namespace Frame
