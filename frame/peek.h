// SPDX-License-Identifier: MIT
// The three ways a read test looks at the first bytes of a device without consuming them.
// After each of them the device position is what it was, and nothing is lost to the next read.
#pragma once

#include <QByteArray>
#include <QIODevice>

namespace Frame {

// QIODevice::peek.
QByteArray peekBytes(QIODevice *device, qint64 maxSize);

// startTransaction, read, rollbackTransaction. When the caller already runs a transaction on the
// device (transactions do not nest) this falls back to peek, which leaves the device alike.
QByteArray transactionPeek(QIODevice *device, qint64 maxSize);

// Remember pos(), read, then put the bytes back: ungetChar (last byte first) on a sequential
// device, seek back on a random-access one.
QByteArray readAndRestore(QIODevice *device, qint64 maxSize);

} // namespace Frame
