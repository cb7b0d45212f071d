// SPDX-License-Identifier: MIT
// A child process that runs a stranger's program (Ghostscript over an EPS file) with as little
// reach into the host as the platform offers. Ghostscript's -dSAFER leaves a PostScript program
// free to read, write, rename, delete and list files in its temporary directory, and sets no
// bound on memory, error output or output files; so each run gets
// - a private, empty temporary directory of its own (TMPDIR, TEMP and TMP point there), removed
//   with whatever it holds when the run ends;
// - an address-space limit and a limit on the size of any file it writes (rlimits, set in the
//   child before the program starts);
// - a cap on its standard error: the first bytes are passed on to the host's, the rest is
//   dropped, and a program that keeps writing is stopped;
// - its own process group, killed as a whole when the run is stopped, and the parent-death
//   signal, so that no renderer outlives the host that started it.
#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

namespace EPS {

struct ProcessLimits
{
    qint64 addressSpace = 0; // bytes of virtual memory; 0 for no limit
    qint64 fileSize = 0; // bytes, for each file the program writes; 0 for no limit
    qint64 errorForward = 64 * 1024; // bytes of standard error passed on to the host's
    qint64 errorOutput = 16 * 1024 * 1024; // bytes of standard error after which it is stopped
};

class ConfinedProcess
{
public:
    enum Outcome {
        Finished, // ended by itself, with or without an error
        TimedOut, // still running when the time was up; stopped
        TooMuchErrorOutput, // wrote more than errorOutput bytes to standard error; stopped
        FileTooLarge, // killed by the system for writing past the file-size limit
        Crashed, // ended by another signal
    };

    explicit ConfinedProcess(const ProcessLimits &limits);
    ~ConfinedProcess();
    ConfinedProcess(const ConfinedProcess &) = delete;
    ConfinedProcess &operator=(const ConfinedProcess &) = delete;

    // The private temporary directory: false when it could not be made.
    bool hasPrivateDir() const { return m_dir && m_dir->isValid(); }
    QString privateDir() const { return hasPrivateDir() ? m_dir->path() : QString(); }
    QString filePath(const QString &name) const { return hasPrivateDir() ? m_dir->filePath(name) : QString(); }

    // Starts program (an absolute path) with arguments, its standard output discarded.
    bool start(const QString &program, const QStringList &arguments, int startTimeoutMs);

    // Queues bytes for the program's standard input; false when the pipe is gone.
    bool write(const char *data, qint64 size);
    bool write(const QByteArray &bytes) { return write(bytes.constData(), bytes.size()); }

    // Closes the program's standard input and waits for it to end, passing its error output on
    // within the caps. A program still running after timeoutMs, or over the error-output cap,
    // is killed with its whole process group.
    Outcome finish(int timeoutMs);

    qint64 errorBytes() const { return m_errorBytes; }
    int exitCode() const { return m_process.exitCode(); }

private:
    void drainErrorOutput();
    void stop();

    ProcessLimits m_limits;
    std::unique_ptr<QTemporaryDir> m_dir;
    QProcess m_process;
    qint64 m_errorBytes = 0;
};

} // namespace EPS
