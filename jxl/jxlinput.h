// SPDX-License-Identifier: MIT
// Where libjxl's input comes from. The decoder takes its input in pieces and says when it needs
// more, so a file need not be in memory whole: a seekable device (a file) is read a chunk at a
// time as the decoder asks, and read again from its start when the decoder is rewound. An
// in-memory buffer is handed over whole, in place; a sequential device, which cannot go back
// for a rewind, and one that cannot tell its size are read whole once. The bytes are held by the
// frame's input window; what is particular here is handing them to libjxl.
#pragma once

#include "frame/inputwindow.h"

#include <jxl/decode.h>

#include <cstddef>
#include <cstdint>
#include <optional>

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
    const uint8_t *headData() const { return m_window->data(); }
    size_t headSize() const { return size_t(m_window->available()); }

    // Gives the decoder the file from its start, closing its input when that is all there is.
    // The decoder must hold no input. False when the device cannot go back to the start or
    // libjxl refuses the input.
    bool start(JxlDecoder *decoder);

    // After JXL_DEC_NEED_MORE_INPUT: hands the decoder the bytes it has not consumed together
    // with the next ones from the device, and closes its input at the end of the file. False
    // when the input was already closed: nothing more can come.
    bool supplyMore(JxlDecoder *decoder);

private:
    // Sets the window's bytes as the decoder's input, closed when nothing more comes (or
    // moreCame is false: every call for more adds bytes or ends the input, so a decoder that
    // keeps asking comes to an end).
    bool hand(JxlDecoder *decoder, bool moreCame);

    QIODevice *m_device = nullptr;
    std::optional<Frame::InputWindow> m_window;
    bool m_closed = false;
};

} // namespace JpegXL
