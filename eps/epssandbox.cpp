// SPDX-License-Identifier: MIT
#include "eps/epssandbox.h"

#include <QDir>
#include <QElapsedTimer>
#include <QProcessEnvironment>

#include <cstdio>

#ifdef Q_OS_UNIX
#include <csignal>
#include <sys/resource.h>
#include <unistd.h>
#endif
#ifdef Q_OS_LINUX
#include <sys/prctl.h>
#endif

namespace EPS {

// How long one wait for the program's error output lasts before the time bound is looked at.
constexpr int PollIntervalMs = 100;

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
{
    // Qt names no temporary folder when TMPDIR names one that does not exist; the folder is
    // then not made at all, rather than at the root of the file system.
    const QString base = QDir::tempPath();
    if (!base.isEmpty())
        m_dir = std::make_unique<QTemporaryDir>(base + QStringLiteral("/lumo-eps-XXXXXX"));
}

ConfinedProcess::~ConfinedProcess()
{
    // The directory goes after this; nothing of the program may still be writing into it.
    stop();
}

bool ConfinedProcess::start(const QString &program, const QStringList &arguments, int startTimeoutMs)
{
    if (!hasPrivateDir())
        return false;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    const QString privateTemp = QDir::toNativeSeparators(m_dir->path());
    for (const char *name : { "TMPDIR", "TEMP", "TMP" })
        environment.insert(QString::fromLatin1(name), privateTemp);
    m_process.setProcessEnvironment(environment);
    m_process.setStandardOutputFile(QProcess::nullDevice());
    m_process.setReadChannel(QProcess::StandardError);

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
        // A renderer that crashes leaves no core file in the host's working directory.
        lowerLimit(RLIMIT_CORE, 0);
    });
#endif
    m_process.start(program, arguments, QIODevice::ReadWrite);
    return m_process.waitForStarted(startTimeoutMs);
}

bool ConfinedProcess::write(const char *data, qint64 size)
{
    return m_process.write(data, size) == size;
}

void ConfinedProcess::drainErrorOutput()
{
    // Read in the pieces the pipe hands out, so that what a program floods never piles up here.
    const QByteArray bytes = m_process.readAllStandardError();
    if (bytes.isEmpty())
        return;
    const qint64 forward = qBound<qint64>(0, m_limits.errorForward - m_errorBytes, bytes.size());
    if (forward > 0) {
        std::fwrite(bytes.constData(), 1, size_t(forward), stderr);
        std::fflush(stderr);
    }
    m_errorBytes += bytes.size();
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
    }
    drainErrorOutput();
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
