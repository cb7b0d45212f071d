// SPDX-License-Identifier: MIT
// libavif's input from a seekable device (a file), so that the file need not be in memory whole.
// libavif reads what it needs by offset and size: the headers of the top-level boxes, the
// metadata box whole, then each frame's coded data when the frame is decoded. The source is not
// persistent: libavif copies what it keeps, and a block handed out only has to stay valid
// until the next read, which is how long the frame's input window keeps its bytes; what is
// particular here is the avifIO around it.
#pragma once

#include "frame/inputwindow.h"

#include <avif/avif.h>

#include <optional>

class QIODevice;

namespace AVIF {

class DeviceIO
{
public:
    DeviceIO();
    DeviceIO(const DeviceIO &) = delete;
    DeviceIO &operator=(const DeviceIO &) = delete;

    // Reads from the device's current position to its end; the device must be seekable.
    void open(QIODevice *device);

    // The avifIO for avifDecoderSetIO; it stays owned by this object, which must outlive the
    // decoder.
    avifIO *io() { return &m_io; }

    // libavif's compatible-brand test on the file's first box, read whole: the answer is the
    // same as on the whole file, which it would be given otherwise.
    bool hasCompatibleFileType();

    // Frees the last block read. Between libavif calls nothing points into it (libavif copies
    // what it keeps from a source that is not persistent), and a frame's coded data need not
    // stay in memory beside the decoded frame.
    void releaseBlock()
    {
        if (m_window)
            m_window->release();
    }

private:
    static avifResult read(avifIO *io, uint32_t readFlags, uint64_t offset, size_t size, avifROData *out);
    // The count bytes at offset (from the start position), or null when the device cannot give
    // them all.
    const uchar *block(quint64 offset, qsizetype count);

    avifIO m_io;
    std::optional<Frame::InputWindow> m_window;
    quint64 m_size = 0;
};

} // namespace AVIF
