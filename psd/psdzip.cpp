// SPDX-License-Identifier: MIT
#include "psd/psdzip.h"

#include <cstring>

namespace PSD {

void unpredictRow(uchar *row, quint32 width, quint16 depth, QByteArray &scratch)
{
    if (width == 0)
        return;
    if (depth == 8) {
        for (quint32 x = 1; x < width; ++x)
            row[x] = uchar(row[x] + row[x - 1]);
    } else if (depth == 16) {
        quint32 previous = quint32(row[0]) << 8 | row[1];
        for (quint32 x = 1; x < width; ++x) {
            uchar *p = row + 2 * size_t(x);
            previous = (previous + (quint32(p[0]) << 8 | p[1])) & 0xFFFF;
            p[0] = uchar(previous >> 8);
            p[1] = uchar(previous);
        }
    } else if (depth == 32) {
        // The deltas run over the whole row of 4 x width bytes, planes included; the planes
        // then interleave back into big-endian words.
        const size_t bytes = 4 * size_t(width);
        for (size_t i = 1; i < bytes; ++i)
            row[i] = uchar(row[i] + row[i - 1]);
        scratch.resize(qsizetype(bytes));
        auto *planar = reinterpret_cast<uchar *>(scratch.data());
        std::memcpy(planar, row, bytes);
        for (size_t x = 0; x < width; ++x)
            for (size_t b = 0; b < 4; ++b)
                row[4 * x + b] = planar[b * width + x];
    }
}

} // namespace PSD
