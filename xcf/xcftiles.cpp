// SPDX-License-Identifier: MIT
#include "xcf/xcftiles.h"

#include "xcf/xcfrecords.h"

#include <QtGui/qrgbafloat.h>

#include <cstring>

namespace {

// Expands run-length tiles into slots, turns rows of tile images into 8-bit ARGB, and supplies a
// fixed table of seeds. decodeRleTile() takes the stream one byte plane after another, with
// slotWidth() as the distance between pixels and longRun() for lengths that do not fit in an
// opcode. tileLineToArgb() reads tiles once they are stored, and relies on their padding having
// been filled as opaque. The seed table is built on first use and does not change afterwards.
bool longRun(const uchar **data, const uchar *end, qsizetype *n)
{
    // Both length bytes must be there, high byte first: 0x01 0x2C gives 300. On failure the
    // position does not move.
    if (end - *data < 2)
        return false;
    *n = qsizetype((*data)[0]) << 8 | (*data)[1];
    *data += 2;
    return true;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Run-length tiles

int XcfTiles::slotWidth(int bpp)
{
    // 3 bytes go into 4, 6 into 8 and 12 into 16; bpp must not exceed 16.
    return bpp <= 4 ? 4 : bpp <= 8 ? 8 : 16;
}

bool XcfTiles::decodeRleTile(const uchar *data, qsizetype length, uchar *destination, qsizetype destinationSize,
    int pixelCount, int bpp, qsizetype *spanned, qsizetype *consumed, XcfLog *log)
{
    const uchar *start = data;
    const qsizetype slot = slotWidth(bpp);
    const qsizetype room = qsizetype(1.5 * double(slot) * pixelCount);
    const uchar *end = data + length;
    qsizetype position = 0;
    XcfLog immediate;
    XcfLog &messages = log ? *log : immediate;
    auto fail = [&messages] {
        messages.debug() << "The run length encoding could not be decoded properly";
        return false;
    };

    // Each pass writes byte k of every pixel at k, k + slot and so on: for bpp 3, the second plane
    // goes to bytes 1, 5, 9. A run may not cross into the next plane, which `left` < 0 detects. A
    // failure can leave the destination partly written and sets neither output count.
    for (int k = 0; k < bpp; ++k) {
        position = k;
        qsizetype left = pixelCount;
        while (left > 0) {
            if (data >= end)
                return fail();
            const uchar opcode = *data++;
            if (opcode >= 128) {
                // 129 to 255 announce 127 down to 1 literal bytes, so 253 copies 3; 128 means the
                // count follows as a long run.
                qsizetype n = 256 - opcode;
                if (opcode == 128 && !longRun(&data, end, &n))
                    return fail();
                left -= n;
                if (left < 0 || end - data < n)
                    return fail();
                // Slots past the destination could only come from a level of a mismatched
                // depth; refuse them rather than write past the buffer.
                if (n > 0 && position + (n - 1) * slot >= destinationSize)
                    return fail();
                for (qsizetype i = 0; i < n; ++i, position += slot)
                    destination[position] = *data++;
            } else {
                // 0 to 126 repeat one byte 1 to 127 times, so 4 writes it 5 times; 127 is the long
                // form.
                qsizetype n = qsizetype(opcode) + 1;
                if (n == 128 && !longRun(&data, end, &n))
                    return fail();
                left -= n;
                if (left < 0 || end - data < 1)
                    return fail();
                if (position + n * slot >= room) {
                    messages.debug() << "Ran out of space when trying to unpack image, over:"
                                     << position + n * slot - pixelCount << position << pixelCount << n;
                    return fail();
                }
                if (n > 0 && position + (n - 1) * slot >= destinationSize)
                    return fail();
                const uchar value = *data++;
                for (qsizetype i = 0; i < n; ++i, position += slot)
                    destination[position] = value;
            }
        }
    }
    *spanned = position;
    *consumed = data - start;
    return true;
}

// ---------------------------------------------------------------------------------------------
// Tile rows as 8-bit ARGB

void XcfTiles::tileLineToArgb(const QImage &tile, int y, int x0, int count, QRgb *out)
{
    const uchar *line = tile.constScanLine(y);
    switch (tile.format()) {
    case QImage::Format_RGBX8888:
    case QImage::Format_RGBA8888: {
        // The padding byte of RGBX8888 tiles is always 255 as they are stored.
        const uchar *p = line + 4 * x0;
        // The tile stores R, G, B, A in byte order while QRgb is a native integer, so the hex
        // bytes 10 20 30 FF become 0xFF102030.
        for (int i = 0; i < count; ++i, p += 4)
            out[i] = qRgba(p[0], p[1], p[2], p[3]);
        return;
    }
    case QImage::Format_RGBX64:
    case QImage::Format_RGBA64: {
        const auto *p = reinterpret_cast<const QRgba64 *>(line) + x0;
        for (int i = 0; i < count; ++i)
            out[i] = p[i].toArgb32();
        return;
    }
    case QImage::Format_RGBX16FPx4:
    case QImage::Format_RGBA16FPx4: {
        const auto *p = reinterpret_cast<const QRgbaFloat16 *>(line) + x0;
        for (int i = 0; i < count; ++i)
            out[i] = p[i].toArgb32();
        return;
    }
    case QImage::Format_RGBX32FPx4:
    case QImage::Format_RGBA32FPx4: {
        const auto *p = reinterpret_cast<const QRgbaFloat32 *>(line) + x0;
        for (int i = 0; i < count; ++i)
            out[i] = p[i].toArgb32();
        return;
    }
    case QImage::Format_Indexed8: {
        const QVector<QRgb> table = tile.colorTable();
        const int size = table.size();
        for (int i = 0; i < count; ++i) {
            const int index = line[x0 + i];
            out[i] = index < size ? table[index] : 0;
        }
        return;
    }
    default:
        for (int i = 0; i < count; ++i)
            out[i] = tile.pixel(x0 + i, y);
        return;
    }
}

// ---------------------------------------------------------------------------------------------
// The dissolve seeds

const quint32 *XcfTiles::dissolveSeeds()
{
    struct Table
    {
        quint32 seeds[4096];
        Table()
        {
            quint32 s = 314159265;
            auto draw = [&s] {
                // Unsigned wrap-around is part of the generator. The three values fill 11, 10 and
                // 10 bits that do not overlap, so a seed fits in 31 bits.
                s = s * 1103515245u + 12345u;
                const quint32 a = (s >> 16) % 2048;
                s = s * 1103515245u + 12345u;
                const quint32 b = (s >> 16) % 1024;
                s = s * 1103515245u + 12345u;
                const quint32 c = (s >> 16) % 1024;
                return (a << 20) ^ (b << 10) ^ c;
            };
            for (quint32 &seed : seeds)
                seed = draw();
            // Shuffles with the same generator, so the outcome depends on every draw made above. j
            // falls between i and 4095, and the last step swaps an entry with itself.
            for (quint32 i = 0; i < 4096; ++i) {
                const quint32 j = i + draw() % (4096 - i);
                std::swap(seeds[i], seeds[j]);
            }
        }
    };
    static const Table table;
    return table.seeds;
}
