// SPDX-License-Identifier: MIT
#include "eps/epsprocess.h"

#include "frame/deviceoutput.h"
#include "frame/scaledsize.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImageReader>
#include <QPageLayout>
#include <QPainter>
#include <QPdfWriter>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryFile>

#include <cmath>
#include <vector>

namespace EPS {

// ---- Reading: gs renders into a temporary PPM -------------------------------------------

constexpr qint64 CopyChunk = 64 * 1024;

bool sectionWithinCap(QIODevice *device, qint64 offset, qint64 length, qint64 cap)
{
    if (device->isSequential())
        return true;
    const qint64 size = length > 0 ? length : device->size() - offset;
    if (size <= cap)
        return true;
    warnOverCap(cap);
    return false;
}

void warnOverCap(qint64 cap)
{
    lumoWarning(LOG_EPSPLUGIN) << "EPS document is larger than its bounding box allows (at most" << cap
                               << "bytes); the EPS file is not read";
}

// Writes the translation prefix and the PostScript code into file: exactly length bytes from
// the offset when the length is positive, otherwise everything to the end of the data, and
// no more than cap bytes of code. False, after a message, when there is more or a copy fails.
static bool copyPostScript(QIODevice *device, const Document &document, qint64 cap, QFile *file)
{
    if (!sectionWithinCap(device, document.offset, document.length, cap))
        return false;
    device->reset();
    if (document.offset > 0 && !device->seek(document.offset))
        return false;
    Frame::DeviceOutput output(file);
    output.write(translationPrefix(document.box));
    qint64 remaining = document.length > 0 ? document.length : -1;
    qint64 copied = 0;
    std::vector<char> chunk(CopyChunk);
    while (remaining != 0) {
        const qint64 want = remaining > 0 ? qMin(remaining, CopyChunk) : CopyChunk;
        const qint64 got = device->read(chunk.data(), want);
        if (got <= 0)
            break;
        copied += got;
        if (copied > cap) {
            warnOverCap(cap);
            return false;
        }
        output.write(chunk.data(), got);
        if (!output.ok())
            break;
        if (remaining > 0)
            remaining -= got;
    }
    if (!output.finish()) {
        lumoWarning(LOG_EPSPLUGIN) << "Could not write the temporary file" << file->fileName() << ":"
                                   << output.errorString();
        return false;
    }
    return true;
}

ProcessLimits renderLimits(qint64 width, qint64 height)
{
    // isRenderableSize has bounded the size, so none of this overflows.
    const qint64 pixels = width * height;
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
        lumoWarning(LOG_EPSPLUGIN) << "gs did not finish rendering within" << timeoutMs / 1000
                                   << "seconds; the EPS file is not read";
        return false;
    case ConfinedProcess::TooMuchErrorOutput:
        lumoWarning(LOG_EPSPLUGIN) << "gs wrote more than" << limits.errorOutput
                                   << "bytes of error output and was stopped; the EPS file is not read";
        return false;
    case ConfinedProcess::FileTooLarge:
        lumoWarning(LOG_EPSPLUGIN) << "gs wrote a file larger than the bounding box needs (" << limits.fileSize
                                   << "bytes); the EPS file is not read";
        return false;
    case ConfinedProcess::Finished:
    case ConfinedProcess::Crashed:
    case ConfinedProcess::OutputRefused:
        // Whatever the exit status, the outcome is whether the page it left can be read.
        break;
    }
    return true;
}

// The size gs renders at, invalid for the bounding box's own. A request too small for gs is
// rendered larger and scaled down here; where even that is beyond the allocation limit, the
// request decides, as gs then fails as it would.
static QSize renderingSize(const BoundingBox &box, const QSize &size, bool scaled)
{
    QSize rendering = scaled ? renderSize(box, size) : QSize();
    if (rendering != size && !isRenderableSize(box, rendering))
        rendering = size;
    return rendering;
}

// The document's PostScript, prefixed, into gs's private folder.
static bool writeDocumentFile(QIODevice *device, const Document &document, const ConfinedProcess &gs)
{
    QFile input(gs.filePath(QLatin1String(DocumentFileName)));
    if (!input.open(QIODevice::WriteOnly)) {
        lumoWarning(LOG_EPSPLUGIN) << "Could not create the temporary file" << input.fileName();
        return false;
    }
    const bool copied = copyPostScript(device, document, inputCap(document.box), &input);
    input.close();
    return copied;
}

// Only Qt's own PPM reader: no guessing by content, which would load every image-format
// plug-in installed to ask each whether it reads the page. A page that is not there is
// not handed to it at all.
static bool readPage(
    const ConfinedProcess &gs, const QString &outputName, qint64 width, qint64 height, QImage *rendered)
{
    QFile page(outputName);
    QImageReader reader(&page, "ppm");
    reader.setAutoDetectImageFormat(false);
    if (!page.open(QIODevice::ReadOnly) || !reader.read(rendered) || rendered->width() != width
        || rendered->height() != height) {
        lumoDebug(LOG_EPSPLUGIN) << "Reading failed:" << reader.errorString();
        // What gs said about it is the one line that tells the user why.
        const QString said = gs.lastErrorLine();
        lumoWarning(LOG_EPSPLUGIN).noquote() << "gs could not render the EPS file"
                                             << (said.isEmpty() ? QStringLiteral("(exit code %1)").arg(gs.exitCode())
                                                                : QStringLiteral("(%1)").arg(said));
        return false;
    }
    return true;
}

bool render(QIODevice *device, const Document &document, QImage *image, const QSize &size, int timeoutMs)
{
    const BoundingBox &box = document.box;
    const bool scaled = size.isValid() && !size.isEmpty();
    if (!isRenderableSize(box, size))
        return false;
    const QSize rendering = renderingSize(box, size, scaled);
    const bool rescaled = scaled && rendering != size;
    const qint64 width = rendering.isValid() ? rendering.width() : box.width();
    const qint64 height = rendering.isValid() ? rendering.height() : box.height();

    const ProcessLimits limits = renderLimits(width, height);
    ConfinedProcess gs(limits);
    if (!gs.hasPrivateDir()) {
        // The file goes into a private folder; the name of its parent is all there is to tell.
        lumoWarning(LOG_EPSPLUGIN) << "Could not create the temporary file" << QDir::tempPath();
        return false;
    }
    const QString outputName = gs.filePath(QLatin1String(PageFileName));
    lumoDebug(LOG_EPSPLUGIN) << "temporary file:" << outputName;
    lumoDebug(LOG_EPSPLUGIN) << "origin point: " << box.x1 << "," << box.y1 << "  size:" << box.width() << ","
                             << box.height();

    const QString gsExecutable = QStandardPaths::findExecutable(QStringLiteral("gs"));
    if (gsExecutable.isEmpty()) {
        lumoWarning(LOG_EPSPLUGIN) << "Couldn't find gs exectuable (from GhostScript) in PATH.";
        return false;
    }
    if (!writeDocumentFile(device, document, gs))
        return false;

    const QStringList arguments
        = renderArguments(QLatin1String(PageFileName), QLatin1String(DocumentFileName), box, rendering);
    lumoDebug(LOG_EPSPLUGIN) << "Running gs with args" << arguments;
    if (!gs.start(gsExecutable, arguments, 3000)) {
        lumoWarning(LOG_EPSPLUGIN) << "Reading EPS files requires gs (from GhostScript)";
        return false;
    }
    // The program is a stranger's: it may loop for ever. Give it a generous fixed time.
    if (!finishedWithinLimits(&gs, limits, timeoutMs))
        return false;

    QImage rendered;
    if (!readPage(gs, outputName, width, height, &rendered))
        return false;
    if (rescaled) {
        rendered = Frame::scaledExactly(rendered, size);
        if (rendered.isNull())
            return false;
    }
    *image = rendered;
    lumoDebug(LOG_EPSPLUGIN) << "success!";
    return true;
}

// ---- Writing: a PDF printed by Qt, converted to EPS -------------------------------------

QPageSize pageSizeFor(const QSize &imageSize, int printerResolution)
{
    const double scale = printerResolution >= 1 ? 72.0 / printerResolution : 1.0;
    // A side that rounds to nothing makes an invalid page, which the printer replaces with
    // its default paper: one point is the smallest page there is.
    const QSizeF points(
        qMax(1.0, std::round(imageSize.width() * scale)), qMax(1.0, std::round(imageSize.height() * scale)));
    return QPageSize(points, QPageSize::Point, QString(), QPageSize::FuzzyMatch);
}

bool printToPdf(const QImage &image, const QString &fileName)
{
    // Qt's PDF writer is the engine of its PDF printer without the printing system, which
    // would bring Qt Widgets and PrintSupport into every program that loads the plug-in. The
    // printer's high resolution for PDF, and its full-page mode: no margins.
    constexpr int Resolution = 1200;
    QPdfWriter pdf(fileName);
    pdf.setCreator(QStringLiteral("Ostra EPS image plugin"));
    pdf.setResolution(Resolution);
    QPageLayout layout(pageSizeFor(image.size(), Resolution), QPageLayout::Portrait, QMarginsF());
    layout.setMode(QPageLayout::FullPageMode);
    if (!pdf.setPageLayout(layout))
        return false;
    QPainter painter;
    if (!painter.begin(&pdf))
        return false;
    painter.drawImage(QPointF(0, 0), image);
    return painter.end();
}

// The EPS device of the installed Ghostscript: "eps2write" since 9.14 replaced "epswrite".
static QString ghostscriptEpsDevice(const QString &gs)
{
    QBuffer help;
    help.open(QIODevice::WriteOnly);
    ConfinedProcess probe { ProcessLimits() };
    if (probe.start(gs, { QStringLiteral("-h") }, 3000, &help) && probe.finish(10000) == ConfinedProcess::Finished
        && !help.data().contains("eps2write") && help.data().contains("epswrite"))
        return QStringLiteral("epswrite");
    return QStringLiteral("eps2write");
}

static bool startConverter(ConfinedProcess *converter, QIODevice *device)
{
    const QString pdf = QLatin1String(PdfFileName);
    const QString pdftops = QStandardPaths::findExecutable(QStringLiteral("pdftops"));
    const QStringList pdftopsArguments { QStringLiteral("-eps"), pdf, QStringLiteral("-") };
    lumoDebug(LOG_EPSPLUGIN) << "Running pdftops with args" << pdftopsArguments;
    if (!pdftops.isEmpty() && converter->start(pdftops, pdftopsArguments, 30000, device))
        return true;

    const QString gs = QStandardPaths::findExecutable(QStringLiteral("gs"));
    if (!gs.isEmpty()) {
        const QStringList gsArguments { QStringLiteral("-q"), QStringLiteral("-P-"), QStringLiteral("-dNOPAUSE"),
            QStringLiteral("-dBATCH"), QStringLiteral("-dSAFER"),
            QStringLiteral("-sDEVICE=") + ghostscriptEpsDevice(gs), QStringLiteral("-sOutputFile=-"),
            QStringLiteral("-c"), QStringLiteral("save"), QStringLiteral("pop"), QStringLiteral("-f"), pdf };
        lumoDebug(LOG_EPSPLUGIN) << "Failed to start pdftops; trying gs with args" << gsArguments;
        if (converter->start(gs, gsArguments, 3000, device))
            return true;
    }
    lumoWarning(LOG_EPSPLUGIN) << "Creating EPS files requires pdftops (from Poppler) or gs (from GhostScript)";
    return false;
}

bool writeEps(QIODevice *device, const QImage &image, int timeoutMs)
{
    if (image.isNull())
        return false;
    // The PDF goes into the converter's private folder (never the current directory, which may
    // be unwritable or someone's documents folder), and with it whatever the converter leaves.
    ConfinedProcess converter { ProcessLimits() };
    if (!converter.hasPrivateDir())
        return false;
    if (!printToPdf(image, converter.filePath(QLatin1String(PdfFileName)))) {
        lumoWarning(LOG_EPSPLUGIN) << "Could not print the image to a PDF file";
        return false;
    }
    if (!startConverter(&converter, device))
        return false;
    const ConfinedProcess::Outcome outcome = converter.finish(timeoutMs);
    const QString said = converter.lastErrorLine();
    switch (outcome) {
    case ConfinedProcess::OutputRefused:
        lumoWarning(LOG_EPSPLUGIN).noquote() << "Writing the EPS data to the device failed:" << converter.outputError();
        return false;
    case ConfinedProcess::TimedOut:
        lumoWarning(LOG_EPSPLUGIN) << "The EPS converter did not finish within" << timeoutMs / 1000 << "seconds";
        return false;
    case ConfinedProcess::Finished:
        if (converter.exitCode() == 0 && converter.outputBytes() > 0)
            break;
        Q_FALLTHROUGH();
    default:
        lumoWarning(LOG_EPSPLUGIN).noquote()
            << QStringLiteral("The EPS converter failed: exit code %1 after %2 bytes%3")
                   .arg(outcome == ConfinedProcess::Finished ? converter.exitCode() : -1)
                   .arg(converter.outputBytes())
                   .arg(said.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(said));
        return false;
    }
    return true;
}

} // namespace EPS
