// SPDX-License-Identifier: MIT
#include "avif/avifinput.h"

#include <QIODevice>
#include <QtEndian>

#include <algorithm>
#include <limits>

namespace AVIF {

// libavif asks for a box header of a few bytes before each box: what the window reads at least.
constexpr qsizetype SmallestRead = 4096;

DeviceIO::DeviceIO()
    : m_io()
{
    m_io.read = &DeviceIO::read;
    m_io.data = this;
    // Not persistent: libavif copies the coded data of a frame, and the block is reused.
    m_io.persistent = AVIF_FALSE;
}

void DeviceIO::open(QIODevice *device)
{
    const qint64 size = device->size() - device->pos();
    m_size = size > 0 ? quint64(size) : 0;
    // libavif checks the extents of boxes and items against this before it allocates for them.
    m_io.sizeHint = m_size;
    m_window.emplace(device, Frame::InputWindow::Leave::ReadAhead, Frame::InputWindow::InMemory::Copy, SmallestRead);
}

const uchar *DeviceIO::block(quint64 offset, qsizetype count)
{
    if (!m_window->moveTo(qint64(offset)))
        return nullptr;
    return m_window->need(count);
}

avifResult DeviceIO::read(avifIO *io, uint32_t readFlags, uint64_t offset, size_t size, avifROData *out)
{
    auto *self = static_cast<DeviceIO *>(io->data);
    // No read flags are defined; libavif's own readers refuse any, and so does this one.
    if (readFlags != 0 || offset > self->m_size)
        return AVIF_RESULT_IO_ERROR;
    // A range past the end is cut at the end, as libavif expects; so a size declared by the
    // file never makes the block larger than the file.
    const quint64 available = self->m_size - offset;
    const quint64 count = std::min<quint64>(size, available);
    if (count > quint64(std::numeric_limits<qsizetype>::max()))
        return AVIF_RESULT_IO_ERROR;
    if (count == 0) {
        // Not null: libavif may hand the pointer to memcpy with the size 0.
        static const uint8_t nothing = 0;
        out->data = &nothing;
        out->size = 0;
        return AVIF_RESULT_OK;
    }
    const uchar *bytes = self->block(offset, qsizetype(count));
    if (!bytes)
        return AVIF_RESULT_IO_ERROR;
    out->data = bytes;
    out->size = size_t(count);
    return AVIF_RESULT_OK;
}

bool DeviceIO::hasCompatibleFileType()
{
    // The test looks at the first box only. Its size is the first 32 bits, or the 64 bits
    // after the type when those are 1; 0 means it runs to the end of the file.
    constexpr quint64 HeaderBytes = 16;
    const qsizetype headBytes = qsizetype(std::min(HeaderBytes, m_size));
    const uchar *head = block(0, headBytes);
    if (!head)
        return false;
    quint64 boxSize = headBytes >= 4 ? qFromBigEndian<quint32>(head) : 0;
    if (boxSize == 1 && headBytes >= qsizetype(HeaderBytes))
        boxSize = qFromBigEndian<quint64>(head + 8);
    // A box larger than the file fails the test on the whole file too.
    if (boxSize > m_size)
        return false;
    const qsizetype count = qsizetype(boxSize == 0 ? m_size : std::max(boxSize, quint64(headBytes)));
    const uchar *box = block(0, count);
    if (!box)
        return false;
    const avifROData data = { box, size_t(count) };
    const bool compatible = avifPeekCompatibleFileType(&data);
    releaseBlock();
    return compatible;
}

} // namespace AVIF
