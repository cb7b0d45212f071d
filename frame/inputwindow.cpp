// SPDX-License-Identifier: MIT
#include "frame/inputwindow.h"

#include "frame/devicebytes.h"
#include "frame/limits.h"

#include <algorithm>

namespace Frame {

// From this size on, a read that finds the buffer empty goes to the device directly: one copy
// instead of two, and no gain from buffering.
constexpr qsizetype DirectReadSize = 4096;

InputWindow::InputWindow(QIODevice *device, Leave leave, InMemory inMemory, qsizetype chunkSize)
    : m_device(device)
    , m_leave(leave)
    , m_inMemory(inMemory)
    , m_chunkSize(std::max<qsizetype>(chunkSize, 16))
{
    if (!m_device) {
        m_attached = true;
        m_eof = true;
    }
}

InputWindow::~InputWindow()
{
    giveBack();
}

// The device is looked at when the first byte is asked for, not before: a reader may make the
// window and then read the device itself, when the data turns out not to need it.
bool InputWindow::attach()
{
    m_attached = true;
    qsizetype at = 0;
    if (m_inMemory == InMemory::View && DeviceBytes::viewInPlace(m_device, &m_storage, &at)) {
        m_inPlace = true;
        m_data = reinterpret_cast<const uchar *>(m_storage.constData());
        m_pos = at;
        m_filled = m_storage.size();
        m_base = -qint64(at);
        clipToLimit();
        // What the window took in is the whole buffer, as if it had been read.
        if (m_leave == Leave::ReadAhead)
            m_device->seek(m_storage.size());
        return true;
    }
    m_devicePos = m_device->isSequential() ? 0 : m_device->pos();
    return false;
}

qint64 InputWindow::room() const
{
    return m_limit - (m_base + m_filled);
}

void InputWindow::clipToLimit()
{
    const qint64 cap = m_limit - m_base;
    m_end = cap < m_filled ? qsizetype(std::max<qint64>(cap, m_pos)) : m_filled;
}

void InputWindow::setLimit(qint64 count)
{
    m_limit = consumed() + std::clamp<qint64>(count, 0, NoLimit / 2);
    clipToLimit();
}

void InputWindow::clearLimit()
{
    m_limit = NoLimit;
    clipToLimit();
}

void InputWindow::compact()
{
    if (m_pos == 0)
        return;
    const qsizetype kept = m_filled - m_pos;
    if (kept > 0)
        std::memmove(m_storage.data(), m_data + m_pos, size_t(kept));
    keptAtFront(kept);
}

void InputWindow::growTo(qsizetype capacity)
{
    if (capacity <= m_storage.size())
        return;
    // A fresh buffer rather than a resize: only the unconsumed bytes are worth copying.
    QByteArray bigger(capacity, Qt::Uninitialized);
    const qsizetype kept = m_filled - m_pos;
    if (kept > 0)
        std::memcpy(bigger.data(), m_data + m_pos, size_t(kept));
    m_storage = bigger;
    keptAtFront(kept);
}

void InputWindow::keptAtFront(qsizetype kept)
{
    m_base += m_pos;
    m_pos = 0;
    m_filled = kept;
    m_data = reinterpret_cast<const uchar *>(m_storage.constData());
    clipToLimit();
}

qint64 InputWindow::readDevice(qsizetype count)
{
    const qint64 want = std::min({ qint64(count), qint64(m_storage.size() - m_filled), room() });
    if (want <= 0)
        return 0;
    // Another reader may have moved a random-access device since: the window reads where its
    // own bytes go on.
    const qint64 at = m_devicePos + m_base + m_filled;
    if (!m_device->isSequential() && m_device->pos() != at && !m_device->seek(at)) {
        m_error = true;
        return -1;
    }
    const qint64 got = m_device->read(m_storage.data() + m_filled, want);
    if (got < 0) {
        m_error = true;
        return -1;
    }
    if (got == 0) {
        // A device with nothing more to give; a sequential device may still be waiting for
        // data, but readers here work on what has arrived.
        m_eof = true;
        return 0;
    }
    m_filled += qsizetype(got);
    clipToLimit();
    return got;
}

bool InputWindow::refill()
{
    if (m_pos < m_end)
        return true;
    if (!m_attached && attach())
        return m_pos < m_end;
    if (m_inPlace || m_eof || m_error || room() <= 0)
        return false;
    m_base += m_pos;
    m_pos = m_filled = m_end = 0;
    if (m_storage.size() < m_chunkSize) {
        m_storage = QByteArray(m_chunkSize, Qt::Uninitialized);
        m_data = reinterpret_cast<const uchar *>(m_storage.constData());
    }
    readDevice(m_storage.size());
    return m_pos < m_end;
}

bool InputWindow::gatherSlow(qsizetype count)
{
    if (count < 0 || count > MaxBlockBytes)
        return false;
    if (!m_attached && attach())
        return m_end - m_pos >= count;
    if (m_inPlace || m_eof || m_error || room() <= 0)
        return false;
    compact();
    // Never more room than the limit lets the device give.
    const qsizetype target = qsizetype(std::min<qint64>(std::max(count, m_chunkSize), qint64(m_filled) + room()));
    // A random-access device that holds the bytes asked for gives them: the buffer takes their
    // size at once. Elsewhere it grows as they arrive.
    if (!m_device->isSequential() && m_device->size() - m_device->pos() >= count - m_filled)
        growTo(target);
    for (;;) {
        if (m_filled == m_storage.size()) {
            if (m_storage.size() >= target)
                break;
            // The buffer follows the data that arrives: a count taken from a file is a claim.
            const qint64 doubled = qint64(m_storage.size()) * 2;
            growTo(qsizetype(std::min<qint64>(target, std::max<qint64>(doubled, m_filled + m_chunkSize))));
        }
        const qsizetype asked = m_storage.size() - m_filled;
        const qint64 got = readDevice(asked);
        if (got <= 0)
            break;
        // A device that gives less than asked has nothing more at the moment: enough is enough.
        if (m_end - m_pos >= count && got < asked)
            break;
    }
    return m_end - m_pos >= count;
}

bool InputWindow::extend()
{
    if (!m_attached && attach())
        return false;
    if (m_inPlace || m_eof || m_error || room() <= 0)
        return false;
    compact();
    if (m_filled == m_storage.size()) {
        const qint64 doubled = std::max<qint64>(qint64(m_storage.size()) * 2, m_chunkSize);
        if (m_storage.size() >= MaxBlockBytes)
            return false;
        growTo(qsizetype(std::min<qint64>(doubled, MaxBlockBytes)));
    }
    return readDevice(m_storage.size() - m_filled) > 0;
}

bool InputWindow::allBuffered()
{
    if (!m_attached)
        attach();
    return m_inPlace || m_eof || m_error || room() <= 0;
}

const uchar *InputWindow::needSlow(qsizetype count)
{
    if (gather(count))
        return m_data + m_pos;
    m_failed = true;
    return nullptr;
}

qsizetype InputWindow::readSlow(uchar *out, qsizetype count)
{
    qsizetype done = 0;
    while (done < count) {
        if (m_pos == m_end) {
            if (!m_attached && attach())
                continue;
            // Large requests go straight to the caller's memory once the buffer is drained.
            const qint64 direct = std::min<qint64>(count - done, room());
            if (!m_inPlace && direct >= std::min<qsizetype>(m_chunkSize, DirectReadSize) && !m_eof && !m_error) {
                m_base += m_filled;
                m_pos = m_filled = m_end = 0;
                const qint64 got = m_device->read(reinterpret_cast<char *>(out + done), direct);
                if (got < 0) {
                    m_error = true;
                    break;
                }
                if (got == 0) {
                    m_eof = true;
                    break;
                }
                m_base += got;
                done += qsizetype(got);
                continue;
            }
            if (!refill())
                break;
        }
        const qsizetype n = std::min(count - done, m_end - m_pos);
        std::memcpy(out + done, m_data + m_pos, size_t(n));
        m_pos += n;
        done += n;
    }
    return done;
}

qsizetype InputWindow::skip(qsizetype count)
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

void InputWindow::giveBack()
{
    if (m_device && m_attached && m_leave == Leave::AfterConsumed) {
        if (m_inPlace) {
            // A QBuffer's position is the position in its data.
            m_device->seek(m_pos);
        } else if (m_filled > m_pos) {
            if (m_device->isSequential()) {
                for (qsizetype i = m_filled; i > m_pos; --i)
                    m_device->ungetChar(char(m_data[i - 1]));
            } else {
                m_device->seek(m_device->pos() - (m_filled - m_pos));
            }
        }
    }
    m_attached = true;
    m_inPlace = false;
    m_eof = true;
    m_leave = Leave::ReadAhead;
    m_base += m_pos;
    m_pos = m_filled = m_end = 0;
}

bool InputWindow::moveTo(qint64 position)
{
    if (!m_device || position < 0 || position > m_limit)
        return false;
    if (!m_attached)
        attach();
    if (position >= m_base && position - m_base <= m_filled) {
        m_pos = qsizetype(position - m_base);
        clipToLimit();
        return true;
    }
    if (m_inPlace)
        return false;
    if (m_device->isSequential()) {
        if (position < m_base)
            return false;
        const qint64 ahead = position - consumed();
        return ahead <= MaxBlockBytes && skip(qsizetype(ahead)) == ahead;
    }
    m_base = position;
    m_pos = m_filled = m_end = 0;
    // Never past the end of a device that tells its size: a QBuffer refuses it with a warning.
    const qint64 at = m_devicePos + position;
    const qint64 size = m_device->size();
    m_eof = (size > 0 && at > size) || !m_device->seek(at);
    return !m_eof;
}

void InputWindow::release()
{
    if (m_inPlace || !m_attached || !m_device)
        return;
    if (m_filled > m_pos) {
        if (m_device->isSequential() || !m_device->seek(m_devicePos + consumed()))
            return;
        m_eof = false;
    }
    m_base += m_pos;
    m_pos = m_filled = m_end = 0;
    m_storage = QByteArray();
    m_data = nullptr;
}

} // namespace Frame
