#pragma once

// The write calls a program makes, as strace sees them: which calls reached
// a descriptor, and how many bytes each one wrote. A run through a pipe
// cannot tell one write of a line from two; the trace can.

#include "run_process.hpp"

#include <string>
#include <vector>

namespace korvane::testing {

struct TracedWrite {
    std::string call;  // "write" or "writev" (one call, whatever the number of its pieces)
    long long result;  // the bytes written, or -1
};

struct TracedRun {
    ProcessResult process;             // the program's own output and exit status
    std::vector<TracedWrite> writes;   // the calls on the traced descriptor, in order
};

// Runs `argv` under strace (following every thread and child) and returns
// its write and writev calls on `fd`. In a sanitizer build the leak check is
// switched off for the traced run: LeakSanitizer cannot run under ptrace.
TracedRun runTracingWrites(const std::vector<std::string>& argv, const ProcessOptions& options, int fd);

}  // namespace korvane::testing
