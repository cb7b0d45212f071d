// SPDX-License-Identifier: MIT
// Encapsulated PostScript files: plain EPS ("%!" at the start) or the MS-DOS binary EPS header
// that points at a PostScript section, and the %%BoundingBox comment that sets the size of
// the rendering (one pixel per PostScript point).
#pragma once

#include "frame/logging.h"

#include <QByteArray>
#include <QIODevice>
#include <QSize>
#include <QStringList>

Q_DECLARE_LOGGING_CATEGORY(LOG_EPSPLUGIN)

namespace EPS {

// The MS-DOS binary EPS header (little-endian); the fields after the PostScript section's
// offset and length (preview offsets, checksum) are not used.
constexpr uchar DosMagic[4] = { 0xC5, 0xD0, 0xD3, 0xC6 };
// The magic, then the PostScript section's offset and length (signed 32-bit each).
constexpr int DosHeaderFieldsSize = 12;

// The text a PostScript section must start with to pass the read test.
constexpr char AdobeTag[] = "%!PS-Adobe";

struct BoundingBox
{
    // The four numbers truncated toward zero.
    qint64 x1 = 0, y1 = 0, x2 = 0, y2 = 0;
    qint64 width() const { return x2 - x1; }
    qint64 height() const { return y2 - y1; }
};

struct Document
{
    qint64 offset = 0; // of the PostScript code; 0 for plain EPS
    qint64 length = 0; // of the PostScript code; 0: up to the end of the data
    BoundingBox box;
};

// Whether an MS-DOS header's PostScript section lies inside a file of fileSize bytes: it starts
// inside it and ends at its end at the latest. A length of 0 stands for the rest of the file.
bool isDosSectionInside(qint64 offset, qint64 length, qint64 fileSize);

// The read test for data that starts with the MS-DOS magic: the section lies inside the file
// and starts with "%!PS-Adobe". Its offset counts from the start of the device, as in reading.
// The device is left where it was. On a sequential device, whose size is unknown, only the
// section's start is checked, and only within the first SequentialPeekLimit bytes.
bool canReadDosDocument(QIODevice *device);
constexpr qint64 SequentialPeekLimit = 64 * 1024;

// Reads the header and scans for the bounding box, from the device's current position.
// False (after a debug message naming the problem) when the data is not EPS or has no box.
bool parseDocument(QIODevice *device, Document *document);

// Parses one "%%BoundingBox:" line; false for other lines and for boxes whose numbers do not
// scan (such as the deferred "(atend)" form) or do not fit the integer range.
bool parseBoundingBoxLine(const char *line, BoundingBox *box);

// The size Ghostscript renders at for a requested size (empty: the box's size). Below about two
// device pixels an inch it cannot set up its halftone screens ("rangecheck in setscreen"), even
// for a colour device, so a smaller request is rendered a whole number of times larger, or at
// the box's size where that is too large, and scaled down afterwards.
constexpr double MinimumResolution = 9.0;
QSize renderSize(const BoundingBox &box, const QSize &size);

// True when the box has a positive size and its rendering at size (the box's own size when
// size is not valid) one that the host's image allocation limit admits; otherwise logs why and
// returns false. Checked before any interpreter starts.
bool isRenderableSize(const BoundingBox &box, const QSize &size = QSize());

// The most bytes of PostScript a document with this box may hand the interpreter (see
// inputCap in the .cpp for the reasoning): InputFloor plus InputBytesPerPixel a pixel of the box,
// at most InputLimitFactor times the host's allocation limit (InputCeiling without one), and
// never below InputFloor.
constexpr qint64 InputFloor = qint64(64) * 1024 * 1024;
constexpr qint64 InputBytesPerPixel = 16;
constexpr qint64 InputLimitFactor = 4;
constexpr qint64 InputCeiling = qint64(4) * 1024 * 1024 * 1024;
qint64 inputCap(const BoundingBox &box);

// What goes to the interpreter's standard input before the PostScript code: a newline,
// "-x1 -y1 translate" and a newline, so that the box's corner lands on the page origin.
QByteArray translationPrefix(const BoundingBox &box);

// The interpreter's command line for rendering the program in inputFile (which starts with the
// translation prefix) into a binary PPM file: at one pixel a point, or at size when it is valid
// and differs from the box's (the resolution then follows from the box).
QStringList renderArguments(
    const QString &outputFile, const QString &inputFile, const BoundingBox &box, const QSize &size = QSize());

} // namespace EPS
