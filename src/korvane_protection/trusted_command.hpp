#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace korvane::protection {

// One run of a system tool that came to an end within its deadline.
struct CommandOutput {
    bool success = false;  // terminated normally with exit status 0
    std::string stdout;    // at most its first 8192 bytes, valid UTF-8
};

inline constexpr std::chrono::milliseconds commandDeadline{450};
inline constexpr std::chrono::milliseconds commandPollInterval{5};
// After the child has been reaped its output is already in the pipe; only
// the end of file may still be missing when a descendant of the tool holds
// the pipe's write end. The final read gives up when nothing more arrives
// for this long; whatever is already in the pipe is always taken, however
// late the read comes.
inline constexpr std::chrono::milliseconds commandOutputGrace{100};
inline constexpr std::size_t commandOutputLimit = 8192;

// Runs `program` (an absolute path to a regular file owned by user id 0 that
// neither group nor others may write, see isOwnerOnlyWritableFile) with
// `arguments`, an environment of only LC_ALL=C, /dev/null on standard input
// and standard error, no other descriptor of the caller, and a deadline
// (`commandDeadline` for every tool the program runs). Every failure gives
// std::nullopt.
//
// `beforeOutputRead` is a test seam: when set, it is called after the child
// has been reaped and the final read's grace period has begun, just before
// the output is read (a test stalls there as a paused process would).
std::optional<CommandOutput> runTrustedCommand(std::string_view program, std::span<const std::string> arguments,
                                               std::chrono::milliseconds deadline = commandDeadline,
                                               const std::function<void()>& beforeOutputRead = {});

}  // namespace korvane::protection
