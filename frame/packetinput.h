// SPDX-License-Identifier: MIT
// Input for decoders that take whole packets: need(n) hands out the next n bytes in one
// contiguous piece, however the device delivers them, and advance(n) consumes them. An
// in-memory QBuffer is used in place; any other device is read in chunks into a buffer that
// grows to the largest packet asked for.
//
// Unlike Frame::DeviceInput, the device ends up exactly after the bytes consumed: what was read
// ahead and not used is given back when the input is destroyed (a seek back, or ungetChar on a
// sequential device), so that a stream holding several images can be read one after another.
#pragma once

#include <QByteArray>
#include <QIODevice>

namespace Frame {

class PacketInput
{
public:
    explicit PacketInput(QIODevice *device);
    ~PacketInput();
    PacketInput(const PacketInput &) = delete;
    PacketInput &operator=(const PacketInput &) = delete;

    // A pointer to the next count bytes, or null when the data ends first (failed() is then
    // true for good). The pointer stays valid until the next need().
    const uchar *need(qsizetype count)
    {
        if (m_end - m_pos >= count)
            return data() + m_pos;
        return fill(count);
    }
    void advance(qsizetype count) { m_pos += count; }
    // How many bytes need() hands out from now on without reading the device.
    qsizetype available() const { return m_end - m_pos; }
    bool failed() const { return m_failed; }

private:
    const uchar *data() const { return reinterpret_cast<const uchar *>(m_buffer.constData()); }
    const uchar *fill(qsizetype count);
    void giveBack();

    QIODevice *m_device;
    QByteArray m_buffer;
    bool m_inPlace = false;
    qsizetype m_start = 0;
    qsizetype m_pos = 0;
    qsizetype m_end = 0;
    bool m_failed = false;
};

} // namespace Frame
