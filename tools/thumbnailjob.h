// SPDX-License-Identifier: MIT
// What lumo-thumbnailer's supervisor hands its worker. The supervisor is a plain program that
// loads no Qt library: it reads the command line, opens the output, starts the worker process
// and waits for it. Only the worker, after the fork, loads the worker library (Qt, libpng and,
// through Qt, the plug-in of the file), so that the supervisor starts as fast as any small
// program and its fork copies next to nothing.
#pragma once

#include "toolfiles.h"

#include <cstdio>
#include <string>

namespace Thumbnailer {

constexpr int ExitFailure = 1;
constexpr int ExitUsage = 2;
constexpr int ExitTimeout = 3;
constexpr int DefaultTimeoutSeconds = 10;

struct Job
{
    int size = 0;
    int timeoutSeconds = DefaultTimeoutSeconds;
    int maxMemory = -1; // -1: not given
    bool verbose = false;
    std::string input;
    std::string output;
    // Opened by the supervisor before the worker starts: the worker writes the PNG into it, the
    // supervisor completes it when the worker succeeded and removes it otherwise, whatever
    // ended the worker.
    Tools::OutputFile *file = nullptr;
};

// "lumo-thumbnailer: message" as one line on stream: a file name may hold line breaks.
inline void fail(FILE *stream, std::string message)
{
    for (char &c : message) {
        if (c == '\n' || c == '\r')
            c = ' ';
    }
    std::fprintf(stream, "lumo-thumbnailer: %s\n", message.c_str());
}

// The worker library's entry, looked up by this name: makes the thumbnail of job in the
// calling process (which loads Qt) and returns the exit status.
using Work = int (*)(int argc, char **argv, const Job *job);
constexpr const char *WorkSymbol = "lumo_thumbnailer_work";

} // namespace Thumbnailer
