// SPDX-License-Identifier: MIT
// libavif's input from a seekable device (a file), so that the file need not be in memory whole.
// libavif reads what it needs by offset and size: the headers of the top-level boxes, the
// metadata box whole, then each frame's coded data when the frame is decoded. The source is not
// persistent: libavif copies what it keeps, and a block handed out only has to stay valid
// until the next read, so one block is reused for every read.
#pragma once

#include <QByteArray>

#include <avif/avif.h>

class QIODevice;

namespace AVIF {

class DeviceInput
{
public:
    DeviceInput();
    DeviceInput(const DeviceInput &) = delete;
    DeviceInput &operator=(const DeviceInput &) = delete;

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
    void releaseBlock() { m_block = QByteArray(); }

private:
    static avifResult read(avifIO *io, uint32_t readFlags, uint64_t offset, size_t size, avifROData *out);
    // Reads count bytes at offset (from the start position) into the block; false when the
    // device cannot give them all.
    bool readBlock(quint64 offset, qsizetype count);

    avifIO m_io;
    QIODevice *m_device = nullptr;
    qint64 m_start = 0;
    quint64 m_size = 0;
    QByteArray m_block;
};

} // namespace AVIF
