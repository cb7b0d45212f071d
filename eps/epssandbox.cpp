// SPDX-License-Identifier: MIT
#include "eps/epssandbox.h"

#include "eps/epsformat.h"
#include "frame/deviceoutput.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>

#include <cerrno>

#ifdef Q_OS_UNIX
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif
#ifdef Q_OS_LINUX
#include <sys/prctl.h>
#endif

namespace EPS {

// How long one wait for the program's output lasts before the time bound is looked at.
constexpr int PollIntervalMs = 100;

// ---- The private folder ------------------------------------------------------------------

QString PrivateFolder::namePrefix(qint64 pid)
{
    return QStringLiteral("lumo-eps-%1-").arg(pid);
}

#ifdef Q_OS_UNIX
static bool processRuns(qint64 pid)
{
    return pid > 0 && (::kill(pid_t(pid), 0) == 0 || errno != ESRCH);
}
#endif

int PrivateFolder::sweepStale(const QString &base, qint64 staleSeconds)
{
    int removed = 0;
#ifdef Q_OS_UNIX
    const QDir dir(base);
    const QStringList names
        = dir.entryList({ QStringLiteral("lumo-eps-*-*") }, QDir::Dirs | QDir::Hidden | QDir::NoSymLinks);
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    for (const QString &name : names) {
        const QStringList parts = name.split(QLatin1Char('-'));
        bool isPid = false;
        const qint64 pid = parts.size() == 4 ? parts.at(2).toLongLong(&isPid) : 0;
        if (!isPid || pid == qint64(::getpid()) || processRuns(pid))
            continue;
        const QByteArray path = QFile::encodeName(dir.filePath(name));
        struct stat info;
        if (::lstat(path.constData(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid())
            continue;
        if (now - qint64(info.st_mtime) < staleSeconds)
            continue;
        if (QDir(dir.filePath(name)).removeRecursively())
            ++removed;
    }
#else
    Q_UNUSED(base);
    Q_UNUSED(staleSeconds);
#endif
    return removed;
}

PrivateFolder::PrivateFolder()
{
    // Qt names no temporary folder when TMPDIR names one that does not exist; the folder is
    // then not made at all, rather than at the root of the file system.
    const QString base = QDir::tempPath();
    if (base.isEmpty())
        return;
    const int swept = sweepStale(base);
    if (swept > 0)
        lumoDebug(LOG_EPSPLUGIN) << "removed" << swept << "folders left by EPS readers that are gone";
    m_dir = std::make_unique<QTemporaryDir>(
        base + QLatin1Char('/') + namePrefix(QCoreApplication::applicationPid()) + QStringLiteral("XXXXXX"));
}

PrivateFolder::~PrivateFolder() = default;

QProcessEnvironment cleanEnvironment(const QString &folder, const QString &program)
{
    QProcessEnvironment environment;
    const QString own = QFileInfo(program).absolutePath();
    QString path = QStringLiteral("/usr/local/bin:/usr/bin:/bin");
    if (!own.isEmpty() && !path.split(QLatin1Char(':')).contains(own))
        path = own + QLatin1Char(':') + path;
    environment.insert(QStringLiteral("PATH"), path);
    const QString native = QDir::toNativeSeparators(folder);
    for (const char *name : { "HOME", "TMPDIR", "TEMP", "TMP" })
        environment.insert(QString::fromLatin1(name), native);
    environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));
    return environment;
}

// ---- The confined process ----------------------------------------------------------------

#ifdef Q_OS_UNIX
// Runs in the child between fork and exec: system calls only, nothing that allocates or locks.
// A limit only ever lowers what the host already has.
static void lowerLimit(int resource, qint64 bytes)
{
    struct rlimit limit;
    if (::getrlimit(resource, &limit) != 0)
        return;
    const rlim_t wanted = rlim_t(bytes);
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < wanted)
        return;
    limit.rlim_cur = wanted;
    limit.rlim_max = wanted;
    ::setrlimit(resource, &limit);
}
#endif

ConfinedProcess::ConfinedProcess(const ProcessLimits &limits)
    : m_limits(limits)
{ }

ConfinedProcess::~ConfinedProcess()
{
    // The folder goes after this; nothing of the program may still be writing into it.
    stop();
}

bool ConfinedProcess::start(const QString &program, const QStringList &arguments, int startTimeoutMs, QIODevice *output)
{
    if (!hasPrivateDir())
        return false;
    m_output = output;
    m_process.setProcessEnvironment(cleanEnvironment(m_folder.path(), program));
    m_process.setWorkingDirectory(m_folder.path());
    // Ghostscript reports a PostScript error on its standard output, the summary on its
    // standard error: without an output of its own, both are the program's messages.
    m_process.setProcessChannelMode(output ? QProcess::SeparateChannels : QProcess::MergedChannels);
    m_process.setReadChannel(QProcess::StandardOutput);

#ifdef Q_OS_UNIX
    const pid_t parent = ::getpid();
    const ProcessLimits limits = m_limits;
    m_process.setChildProcessModifier([parent, limits] {
        // A group of its own, so that stopping it reaches whatever it started.
        ::setpgid(0, 0);
#ifdef Q_OS_LINUX
        // Killed when the host goes, however it goes; the host may already be gone.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent)
            ::_exit(127);
#else
        Q_UNUSED(parent);
#endif
        if (limits.addressSpace > 0)
            lowerLimit(RLIMIT_AS, limits.addressSpace);
        if (limits.fileSize > 0)
            lowerLimit(RLIMIT_FSIZE, limits.fileSize);
        // A renderer that crashes leaves no core file behind.
        lowerLimit(RLIMIT_CORE, 0);
    });
#endif
    m_process.start(program, arguments, QIODevice::ReadWrite);
    return m_process.waitForStarted(startTimeoutMs);
}

void ConfinedProcess::takeErrorLine(const QByteArray &line)
{
    const QByteArray trimmed = line.trimmed();
    if (trimmed.isEmpty())
        return;
    m_loggedBytes += trimmed.size();
    if (m_loggedBytes <= m_limits.errorLog)
        lumoDebug(LOG_EPSPLUGIN).noquote()
            << "[" + QFileInfo(m_process.program()).fileName() + "]" << QString::fromLocal8Bit(trimmed);
    // Ghostscript ends a failure with a summary ("Unrecoverable error, exit code 1") after the
    // line that names the error; poppler writes "Syntax Error: ..." and "I/O Error: ...".
    const bool isError = trimmed.contains("Error");
    if (isError || !m_lastIsError) {
        m_lastErrorLine = QString::fromLocal8Bit(trimmed).left(MaxErrorLine);
        m_lastIsError = isError;
    }
}

void ConfinedProcess::drainErrorOutput()
{
    // Read in the pieces the pipe hands out, so that what a program floods never piles up here.
    const QByteArray bytes = m_output ? m_process.readAllStandardError() : m_process.readAllStandardOutput();
    if (bytes.isEmpty())
        return;
    m_errorBytes += bytes.size();
    qsizetype start = 0;
    while (start < bytes.size()) {
        const qsizetype end = bytes.indexOf('\n', start);
        const QByteArray piece = bytes.mid(start, end < 0 ? -1 : end - start);
        // A line is kept up to the length a message shows; the rest of a longer one is dropped.
        if (m_partialLine.size() < MaxErrorLine)
            m_partialLine += piece.left(MaxErrorLine - m_partialLine.size());
        if (end < 0)
            break;
        takeErrorLine(m_partialLine);
        m_partialLine.clear();
        start = end + 1;
    }
}

bool ConfinedProcess::drainOutput()
{
    if (!m_output)
        return true;
    const QByteArray bytes = m_process.readAllStandardOutput();
    if (bytes.isEmpty())
        return true;
    Frame::DeviceOutput output(m_output, 0);
    output.write(bytes);
    if (!output.finish()) {
        m_outputError = output.errorString();
        return false;
    }
    m_outputBytes += bytes.size();
    return true;
}

ConfinedProcess::Outcome ConfinedProcess::finish(int timeoutMs)
{
    m_process.closeWriteChannel();
    QElapsedTimer timer;
    timer.start();
    while (m_process.state() != QProcess::NotRunning) {
        const qint64 left = timeoutMs - timer.elapsed();
        if (left <= 0) {
            stop();
            return TimedOut;
        }
        m_process.waitForReadyRead(int(qMin<qint64>(left, PollIntervalMs)));
        drainErrorOutput();
        if (m_errorBytes > m_limits.errorOutput) {
            stop();
            return TooMuchErrorOutput;
        }
        if (!drainOutput()) {
            stop();
            return OutputRefused;
        }
    }
    // What the pipes still held when the program ended.
    drainErrorOutput();
    takeErrorLine(m_partialLine);
    m_partialLine.clear();
    if (!drainOutput())
        return OutputRefused;
    if (m_process.exitStatus() == QProcess::CrashExit) {
#ifdef Q_OS_UNIX
        if (m_process.exitCode() == SIGXFSZ)
            return FileTooLarge;
#endif
        return Crashed;
    }
    return Finished;
}

void ConfinedProcess::stop()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
#ifdef Q_OS_UNIX
    // The program is not reaped yet, so its process id still names its group and no other.
    const qint64 pid = m_process.processId();
    if (pid > 0)
        ::kill(-pid_t(pid), SIGKILL);
#endif
    m_process.kill();
    m_process.waitForFinished(5000);
}

} // namespace EPS
