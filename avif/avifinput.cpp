// SPDX-License-Identifier: MIT
#include "avif/avifinput.h"

#include <QIODevice>
#include <QtEndian>

#include <algorithm>
#include <limits>

namespace AVIF {

DeviceInput::DeviceInput()
    : m_io()
{
    m_io.read = &DeviceInput::read;
    m_io.data = this;
    // Not persistent: libavif copies the coded data of a frame, and the block is reused.
    m_io.persistent = AVIF_FALSE;
}

void DeviceInput::open(QIODevice *device)
{
    m_device = device;
    m_start = device->pos();
    const qint64 size = device->size() - m_start;
    m_size = size > 0 ? quint64(size) : 0;
    // libavif checks the extents of boxes and items against this before it allocates for them.
    m_io.sizeHint = m_size;
}

bool DeviceInput::readBlock(quint64 offset, qsizetype count)
{
    if (!m_device->seek(m_start + qint64(offset)))
        return false;
    // A fresh block when the old one is too small: growing it would copy bytes nobody needs.
    if (m_block.capacity() < count)
        m_block = QByteArray(count, Qt::Uninitialized);
    else
        m_block.resize(count);
    qsizetype done = 0;
    while (done < count) {
        const qint64 got = m_device->read(m_block.data() + done, count - done);
        if (got <= 0)
            return false;
        done += qsizetype(got);
    }
    return true;
}

avifResult DeviceInput::read(avifIO *io, uint32_t readFlags, uint64_t offset, size_t size, avifROData *out)
{
    auto *self = static_cast<DeviceInput *>(io->data);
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
    if (!self->readBlock(offset, qsizetype(count)))
        return AVIF_RESULT_IO_ERROR;
    out->data = reinterpret_cast<const uint8_t *>(self->m_block.constData());
    out->size = size_t(count);
    return AVIF_RESULT_OK;
}

bool DeviceInput::hasCompatibleFileType()
{
    // The test looks at the first box only. Its size is the first 32 bits, or the 64 bits
    // after the type when those are 1; 0 means it runs to the end of the file.
    constexpr quint64 HeaderBytes = 16;
    const qsizetype headBytes = qsizetype(std::min(HeaderBytes, m_size));
    if (!readBlock(0, headBytes))
        return false;
    const auto *head = reinterpret_cast<const uchar *>(m_block.constData());
    quint64 boxSize = headBytes >= 4 ? qFromBigEndian<quint32>(head) : 0;
    if (boxSize == 1 && headBytes >= qsizetype(HeaderBytes))
        boxSize = qFromBigEndian<quint64>(head + 8);
    // A box larger than the file fails the test on the whole file too.
    if (boxSize > m_size)
        return false;
    const quint64 count = boxSize == 0 ? m_size : std::max(boxSize, quint64(headBytes));
    if (count > quint64(headBytes) && !readBlock(0, qsizetype(count)))
        return false;
    const avifROData data = { reinterpret_cast<const uint8_t *>(m_block.constData()), size_t(m_block.size()) };
    const bool compatible = avifPeekCompatibleFileType(&data);
    releaseBlock();
    return compatible;
}

} // namespace AVIF
