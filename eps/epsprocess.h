// SPDX-License-Identifier: MIT
// The outside programs of the EPS bridge: Ghostscript renders EPS into a PPM file that Qt's
// own PPM reader loads; Qt's PDF printer and pdftops (or Ghostscript) turn an image into EPS.
// Every child process gets an argument list, never a shell, and a bounded wait.
#pragma once

#include "eps/epsformat.h"
#include "eps/epssandbox.h"

#include <QImage>
#include <QPageSize>

namespace EPS {

// How long the interpreter may render one file before it is killed and the read fails.
constexpr int RenderTimeoutMs = 60000;

// What one rendering may take. Ghostscript itself needs some 80 MiB of address space; the
// allowance leaves room for the fonts, patterns and images of real documents (at one pixel a
// point their pages are small), and the page buffer needs about three bytes a pixel on top.
// A program that allocates without end meets it within seconds: Ghostscript collects garbage
// more often as its memory grows, so a larger allowance would take much longer to reach.
constexpr qint64 AddressSpaceAllowance = qint64(256) * 1024 * 1024;
constexpr qint64 RenderBytesPerPixel = 3;
// Ghostscript's ppm device writes the plain (ASCII) form: a header with a comment, then every
// sample as up to three digits and a separator, at most 12 bytes a pixel and a line break a
// row. With -c showpage quit after the document it leaves two pages (one more for every
// showpage beyond the document's own); more is a program writing for its own sake.
constexpr qint64 PpmHeaderAllowance = 256;
constexpr qint64 PpmBytesPerPixel = 13;
constexpr qint64 RenderedPages = 2;

// The limits of the interpreter for the box: address space and the size of any file it writes.
ProcessLimits renderLimits(const BoundingBox &box);

// Renders the PostScript of document (read again from device: from the start, or from its
// MS-DOS offset) through gs into image. The device must be random-access. The interpreter runs
// confined (see ConfinedProcess) within renderLimits(); one still running after timeoutMs, or
// over a limit, is killed and the read fails.
bool render(QIODevice *device, const Document &document, QImage *image, int timeoutMs = RenderTimeoutMs);

// The PDF page that keeps one image pixel per printer device pixel at a printer resolution.
QPageSize pageSizeFor(const QSize &imageSize, int printerResolution);

// Prints image as a one-page PDF into the file fileName.
bool printToPdf(const QImage &image, const QString &fileName);

// Converts the PDF file to EPS, written to device: pdftops, or gs when pdftops cannot start.
// False when neither starts, the converter fails or writes nothing, or the device fails.
bool convertPdfToEps(const QString &pdfFileName, QIODevice *device);

// The whole writer: a temporary PDF in the system's temporary folder, then the conversion.
bool writeEps(QIODevice *device, const QImage &image);

} // namespace EPS
