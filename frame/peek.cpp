// SPDX-License-Identifier: MIT
#include "frame/peek.h"

namespace Frame {

QByteArray peekHead(QIODevice *device, qint64 maxSize)
{
    if (!device || maxSize <= 0)
        return {};
    if (device->isSequential()) {
        // Each peek reads the device once more behind what its buffer holds; only while it says
        // more has arrived, so that a blocking pipe is never waited on for what has not.
        QByteArray bytes = device->peek(maxSize);
        while (bytes.size() < maxSize && device->bytesAvailable() > bytes.size()) {
            QByteArray more = device->peek(maxSize);
            if (more.size() <= bytes.size())
                break;
            bytes = more;
        }
        return bytes;
    }
    const qint64 start = device->pos();
    QByteArray bytes = device->read(maxSize);
    while (!bytes.isEmpty() && bytes.size() < maxSize) {
        const QByteArray piece = device->read(maxSize - bytes.size());
        if (piece.isEmpty())
            break;
        bytes += piece;
    }
    device->seek(start);
    return bytes;
}

} // namespace Frame
