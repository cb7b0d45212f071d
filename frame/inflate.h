// SPDX-License-Identifier: MIT
// zlib streams of a known inflated size, as layered formats store their tiles and channels.
// The inflated size comes from validated header fields, so the output buffer is allocated
// before inflating and never grows: a stream that would give more bytes than expected (a
// "zip bomb" or a corrupt length) stops at the first byte too many, and one that ends early
// or is cut is refused too.
#pragma once

#include <QByteArray>
#include <QtGlobal>

#include <memory>

class QIODevice;
struct z_stream_s;

namespace Frame {

enum class InflateResult {
    Ok, // exactly outSize bytes, and the stream ended there
    Corrupt, // zlib refused the data (bad header, checksum, distance...)
    Short, // the stream ended, or its input ran out, before outSize bytes
    Long, // the stream goes on past outSize bytes
};

// Inflates the zlib stream in in[0, inSize) into out[0, outSize). Bytes of the input after the
// stream's end are ignored (formats pad their blocks).
InflateResult inflateExactly(const uchar *in, qsizetype inSize, uchar *out, qsizetype outSize);

// One zlib stream read from a device in pieces, for streams too large to hold whole: the
// inflated bytes are handed out in the amounts the reader asks for, and only one piece of input
// is buffered. The stream keeps its own input position and seeks the device there before each
// refill, so several streams over one random-access device can be read in turn; on a sequential
// device only one stream, read front to back from the device's position, works.
class InflateStream
{
public:
    // The stream's input starts at device position start and takes at most inputLength bytes
    // (-1: up to the device's end).
    InflateStream(QIODevice *device, qint64 start, qint64 inputLength = -1);
    ~InflateStream();
    InflateStream(const InflateStream &) = delete;
    InflateStream &operator=(const InflateStream &) = delete;

    // Fills out[0, n) with the next inflated bytes; false (Short or Corrupt in result()) when
    // the stream cannot give them. After a failure every call fails.
    bool read(uchar *out, qsizetype n);
    // Inflates and drops the next n bytes.
    bool skip(qint64 n);
    // Whether the stream ends exactly after the bytes read so far: Ok, Long when it would give
    // more, or the failure that stopped it.
    InflateResult finish();
    InflateResult result() const { return m_result; }
    // The position after the last input byte taken from the device.
    qint64 inputPosition() const { return m_inputPos; }

private:
    bool refill();

    QIODevice *m_device;
    std::unique_ptr<z_stream_s> m_zs;
    QByteArray m_input;
    qint64 m_inputPos;
    qint64 m_inputLeft;
    InflateResult m_result = InflateResult::Ok;
    bool m_ended = false;
};

} // namespace Frame
