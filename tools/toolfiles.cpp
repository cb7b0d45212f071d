// SPDX-License-Identifier: MIT
#include "toolfiles.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Tools {

namespace {

// Read once, before any thread could create a file while it is changed.
const mode_t processUmask = [] {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}();

// The temporary files in flight, for the signal handler: it may only read plain memory, so
// every slot has a fixed buffer and a state that says when the buffer is complete. All of it
// starts as zeros, so that the 4.5 MB are constant-initialised (no page is touched, and none
// copied by a fork, before a slot is used): every member has an initialiser.
enum SlotState { SlotFree, SlotFilling, SlotActive };
struct TemporarySlot
{
    std::atomic<int> state { SlotFree };
    char path[PATH_MAX] = {};
};
constexpr int SlotCount = 1100; // a file for each of up to 1024 jobs, and the main thread's
TemporarySlot temporarySlots[SlotCount];

int claimSlot(const std::string &path)
{
    if (path.size() >= PATH_MAX)
        return -1;
    for (int i = 0; i < SlotCount; ++i) {
        int expected = SlotFree;
        if (temporarySlots[i].state.compare_exchange_strong(expected, SlotFilling)) {
            std::memcpy(temporarySlots[i].path, path.c_str(), path.size() + 1);
            temporarySlots[i].state.store(SlotActive);
            return i;
        }
    }
    return -1;
}

void releaseSlot(int slot)
{
    if (slot >= 0)
        temporarySlots[slot].state.store(SlotFree);
}

extern "C" void removeTemporariesAndEnd(int sig)
{
    for (TemporarySlot &slot : temporarySlots) {
        if (slot.state.load() == SlotActive)
            ::unlink(slot.path);
    }
    ::signal(sig, SIG_DFL);
    ::raise(sig); // delivered when the handler returns, with the default action
}

// A name nobody can guess: 16 letters and digits from the kernel's random source.
std::string randomName()
{
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    unsigned char bytes[16] = {};
    size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += size_t(n);
    }
    if (got < sizeof bytes) {
        // No random source: the exclusive creation still keeps another's file from being used.
        timespec now {};
        clock_gettime(CLOCK_REALTIME, &now);
        unsigned long long mix = (unsigned long long)now.tv_nsec * 2654435761ULL ^ (unsigned long long)getpid();
        for (unsigned char &byte : bytes) {
            mix = mix * 6364136223846793005ULL + 1442695040888963407ULL;
            byte = (unsigned char)(mix >> 56);
        }
    }
    std::string name;
    for (unsigned char byte : bytes)
        name += alphabet[byte % (sizeof alphabet - 1)];
    return name;
}

std::string folderOf(const std::string &path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Follows symbolic links to the file that would be written; *exists tells whether it is there.
bool followLinks(std::string path, std::string *target, struct stat *info, bool *exists, int *error)
{
    for (int depth = 0; depth < 40; ++depth) {
        if (::lstat(path.c_str(), info) != 0) {
            if (errno != ENOENT) {
                *error = errno;
                return false;
            }
            *exists = false;
            *target = path;
            return true;
        }
        if (!S_ISLNK(info->st_mode)) {
            *exists = true;
            *target = path;
            return true;
        }
        std::string link(size_t(info->st_size > 0 ? info->st_size : PATH_MAX) + 1, '\0');
        const ssize_t n = ::readlink(path.c_str(), link.data(), link.size());
        if (n < 0) {
            *error = errno;
            return false;
        }
        if (n == 0 || size_t(n) >= link.size()) {
            *error = n == 0 ? ENOENT : ENAMETOOLONG;
            return false;
        }
        link.resize(size_t(n));
        path = link.front() == '/' ? link : folderOf(path) + link;
    }
    *error = ELOOP;
    return false;
}

} // namespace

std::string errorText(int error)
{
    char buffer[256] = {};
    // The GNU strerror_r, which returns its text (possibly a static one).
    return std::string(::strerror_r(error, buffer, sizeof buffer));
}

OutputFile::~OutputFile()
{
    discard();
}

bool OutputFile::open(const std::string &path, bool nonBlocking, std::string *error)
{
    discard();
    struct stat info
    {
    };
    bool exists = false;
    int failure = 0;
    if (!followLinks(path, &m_target, &info, &exists, &failure)) {
        *error = errorText(failure);
        return false;
    }
    if (exists && S_ISDIR(info.st_mode)) {
        *error = errorText(EISDIR);
        return false;
    }
    if (exists && !S_ISREG(info.st_mode)) {
        // A device, FIFO or socket: there is no file to replace, so it gets the bytes itself.
        m_fd = ::open(m_target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | (nonBlocking ? O_NONBLOCK : 0));
        if (m_fd < 0) {
            *error = errorText(errno);
            return false;
        }
        if (nonBlocking)
            ::fcntl(m_fd, F_SETFL, ::fcntl(m_fd, F_GETFL) & ~O_NONBLOCK);
        m_direct = true;
        return true;
    }
    m_replacing = exists;
    m_mode = info.st_mode;
    m_uid = info.st_uid;
    m_gid = info.st_gid;
    const std::string folder = folderOf(m_target);
    std::string base = m_target.substr(folder.size());
    if (base.size() > 120)
        base.resize(120); // the name below must stay within a file name's 255 bytes
    for (int attempt = 0; attempt < 100; ++attempt) {
        m_temp = folder + "." + base + "." + randomName() + ".tmp";
        m_slot = claimSlot(m_temp);
        m_fd = ::open(m_temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
        if (m_fd >= 0)
            return true;
        const int saved = errno;
        releaseSlot(m_slot);
        m_slot = -1;
        if (saved != EEXIST) {
            m_temp.clear();
            *error = errorText(saved);
            return false;
        }
    }
    m_temp.clear();
    *error = errorText(EEXIST);
    return false;
}

bool OutputFile::writeAll(const char *data, size_t size, std::string *error)
{
    while (size > 0) {
        const ssize_t n = ::write(m_fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            *error = errorText(n < 0 ? errno : ENOSPC);
            return false;
        }
        data += n;
        size -= size_t(n);
    }
    return true;
}

bool OutputFile::commit(std::string *error)
{
    if (m_fd < 0) {
        *error = errorText(EBADF);
        return false;
    }
    if (m_direct) {
        const int fd = m_fd;
        m_fd = -1;
        m_direct = false;
        if (::close(fd) != 0 && errno != EINTR) {
            *error = errorText(errno);
            return false;
        }
        return true;
    }
    mode_t mode = 0666 & ~processUmask;
    if (m_replacing) {
        mode = m_mode & 07777;
        // Only the owner (or root) can give the file its old owner; without it a set-id bit
        // would be granted to the wrong user.
        if (::fchown(m_fd, m_uid, m_gid) != 0)
            mode &= ~mode_t(S_ISUID | S_ISGID);
    }
    // An old file is replaced only once the new bytes are on the disk, so that a crash cannot
    // leave an empty file where it stood. A new file has nothing to lose and is not synced, as
    // GLib and cp do: a thumbnailer writes one for every file a folder shows.
    bool done = ::fchmod(m_fd, mode) == 0 && (!m_replacing || ::fsync(m_fd) == 0);
    int failure = done ? 0 : errno;
    const int fd = m_fd;
    m_fd = -1;
    if (::close(fd) != 0 && done) {
        done = false;
        failure = errno;
    }
    struct stat now
    {
    };
    if (done && ::lstat(m_target.c_str(), &now) == 0 && !S_ISREG(now.st_mode)) {
        // Something other than a file took the target's place meanwhile: leave it alone.
        done = false;
        failure = EEXIST;
    }
    if (done && ::rename(m_temp.c_str(), m_target.c_str()) != 0) {
        done = false;
        failure = errno;
    }
    if (!done) {
        ::unlink(m_temp.c_str());
        *error = errorText(failure);
    }
    releaseSlot(m_slot);
    m_slot = -1;
    m_temp.clear();
    return done;
}

void OutputFile::discard()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    if (!m_temp.empty())
        ::unlink(m_temp.c_str());
    releaseSlot(m_slot);
    m_slot = -1;
    m_temp.clear();
    m_direct = false;
}

void removeTemporariesOnSignals()
{
    for (int sig : { SIGINT, SIGTERM, SIGHUP }) {
        struct sigaction current
        {
        };
        if (::sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN)
            continue; // ignored on purpose (nohup): stays so
        struct sigaction action
        {
        };
        action.sa_handler = removeTemporariesAndEnd;
        sigemptyset(&action.sa_mask);
        ::sigaction(sig, &action, nullptr);
    }
}

} // namespace Tools
