// SPDX-License-Identifier: MIT
#include "jxl/jxlinput.h"

#include <QIODevice>

#include <algorithm>

namespace JpegXL {

// What the first read gathers at least, unless the file is shorter: the signature test's bytes.
constexpr qsizetype SignatureBytes = 32;

bool InputFeed::open(QIODevice *device)
{
    m_device = device;
    m_closed = false;
    // A device that cannot go back for a rewind, or cannot tell where its data ends, is read
    // whole: on the latter the end of a chunk could not be told from the end of the file. A
    // QBuffer is viewed in place, whole, whatever its size says.
    const qint64 remaining = device->isSequential() ? 0 : device->size() - device->pos();
    const qsizetype chunk
        = remaining <= 0 ? Frame::InputWindow::DefaultChunkSize : qsizetype(std::min<qint64>(remaining, ChunkSize));
    m_window.emplace(device, Frame::InputWindow::Leave::ReadAhead, Frame::InputWindow::InMemory::View, chunk);
    if (remaining <= 0) {
        while (m_window->extend()) { }
    } else {
        // The signature test needs the first bytes together, however few a read gives.
        m_window->gather(SignatureBytes);
    }
    return m_window->available() > 0;
}

bool InputFeed::start(JxlDecoder *decoder)
{
    // No read while the window still holds the file's first bytes.
    if (!m_window || !m_window->rewind())
        return false;
    m_window->gather(SignatureBytes);
    m_closed = false;
    return hand(decoder, true);
}

bool InputFeed::supplyMore(JxlDecoder *decoder)
{
    if (m_closed)
        return false;
    // Only a chunked input is left open: the whole-file forms close it in start().
    const size_t unconsumed = JxlDecoderReleaseInput(decoder);
    const qsizetype held = m_window->available();
    m_window->consume(unconsumed < size_t(held) ? held - qsizetype(unconsumed) : 0);
    // One read behind the bytes kept; when they fill the window (the decoder needs more in one
    // piece than it holds: a large box or section) it doubles.
    return hand(decoder, m_window->extend());
}

bool InputFeed::hand(JxlDecoder *decoder, bool moreCame)
{
    const qsizetype held = m_window->available();
    if (held > 0 && JxlDecoderSetInput(decoder, m_window->data(), size_t(held)) != JXL_DEC_SUCCESS) {
        m_closed = true;
        return false;
    }
    // A device error ends the input as the end of the file does: the decoder then finds the
    // file incomplete, which is what it is.
    if (!moreCame || m_window->allBuffered() || m_device->atEnd()) {
        JxlDecoderCloseInput(decoder);
        m_closed = true;
    }
    return true;
}

} // namespace JpegXL
