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
// Ghostscript's ppmraw device writes a short header, then three bytes a pixel. With -c showpage
// quit after the document it leaves two pages in the one file (one more for every showpage
// beyond the document's own); more is a program writing for its own sake.
constexpr qint64 PpmHeaderAllowance = 256;
constexpr qint64 PpmBytesPerPixel = 3;
constexpr qint64 RenderedPages = 2;

// The names of the files of a rendering in its private folder, given to gs relative to it (its
// working directory), so that nothing in the folder's path is ever read as a gs pattern ('%').
constexpr char DocumentFileName[] = "document.ps";
constexpr char PageFileName[] = "page.ppm";

// The limits of the interpreter for a rendering of width x height pixels: address space and the
// size of any file it writes.
ProcessLimits renderLimits(qint64 width, qint64 height);

// Renders the PostScript of document (read again from device: from the start, or from its
// MS-DOS offset) through gs into image, at size when it is valid (ScaledSize), else at the
// box's. The device must be random-access. The code is copied into a file of the rendering's
// private folder, after the translation prefix, as it is read, and refused past inputCap(box).
// The interpreter runs confined (see ConfinedProcess) within renderLimits(); one still running
// after timeoutMs, or over a limit, is killed and the read fails.
bool render(QIODevice *device, const Document &document, QImage *image, const QSize &size = QSize(),
    int timeoutMs = RenderTimeoutMs);

// How much of device, from offset (length bytes, or to its end when length is 0), is at most
// cap bytes: a random-access device tells its size; false, with the refusal logged, when not.
bool sectionWithinCap(QIODevice *device, qint64 offset, qint64 length, qint64 cap);
// The one-line refusal of a document over its cap.
void warnOverCap(qint64 cap);

// The PDF page that keeps one image pixel per device pixel of the PDF at a resolution.
QPageSize pageSizeFor(const QSize &imageSize, int printerResolution);

// Prints image as a one-page PDF into the file fileName.
bool printToPdf(const QImage &image, const QString &fileName);

// How long a converter may take for one image before it is killed and the write fails.
constexpr int ConvertTimeoutMs = 4 * 60 * 1000;

// The name of the PDF in the converter's private folder, given relative to it.
constexpr char PdfFileName[] = "image.pdf";

// Prints image to a PDF in the private folder of a converter, then converts it to EPS, written
// to device: pdftops, or gs when pdftops cannot start. Copies until the converter has ended
// and its output is drained; false when neither starts, the converter fails, is killed or
// writes nothing, or the device refuses bytes (the warning carries the device's reason).
bool writeEps(QIODevice *device, const QImage &image, int timeoutMs = ConvertTimeoutMs);

} // namespace EPS
