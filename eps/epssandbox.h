// SPDX-License-Identifier: MIT
// A child process that runs a stranger's program (Ghostscript over an EPS file) with as little
// reach into the host as the platform offers. Ghostscript's -dSAFER leaves a PostScript program
// free to read, write, rename, delete and list files in its temporary directory, and sets no
// bound on memory, error output or output files; so each run gets
// - a private, empty folder of its own (its working directory, HOME, TMPDIR, TEMP and TMP),
//   removed with whatever it holds when the run ends, and swept by a later run should the host
//   die before it could remove it;
// - an environment built from nothing: no variable of the host (GS_OPTIONS, GS_LIB, font and
//   library paths) reaches the program, so none can weaken its command line;
// - an address-space limit and a limit on the size of any file it writes (rlimits, set in the
//   child before the program starts);
// - its messages (standard error, and standard output when the caller takes no output) kept,
//   not passed on: the last meaningful line for the caller's message, the first bytes for the
//   debug log; a program that keeps writing is stopped;
// - its own process group, killed as a whole when the run is stopped, and the parent-death
//   signal, so that no renderer outlives the host that started it.
#pragma once

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

namespace EPS {

// A private folder "<temporary folder>/lumo-eps-<pid>-XXXXXX" (mode 0700), removed with its
// contents on destruction. The process id in the name lets a supervisor that kills the host
// find the host's folders, and a later run tell a folder whose owner died. The name holds no
// '%', but the temporary folder's path may: programs are given names relative to the folder.
class PrivateFolder
{
public:
    PrivateFolder();
    ~PrivateFolder();
    PrivateFolder(const PrivateFolder &) = delete;
    PrivateFolder &operator=(const PrivateFolder &) = delete;

    bool isValid() const { return m_dir && m_dir->isValid(); }
    QString path() const { return isValid() ? m_dir->path() : QString(); }
    QString filePath(const QString &name) const { return isValid() ? m_dir->filePath(name) : QString(); }

    // "lumo-eps-<pid>-": the start of the name of every folder of that process.
    static QString namePrefix(qint64 pid);
    // Removes the folders in base left by processes that are gone: named with namePrefix,
    // owned by this user, a folder and not a link, unchanged for at least staleSeconds, and
    // whose process no longer runs. Returns how many went.
    static int sweepStale(const QString &base, qint64 staleSeconds = StaleSeconds);
    // Longer than any run may last (60 s of rendering, 4 minutes of converting), so that the
    // folder of a live process of another PID namespace sharing the temporary folder, whose
    // process id means nothing here, is left alone while it works.
    static constexpr qint64 StaleSeconds = 5 * 60;

private:
    std::unique_ptr<QTemporaryDir> m_dir;
};

// The environment of an outside program, from nothing: PATH (the program's own folder and the
// system's), HOME and the temporary folders pointing at folder, and the C locale.
QProcessEnvironment cleanEnvironment(const QString &folder, const QString &program);

struct ProcessLimits
{
    qint64 addressSpace = 0; // bytes of virtual memory; 0 for no limit
    qint64 fileSize = 0; // bytes, for each file the program writes; 0 for no limit
    qint64 errorLog = 64 * 1024; // bytes of standard error given to the debug log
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
        OutputRefused, // the device its standard output goes to failed; stopped
    };

    explicit ConfinedProcess(const ProcessLimits &limits);
    ~ConfinedProcess();
    ConfinedProcess(const ConfinedProcess &) = delete;
    ConfinedProcess &operator=(const ConfinedProcess &) = delete;

    // The private folder: false when it could not be made.
    bool hasPrivateDir() const { return m_folder.isValid(); }
    QString privateDir() const { return m_folder.path(); }
    QString filePath(const QString &name) const { return m_folder.filePath(name); }

    // Starts program (an absolute path) with arguments in the private folder. With output
    // given, finish() copies its standard output there; without, its standard output counts
    // as error output.
    bool start(const QString &program, const QStringList &arguments, int startTimeoutMs, QIODevice *output = nullptr);

    // Closes the program's standard input and waits for it to end and its output to be
    // drained, keeping its error output within the caps. A program still running after
    // timeoutMs, over the error-output cap, or whose output device fails, is killed with its
    // whole process group.
    Outcome finish(int timeoutMs);

    qint64 errorBytes() const { return m_errorBytes; }
    qint64 outputBytes() const { return m_outputBytes; }
    int exitCode() const { return m_process.exitCode(); }
    // The line of the program's error output that says most (its last error line, or its
    // last non-blank one), at most MaxErrorLine characters; empty when it wrote none.
    QString lastErrorLine() const { return m_lastErrorLine; }
    // The output device's reason when it failed.
    QString outputError() const { return m_outputError; }
    static constexpr int MaxErrorLine = 200;

private:
    void drainErrorOutput();
    void takeErrorLine(const QByteArray &line);
    bool drainOutput();
    void stop();

    ProcessLimits m_limits;
    PrivateFolder m_folder;
    QProcess m_process;
    QIODevice *m_output = nullptr;
    qint64 m_errorBytes = 0;
    qint64 m_outputBytes = 0;
    qint64 m_loggedBytes = 0;
    QByteArray m_partialLine;
    QString m_lastErrorLine;
    bool m_lastIsError = false;
    QString m_outputError;
};

} // namespace EPS
