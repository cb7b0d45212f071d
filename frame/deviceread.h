// SPDX-License-Identifier: MIT
// Device reads and skips whose sizes come from the file. A length field is a claim, not a
// fact: these never allocate more than the data that actually arrives.
#pragma once

#include <QByteArray>
#include <QDataStream>
#include <QIODevice>

namespace Frame {

// Reads exactly n bytes into out (resized to what arrived). On a random-access device a count
// beyond the device's end fails at once; a sequential device is read in pieces, the buffer
// growing only as data arrives. False when n is negative or above MaxBlockBytes, or when fewer
// than n bytes arrive.
bool readExactly(QIODevice *device, qint64 n, QByteArray *out);

// Skips exactly n bytes: a seek on a random-access device, reads in pieces on a sequential one.
// False when n is negative or the data ends first; the device is then at the end of its data.
bool skipExactly(QIODevice *device, qint64 n);

// The same on a stream's device, for readers that parse through a QDataStream: nothing is
// skipped once the stream has failed, and a skip the data cannot hold sets ReadPastEnd, as
// QDataStream::skipRawData does (without its int-sized count).
bool skipExactly(QDataStream &stream, qint64 n);

} // namespace Frame
