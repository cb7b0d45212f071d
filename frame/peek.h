// SPDX-License-Identifier: MIT
// How a read test, or an option that needs the header before a read, looks at the first bytes
// of a device without consuming them. One routine for every format: what it does is decided by
// the device, and by how many bytes the caller needs, never by the format.
//
// - A random-access device holds all its data: it is read until the caller has its bytes or a
//   read gives nothing (a device that hands out short reads, an unbuffered one included, still
//   shows the whole header), then seeked back.
// - A sequential device (a pipe) cannot go back: it is peeked, again while the caller has fewer
//   bytes than it needs and the device says more have arrived, so that a pipe that hands out its
//   data in pieces still shows a header further in than one read reaches, while one that has
//   delivered only part of it shows that part, without waiting for the rest. The bytes stay in the device's buffer,
//   where the reader finds them; inside a transaction the caller runs on the device (transactions do not nest, and
//   ungetChar is refused inside one) that works alike.
//
// Either way the device position is what it was and nothing is lost to the next read.
#pragma once

#include <QByteArray>
#include <QIODevice>

namespace Frame {

// At most maxSize bytes from the device's position, fewer only when its data ends (or, on a
// pipe, when nothing more has arrived); empty without a device.
QByteArray peekHead(QIODevice *device, qint64 maxSize);

} // namespace Frame
