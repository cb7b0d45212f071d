// SPDX-License-Identifier: MIT
// A window on a device's data for decoders: it refills from the device in chunks, hands out the
// next bytes one at a time (getByte), as a copy (read), or in one contiguous piece (need, or
// data/available/consume on what is buffered), and never past a limit: the device's end, and a
// byte count the caller may set (a chunk's or a block's length), beyond which the device is not
// even read. An in-memory QBuffer may be viewed in place, without a copy.
//
// Where the device is left is the caller's choice. A single-image reader that reads to the end
// lets the device stand past what the window took in (Leave::ReadAhead): a QBuffer viewed in
// place is at its end from the first byte on. A reader of a stream holding several images, or of
// a block inside a file, has the unused bytes given back (Leave::AfterConsumed) when the window
// is destroyed or giveBack() is called: a seek back, or ungetChar on a sequential device, so
// that the device stands just after the bytes consumed.
//
// A random-access device may be shared with other readers (several windows, a zlib stream): each
// read of the device goes to where the window's own bytes go on, seeking there when another
// reader moved the device.
//
// A short read at the end of the data is not an error: fewer bytes come and atEnd() becomes
// true. error() is true only when the device itself reported a failure; failed() when a need()
// could not be met, and stays true.
#pragma once

#include <QByteArray>
#include <QIODevice>

#include <cstring>
#include <limits>

namespace Frame {

class InputWindow
{
public:
    enum class Leave {
        ReadAhead, // the device stands past what the window read from it
        AfterConsumed, // what was read ahead and not consumed goes back to the device
    };
    // What the window does with a QBuffer, whose data is in memory already. Viewing it saves a
    // copy of every byte; copying it a chunk at a time keeps what the decoder reads in a small
    // buffer the cache holds, which a decoder of many short packets, reading byte after byte,
    // can be faster with (TGA's run-length rows were).
    enum class InMemory { Copy, View };
    static constexpr qsizetype DefaultChunkSize = 64 * 1024;

    explicit InputWindow(QIODevice *device, Leave leave = Leave::ReadAhead, InMemory inMemory = InMemory::Copy,
        qsizetype chunkSize = DefaultChunkSize);
    ~InputWindow();
    InputWindow(const InputWindow &) = delete;
    InputWindow &operator=(const InputWindow &) = delete;

    // ---- One byte, a copy, a skip ----

    // The next byte, or -1 at the end of the data (or the limit).
    int getByte()
    {
        if (m_pos == m_end && !refill())
            return -1;
        return m_data[m_pos++];
    }

    // Copies up to count bytes to out; returns how many were copied (fewer only at the end).
    qsizetype read(void *out, qsizetype count)
    {
        if (count <= 0)
            return 0;
        if (count <= m_end - m_pos) {
            std::memcpy(out, m_data + m_pos, size_t(count));
            m_pos += count;
            return count;
        }
        return readSlow(static_cast<uchar *>(out), count);
    }

    // Skips up to count bytes; returns how many were skipped.
    qsizetype skip(qsizetype count);

    // ---- Contiguous pieces ----

    // A pointer to the next count (>= 0) bytes in one piece, or null when the data (or the limit)
    // ends first; failed() is then true for good. The pointer stays valid until the next call that
    // reads the device. Does not consume: consume(count) does.
    const uchar *need(qsizetype count)
    {
        if (m_end - m_pos >= count)
            return m_data + m_pos;
        return needSlow(count);
    }

    // The bytes buffered and not yet consumed; consume(n) takes n of them (n <= available()).
    // available() may be 0 before the first refill.
    const uchar *data() const { return m_data + m_pos; }
    qsizetype available() const { return m_end - m_pos; }
    void consume(qsizetype count) { m_pos += count; }

    // When nothing is buffered, one read of the device; false at the end of the data (or the
    // limit) or on a device error. True at once while bytes are buffered.
    bool refill();
    // Makes at least count bytes available, or all that is left before the end or the limit;
    // true when count are. What is buffered moves to the front of a buffer of the chunk size, or
    // count when that is larger, which is then filled as far as the device gives at once. A
    // decoder that asks for a window at every step chooses a chunk of two windows or more, so
    // that the rest moves once per window consumed rather than at every step.
    bool gather(qsizetype count)
    {
        if (m_end - m_pos >= count)
            return true;
        return gatherSlow(count);
    }
    // One more read of the device behind what is buffered, the buffer growing when it is full;
    // false when nothing came. For a decoder that takes what has arrived and asks for more.
    bool extend();

    // ---- State ----

    // True when no byte is left: the data or the limit has ended, or the device failed.
    bool atEnd() { return m_pos == m_end && !refill(); }
    bool error() const { return m_error; }
    bool failed() const { return m_failed; }
    bool inPlace() const { return m_inPlace; }
    // True when what is buffered is all the window will hand out: the device has ended, failed
    // or reached the limit, or is a QBuffer viewed in place.
    bool allBuffered();

    // Bytes consumed since the window was made.
    qint64 consumed() const { return m_base + m_pos; }
    // From here on at most count more bytes are handed out and the device is never read beyond
    // them; a negative count hands out none. clearLimit() lifts it.
    void setLimit(qint64 count);
    void clearLimit();

    // With Leave::AfterConsumed, puts the device just after the bytes consumed; either way stops
    // the window: it hands out nothing more. The destructor calls it.
    void giveBack();
    // To a position in consumed() terms: within what is buffered (or viewed) without a device
    // call; further on a pipe by reading on, anywhere on a random-access device by a seek. False
    // when the position lies behind what a pipe still holds, beyond the limit, or the data ends
    // first.
    bool moveTo(qint64 position);
    // Back to the first byte: moveTo(0), so no read when the start is still buffered.
    bool rewind() { return moveTo(0); }
    // Frees the buffer's memory (a large block no longer needed); what it held and was not
    // consumed is read again when asked for, after a seek back. Nothing is freed on a pipe while
    // it holds unconsumed bytes, nor for a viewed QBuffer.
    void release();

private:
    // Far beyond any offset, and far enough from the type's end that offsets added to it do not
    // overflow.
    static constexpr qint64 NoLimit = std::numeric_limits<qint64>::max() / 4;

    qsizetype readSlow(uchar *out, qsizetype count);
    const uchar *needSlow(qsizetype count);
    bool gatherSlow(qsizetype count);
    bool attach();
    // Drops the consumed bytes: the unconsumed ones move to the front of the buffer.
    void compact();
    // One device read into the buffer after m_filled, at most count bytes.
    qint64 readDevice(qsizetype count);
    // How many more bytes the limit and a random-access device's end let the device give.
    qint64 room() const;
    void clipToLimit();
    // Grows the buffer, its unconsumed bytes moved to the front, to capacity bytes.
    void growTo(qsizetype capacity);
    // After the unconsumed bytes were moved to the front of m_storage.
    void keptAtFront(qsizetype kept);

    QIODevice *m_device;
    Leave m_leave;
    InMemory m_inMemory;
    qsizetype m_chunkSize;
    QByteArray m_storage; // the buffer, or the viewed QBuffer's data (shared)
    const uchar *m_data = nullptr;
    qsizetype m_pos = 0; // next byte in m_data
    qsizetype m_end = 0; // end of what is handed out: m_filled, or the limit
    qsizetype m_filled = 0; // end of what is buffered
    qint64 m_base = 0; // bytes consumed before m_data[0] (negative for a view: its start)
    qint64 m_limit = NoLimit; // in consumed() terms
    qint64 m_devicePos = 0; // where the window took the device, for moveTo()
    bool m_attached = false;
    bool m_inPlace = false;
    bool m_eof = false;
    bool m_error = false;
    bool m_failed = false;
};

} // namespace Frame
