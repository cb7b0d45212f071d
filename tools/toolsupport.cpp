// SPDX-License-Identifier: MIT
#include "toolsupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <atomic>
#include <cstdio>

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

// Atomic because Qt may call the handler from several threads; relaxed order is enough, as the
// flag guards no other data.
std::atomic<bool> verboseMessages { false };

void filterMessage(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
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

QImage scaledToFit(const QImage &image, int box, bool enlarge)
{
    const QSize target = fitInto(image.size(), box, enlarge);
    if (target == image.size())
        return image;
    // The target already carries the ratio; keeping it again here could undo that raised side.
    return image.scaled(target, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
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
