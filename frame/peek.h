// SPDX-License-Identifier: MIT
// The ways a read test looks at the first bytes of a device without consuming them. After each
// of them the device position is what it was, and nothing is lost to the next read.
//
// Which one a format uses is part of its description, since the three differ at the edges (a
// device already inside a transaction, an unbuffered device, a pipe that has delivered only part
// of the header). The rule the formats follow:
//
// - peekBytes, for a fixed magic of a few bytes that decides alone or is handed to a library's
//   own signature check: Radiance HDR's two magics, Softimage PIC, JPEG XL, AVIF, ANI, and the
//   MIME type entry of vrn and OpenRaster.
// - transactionPeek, for a header record parsed from the bytes: QOI, PXR, PSD, PFM, Radiance
//   HDR's header probe, and every option() that peeks a header before a read (Sun raster, XCF).
//   transactionPeekPieces is the same for a header that lies further in than one read from a
//   pipe reaches (the section of an MS-DOS EPS file).
// - readAndRestore, where the test reads the bytes as the reader later will and gives them back:
//   PCX, SGI, EPS (its first line), Sun raster's read test and TGA's header.
//
// A new format takes transactionPeek unless its description says otherwise: it works on every
// device, also one inside the caller's transaction.
#pragma once

#include <QByteArray>
#include <QIODevice>

namespace Frame {

// QIODevice::peek.
QByteArray peekBytes(QIODevice *device, qint64 maxSize);

// startTransaction, read, rollbackTransaction. When the caller already runs a transaction on the
// device (transactions do not nest) this falls back to peek, which leaves the device alike.
QByteArray transactionPeek(QIODevice *device, qint64 maxSize);

// transactionPeek that reads on until maxSize bytes have come or a read gives nothing, for a
// sequential device that hands its data out in pieces.
QByteArray transactionPeekPieces(QIODevice *device, qint64 maxSize);

// Remember pos(), read, then put the bytes back: ungetChar (last byte first) on a sequential
// device, seek back on a random-access one.
QByteArray readAndRestore(QIODevice *device, qint64 maxSize);

} // namespace Frame
