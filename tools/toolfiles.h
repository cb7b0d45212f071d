// SPDX-License-Identifier: MIT
// The parts of the tools that need no Qt: the limits of their options, and the safe writing of
// an output file. lumo-thumbnailer's supervisor is built on them alone, so that starting it
// loads no Qt library.
#pragma once

#include <cstddef>
#include <string>
#include <sys/types.h>

namespace Tools {

// The largest box --size takes, the side a 16-bit size field holds, as most formats store it.
constexpr int MaxBoxSide = 65535;

// The allocation limit for images, in MiB (0: none), when neither --max-memory nor
// QT_IMAGEIO_MAXALLOC sets one. Qt's own 128 MiB refuses an 8-bit photo of about 33.5 MP;
// this takes a 100 MP one in 16-bit RGBA (800 MB).
constexpr int DefaultMaxMemoryMiB = 1024;
// The largest --max-memory, 1 TiB.
constexpr int MaxMemoryMiB = 1048576;

// An output file written the way cp writes one, without ever leaving a damaged file. A
// symbolic link is followed to its target. A target that is absent or a regular file is
// written through a private temporary file (created exclusively, under a name nobody can
// guess, in the target's folder) that commit() renames over it, with the permissions and
// owner of the file it replaces; anything else (a device, a FIFO) is written directly, as
// it cannot be replaced by a file. The temporary file is removed by discard(), by the
// destructor, and on SIGINT, SIGTERM and SIGHUP once removeTemporariesOnSignals() ran.
class OutputFile
{
public:
    OutputFile() = default;
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;
    ~OutputFile();

    // nonBlocking: a FIFO without a reader fails at once instead of waiting for one.
    bool open(const std::string &path, bool nonBlocking, std::string *error);
    int descriptor() const { return m_fd; }
    bool writeAll(const char *data, size_t size, std::string *error);
    // Completes the file: the temporary one gets its permissions and replaces the target.
    bool commit(std::string *error);
    void discard();
    bool isDirect() const { return m_direct; }
    // The temporary file's name ("" when written directly); for tests of the tool.
    const std::string &temporaryPath() const { return m_temp; }

private:
    int m_fd = -1;
    bool m_direct = false;
    bool m_replacing = false; // an existing regular file: its permissions and owner are kept
    mode_t m_mode = 0;
    uid_t m_uid = 0;
    gid_t m_gid = 0;
    int m_slot = -1;
    std::string m_target;
    std::string m_temp;
};

// Lets a termination signal remove every temporary file of an OutputFile still open, then
// end the program as the signal would have. Call once, early.
void removeTemporariesOnSignals();

// The text of an errno value, as strerror gives it.
std::string errorText(int error);

} // namespace Tools
