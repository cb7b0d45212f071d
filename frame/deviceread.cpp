// SPDX-License-Identifier: MIT
#include "frame/deviceread.h"

#include "frame/limits.h"

#include <algorithm>

namespace Frame {

// Sequential devices are read in pieces of this size, so that the buffer follows the data.
constexpr qint64 ReadPiece = 1 << 20;

bool readExactly(QIODevice *device, qint64 n, QByteArray *out)
{
    out->resize(0);
    if (n < 0 || n > MaxBlockBytes)
        return false;
    if (!device->isSequential() && n > device->size() - device->pos())
        return false;
    qint64 done = 0;
    while (done < n) {
        const qint64 piece = device->isSequential() ? std::min(n - done, ReadPiece) : n - done;
        out->resize(qsizetype(done + piece));
        const qint64 got = device->read(out->data() + done, piece);
        if (got <= 0) {
            out->resize(qsizetype(done));
            return false;
        }
        done += got;
        out->resize(qsizetype(done));
    }
    return true;
}

bool skipExactly(QIODevice *device, qint64 n)
{
    if (n < 0)
        return false;
    if (n == 0)
        return true;
    if (!device->isSequential()) {
        // Never seek past the end (a QBuffer refuses that and stays where it was): a skip the
        // data cannot hold leaves the device at its end, so the next read fails.
        const qint64 left = device->size() - device->pos();
        if (n > left) {
            device->seek(device->size());
            return false;
        }
        return device->seek(device->pos() + n);
    }
    // QIODevice::skip gives up at the first short read, which a pipe may well give.
    char scratch[4096];
    while (n > 0) {
        const qint64 got = device->read(scratch, std::min<qint64>(n, qint64(sizeof(scratch))));
        if (got <= 0)
            return false;
        n -= got;
    }
    return true;
}

bool skipExactly(QDataStream &stream, qint64 n)
{
    if (n < 0 || stream.status() != QDataStream::Ok || !stream.device())
        return false;
    if (skipExactly(stream.device(), n))
        return true;
    stream.setStatus(QDataStream::ReadPastEnd);
    return false;
}

} // namespace Frame
