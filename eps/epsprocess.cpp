// SPDX-License-Identifier: MIT
#include "eps/epsprocess.h"

#include "frame/deviceoutput.h"

#include <QDir>
#include <QImageReader>
#include <QPainter>
#include <QPrinter>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryFile>

#include <cmath>

namespace EPS {

// ---- Reading: gs renders into a temporary PPM -------------------------------------------

constexpr qint64 CopyChunk = 4096;

// Feeds the PostScript code to the interpreter: exactly length bytes from the offset when the
// length is positive, otherwise everything to the end of the data.
static bool sendPostScript(QIODevice *device, const Document &document, ConfinedProcess *gs)
{
    // The device has already been read for the header, so it is rewound first; an offset of 0 then
    // means the code starts at the first byte.
    device->reset();
    if (document.offset > 0 && !device->seek(document.offset))
        return false;
    // -1 stands for no given length: it never reaches 0, so the loop runs until a read returns
    // nothing. With a length of 10000, full reads ask for 4096, 4096 and 1808 bytes, and data
    // after the PostScript section is not sent.
    qint64 remaining = document.length > 0 ? document.length : -1;
    char chunk[CopyChunk];
    while (remaining != 0) {
        const qint64 want = remaining > 0 ? qMin(remaining, CopyChunk) : CopyChunk;
        const qint64 got = device->read(chunk, want);
        if (got <= 0)
            break;
        if (!gs->write(chunk, got))
            return false;
        if (remaining > 0)
            remaining -= got;
    }
    return true;
}

// A 100 by 200 box has 20000 pixels: 256 + 20000 * 13 = 260256 bytes a page, so a file limit of
// 520512 bytes for two pages, and 256 MiB plus 60000 bytes of address space. The error-output caps
// keep their defaults.
ProcessLimits renderLimits(const BoundingBox &box)
{
    // isRenderableSize has bounded the box, so none of this overflows.
    const qint64 pixels = box.width() * box.height();
    const qint64 page = PpmHeaderAllowance + pixels * PpmBytesPerPixel;
    ProcessLimits limits;
    limits.addressSpace = AddressSpaceAllowance + pixels * RenderBytesPerPixel;
    limits.fileSize = RenderedPages * page;
    return limits;
}

// Waits for gs; false, with the reason, when it was stopped at a limit.
static bool finishedWithinLimits(ConfinedProcess *gs, const ProcessLimits &limits, int timeoutMs)
{
    switch (gs->finish(timeoutMs)) {
    case ConfinedProcess::TimedOut:
        qCWarning(LOG_EPSPLUGIN) << "gs did not finish rendering within" << timeoutMs / 1000
                                 << "seconds; the EPS file is not read";
        return false;
    case ConfinedProcess::TooMuchErrorOutput:
        qCWarning(LOG_EPSPLUGIN) << "gs wrote more than" << limits.errorOutput
                                 << "bytes of error output and was stopped; the EPS file is not read";
        return false;
    case ConfinedProcess::FileTooLarge:
        qCWarning(LOG_EPSPLUGIN) << "gs wrote a file larger than the bounding box needs (" << limits.fileSize
                                 << "bytes); the EPS file is not read";
        return false;
    case ConfinedProcess::Finished:
    case ConfinedProcess::Crashed:
        // Whatever the exit status, the outcome is whether the page it left can be read.
        break;
    }
    return true;
}

bool render(QIODevice *device, const Document &document, QImage *image, int timeoutMs)
{
    const BoundingBox &box = document.box;
    if (!isRenderableSize(box))
        return false;

    const ProcessLimits limits = renderLimits(box);
    // Owns the private folder that receives the page and removes it on destruction, so the PPM
    // must be loaded before this function returns.
    ConfinedProcess gs(limits);
    if (!gs.hasPrivateDir()) {
        // The file goes into a private folder; the name of its parent is all there is to tell.
        qCWarning(LOG_EPSPLUGIN) << "Could not create the temporary file" << QDir::tempPath();
        return false;
    }
    const QString outputName = gs.filePath(QStringLiteral("page.ppm"));
    qCDebug(LOG_EPSPLUGIN) << "temporary file:" << outputName;
    qCDebug(LOG_EPSPLUGIN) << "origin point: " << box.x1 << "," << box.y1 << "  size:" << box.width() << ","
                           << box.height();

    const QString gsExecutable = QStandardPaths::findExecutable(QStringLiteral("gs"));
    if (gsExecutable.isEmpty()) {
        qCWarning(LOG_EPSPLUGIN) << "Couldn't find gs exectuable (from GhostScript) in PATH.";
        return false;
    }
    const QStringList arguments = renderArguments(outputName, box);
    qCDebug(LOG_EPSPLUGIN) << "Running gs with args" << arguments;

    if (!gs.start(gsExecutable, arguments, 3000)) {
        qCWarning(LOG_EPSPLUGIN) << "Reading EPS files requires gs (from GhostScript)";
        return false;
    }
    // The prefix has to reach gs ahead of the document's own code. A failed send is not acted on
    // at once: a gs stopped at a limit can break the pipe, and waiting for it first lets that
    // cause be logged instead.
    const bool sent = gs.write(translationPrefix(box)) && sendPostScript(device, document, &gs);
    // The program is a stranger's: it may loop for ever. Give it a generous fixed time.
    if (!finishedWithinLimits(&gs, limits, timeoutMs))
        return false;
    if (!sent) {
        qCDebug(LOG_EPSPLUGIN) << "Reading failed: the PostScript code could not be sent to gs";
        return false;
    }

    QImageReader reader(outputName, "ppm");
    // A local image, so that a failed read leaves the caller's image as it was.
    QImage rendered;
    // A single read() takes the first image in the file; a further page that gs leaves behind it
    // is ignored.
    if (!reader.read(&rendered)) {
        qCDebug(LOG_EPSPLUGIN) << "Reading failed:" << reader.errorString();
        return false;
    }
    *image = rendered;
    qCDebug(LOG_EPSPLUGIN) << "success!";
    return true;
}

// ---- Writing: a PDF printed by Qt, converted to EPS -------------------------------------

QPageSize pageSizeFor(const QSize &imageSize, int printerResolution)
{
    // A point is 1/72 inch: at 1200 dots per inch, 2400 by 1200 pixels become 144 by 72 points. A
    // resolution below 1 falls back to one point a pixel, which avoids a division by zero.
    const double scale = printerResolution >= 1 ? 72.0 / printerResolution : 1.0;
    const QSizeF points(std::round(imageSize.width() * scale), std::round(imageSize.height() * scale));
    return QPageSize(points, QPageSize::Point, QString(), QPageSize::FuzzyMatch);
}

bool printToPdf(const QImage &image, const QString &fileName)
{
    QPrinter printer(QPrinter::HighResolution);
    printer.setCreator(QStringLiteral("Ostra EPS image plugin"));
    printer.setOutputFileName(fileName);
    printer.setOutputFormat(QPrinter::PdfFormat);
    // Puts the painter's origin at the corner of the paper rather than inside the margins, so the
    // image drawn at (0, 0) starts at the page's edge.
    printer.setFullPage(true);
    printer.setPageSize(pageSizeFor(image.size(), printer.resolution()));
    QPainter painter;
    if (!painter.begin(&printer))
        return false;
    painter.drawImage(QPointF(0, 0), image);
    return painter.end();
}

// The EPS device of the installed Ghostscript: "eps2write" since 9.14 replaced "epswrite".
static QString ghostscriptEpsDevice()
{
    QProcess gs;
    gs.setStandardErrorFile(QProcess::nullDevice());
    gs.start(QStringLiteral("gs"), {QStringLiteral("-h")});
    if (gs.waitForFinished(10000)) {
        const QByteArray help = gs.readAllStandardOutput();
        // "epswrite" is not a substring of "eps2write", so the two tests are independent. The old
        // name is chosen only when the help lists it alone; both, neither, or a gs that does not
        // finish in time give eps2write.
        if (!help.contains("eps2write") && help.contains("epswrite"))
            return QStringLiteral("epswrite");
    } else {
        gs.kill();
        gs.waitForFinished(1000);
    }
    return QStringLiteral("eps2write");
}

static bool startConverter(QProcess *converter, const QString &pdfFileName)
{
    const QStringList pdftopsArguments{QStringLiteral("-eps"), pdfFileName, QStringLiteral("-")};
    qCDebug(LOG_EPSPLUGIN) << "Running pdftops with args" << pdftopsArguments;
    converter->start(QStringLiteral("pdftops"), pdftopsArguments, QIODevice::ReadWrite);
    // Only a failure to start leads to gs; a pdftops that starts and then fails is judged by
    // convertPdfToEps and gets no second try.
    if (converter->waitForStarted(30000))
        return true;

    // The EPS goes to standard output, so -q keeps gs from printing its messages into it. -dBATCH
    // makes gs exit after the file instead of waiting for commands.
    const QStringList gsArguments{QStringLiteral("-q"),
                                  QStringLiteral("-P-"),
                                  QStringLiteral("-dNOPAUSE"),
                                  QStringLiteral("-dBATCH"),
                                  QStringLiteral("-dSAFER"),
                                  QStringLiteral("-sDEVICE=") + ghostscriptEpsDevice(),
                                  QStringLiteral("-sOutputFile=-"),
                                  QStringLiteral("-c"),
                                  QStringLiteral("save"),
                                  QStringLiteral("pop"),
                                  QStringLiteral("-f"),
                                  pdfFileName};
    qCDebug(LOG_EPSPLUGIN) << "Failed to start pdftops; trying gs with args" << gsArguments;
    converter->start(QStringLiteral("gs"), gsArguments, QIODevice::ReadWrite);
    if (converter->waitForStarted(3000))
        return true;
    qCWarning(LOG_EPSPLUGIN) << "Creating EPS files requires pdftops (from Poppler) or gs (from GhostScript)";
    return false;
}

bool convertPdfToEps(const QString &pdfFileName, QIODevice *device)
{
    QProcess converter;
    // Error messages go straight to the host's standard error, which keeps them out of the EPS
    // data on the channel being read.
    converter.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    converter.setReadChannel(QProcess::StandardOutput);
    if (!startConverter(&converter, pdfFileName))
        return false;
    converter.closeWriteChannel();

    qint64 copied = 0;
    Frame::DeviceOutput output(device);
    while (converter.bytesAvailable() > 0
           || (converter.state() == QProcess::Running && converter.waitForReadyRead(2000))) {
        const QByteArray bytes = converter.readAll();
        output.write(bytes);
        copied += bytes.size();
    }
    // waitForFinished() returns false for a process that has already ended, so the state is tested
    // first; otherwise a finished conversion would count as hung.
    if (converter.state() != QProcess::NotRunning && !converter.waitForFinished(30000)) {
        converter.kill();
        converter.waitForFinished(5000);
        qCWarning(LOG_EPSPLUGIN) << "The EPS converter did not finish";
        return false;
    }
    // An exit code of 0 without any output is a failure too. Bytes passed to the device before a
    // failure are not taken back.
    if (converter.exitStatus() != QProcess::NormalExit || converter.exitCode() != 0 || copied == 0) {
        qCWarning(LOG_EPSPLUGIN) << "The EPS converter failed: exit code" << converter.exitCode() << "after"
                                 << copied << "bytes";
        return false;
    }
    // A file device keeps the last bytes in its buffer: only its flush tells a full disk.
    if (!output.finish()) {
        qCWarning(LOG_EPSPLUGIN) << "Writing the EPS data to the device failed";
        return false;
    }
    return true;
}

bool writeEps(QIODevice *device, const QImage &image)
{
    if (image.isNull())
        return false;
    // The system's temporary folder, never the current directory: it may be unwritable or
    // someone's documents folder.
    QTemporaryFile pdf(QDir::tempPath() + QStringLiteral("/XXXXXXXX.pdf"));
    // The file gets its name when it is opened and is deleted with the object, so pdf has to stay
    // in scope until convertPdfToEps returns.
    if (!pdf.open())
        return false;
    if (!printToPdf(image, pdf.fileName())) {
        qCWarning(LOG_EPSPLUGIN) << "Could not print the image to a PDF file";
        return false;
    }
    return convertPdfToEps(pdf.fileName(), device);
}

} // namespace EPS
