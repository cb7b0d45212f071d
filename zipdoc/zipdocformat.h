// SPDX-License-Identifier: MIT
// Layered painting documents stored as ZIP archives (vrn and OpenRaster): only the flattened
// preview that such a document keeps as the PNG entry "mergedimage.png" is read. The archive
// is read with libzip through a zip_source of our own over the caller's QIODevice, and the
// entry is streamed from libzip to Qt's PNG reader: nothing is copied to a temporary file or
// held whole in memory, and the device is neither closed nor taken over.
#pragma once

#include "frame/scaledsize.h"

#include <QImage>

#include <limits>

class QIODevice;

namespace ZipDoc {

// What tells one kind of document from the other.
struct Kind
{
    // Stored as the first member "mimetype", uncompressed, so it stands at byte 38.
    const char *mimeType;
};

constexpr Kind Vrn { "application/x-vorna" };
constexpr Kind OpenRaster { "image/openraster" };

// Offset of the first member's content: a 30-byte local header and the name "mimetype".
constexpr int MimeTypeOffset = 38;

// The signature test: a random-access device whose bytes 38 on spell the MIME type exactly.
// Consumes nothing.
bool hasMimeType(QIODevice *device, const Kind &kind);

// The largest "mergedimage.png" we agree to decode: what the host's image allocation limit
// allows (no image it allows needs a larger PNG but for padding), or FixedEntryCap when the
// host has switched the limit off (0): then there is no cap, as the member is streamed to the
// PNG decoder and never held whole.
constexpr qint64 FixedEntryCap = std::numeric_limits<qint64>::max();
qint64 entrySizeLimit();

// Opens the archive on the device (from its current position) and decodes "mergedimage.png"
// as PNG into *image, streaming it out of the archive. The device position is restored
// afterwards.
//
// With a scaled size requested, the image comes back at that size. The stored thumbnail
// "Thumbnails/thumbnail.png" is taken instead of the merged image when it holds enough: at
// least the requested size, at most the merged image's, in its proportions (each side within
// a pixel's rounding). A thumbnail that is missing, damaged, empty or of other sides is passed
// over for the merged image; it never fails a read the merged image serves.
bool readMergedImage(QIODevice *device, QImage *image, const Frame::ScaledSize &scaledSize = {});

// The size the merged image's PNG header gives, read without decoding it (what a host needs to
// ask for a scaled size in the image's proportions); an invalid size when it cannot be read.
// The device position is restored afterwards.
QSize mergedImageSize(QIODevice *device);

} // namespace ZipDoc
