// SPDX-License-Identifier: MIT
// XCF tile-level pieces: the run-length decoder, the decode buffer's slots, tile rows as 8-bit
// ARGB and the dissolve table. They know nothing of documents or layers, so every stage of the
// reader may build on them.
#pragma once

#include "xcf/xcfrecords.h"

#include <QImage>
#include <QRgb>
#include <QtGlobal>

namespace XcfTiles {

// Decodes one run-length tile of `pixelCount` pixels with `bpp` bytes each from `data` into
// `destination` (slots of slotWidth(bpp) bytes). Returns false on malformed data; on success
// *spanned is the number of destination bytes the planes reached and *consumed the number of
// input bytes used. Its messages go to `log` (the plug-in's log where none is given).
bool decodeRleTile(const uchar *data, qsizetype length, uchar *destination, qsizetype destinationSize, int pixelCount,
    int bpp, qsizetype *spanned, qsizetype *consumed, XcfLog *log = nullptr);
int slotWidth(int bpp);

// Row y of an image tile as 8-bit ARGB values, exactly as QImage::pixel() would give them.
void tileLineToArgb(const QImage &tile, int y, int x0, int count, QRgb *out);

// The dissolve table: 4096 31-bit seeds, constant.
const quint32 *dissolveSeeds();

} // namespace XcfTiles
