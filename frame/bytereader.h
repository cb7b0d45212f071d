// SPDX-License-Identifier: MIT
// A bounded cursor over bytes already in memory. Every read either succeeds inside the buffer
// or fails: a failed read returns zero, leaves the position where it was and makes ok() false
// for good, so a parser can read a whole record and test ok() once.
#pragma once

#include <QByteArray>
#include <QtEndian>

#include <cstring>
#include <type_traits>

namespace Frame {

class ByteReader
{
public:
    ByteReader() = default;
    ByteReader(const void *data, qsizetype size)
        : m_data(static_cast<const uchar *>(data))
        , m_size(size < 0 ? 0 : size)
    {
    }
    explicit ByteReader(const QByteArray &bytes)
        : ByteReader(bytes.constData(), bytes.size())
    {
    }

    bool ok() const { return m_ok; }
    qsizetype pos() const { return m_pos; }
    qsizetype size() const { return m_size; }
    qsizetype remaining() const { return m_size - m_pos; }
    bool atEnd() const { return m_pos >= m_size; }
    void fail() { m_ok = false; }

    bool seek(qsizetype pos)
    {
        if (pos < 0 || pos > m_size)
            return failed();
        m_pos = pos;
        return true;
    }
    bool skip(qsizetype count)
    {
        if (count < 0 || count > remaining())
            return failed();
        m_pos += count;
        return true;
    }

    // A pointer to the next count bytes, or null when fewer remain.
    const uchar *take(qsizetype count)
    {
        if (count < 0 || count > remaining()) {
            failed();
            return nullptr;
        }
        const uchar *p = m_data + m_pos;
        m_pos += count;
        return p;
    }
    bool read(void *out, qsizetype count)
    {
        const uchar *p = take(count);
        if (!p)
            return false;
        if (count)
            std::memcpy(out, p, size_t(count));
        return true;
    }

    quint8 u8() { return readAs<quint8, false>(); }
    qint8 s8() { return qint8(u8()); }
    template <typename T> T be() { return readAs<T, true>(); }
    template <typename T> T le() { return readAs<T, false>(); }

private:
    bool failed()
    {
        m_ok = false;
        return false;
    }
    template <typename T, bool bigEndian> T readAs()
    {
        static_assert(std::is_integral_v<T>, "integral fields only");
        const uchar *p = take(qsizetype(sizeof(T)));
        if (!p)
            return T(0);
        return bigEndian ? qFromBigEndian<T>(p) : qFromLittleEndian<T>(p);
    }

    const uchar *m_data = nullptr;
    qsizetype m_size = 0;
    qsizetype m_pos = 0;
    bool m_ok = true;
};

} // namespace Frame
