// The outside programs of the EPS bridge: Ghostscript renders EPS into a PPM file that Qt's
// own PPM reader loads; Qt's PDF printer and pdftops (or Ghostscript) turn an image into EPS.
// Every child process gets an argument list, never a shell, and a bounded wait.
#pragma once

#include "eps/epsformat.h"

#include <QImage>
#include <QPageSize>

namespace EPS {

// How long the interpreter may render one file before it is killed and the read fails.
constexpr int RenderTimeoutMs = 60000;

// Renders the PostScript of document (read again from device: from the start, or from its
// MS-DOS offset) through gs into image. The device must be random-access. An interpreter still
// running after timeoutMs is killed and the read fails.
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
