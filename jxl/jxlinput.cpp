// SPDX-License-Identifier: MIT
#include "jxl/jxlinput.h"

#include "frame/devicebytes.h"

#include <QIODevice>

#include <cstring>
#include <limits>

namespace JpegXL {

// What the first read gathers at least, unless the file is shorter: the signature test's bytes.
constexpr qsizetype SignatureBytes = 32;

bool InputFeed::open(QIODevice *device)
{
    *this = InputFeed();
    m_device = device;
    QByteArray shared;
    qsizetype pos = 0;
    if (Frame::DeviceBytes::viewInPlace(device, &shared, &pos)) {
        device->seek(shared.size());
        m_bytes = shared;
        m_offset = pos;
        m_filled = shared.size() - pos;
        m_atEnd = true;
        return m_filled > 0;
    }
    // A device that cannot go back for a rewind, or cannot tell where its data ends, is read
    // whole: on the latter the end of a chunk could not be told from the end of the file.
    const qint64 remaining = device->isSequential() ? 0 : device->size() - device->pos();
    if (remaining <= 0) {
        m_bytes = device->readAll();
        m_filled = m_bytes.size();
        m_atEnd = true;
        return m_filled > 0;
    }

    m_chunked = true;
    m_start = device->pos();
    m_bytes = QByteArray(remaining < ChunkSize ? qsizetype(remaining) : ChunkSize, Qt::Uninitialized);
    readStart();
    return m_filled > 0;
}

void InputFeed::readStart()
{
    // The signature test needs the first bytes together, however few a read gives.
    fillChunk(0);
    while (!m_atEnd && m_filled < SignatureBytes)
        fillChunk(m_filled);
    m_holdsStart = true;
}

bool InputFeed::fillChunk(qsizetype kept)
{
    // One read a time: what a device hands out at once is what the decoder gets to work on.
    const qint64 got = m_device->read(m_bytes.data() + kept, m_bytes.size() - kept);
    // A device error ends the input as the end of the file does: the decoder then finds the
    // file incomplete, which is what it is.
    m_atEnd = got <= 0 || m_device->atEnd();
    m_filled = kept + (got > 0 ? qsizetype(got) : 0);
    return m_filled > kept;
}

bool InputFeed::start(JxlDecoder *decoder)
{
    if (m_chunked && !m_holdsStart) {
        if (!m_device->seek(m_start))
            return false;
        readStart();
    }
    m_closed = false;
    if (m_filled > 0 && JxlDecoderSetInput(decoder, data(), size_t(m_filled)) != JXL_DEC_SUCCESS)
        return false;
    if (m_atEnd) {
        JxlDecoderCloseInput(decoder);
        m_closed = true;
    }
    return true;
}

bool InputFeed::supplyMore(JxlDecoder *decoder)
{
    if (m_closed)
        return false;
    // Only a chunked input is left open: the whole-file forms close it in start().
    const size_t unconsumed = JxlDecoderReleaseInput(decoder);
    const qsizetype kept = unconsumed < size_t(m_filled) ? qsizetype(unconsumed) : m_filled;
    char *base = m_bytes.data();
    if (kept < m_filled) {
        std::memmove(base, base + (m_filled - kept), size_t(kept));
        m_holdsStart = false;
    }
    // The decoder needs more in one piece than the chunk holds (a large box or section): the
    // chunk doubles, up to what the file has.
    if (kept == m_bytes.size() && m_bytes.size() <= std::numeric_limits<qsizetype>::max() / 2)
        m_bytes.resize(m_bytes.size() * 2);
    // Every call adds bytes or ends the input, so a decoder that keeps asking comes to an end.
    if (!fillChunk(kept))
        m_atEnd = true;
    if (m_filled > 0 && JxlDecoderSetInput(decoder, data(), size_t(m_filled)) != JXL_DEC_SUCCESS) {
        m_closed = true;
        return false;
    }
    if (m_atEnd) {
        JxlDecoderCloseInput(decoder);
        m_closed = true;
    }
    return true;
}

} // namespace JpegXL
