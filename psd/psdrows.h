// SPDX-License-Identifier: MIT
// The channel rows of a document, as the merged image and the layers store them: raw, PackBits
// (each row packed on its own, with a table of their sizes) or ZIP (a zlib stream of the rows,
// with or without prediction). One decoder gives the rows of one channel for all of them, reading
// on (a pipe serves) or seeking; where its bytes come from is a RowInput's business.
#pragma once

#include "psd/psdrecords.h"

#include "frame/inputwindow.h"

#include <QByteArray>
#include <QIODevice>

#include <memory>

namespace Frame {
class InflateStream;
}

namespace PSD {

// The stored bytes of channel rows, a row at a time, at positions as the file counts them, through
// the frame's input window. Reading on, each take starts where the one before ended or further
// on (the bytes between are read and dropped); on a random-access device a take may go anywhere
// inside it, other readers of the device notwithstanding. A buffer's bytes are taken where they
// lie; otherwise they are read ahead in pieces, never past the limit the caller gives, so that a
// row costs no call on the device and the device is never read past its rows.
class RowInput
{
public:
    // position: where a sequential device stands, as the file counts it (a pipe has no position
    // of its own); a random-access device's positions are its own.
    RowInput(QIODevice *device, qint64 position);
    RowInput(const RowInput &) = delete;
    RowInput &operator=(const RowInput &) = delete;

    QIODevice *device() const { return m_device; }
    // n bytes at position, with the bytes up to limit read ahead where they are read; null when
    // the device cannot give them. Valid until the next take.
    const uchar *take(qint64 position, qint64 n, qint64 limit);
    // Whether a take at position can reach it: a sequential device has passed what lies before.
    bool reaches(qint64 position) const;
    // Puts the device at position, where reading the rows one after another would have left it.
    bool settle(qint64 position);

private:
    QIODevice *m_device;
    qint64 m_origin; // the file position of the window's first byte
    Frame::InputWindow m_window;
};

// How a channel's rows are stored after its compression field.
struct RowLayout
{
    quint16 compression = Raw;
    qsizetype rowBytes = 0; // (width * depth + 7) / 8
    quint32 width = 0; // samples a row, for undoing prediction
    quint16 depth = 8;
};

// Working room that the decoders of one composite share, so that it does not grow with the
// number of channels open at once.
struct RowScratch
{
    QByteArray row; // ZIP: the row inflated
    QByteArray work; // PackBits: the row unpacked, before it goes over the decoder's own
    QByteArray predict; // ZIP with prediction of 32-bit samples
};

// One channel's rows decoded from their stored bytes. Raw and PackBits rows are taken from the
// input at the decoder's position, which moves past each row; ZIP rows come from the channel's
// zlib stream, which reads the device on its own. A PackBits row whose runs end before the row
// does keeps the rest of the row decoded before it (zeros before the first).
class ChannelRowDecoder
{
public:
    // With shared working room, the decoder itself keeps only what a PackBits row needs of the
    // row before it.
    ChannelRowDecoder(RowInput &input, const RowLayout &layout, RowScratch *shared = nullptr);
    ~ChannelRowDecoder();
    ChannelRowDecoder(const ChannelRowDecoder &) = delete;
    ChannelRowDecoder &operator=(const ChannelRowDecoder &) = delete;

    // Raw and PackBits: the rows start at position, and no read goes past limit.
    void start(qint64 position, qint64 limit);
    // ZIP: the stream's input starts at position and takes at most length bytes (-1: up to the
    // device's end); the first skipBytes bytes it inflates are not this channel's.
    void startStream(qint64 position, qint64 length, qint64 skipBytes = 0);

    // The next row, count its stored bytes (PackBits; raw rows take rowBytes and ZIP rows what
    // they inflate to); null when it cannot be read or decoded. The bytes stay valid until the
    // next call. With into (rowBytes + PackBitsSlack bytes of the caller's) a PackBits row may be
    // decoded there, its bytes past a short row's end left undefined: for callers that give up at
    // a short row.
    const uchar *next(quint32 count, uchar *into = nullptr);
    // Passes the next row without decoding it where the compression allows.
    bool pass(quint32 count);
    // Raw and PackBits: goes on at another position (forward only on a sequential device).
    void moveTo(qint64 position) { m_pos = position; }
    qint64 position() const { return m_pos; }

    // Whether a PackBits row so far gave fewer bytes than a row holds.
    bool hadShortRow() const { return m_shortRows; }
    // ZIP: whether the stream ends right after the rows inflated (one that goes on, a bomb among
    // them, fails as a cut one does); true for the other compressions and before the first row.
    bool streamEndsHere();
    // ZIP: the device position after the stream's last input byte taken.
    qint64 streamPosition() const;
    bool hasStream() const { return m_streamStarted; }
    // The memory the decoder keeps from row to row.
    qint64 heldBytes() const;

private:
    const uchar *inflateRow(uchar *row);
    uchar *zipRow();
    bool openStream();

    RowInput &m_input;
    RowLayout m_layout;
    qint64 m_pos = 0;
    qint64 m_limit = 0;
    RowScratch *m_shared;
    QByteArray m_row; // PackBits: the last row; otherwise the row, unless shared
    QByteArray m_work; // PackBits without shared room
    QByteArray m_scratch;
    bool m_shortRows = false;
    // ZIP
    bool m_streamStarted = false;
    qint64 m_streamStart = 0;
    qint64 m_streamLength = -1;
    qint64 m_skipBytes = 0;
    std::unique_ptr<Frame::InflateStream> m_inflate;
};

} // namespace PSD
