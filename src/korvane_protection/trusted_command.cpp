#include "korvane_protection/trusted_command.hpp"

#include "korvane_protection/system_files.hpp"
#include "korvane_protection/text.hpp"
#include "core/unique_fd.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace korvane::protection {

namespace {

using Clock = std::chrono::steady_clock;  // CLOCK_MONOTONIC

bool hasNul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// Sleeps until `until` on the monotonic clock; an interruption by a signal
// sleeps on for the time that remains.
void sleepUntil(Clock::time_point until) {
    const auto since = until.time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
    timespec target{};
    target.tv_sec = static_cast<time_t>(seconds.count());
    target.tv_nsec = static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count());
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &target, nullptr) == EINTR) {
    }
}

class SpawnSetup {
public:
    SpawnSetup() {
        actionsReady_ = posix_spawn_file_actions_init(&actions_) == 0;
        attrReady_ = posix_spawnattr_init(&attr_) == 0;
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
    ~SpawnSetup() {
        if (actionsReady_) posix_spawn_file_actions_destroy(&actions_);
        if (attrReady_) posix_spawnattr_destroy(&attr_);
    }

    bool prepare(int pipeWriteEnd) {
        if (!actionsReady_ || !attrReady_) return false;
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        // The tool gets standard input, output and error and no other
        // descriptor: whatever the caller left inheritable is closed in the
        // child before the tool starts.
        return posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0) == 0 &&
               posix_spawn_file_actions_addopen(&actions_, STDERR_FILENO, "/dev/null", O_WRONLY, 0) == 0 &&
               posix_spawn_file_actions_adddup2(&actions_, pipeWriteEnd, STDOUT_FILENO) == 0 &&
               posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1) == 0 &&
               posix_spawnattr_setsigdefault(&attr_, &defaults) == 0 &&
               posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGDEF) == 0;
    }

    const posix_spawn_file_actions_t* actions() const { return &actions_; }
    const posix_spawnattr_t* attr() const { return &attr_; }

private:
    posix_spawn_file_actions_t actions_{};
    posix_spawnattr_t attr_{};
    bool actionsReady_ = false;
    bool attrReady_ = false;
};

// Reads the pipe of a reaped child until end of file or the output limit.
// Gives up only when a poll itself ends with nothing ready, never on the
// clock alone: a read that comes late (the process was paused) still takes
// the data and the end of file that are already in the pipe. The bytes are
// read straight into the output's own storage on the heap: the program may
// run with a stack of a few KiB.
std::optional<std::string> readOutput(int fd, Clock::time_point until) {
    std::string output(commandOutputLimit, '\0');
    std::size_t filled = 0;
    while (filled < commandOutputLimit) {
        const auto now = Clock::now();
        const auto left =
            now < until ? std::chrono::ceil<std::chrono::milliseconds>(until - now) : std::chrono::milliseconds{0};
        pollfd watch{fd, POLLIN, 0};
        const int ready = poll(&watch, 1, static_cast<int>(left.count()));
        if (ready < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (ready == 0) return std::nullopt;  // nothing more within the grace period
        const ssize_t got = read(fd, output.data() + filled, commandOutputLimit - filled);
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return std::nullopt;
        }
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    output.resize(filled);
    return output;
}

}  // namespace

std::optional<CommandOutput> runTrustedCommand(std::string_view program, std::span<const std::string> arguments,
                                               std::chrono::milliseconds deadlineAfterStart,
                                               const std::function<void()>& beforeOutputRead) {
    if (hasNul(program)) return std::nullopt;
    const std::string path(program);
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0) return std::nullopt;
    if (!isOwnerOnlyWritableFile(status, rootUserId)) return std::nullopt;

    std::vector<std::string> texts;
    texts.reserve(arguments.size() + 1);
    texts.push_back(path);
    for (const auto& argument : arguments) {
        if (hasNul(argument)) return std::nullopt;
        texts.push_back(argument);
    }
    std::vector<char*> argv;
    argv.reserve(texts.size() + 1);
    for (auto& text : texts) argv.push_back(text.data());
    argv.push_back(nullptr);
    char environment0[] = "LC_ALL=C";
    char* envp[] = {environment0, nullptr};

    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return std::nullopt;
    UniqueFd readEnd(ends[0]);
    UniqueFd writeEnd(ends[1]);

    SpawnSetup setup;
    if (!setup.prepare(writeEnd.get())) return std::nullopt;
    pid_t child = -1;
    const int spawned = posix_spawn(&child, path.c_str(), setup.actions(), setup.attr(), argv.data(), envp);
    writeEnd.reset();
    if (spawned != 0) return std::nullopt;
    const auto deadline = Clock::now() + deadlineAfterStart;

    int waitStatus = 0;
    for (;;) {
        const pid_t done = waitpid(child, &waitStatus, WNOHANG);
        if (done == child) break;
        if (done < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        const auto now = Clock::now();
        if (now >= deadline) {
            kill(child, SIGKILL);
            while (waitpid(child, &waitStatus, 0) < 0 && errno == EINTR) {
            }
            return std::nullopt;
        }
        sleepUntil(now + commandPollInterval);
    }

    const int flags = fcntl(readEnd.get(), F_GETFL);
    if (flags < 0 || fcntl(readEnd.get(), F_SETFL, flags | O_NONBLOCK) != 0) return std::nullopt;
    const auto readUntil = Clock::now() + commandOutputGrace;
    if (beforeOutputRead) beforeOutputRead();
    auto output = readOutput(readEnd.get(), readUntil);
    if (!output || !isValidUtf8(*output)) return std::nullopt;
    return CommandOutput{waitStatus == 0, std::move(*output)};
}

}  // namespace korvane::protection
