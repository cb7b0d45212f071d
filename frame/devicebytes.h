// SPDX-License-Identifier: MIT
// The rest of a device's data as one block of memory, for readers that need random access to
// it (row tables with offsets). An in-memory QBuffer is viewed in place, without a copy; any
// other device is read to its end. Either way the device is left at its end.
#pragma once

#include <QByteArray>
#include <QIODevice>

namespace Frame {

class DeviceBytes
{
public:
    explicit DeviceBytes(QIODevice *device);

    const uchar *data() const { return m_data; }
    qsizetype size() const { return m_size; }

    // When device is a readable QBuffer (what QImage::fromData and in-memory readers use), its
    // whole data (shared, not copied) and the position of the next byte in it; false otherwise.
    // The device is not moved.
    static bool viewInPlace(QIODevice *device, QByteArray *data, qsizetype *pos);

    // The rest of the device's data as a byte array, leaving the device at its end: an
    // in-memory QBuffer read from its start shares its data instead of copying it.
    static QByteArray readRemaining(QIODevice *device);

private:
    QByteArray m_bytes; // the buffer's own data (shared) or what was read
    const uchar *m_data = nullptr;
    qsizetype m_size = 0;
};

} // namespace Frame
