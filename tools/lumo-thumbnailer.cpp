// SPDX-License-Identifier: MIT
// lumo-thumbnailer: the freedesktop thumbnailer of the Lumo formats.
//
//   lumo-thumbnailer [--timeout SECONDS] [--max-memory MIB] -s SIZE INPUT OUTPUT
//
// File managers start it for every file of a listed type they show, so it must never hang:
// the work runs in a child process of its own process group, which the parent kills, with
// every program it started (Ghostscript for EPS), once the time bound has passed. The PNG is
// written to a private temporary file beside OUTPUT that the supervisor renames or removes,
// so OUTPUT is complete or absent whatever ends the worker.
#include "thumbnailpng.h"
#include "toolsupport.h"

#include <QColorSpace>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int ExitFailure = 1;
constexpr int ExitUsage = 2;
constexpr int ExitTimeout = 3;
constexpr int DefaultTimeoutSeconds = 10;

struct Options
{
    int size = 0;
    int timeoutSeconds = DefaultTimeoutSeconds;
    int maxMemory = -1; // -1: not given
    bool verbose = false;
    std::string input;
    std::string output;
};

void fail(std::string message)
{
    // A file name may hold line breaks; the failure stays one line.
    for (char &c : message) {
        if (c == '\n' || c == '\r')
            c = ' ';
    }
    std::fprintf(Tools::errorStream(), "lumo-thumbnailer: %s\n", message.c_str());
}

int usage(const std::string &message)
{
    fail(message + " (see --help)");
    return ExitUsage;
}

const char *const Help
    = R"(Usage: lumo-thumbnailer [--timeout SECONDS] [--max-memory MIB] [--verbose] -s SIZE INPUT OUTPUT

Writes a PNG thumbnail of INPUT (a path, or a file:// URI with no host or
localhost) to OUTPUT, no larger than SIZE pixels on its longer side, aspect ratio
kept, from the first frame of an animation. Smaller images keep their size. Gives
up after SECONDS (default 10), stopping every program it started. OUTPUT is written
to a private temporary file beside it and renamed, so it is either complete or not
there; a device or FIFO is written directly, a symbolic link followed. Readers
that can decode at a smaller size are asked to; an image that needs more memory
than MIB fails.

Exit status: 0 done, 1 the image could not be read or written, 2 usage error,
3 time bound reached.

  -s, --size SIZE      the longest side of the thumbnail, in pixels
  --timeout SECONDS    the time bound, 1 to 3600 seconds
  --max-memory MIB     the most memory an image may take, in MiB, 0 for no limit
                       (default: QT_IMAGEIO_MAXALLOC when set, otherwise 1024)
  --verbose            show the messages of Qt, its plug-ins and the libraries
  -h, --help           show this help
  -v, --version        show the version
)";

bool parseInt(const char *text, int min, int max, int *value)
{
    if (!text || !*text)
        return false;
    char *end = nullptr;
    errno = 0;
    const long n = std::strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || n < min || n > max)
        return false;
    *value = int(n);
    return true;
}

// Returns -1 when the command line is good, otherwise the exit status to end with.
int parseArguments(int argc, char **argv, Options *options)
{
    int positional = 0;
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (optionsEnded || arg == "-" || arg.empty() || arg[0] != '-') {
            if (positional == 0)
                options->input = arg;
            else if (positional == 1)
                options->output = arg;
            ++positional;
            continue;
        }
        const auto value = [&](const char *name) -> const char * {
            if (i + 1 >= argc) {
                usage(std::string(name) + " needs a value");
                return nullptr;
            }
            return argv[++i];
        };
        if (arg == "-h" || arg == "--help") {
            std::fputs(Help, stdout);
            return 0;
        }
        if (arg == "-v" || arg == "--version") {
            std::printf("lumo-thumbnailer %s\n", Tools::version());
            return 0;
        }
        if (arg == "--verbose") {
            options->verbose = true;
        } else if (arg == "-s" || arg == "--size" || arg.rfind("--size=", 0) == 0) {
            const char *text = arg.size() > 7 && arg[1] == '-' ? argv[i] + 7 : value(arg.c_str());
            if (!text)
                return ExitUsage;
            if (!parseInt(text, 1, Tools::MaxBoxSide, &options->size))
                return usage("the size must be a number of pixels from 1 to 65535");
        } else if (arg == "--timeout" || arg.rfind("--timeout=", 0) == 0) {
            const char *text = arg.size() > 10 ? argv[i] + 10 : value("--timeout");
            if (!text)
                return ExitUsage;
            if (!parseInt(text, 1, 3600, &options->timeoutSeconds))
                return usage("the time bound must be a number of seconds from 1 to 3600");
        } else if (arg == "--max-memory" || arg.rfind("--max-memory=", 0) == 0) {
            const char *text = arg.size() > 12 ? argv[i] + 13 : value("--max-memory");
            if (!text)
                return ExitUsage;
            if (!parseInt(text, 0, Tools::MaxMemoryMiB, &options->maxMemory))
                return usage("the memory limit must be a number of MiB from 0 (no limit) to 1048576");
        } else if (arg == "--") {
            optionsEnded = true;
        } else {
            return usage("unknown option " + arg);
        }
    }
    if (options->size == 0)
        return usage("-s SIZE is required");
    if (positional != 2)
        return usage("give INPUT and OUTPUT");
    return -1;
}

// The thumbnail's file, opened by the supervisor before the worker starts: the worker writes
// into it, the supervisor completes it when the worker succeeded and removes its temporary
// file otherwise, whatever ended the worker.
Tools::OutputFile thumbnailOutput;

// An image ready to be stored as an 8-bit PNG in sRGB, as thumbnail readers expect.
QImage forThumbnail(QImage image)
{
    const QColorSpace srgb(QColorSpace::SRgb);
    if (image.colorSpace().isValid() && image.colorSpace() != srgb) {
        // Convert floating-point and 16-bit images before they lose their precision.
        if (image.depth() < 64)
            image = image.convertToFormat(image.hasAlphaChannel() ? QImage::Format_ARGB32 : QImage::Format_RGB32);
        image.convertToColorSpace(srgb);
    }
    if (image.depth() > 32)
        image = image.convertToFormat(image.hasAlphaChannel() ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    return image;
}

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool startsWithNoCase(const std::string &text, const char *prefix)
{
    const size_t n = std::strlen(prefix);
    return text.size() >= n && strncasecmp(text.c_str(), prefix, n) == 0;
}

// The local file INPUT names, as bytes: a path as it is (file names are bytes, not always
// UTF-8), or a file:// URI (with no host or "localhost") with its %-escapes decoded to bytes.
bool localPath(const std::string &input, std::string *path, std::string *error)
{
    const size_t colon = input.find(':');
    const size_t slash = input.find('/');
    const bool hasScheme = colon != std::string::npos && colon > 0 && (slash == std::string::npos || colon < slash)
        && std::isalpha((unsigned char)input[0]) && input.compare(colon, 3, "://") == 0;
    if (!startsWithNoCase(input, "file:")) {
        if (hasScheme) {
            *error = input + ": only local files (paths or file:// URIs) can be read";
            return false;
        }
        *path = input;
        return true;
    }
    std::string rest = input.substr(5);
    if (rest.compare(0, 2, "//") == 0) {
        const size_t end = rest.find('/', 2);
        const std::string host = rest.substr(2, end == std::string::npos ? std::string::npos : end - 2);
        if ((!host.empty() && strcasecmp(host.c_str(), "localhost") != 0) || end == std::string::npos) {
            *error = input + ": only local files (paths or file:// URIs) can be read";
            return false;
        }
        rest.erase(0, end);
    }
    if (rest.empty() || rest[0] != '/') {
        *error = input + ": not a file:// URI of an absolute path";
        return false;
    }
    rest = rest.substr(0, rest.find_first_of("?#")); // a query or fragment is no part of the name
    path->clear();
    for (size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] != '%') {
            *path += rest[i];
            continue;
        }
        const int high = i + 2 < rest.size() ? hexDigit(rest[i + 1]) : -1;
        const int low = high >= 0 ? hexDigit(rest[i + 2]) : -1;
        if (low < 0) {
            *error = input + ": a % in a URI must start an escape of two hexadecimal digits";
            return false;
        }
        if (high == 0 && low == 0) {
            // A file name ends at a zero byte: what follows would be silently dropped.
            *error = input + ": a file name cannot hold a zero byte (%00)";
            return false;
        }
        *path += char(high * 16 + low);
        i += 2;
    }
    return true;
}

// The work itself, in the child process.
int makeThumbnail(int argc, char **argv, const Options &options)
{
    Tools::installMessageFilter(options.verbose);
    Tools::applyMemoryLimit(options.maxMemory, Tools::takeMemoryLimitFromEnvironment());
    Tools::preferOwnPlugins();
    QCoreApplication app(argc, argv);
    std::string path;
    std::string error;
    if (!localPath(options.input, &path, &error)) {
        fail(error);
        return ExitFailure;
    }
    // Opened here, by its bytes, so that any name works and the system's own reason (such as
    // "Permission denied") is the one reported.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        fail("cannot read " + options.input + ": " + Tools::errorText(errno));
        return ExitFailure;
    }
    struct stat info
    {
    };
    if (::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
        ::close(fd);
        fail(options.input + ": is a directory");
        return ExitFailure;
    }
    QFile file;
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        fail("cannot read " + options.input + ": " + file.errorString().toStdString());
        return ExitFailure;
    }
    // The suffix is the hint a file name gives Qt when it opens the file itself.
    const size_t dot = path.rfind('.');
    QByteArray suffix;
    if (dot != std::string::npos && path.find('/', dot) == std::string::npos)
        suffix = QByteArray::fromStdString(path.substr(dot + 1)).toLower();
    // With a format named, Qt asks every plug-in in turn whether it reads that format, loading
    // them all (and so does the list of supported formats); the suffix's own plug-in alone is
    // asked first, and only a file it does not claim is left to Qt's search by content.
    QImageReader hinted(&file, suffix);
    QImageReader byContent;
    QImageReader *chosen = &hinted;
    if (!hinted.format().isEmpty()) {
        hinted.setAutoDetectImageFormat(false);
        if (!hinted.canRead() && file.seek(0)) {
            byContent.setDevice(&file);
            chosen = &byContent;
        }
    }
    QImageReader &reader = *chosen;
    reader.setAutoTransform(true);
    Tools::requestFittingSize(reader, options.size);
    if (Tools::exceedsMemoryLimit(reader)) {
        fail("cannot read " + options.input + ": " + Tools::memoryLimitReason().toStdString());
        return ExitFailure;
    }
    QImage image = reader.read();
    if (image.isNull()) {
        const QString reason = Tools::takeMemoryLimitRefusal() ? Tools::memoryLimitReason() : reader.errorString();
        fail("cannot read " + options.input + ": " + Tools::oneLine(reason).toStdString());
        return ExitFailure;
    }
    image = forThumbnail(Tools::scaledToFit(image, options.size, false));

    QByteArray png;
    QString reason;
    if (!Tools::encodePng(image, &png, &reason)) {
        fail("cannot encode the thumbnail of " + options.input + ": " + reason.toStdString());
        return ExitFailure;
    }
    if (!thumbnailOutput.writeAll(png.constData(), size_t(png.size()), &error)) {
        fail("cannot write " + options.output + ": " + error);
        return ExitFailure;
    }
    return 0;
}

// The private folders the EPS reader of the worker made in the temporary folder
// (lumo-eps-<pid>-XXXXXX): a worker killed in the middle of a rendering cannot remove them.
// Its Ghostscript is killed with it, but may finish a write first: a folder that is not empty
// at once is tried again.
void removeWorkerFolders(pid_t worker)
{
    const QDir temp(QDir::tempPath());
    const QString prefix = QStringLiteral("lumo-eps-%1-").arg(worker);
    for (int attempt = 0; attempt < 5; ++attempt) {
        bool removed = true;
        for (const QString &name :
            temp.entryList({ prefix + QLatin1Char('*') }, QDir::Dirs | QDir::Hidden | QDir::NoSymLinks)) {
            const QFileInfo info(temp.filePath(name));
            if (info.ownerId() == ::geteuid() && !QDir(info.filePath()).removeRecursively())
                removed = false;
        }
        if (removed)
            return;
        ::usleep(20000);
    }
}

// Waits for the worker's result (told by a signal, or its exit status) at most `seconds`; a
// termination request or the bound kills its group.
int supervise(pid_t worker, int seconds, const sigset_t &watched, const Options &options)
{
    timespec deadline {};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += seconds;
    int stopSignal = 0;
    while (true) {
        int status = 0;
        const pid_t done = waitpid(worker, &status, WNOHANG);
        if (done == worker) {
            if (WIFEXITED(status))
                return WEXITSTATUS(status);
            thumbnailOutput.discard();
            removeWorkerFolders(worker);
            fail("reading " + options.input + " crashed (signal " + std::to_string(WTERMSIG(status)) + ")");
            return ExitFailure;
        }
        timespec now {};
        clock_gettime(CLOCK_MONOTONIC, &now);
        timespec left { deadline.tv_sec - now.tv_sec, deadline.tv_nsec - now.tv_nsec };
        if (left.tv_nsec < 0) {
            left.tv_nsec += 1000000000L;
            --left.tv_sec;
        }
        if (left.tv_sec < 0)
            break;
        siginfo_t info {};
        const int sig = sigtimedwait(&watched, &info, &left);
        if (sig == SIGUSR1) {
            if (info.si_pid == worker && info.si_code == SI_QUEUE)
                return info.si_value.sival_int;
            continue;
        }
        if (sig > 0 && sig != SIGCHLD) {
            stopSignal = sig;
            break;
        }
        if (sig < 0 && errno == EAGAIN)
            break;
    }
    ::kill(-worker, SIGKILL);
    ::kill(worker, SIGKILL);
    waitpid(worker, nullptr, 0);
    thumbnailOutput.discard();
    removeWorkerFolders(worker);
    if (stopSignal) {
        signal(stopSignal, SIG_DFL);
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, stopSignal);
        sigprocmask(SIG_UNBLOCK, &set, nullptr);
        raise(stopSignal);
        return 128 + stopSignal;
    }
    fail("gave up on " + options.input + " after " + std::to_string(seconds) + " seconds");
    return ExitTimeout;
}

} // namespace

int main(int argc, char **argv)
{
    Options options;
    const int status = parseArguments(argc, argv, &options);
    if (status >= 0)
        return status;

    // Signals the supervisor waits for, blocked so that none is lost between the checks.
    sigset_t watched;
    sigemptyset(&watched);
    for (int sig : { SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGUSR1 })
        sigaddset(&watched, sig);
    sigset_t previous;
    sigprocmask(SIG_BLOCK, &watched, &previous);
    std::signal(SIGPIPE, SIG_IGN); // a FIFO's reader that went away is a failed write

    // A FIFO without a reader fails now rather than holding the worker until the time bound.
    std::string error;
    if (!thumbnailOutput.open(options.output, true, &error)) {
        fail("cannot write " + options.output + ": " + error);
        return ExitFailure;
    }

    std::fflush(nullptr);
    const pid_t supervisor = getpid();
    const pid_t worker = fork();
    if (worker < 0) {
        fail(std::string("cannot start: ") + std::strerror(errno));
        return ExitFailure;
    }
    if (worker == 0) {
        setpgid(0, 0);
        sigprocmask(SIG_SETMASK, &previous, nullptr);
        // Should the supervisor itself be killed outright, the worker still ends.
        signal(SIGALRM, SIG_DFL);
        alarm(unsigned(options.timeoutSeconds) + 5);
        const int result = makeThumbnail(argc, argv, options);
        std::fflush(nullptr);
        // The result goes to the supervisor before the exit: tearing down a process with Qt
        // loaded is a good part of a small thumbnail's time, and nothing needs to wait for it.
        if (getppid() == supervisor) {
            sigval value {};
            value.sival_int = result;
            sigqueue(supervisor, SIGUSR1, value);
        }
        _exit(result);
    }
    setpgid(worker, worker);
    const int result = supervise(worker, options.timeoutSeconds, watched, options);
    if (result != 0) {
        thumbnailOutput.discard();
        return result;
    }
    if (!thumbnailOutput.commit(&error)) {
        fail("cannot write " + options.output + ": " + error);
        return ExitFailure;
    }
    return 0;
}
