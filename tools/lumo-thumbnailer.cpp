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
//
// The supervisor is this plain program, which loads no Qt library: a file manager starts one
// for every thumbnail, and a small image costs little more than the start-up. The worker
// loads the worker library, with Qt and the plug-in its file needs, after the fork.
#include "thumbnailjob.h"
#include "toolfiles.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <dlfcn.h>
#include <ftw.h>
#include <sched.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Thumbnailer::ExitFailure;
using Thumbnailer::ExitTimeout;
using Thumbnailer::ExitUsage;
using Options = Thumbnailer::Job;

void fail(const std::string &message)
{
    Thumbnailer::fail(stderr, message);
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
            std::printf("lumo-thumbnailer %s\n", LUMO_VERSION);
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

// The thumbnail's file, opened by the supervisor before the worker starts (see Job::file).
Tools::OutputFile thumbnailOutput;

// The worker library: beside the program in its build tree, otherwise where the installation
// beside this program put it (so that an installation moved to another prefix still works).
std::string workerLibrary()
{
    char exe[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0)
        return LUMO_WORKER_INSTALLED;
    exe[n] = '\0';
    const char *slash = std::strrchr(exe, '/');
    if (!slash)
        return LUMO_WORKER_INSTALLED;
    const std::string exeFolder(exe, size_t(slash - exe));
    char build[PATH_MAX];
    if (::realpath(LUMO_BUILD_BIN_DIR, build) && exeFolder == build)
        return exeFolder + "/" LUMO_WORKER_NAME;
    return exeFolder + "/" LUMO_WORKER_FROM_BIN;
}

// In the worker process: loads the worker library and makes the thumbnail.
int work(int argc, char **argv, const Options &options)
{
    const std::string library = workerLibrary();
    void *handle = ::dlopen(library.c_str(), RTLD_LAZY | RTLD_LOCAL);
    const auto run = handle ? reinterpret_cast<Thumbnailer::Work>(::dlsym(handle, Thumbnailer::WorkSymbol)) : nullptr;
    if (!run) {
        const char *reason = ::dlerror();
        fail(std::string("cannot start: ") + (reason ? reason : library.c_str()));
        return ExitFailure;
    }
    return run(argc, argv, &options);
}

int removeEntry(const char *path, const struct stat *, int type, FTW *)
{
    const int done = type == FTW_DP ? ::rmdir(path) : ::unlink(path);
    return done == 0 || errno == ENOENT ? 0 : -1;
}

// The private folders the EPS reader of the worker made in the temporary folder (TMPDIR, else
// /tmp: lumo-eps-<pid>-XXXXXX): a worker killed in the middle of a rendering cannot remove
// them. Its Ghostscript is killed with it, but may finish a write first: a folder that is not
// empty at once is tried again. Links are removed, never followed.
void removeWorkerFolders(pid_t worker)
{
    const char *variable = std::getenv("TMPDIR");
    char base[PATH_MAX];
    if (!::realpath(variable && *variable ? variable : "/tmp", base))
        return;
    const std::string prefix = "lumo-eps-" + std::to_string(worker) + "-";
    for (int attempt = 0; attempt < 5; ++attempt) {
        DIR *folder = ::opendir(base);
        if (!folder)
            return;
        bool removed = true;
        while (const dirent *entry = ::readdir(folder)) {
            if (std::strncmp(entry->d_name, prefix.c_str(), prefix.size()) != 0)
                continue;
            const std::string path = std::string(base) + "/" + entry->d_name;
            struct stat info
            {
            };
            if (::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid())
                continue;
            if (::nftw(path.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT) != 0)
                removed = false;
        }
        ::closedir(folder);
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
    options.file = &thumbnailOutput;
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
        const int result = work(argc, argv, options);
        std::fflush(nullptr);
        // The result goes to the supervisor before the exit: tearing down a process with Qt
        // loaded is a good part of a small thumbnail's time, and nothing needs to wait for it.
        // Nor should it hold up the supervisor's commit where both share a processor: the
        // worker's teardown waits for an idle one.
        sched_param idle {};
        sched_setscheduler(0, SCHED_IDLE, &idle);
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
