// SPDX-License-Identifier: MIT
#include "toolsupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>

#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace Tools {

// Prepares a Qt command-line tool before its work starts and supplies helpers for image sizes,
// message texts and numbers. preferOwnPlugins() compares the folder of the running executable with
// the build tree's, then puts at most one plug-in root at the front of Qt's library path.
// installMessageFilter() and the handler it installs share one atomic flag. scaledToFit() takes
// its target from fitInto(), so both agree on which images stay untouched.
const char *version()
{
    return LUMO_VERSION;
}

namespace {

QString runningExecutable()
{
    return QFileInfo(QFile::symLinkTarget(QStringLiteral("/proc/self/exe"))).canonicalFilePath();
}

void prependLibraryPath(const QString &root)
{
    QStringList paths = QCoreApplication::libraryPaths();
    // Removing the root first keeps it listed once, moved to the front, when Qt already knows it.
    paths.removeAll(root);
    paths.prepend(root);
    QCoreApplication::setLibraryPaths(paths);
}

std::atomic<bool> verboseMessages { false };
FILE *ownErrors = nullptr; // the original standard error, once fd 2 was sent elsewhere
int ownErrorsFd = STDERR_FILENO;

// Qt warns when it refuses an image for the allocation limit, and the reader then fails with a
// reason of its own ("Unable to read image data"); the warning tells the tool the real one.
thread_local bool refusedForLimit = false;

void filterMessage(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (message.contains(QLatin1String("exceeds the current allocation limit")))
        refusedForLimit = true;
    if (!verboseMessages.load(std::memory_order_relaxed))
        return;
    const QByteArray text = qFormatLogMessage(type, context, message).toLocal8Bit();
    std::fprintf(stderr, "%s\n", text.constData());
}

} // namespace

void preferOwnPlugins()
{
    const QString exe = runningExecutable();
    const QString buildBin = QDir(QStringLiteral(LUMO_BUILD_BIN_DIR)).canonicalPath();
    const QString buildPlugins = QStringLiteral(LUMO_BUILD_PLUGIN_ROOT);
    if (!exe.isEmpty() && !buildBin.isEmpty() && QFileInfo(exe).path() == buildBin) {
        if (QDir(buildPlugins + QStringLiteral("/imageformats")).exists())
            prependLibraryPath(buildPlugins);
        // A build-tree program stops here even without a plug-in folder, so it never picks up
        // installed plug-ins.
        return;
    }
    // Installed: <prefix>/<bindir>/tool beside <prefix>/<plug-in folder>. Qt searches its own
    // folder anyway; a folder under another prefix has to be named.
    const QString installed = QDir(QFileInfo(exe).path()).absoluteFilePath(QStringLiteral(LUMO_PLUGIN_ROOT_FROM_BIN));
    const QString root = QDir::cleanPath(installed);
    if (QDir(root + QStringLiteral("/imageformats")).exists())
        prependLibraryPath(root);
}

void installMessageFilter(bool verbose)
{
    verboseMessages = verbose;
    qInstallMessageHandler(filterMessage);
    if (verbose) {
        QLoggingCategory::setFilterRules(QStringLiteral("ox.imageformats.plugins.*.debug=true"));
        return;
    }
    if (ownErrors)
        return;
    const int copy = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    const int nowhere = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    FILE *stream = copy >= 0 ? ::fdopen(copy, "w") : nullptr;
    if (!stream || nowhere < 0 || ::dup2(nowhere, STDERR_FILENO) < 0) {
        // Keep the original standard error: library lines are then shown, ours are not lost.
        if (stream)
            std::fclose(stream);
        else if (copy >= 0)
            ::close(copy);
        if (nowhere >= 0)
            ::close(nowhere);
        return;
    }
    ::close(nowhere);
    std::setvbuf(stream, nullptr, _IONBF, 0);
    ownErrors = stream;
    ownErrorsFd = copy;
}

FILE *errorStream()
{
    return ownErrors ? ownErrors : stderr;
}

int errorDescriptor()
{
    return ownErrorsFd;
}

QSize fitInto(const QSize &size, int box, bool enlarge)
{
    if (size.isEmpty() || box <= 0)
        return size;
    if (!enlarge && size.width() <= box && size.height() <= box)
        return size;
    // Integer scaling can round a side to 0: 1000x10 in a box of 50 gives 50x0, raised to 50x1.
    QSize fitted = size.scaled(box, box, Qt::KeepAspectRatio);
    return fitted.expandedTo(QSize(1, 1));
}

QImage scaledToFit(QImage image, int box, bool enlarge)
{
    const QSize target = fitInto(image.size(), box, enlarge);
    if (target == image.size())
        return image;
    // Qt's smooth scaling reduces an image to less than half its width or height on
    // premultiplied pixels, and converts a copy of an image with straight alpha to get them. An
    // image handed over (moved in) is converted in place instead, so that a large one is never
    // held twice; the conversions, and so the pixels, are the same.
    const bool inPlace = image.format() == QImage::Format_ARGB32
        && (2 * target.width() < image.width() || 2 * target.height() < image.height());
    if (inPlace)
        image.convertTo(QImage::Format_ARGB32_Premultiplied);
    QImage scaled = image.scaled(target, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    if (inPlace)
        scaled.convertTo(QImage::Format_ARGB32);
    return scaled;
}

void requestFittingSize(QImageReader &reader, int box)
{
    if (!reader.supportsOption(QImageIOHandler::ScaledSize))
        return;
    QSize stored = reader.size();
    const bool turned = reader.transformation() & QImageIOHandler::TransformationRotate90;
    if (turned)
        stored.transpose();
    QSize target = fitInto(stored, box, false);
    if (target.isValid() && target != stored) {
        if (turned)
            target.transpose();
        reader.setScaledSize(target);
    }
}

int takeMemoryLimitFromEnvironment()
{
    bool ok = false;
    const int limit = qEnvironmentVariableIntValue("QT_IMAGEIO_MAXALLOC", &ok);
    qunsetenv("QT_IMAGEIO_MAXALLOC");
    return ok && limit >= 0 ? limit : -1;
}

void applyMemoryLimit(int option, int environment)
{
    QImageReader::setAllocationLimit(option >= 0 ? option : environment >= 0 ? environment : DefaultMaxMemoryMiB);
}

bool exceedsMemoryLimit(QImageReader &reader, int unknownDepth)
{
    const qint64 limit = QImageReader::allocationLimit();
    if (limit <= 0)
        return false;
    const QSize size = reader.scaledSize().isValid() ? reader.scaledSize() : reader.size();
    const QImage::Format format = reader.imageFormat();
    const qint64 depth = format == QImage::Format_Invalid ? unknownDepth : QImage::toPixelFormat(format).bitsPerPixel();
    if (size.isEmpty() || depth <= 0)
        return false;
    // As QImage lays an image out: lines padded to 32 bits.
    const qint64 bytesPerLine = (qint64(size.width()) * depth + 31) / 32 * 4;
    return bytesPerLine * size.height() > limit * 1024 * 1024;
}

bool takeMemoryLimitRefusal()
{
    const bool refused = refusedForLimit;
    refusedForLimit = false;
    return refused;
}

QString memoryLimitReason()
{
    return QStringLiteral("the image needs more than the memory limit of %1 MiB (--max-memory)")
        .arg(QImageReader::allocationLimit());
}

QString oneLine(QString text)
{
    text.replace(QLatin1Char('\r'), QLatin1Char(' '));
    text.replace(QLatin1Char('\n'), QLatin1Char(' '));
    return text.simplified();
}

bool parseNumber(const QString &text, int min, int max, int *value)
{
    bool ok = false;
    const qlonglong n = text.toLongLong(&ok);
    // The range is checked in 64 bits, before the narrowing to int.
    if (!ok || n < min || n > max)
        return false;
    *value = int(n);
    return true;
}

} // namespace Tools
