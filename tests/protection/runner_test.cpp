#include "korvane_protection/trusted_command.hpp"
#include "scratch.hpp"

#include "core/unique_fd.hpp"
#include "sanitizer_build.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

namespace korvane::protection {
namespace {

using testing::Scratch;
using Clock = std::chrono::steady_clock;

std::optional<CommandOutput> run(const std::string& program, std::vector<std::string> arguments = {}) {
    return runTrustedCommand(program, arguments);
}

class RunnerTest : public ::testing::Test {
protected:
    void SetUp() override { signal(SIGPIPE, SIG_IGN); }  // as the program does
    Scratch scratch;
};

TEST_F(RunnerTest, ProgramFileChecks) {
    const std::string marker = scratch.path("started");
    const std::string body = "touch " + marker + "\necho ran";
    struct Case {
        const char* what;
        mode_t mode;
        uid_t owner;
        bool accepted;
    } cases[] = {
        {"0755 root", 0755, 0, true},  {"0775 root", 0775, 0, false},        {"0757 root", 0757, 0, false},
        {"4755 root", 04755, 0, true}, {"0755 uid 1000", 0755, 1000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        unlink(marker.c_str());
        const std::string tool = scratch.script("tool", body);
        ASSERT_EQ(chown(tool.c_str(), c.owner, 0), 0);
        ASSERT_EQ(chmod(tool.c_str(), c.mode), 0);
        const auto result = run(tool);
        EXPECT_EQ(result.has_value(), c.accepted);
        EXPECT_EQ(scratch.exists("started"), c.accepted);
        if (result) {
            EXPECT_TRUE(result->success);
            EXPECT_EQ(result->stdout, "ran\n");
        }
    }

    // A symbolic link to an acceptable tool, a missing file and a directory start nothing.
    const std::string tool = scratch.script("real", body);
    ASSERT_EQ(symlink(tool.c_str(), scratch.path("link").c_str()), 0);
    unlink(marker.c_str());
    EXPECT_FALSE(run(scratch.path("link")));
    EXPECT_FALSE(run(scratch.path("missing")));
    EXPECT_FALSE(run(scratch.dir("adir")));
    EXPECT_FALSE(run(std::string("/bin/true\0x", 11)));
    EXPECT_FALSE(scratch.exists("started"));
}

TEST_F(RunnerTest, ExitStatusAndOutput) {
    struct Case {
        const char* what;
        std::string body;
        bool present;
        bool success;
        std::string output;
    } cases[] = {
        {"non-zero exit keeps the output", "echo none; exit 1", true, false, "none\n"},
        {"killed by a signal", "echo partial; kill -9 $$", true, false, "partial\n"},
        {"only standard error", "echo lost >&2", true, true, ""},
        {"standard input is at its end", "if read line; then echo data; else echo eof; fi", true, true, "eof\n"},
        {"environment is LC_ALL=C alone", "tr '\\0' '\\n' < /proc/$$/environ", true, true, "LC_ALL=C\n"},
        {"SIGPIPE has its default action",
         "mask=$(sed -n 's/^SigIgn:\t//p' /proc/$$/status); echo $(( 0x$mask & 0x1000 ))", true, true, "0\n"},
        {"arguments in order", "printf '%s|' \"$0\" \"$@\"", true, true, ""},
        {"not UTF-8, exit 0", "printf 'a\\377b'", false, false, ""},
        {"not UTF-8, exit 1", "printf '\\300\\200'; exit 1", false, false, ""},
        {"a NUL byte is UTF-8", "printf 'a\\000b'", true, true, std::string("a\0b", 3)},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string tool = scratch.script("tool", c.body);
        const auto result = run(tool, {"one", "two words"});
        ASSERT_EQ(result.has_value(), c.present);
        if (!result) continue;
        if (std::string_view(c.what) == "arguments in order") c.output = tool + "|one|two words|";
        EXPECT_EQ(result->success, c.success);
        EXPECT_EQ(result->stdout, c.output);
    }
}

TEST_F(RunnerTest, OutputLimit) {
    // The system's cat prints prepared files: one process per run, so the
    // runs end well within the deadline on a loaded machine.
    const auto cat = [&](const std::string& content) { return run("/usr/bin/cat", {scratch.file("output", content)}); };
    auto exact = cat(std::string(8192, 'a'));
    ASSERT_TRUE(exact);
    EXPECT_EQ(exact->stdout, std::string(8192, 'a'));
    auto longer = cat(std::string(8193, 'a'));
    ASSERT_TRUE(longer);
    EXPECT_EQ(longer->stdout, std::string(8192, 'a'));

    // The 8192nd and 8193rd bytes form one two-byte character.
    EXPECT_FALSE(cat(std::string(8191, 'a') + "\xd0\x96"));
}

// The program may run with a stack of a few KiB (ulimit -s), so the tool's
// output is read into the heap: reading an output of the full limit takes
// less stack than that limit. The run is made on a thread whose stack this
// test provides, filled with a pattern; just before the output is read, the
// stack below is painted over again (starting the tool goes deeper than the
// read). The deepest byte that no longer holds the pattern shows how far
// down the read went.
TEST_F(RunnerTest, OutputIsReadIntoTheHeapNotOntoTheStack) {
#if KORVANE_UNDER_SANITIZER
    GTEST_SKIP() << "AddressSanitizer's red zones make the runner's own frames several KiB deep";
#endif
    static constexpr std::size_t stackSize = 1u << 20;
    static constexpr unsigned char pattern = 0xa5;
    void* const mapped = mmap(nullptr, stackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mapped, MAP_FAILED);
    const std::unique_ptr<void, std::function<void(void*)>> stack(mapped, [](void* p) { munmap(p, stackSize); });
    auto* const bottom = static_cast<unsigned char*>(mapped);
    std::fill_n(bottom, stackSize, pattern);

    struct Run {
        unsigned char* bottom = nullptr;
        std::string file;
        const unsigned char* entry = nullptr;
        std::optional<CommandOutput> result;
    } probe;
    probe.bottom = bottom;
    probe.file = scratch.file("output", std::string(commandOutputLimit, 'a'));
    pthread_attr_t attributes;
    ASSERT_EQ(pthread_attr_init(&attributes), 0);
    ASSERT_EQ(pthread_attr_setstack(&attributes, mapped, stackSize), 0);
    pthread_t thread;
    const auto body = [](void* argument) -> void* {
        auto& self = *static_cast<Run*>(argument);
        self.entry = static_cast<const unsigned char*>(__builtin_frame_address(0));
        const auto repaint = [&self] {
            // Up to a margin below this frame, for the fill's own frame.
            auto* const here = static_cast<unsigned char*>(__builtin_frame_address(0));
            std::fill(self.bottom, here - 1024, pattern);
        };
        self.result = runTrustedCommand("/usr/bin/cat", std::vector<std::string>{self.file}, commandDeadline, repaint);
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attributes, body, &probe), 0);
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
    pthread_attr_destroy(&attributes);

    ASSERT_TRUE(probe.result);
    EXPECT_EQ(probe.result->stdout.size(), commandOutputLimit);
    const unsigned char* deepest = bottom;
    while (*deepest == pattern) ++deepest;
    ASSERT_GT(probe.entry, deepest);
    EXPECT_LT(static_cast<std::size_t>(probe.entry - deepest), commandOutputLimit);
}

TEST_F(RunnerTest, DeadlineKillsAndReaps) {
    const std::string pidFile = scratch.path("pid");
    const auto start = Clock::now();
    EXPECT_FALSE(run(scratch.script("tool", "echo $$ > " + pidFile + "; exec sleep 60")));
    const auto took = Clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(450));
    // Killed at the deadline, long before the tool would have ended by itself.
    EXPECT_LT(took, std::chrono::seconds(30));
    std::ifstream in(pidFile);
    pid_t child = 0;
    in >> child;
    ASSERT_GT(child, 0);
    // Reaped: no zombie of ours is left to wait for.
    EXPECT_EQ(waitpid(child, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST_F(RunnerTest, FloodingChildIsKilledAtTheDeadline) {
    const auto start = Clock::now();
    EXPECT_FALSE(run("/usr/bin/yes"));
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(450));
}

TEST_F(RunnerTest, DescendantHoldingThePipeDoesNotHangTheRead) {
    const auto start = Clock::now();
    EXPECT_FALSE(run(scratch.script("tool", "echo early; sleep 3 & exit 0")));
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1000));
}

// The process is paused after the tool was reaped and before its output is
// read, for longer than the final read's grace period. Output that is
// already complete in the pipe is still taken; a pipe that a descendant
// keeps open still ends in no result.
TEST_F(RunnerTest, StallBeforeTheFinalReadKeepsCompleteOutput) {
    struct Case {
        const char* what;
        std::string body;
        bool present;
    } cases[] = {
        {"output and end of file in the pipe", "echo 'gnome-keyring-daemon 42.1'", true},
        {"a descendant holds the pipe", "echo early; sleep 3 & exit 0", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int stalls = 0;
        const auto stall = [&] {
            ++stalls;
            std::this_thread::sleep_for(commandOutputGrace + std::chrono::milliseconds(50));
        };
        const auto result =
            runTrustedCommand(scratch.script("tool", c.body), std::vector<std::string>{}, commandDeadline, stall);
        EXPECT_EQ(stalls, 1);
        ASSERT_EQ(result.has_value(), c.present);
        if (result) {
            EXPECT_TRUE(result->success);
            EXPECT_EQ(result->stdout, "gnome-keyring-daemon 42.1\n");
        }
    }
}

// The caller holds inheritable descriptors (the lowest free number and 42);
// the tool, the system's ls listing its own descriptors, has standard input,
// output and error and nothing of the caller's: its only other descriptor is
// the directory it lists.
TEST_F(RunnerTest, ToolGetsOnlyTheStandardDescriptors) {
    const std::string held = scratch.file("held", "the caller's file");
    const UniqueFd low(open(held.c_str(), O_RDONLY));  // no O_CLOEXEC: inheritable
    ASSERT_TRUE(low.valid());
    const UniqueFd high(fcntl(low.get(), F_DUPFD, 42));
    ASSERT_EQ(high.get(), 42);

    const auto result = run("/usr/bin/ls", {"-ln", "/proc/self/fd"});
    ASSERT_TRUE(result);
    ASSERT_TRUE(result->success);
    std::map<int, std::string> targets;  // "N -> target" lines of the listing
    std::istringstream lines(result->stdout);
    for (std::string line; std::getline(lines, line);) {
        const auto arrow = line.find(" -> ");
        if (arrow == std::string::npos) continue;  // "total 0"
        const auto number = line.rfind(' ', arrow - 1) + 1;
        targets[std::stoi(line.substr(number, arrow - number))] = line.substr(arrow + 4);
    }
    SCOPED_TRACE(result->stdout);
    ASSERT_EQ(targets.size(), 4u);
    EXPECT_EQ(targets[0], "/dev/null");
    EXPECT_TRUE(targets[1].starts_with("pipe:[")) << targets[1];
    EXPECT_EQ(targets[2], "/dev/null");
    const auto& listed = std::prev(targets.end())->second;
    EXPECT_TRUE(listed.starts_with("/proc/") && listed.ends_with("/fd")) << listed;
}

TEST_F(RunnerTest, NoDescriptorLeaks) {
    const std::size_t before = testing::openDescriptorCount();
    run(scratch.script("ok", "echo fine"));
    run(scratch.script("slow", "sleep 1"));
    run(scratch.script("bad", "printf '\\377'"));
    run(scratch.script("held", "echo x; sleep 2 & exit 0"));
    EXPECT_EQ(testing::openDescriptorCount(), before);
}

}  // namespace
}  // namespace korvane::protection
