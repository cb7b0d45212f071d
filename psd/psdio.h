// Device reads whose sizes come from the file.
#pragma once

#include <QByteArray>
#include <QIODevice>

namespace PSD {

// Largest block the reader takes in one piece; keeps buffer sizes inside QByteArray's range.
constexpr quint32 MaxChunkBytes = 2147483615;

// Reads exactly n bytes into out (resized to what arrived). The buffer grows only as data
// arrives, and on a random-access device a count beyond the device's end fails at once, so a
// length field cannot make the reader allocate more than the file holds. False when fewer than
// n bytes arrive.
bool readExactly(QIODevice *device, qint64 n, QByteArray *out);

} // namespace PSD
