// SPDX-License-Identifier: MIT
// Buffered writing to a QIODevice for encoders that produce their output a few bytes at a time.
// Bytes are gathered in a chunk and handed to the device when it is full and in finish(). A
// failed or stalled device write makes ok() false for good; later bytes are dropped, so an
// encoder can write everything and test the result once, at the end.
#pragma once

#include <QByteArray>
#include <QIODevice>
#include <QString>

#include <cstring>

namespace Frame {

class DeviceOutput
{
public:
    explicit DeviceOutput(QIODevice *device, qsizetype chunkSize = 64 * 1024);

    bool ok() const { return m_ok; }
    // Why the device failed, in the system's words where it gave any ("No space left on
    // device"); empty while ok().
    QString errorString() const { return m_error; }

    void write(const void *data, qsizetype count);
    void write(const QByteArray &bytes) { write(bytes.constData(), bytes.size()); }

    // Hands what is buffered to the device (and flushes a file device); returns ok().
    bool finish();

private:
    bool writeAll(const uchar *data, qsizetype count);
    void fail(const QString &fallback);
    void flushBuffer();

    QIODevice *m_device;
    QByteArray m_storage;
    uchar *m_buffer = nullptr;
    qsizetype m_capacity;
    qsizetype m_len = 0;
    bool m_ok = true;
    QString m_error;
};

// Hands what a file device still buffers to the system, so that a full disk shows before the
// writer reports success. True for every other device: they keep nothing back of their own.
bool flushDevice(QIODevice *device);

} // namespace Frame
