// SPDX-License-Identifier: MIT
// lumo-thumbnailer: the freedesktop thumbnailer of the Lumo formats.
//
//   lumo-thumbnailer [--timeout SECONDS] -s SIZE INPUT OUTPUT
//
// File managers start it for every file of a listed type they show, so it must never hang:
// the work runs in a child process of its own process group, which the parent kills, with
// every program it started (Ghostscript for EPS), once the time bound has passed. The PNG is
// written to a temporary file beside OUTPUT and renamed, so OUTPUT is complete or absent.
#include "thumbnailpng.h"
#include "toolsupport.h"

#include <QColorSpace>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QImageReader>
#include <QUrl>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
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
    bool verbose = false;
    std::string input;
    std::string output;
};

void fail(const std::string &message)
{
    std::fprintf(stderr, "lumo-thumbnailer: %s\n", message.c_str());
}

int usage(const std::string &message)
{
    fail(message + " (see --help)");
    return ExitUsage;
}

const char *const Help = R"(Usage: lumo-thumbnailer [--timeout SECONDS] [--verbose] -s SIZE INPUT OUTPUT

Writes a PNG thumbnail of INPUT (a path or a file:// URI) to OUTPUT, no larger than
SIZE pixels on its longer side, aspect ratio kept, from the first frame of an
animation. Smaller images keep their size. Gives up after SECONDS (default 10),
stopping every program it started. OUTPUT is written to a temporary file beside it
and renamed, so it is either complete or not there.

Exit status: 0 done, 1 the image could not be read or written, 2 usage error,
3 time bound reached.

  -s, --size SIZE      the longest side of the thumbnail, in pixels
  --timeout SECONDS    the time bound, 1 to 3600 seconds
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

// OUTPUT.<pid>.tmp: the child writes it, the parent can remove it after killing the child.
std::string temporaryPath(const std::string &output, pid_t worker)
{
    return output + "." + std::to_string(worker) + ".tmp";
}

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

bool writeAll(int fd, const QByteArray &bytes)
{
    const char *data = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, data, size_t(left));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        left -= n;
    }
    return true;
}

bool storeAtomically(const QByteArray &png, const std::string &output, const std::string &temp, std::string *error)
{
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno == EEXIST) {
        // Left by an earlier process of the same number that was killed outright.
        ::unlink(temp.c_str());
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    }
    if (fd < 0) {
        *error = "cannot write " + output + ": " + std::strerror(errno);
        return false;
    }
    const bool written = writeAll(fd, png);
    const int savedErrno = errno;
    if (::close(fd) != 0 || !written || ::rename(temp.c_str(), output.c_str()) != 0) {
        *error = "cannot write " + output + ": " + std::strerror(written ? errno : savedErrno);
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

QString localPath(const std::string &input)
{
    const QString text = QString::fromLocal8Bit(input.c_str());
    if (text.startsWith(QLatin1String("file:"), Qt::CaseInsensitive))
        return QUrl(text).toLocalFile();
    return text;
}

// The work itself, in the child process.
int makeThumbnail(int argc, char **argv, const Options &options)
{
    Tools::installMessageFilter(options.verbose);
    Tools::preferOwnPlugins();
    QCoreApplication app(argc, argv);
    const QString path = localPath(options.input);
    if (path.isEmpty()) {
        fail(options.input + ": only local files (paths or file:// URIs) can be read");
        return ExitFailure;
    }
    if (QFileInfo(path).isDir()) {
        fail(options.input + ": is a directory");
        return ExitFailure;
    }
    QImageReader reader(path);
    reader.setAutoTransform(true);
    if (reader.supportsOption(QImageIOHandler::ScaledSize)) {
        // Decoding at the thumbnail size is much cheaper where a reader can (EPS renders,
        // Qt's JPEG reader scales in the decoder). The size is that of the stored image,
        // before a rotation the file asks for.
        QSize stored = reader.size();
        const bool turned = reader.transformation() & QImageIOHandler::TransformationRotate90;
        if (turned)
            stored.transpose();
        QSize target = Tools::fitInto(stored, options.size, false);
        if (target.isValid() && target != stored) {
            if (turned)
                target.transpose();
            reader.setScaledSize(target);
        }
    }
    QImage image = reader.read();
    if (image.isNull()) {
        fail("cannot read " + options.input + ": " + Tools::oneLine(reader.errorString()).toStdString());
        return ExitFailure;
    }
    image = forThumbnail(Tools::scaledToFit(image, options.size, false));

    QByteArray png;
    QString reason;
    if (!Tools::encodePng(image, &png, &reason)) {
        fail("cannot encode the thumbnail of " + options.input + ": " + reason.toStdString());
        return ExitFailure;
    }
    std::string error;
    if (!storeAtomically(png, options.output, temporaryPath(options.output, getpid()), &error)) {
        fail(error);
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
            ::unlink(temporaryPath(options.output, worker).c_str());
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
    ::unlink(temporaryPath(options.output, worker).c_str());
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
    return supervise(worker, options.timeoutSeconds, watched, options);
}
