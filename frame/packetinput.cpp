// SPDX-License-Identifier: MIT
#include "frame/packetinput.h"

#include "frame/devicebytes.h"

#include <algorithm>
#include <cstring>

namespace Frame {

// Each read from the device asks for at least this much.
constexpr qsizetype ChunkSize = 64 * 1024;

// Sets up the window m_pos to m_end over m_buffer. A device viewed in place fills it at once;
// otherwise it starts empty and the first need() for data reaches fill().
PacketInput::PacketInput(QIODevice *device)
    : m_device(device)
{
    qsizetype pos = 0;
    if (DeviceBytes::viewInPlace(device, &m_buffer, &pos)) {
        m_inPlace = true;
        m_start = m_pos = pos;
        m_end = m_buffer.size();
    }
}

PacketInput::~PacketInput()
{
    giveBack();
}

const uchar *PacketInput::fill(qsizetype count)
{
    // The in-place view already holds all the data, so nothing more can be read for a longer
    // packet.
    if (m_inPlace || count < 0) {
        m_failed = true;
        return nullptr;
    }
    const qsizetype kept = m_end - m_pos;
    const qsizetype capacity = std::max(count, ChunkSize);
    if (m_buffer.size() < capacity)
        m_buffer.resize(capacity);
    uchar *buffer = reinterpret_cast<uchar *>(m_buffer.data());
    // Unread bytes move to the front before new ones are appended; the ranges may overlap, hence
    // memmove.
    std::memmove(buffer, buffer + m_pos, size_t(kept));
    m_pos = 0;
    m_end = kept;
    // One read may deliver less than asked, so reading goes on until the packet is complete or
    // nothing comes.
    while (m_end < count) {
        const qint64 got = m_device->read(reinterpret_cast<char *>(buffer) + m_end, capacity - m_end);
        if (got <= 0)
            break;
        m_end += qsizetype(got);
    }
    // The bytes gathered so far stay in the window, so giveBack() can still return them.
    if (m_end < count) {
        m_failed = true;
        return nullptr;
    }
    return buffer;
}

void PacketInput::giveBack()
{
    if (m_inPlace) {
        // Viewing in place leaves the device to be moved here: m_start 10 and m_pos 34 advance it
        // by 24.
        m_device->seek(m_device->pos() + (m_pos - m_start));
        return;
    }
    const qsizetype unused = m_end - m_pos;
    if (unused <= 0)
        return;
    if (m_device->isSequential()) {
        for (qsizetype i = m_end; i > m_pos; --i)
            m_device->ungetChar(char(data()[i - 1]));
    } else {
        m_device->seek(m_device->pos() - unused);
    }
}

} // namespace Frame
