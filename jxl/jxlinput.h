// SPDX-License-Identifier: MIT
// Where libjxl's input comes from. The decoder takes its input in pieces and says when it needs
// more, so a file need not be in memory whole: a seekable device (a file) is read a chunk at a
// time as the decoder asks, and read again from its start when the decoder is rewound. An
// in-memory buffer is handed over whole, in place; a sequential device, which cannot go back
// for a rewind, and one that cannot tell its size are read whole once.
#pragma once

#include <QByteArray>

#include <jxl/decode.h>

#include <cstddef>
#include <cstdint>

class QIODevice;

namespace JpegXL {

class InputFeed
{
public:
    // Bytes read from a file at a time. Smaller chunks cost libjxl parallelism: it decodes the
    // groups that have arrived with each call, so 64 KiB chunks made a 48-megapixel decode four
    // times slower, and 4 MiB ones 15-20% slower on a 16 MB file, while saving under 1% of the
    // peak (libjxl keeps what it has not consumed in buffers of its own). So files up to this
    // size, nearly every photograph, are read in one piece; only larger ones are fed in pieces.
    static constexpr qsizetype ChunkSize = qsizetype(32) << 20;

    // Takes the device from its current position and reads the first bytes (a whole chunk, or
    // the whole file when it is smaller). False when the device gives no byte at all.
    bool open(QIODevice *device);

    // The first bytes of the file: enough for the signature unless the file is shorter.
    const uint8_t *headData() const { return data(); }
    size_t headSize() const { return size_t(m_filled); }

    // Gives the decoder the file from its start, closing its input when that is all there is.
    // The decoder must hold no input. False when the device cannot go back to the start or
    // libjxl refuses the input.
    bool start(JxlDecoder *decoder);

    // After JXL_DEC_NEED_MORE_INPUT: hands the decoder the bytes it has not consumed together
    // with the next ones from the device, and closes its input at the end of the file. False
    // when the input was already closed: nothing more can come.
    bool supplyMore(JxlDecoder *decoder);

private:
    const uint8_t *data() const { return reinterpret_cast<const uint8_t *>(m_bytes.constData()) + m_offset; }
    // One device read into the chunk after its first `kept` bytes; true when it gave any.
    bool fillChunk(qsizetype kept);
    // Reads the file's first bytes into the chunk.
    void readStart();

    QIODevice *m_device = nullptr;
    // Whole input or the current chunk; a viewed buffer's data starts at m_offset.
    QByteArray m_bytes;
    qsizetype m_offset = 0;
    qsizetype m_filled = 0;
    bool m_chunked = false;
    qint64 m_start = 0;
    // The chunk holds the file's first bytes, so a rewind needs no read.
    bool m_holdsStart = false;
    bool m_atEnd = false;
    bool m_closed = false;
};

} // namespace JpegXL
