// SPDX-License-Identifier: MIT
#include "frame/peek.h"

namespace Frame {

QByteArray peekBytes(QIODevice *device, qint64 maxSize)
{
    if (!device || maxSize <= 0)
        return {};
    return device->peek(maxSize);
}

QByteArray transactionPeek(QIODevice *device, qint64 maxSize)
{
    if (!device || maxSize <= 0)
        return {};
    if (device->isTransactionStarted())
        return device->peek(maxSize);
    device->startTransaction();
    QByteArray bytes = device->read(maxSize);
    device->rollbackTransaction();
    return bytes;
}

QByteArray transactionPeekPieces(QIODevice *device, qint64 maxSize)
{
    if (!device || maxSize <= 0)
        return {};
    if (device->isTransactionStarted())
        return device->peek(maxSize);
    device->startTransaction();
    QByteArray bytes;
    while (bytes.size() < maxSize) {
        const QByteArray piece = device->read(maxSize - bytes.size());
        if (piece.isEmpty())
            break;
        bytes += piece;
    }
    device->rollbackTransaction();
    return bytes;
}

QByteArray readAndRestore(QIODevice *device, qint64 maxSize)
{
    if (!device || maxSize <= 0)
        return {};
    const qint64 start = device->pos();
    QByteArray bytes = device->read(maxSize);
    if (device->isSequential()) {
        for (qsizetype i = bytes.size(); i > 0; --i)
            device->ungetChar(bytes.at(i - 1));
    } else {
        device->seek(start);
    }
    return bytes;
}

} // namespace Frame
