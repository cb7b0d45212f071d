// Layered painting documents stored as ZIP archives (vrn and OpenRaster): only the flattened
// preview that such a document keeps as the PNG entry "mergedimage.png" is read. The archive
// is read with libzip through a zip_source of our own over the caller's QIODevice: nothing is
// copied to a temporary file or into memory beyond that one entry, and the device is neither
// closed nor taken over.
#pragma once

#include <QImage>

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

// The largest "mergedimage.png" we agree to hold in memory: what the host's image allocation
// limit allows, or FixedEntryCap when the host has switched the limit off.
constexpr qint64 FixedEntryCap = qint64(1) << 30;
qint64 entrySizeLimit();

// Opens the archive on the device (from its current position), reads "mergedimage.png" and
// decodes it as PNG into *image. The device position is restored afterwards.
bool readMergedImage(QIODevice *device, QImage *image);

} // namespace ZipDoc
