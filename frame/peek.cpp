// SPDX-License-Identifier: MIT
#include "frame/peek.h"

namespace Frame {

// Looks ahead at a device's first bytes in three ways: Qt's own peek, a read inside a transaction
// that is rolled back, and a read undone by hand. The two transaction variants share one helper
// and differ only in whether a short read is continued. A null device or a size below 1 gives an
// empty array.
QByteArray peekBytes(QIODevice *device, qint64 maxSize)
{
    if (!device || maxSize <= 0)
        return {};
    return device->peek(maxSize);
}

namespace {

// startTransaction, one read or reads until maxSize bytes or nothing more come,
// rollbackTransaction; peek inside a caller's transaction.
QByteArray peekInTransaction(QIODevice *device, qint64 maxSize, bool inPieces)
{
    if (!device || maxSize <= 0)
        return {};
    if (device->isTransactionStarted())
        return device->peek(maxSize);
    device->startTransaction();
    QByteArray bytes = device->read(maxSize);
    // With maxSize 512 and a first read of 200 bytes, the next asks for 312; an empty read ends
    // the loop with what has come.
    while (inPieces && !bytes.isEmpty() && bytes.size() < maxSize) {
        const QByteArray piece = device->read(maxSize - bytes.size());
        if (piece.isEmpty())
            break;
        bytes += piece;
    }
    device->rollbackTransaction();
    return bytes;
}

} // namespace

QByteArray transactionPeek(QIODevice *device, qint64 maxSize)
{
    return peekInTransaction(device, maxSize, false);
}

QByteArray transactionPeekPieces(QIODevice *device, qint64 maxSize)
{
    return peekInTransaction(device, maxSize, true);
}

QByteArray readAndRestore(QIODevice *device, qint64 maxSize)
{
    if (!device || maxSize <= 0)
        return {};
    // Taken before the read, because the seek below needs the old position.
    const qint64 start = device->pos();
    QByteArray bytes = device->read(maxSize);
    if (device->isSequential()) {
        // Each ungetChar puts its byte in front of the last, so A B C goes back as C, B, A.
        for (qsizetype i = bytes.size(); i > 0; --i)
            device->ungetChar(bytes.at(i - 1));
    } else {
        device->seek(start);
    }
    return bytes;
}

} // namespace Frame
