/*
 * Runs a command under strace, tracing only the write and writev calls of every thread and child
 * into a temporary file. It returns the process result with the return value of each such call on
 * one descriptor. The trace is read after the run. A call that strace splits over an unfinished
 * line and a resumed line is joined through a map keyed by thread.
 */
#include "write_trace.hpp"

#include "sanitizer_build.hpp"

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <tuple>

#include <unistd.h>

namespace korvane::testing {
namespace {

std::string straceProgram() {
    // Directories of PATH are tried in order; with PATH unset, /usr/bin and then /bin.
    const char* path = std::getenv("PATH");
    std::stringstream directories(path != nullptr ? path : "/usr/bin:/bin");
    for (std::string directory; std::getline(directories, directory, ':');) {
        const std::string candidate = directory + "/strace";
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    throw std::runtime_error("strace is not installed");
}

// "write(1, ..." or "writev(1, ...": the call's name and descriptor.
bool callOnDescriptor(std::string_view text, std::string& call, int& fd) {
    for (std::string_view name : {"writev(", "write("}) {
        if (!text.starts_with(name)) continue;
        // The descriptor is the text up to the first comma, so "write(1, \"ab\", 2) = 2" gives the
        // call "write" and descriptor 1; std::stoi throws if that text is not a number.
        const std::string_view rest = text.substr(name.size());
        const std::size_t comma = rest.find(',');
        if (comma == std::string_view::npos) return false;
        call = std::string(name.substr(0, name.size() - 1));
        fd = std::stoi(std::string(rest.substr(0, comma)));
        return true;
    }
    return false;
}

// The return value at the end of a finished call: ")   = 17" or ") = -1 EPIPE (...)";
// nothing after it holds " = ".
long long resultOf(std::string_view line) {
    // The last " = " is taken because the quoted data earlier in the line may contain the same
    // text. For ") = -1 EPIPE (Broken pipe)", std::stoll stops at the space and gives -1.
    const std::size_t at = line.rfind(" = ");
    if (at == std::string_view::npos) throw std::runtime_error("unreadable trace line: " + std::string(line));
    return std::stoll(std::string(line.substr(at + 3)));
}

}  // namespace

TracedRun runTracingWrites(const std::vector<std::string>& argv, const ProcessOptions& options, int fd) {
    char tracePath[] = "/tmp/korvane-write-trace.XXXXXX";
    // mkstemp only reserves a unique name; the descriptor is closed at once because strace opens
    // the path itself through -o.
    const int traceFd = mkstemp(tracePath);
    if (traceFd < 0) throw std::runtime_error("mkstemp");
    close(traceFd);

    // -f follows forks and threads, -qq quiets strace's own status messages, signal=none drops
    // signal lines, and -o sends the trace to the file, leaving the program's stderr as it is.
    std::vector<std::string> traced{straceProgram(), "-f", "-qq",     "-e", "trace=write,writev", "-e",
                                    "signal=none",   "-o", tracePath, "--"};
    traced.insert(traced.end(), argv.begin(), argv.end());
    ProcessOptions tracedOptions = options;
    // LeakSanitizer does not run in a process traced with ptrace, so leak detection is turned off,
    // appended after any ASAN_OPTIONS already set.
    if (KORVANE_UNDER_SANITIZER) {
        const char* asan = std::getenv("ASAN_OPTIONS");
        tracedOptions.env.push_back("ASAN_OPTIONS=" + std::string(asan != nullptr ? asan : "") + ":detect_leaks=0");
    }

    TracedRun run;
    run.process = runProcess(traced, tracedOptions);
    std::ifstream trace(tracePath);
    // With several threads a call can be cut in two lines: "<unfinished ...>",
    // then "<... write resumed>" from the same thread.
    std::map<std::string, std::pair<std::string, int>> unfinished;  // thread -> call, descriptor
    for (std::string line; std::getline(trace, line);) {
        const std::size_t blank = line.find(' ');
        if (blank == std::string::npos) continue;
        // With -f each line starts with the thread id, and that first word keys the unfinished
        // calls.
        const std::string thread = line.substr(0, blank);
        const std::string_view text = std::string_view(line).substr(line.find_first_not_of(' ', blank));
        std::string call;
        int callFd = -1;
        // A resumed line takes the call and descriptor saved for its thread, and its result is
        // read from the resumed line; a resumed line with nothing saved is skipped.
        if (text.starts_with("<... ")) {
            const auto it = unfinished.find(thread);
            if (it == unfinished.end()) continue;
            std::tie(call, callFd) = it->second;
            unfinished.erase(it);
        } else if (!callOnDescriptor(text, call, callFd)) {
            continue;
        } else if (text.ends_with("<unfinished ...>")) {
            unfinished[thread] = {call, callFd};
            continue;
        }
        // Only finished calls on the requested descriptor are recorded, in trace order.
        if (callFd == fd) run.writes.push_back({call, resultOf(text)});
    }
    unlink(tracePath);
    // A call left unfinished has no result in the trace, so the whole run is refused rather than
    // returned with a write missing.
    if (!unfinished.empty()) throw std::runtime_error("a write call of the trace never finished");
    return run;
}

}  // namespace korvane::testing
