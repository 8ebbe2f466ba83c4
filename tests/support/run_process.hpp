#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace korvane::testing {

// How the child's standard input is set up.
struct StdinSpec {
    enum class Kind { Bytes, Closed, Path } kind = Kind::Bytes;
    std::string bytes;  // Kind::Bytes: written through a pipe, then closed
    std::string path;   // Kind::Path: opened read-only (a directory, a FIFO, ...)

    static StdinSpec of(std::string b) { return {Kind::Bytes, std::move(b), {}}; }
    static StdinSpec closed() { return {Kind::Closed, {}, {}}; }
    static StdinSpec fromPath(std::string p) { return {Kind::Path, {}, std::move(p)}; }
};

// A resource limit (setrlimit's soft limit) for the child.
struct ResourceLimit {
    int resource;  // RLIMIT_NOFILE, RLIMIT_AS, RLIMIT_STACK, ...
    unsigned long value;
};

struct ProcessOptions {
    StdinSpec input;
    bool closeStdout = false;         // the reader has gone: stdout is a pipe whose read end is closed
    std::vector<std::string> env;     // extra NAME=value entries on top of the test's own environment
    std::chrono::milliseconds timeout{20000};
    // Set in the child just before exec. A run with limits inherits no
    // descriptor beyond 0, 1 and 2, as a run by the client.
    std::vector<ResourceLimit> limits;

    static ProcessOptions with(StdinSpec in) {
        ProcessOptions o;
        o.input = std::move(in);
        return o;
    }
};

struct ProcessResult {
    int exitCode = -1;     // -1 when killed by a signal or by the timeout
    int signal = 0;
    bool timedOut = false;
    std::string out;
    std::string err;
};

// Runs `argv` and collects its output. Fails the test (throws) only when the
// program cannot be started at all.
ProcessResult runProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});

}  // namespace korvane::testing
