#include "korvane_protection/keyring_daemon.hpp"
#include "scratch.hpp"

#include <signal.h>

namespace korvane::protection {
namespace {

using testing::Scratch;

// A fake process directory for process 77 whose program, mount namespace
// and root are symbolic links into the scratch tree, as in /proc.
class DaemonCheck : public ::testing::Test {
protected:
    void SetUp() override {
        signal(SIGPIPE, SIG_IGN);
        paths = systemPaths;
        // These tests are about what the tools answer, not about the deadline
        // (runner_test covers that): give a loaded machine time to start them.
        paths.toolDeadline = std::chrono::seconds(10);
        procDir = scratch.dir("proc");
        rootDir = scratch.dir("root");
        paths.proc = procDir;
        paths.root = rootDir;
        paths.keyringDaemon = daemonPath = scratch.path("bin/gnome-keyring-daemon");
        scratch.file("ns/ours", "");
        scratch.file("ns/theirs", "");
        scratch.dir("proc/self/ns");
        scratch.dir("proc/77/ns");
        link("proc/self/ns/mnt", "ns/ours");
        link("proc/77/ns/mnt", "ns/ours");
        link("proc/77/root", "root");
        link("proc/77/exe", "bin/gnome-keyring-daemon");
        version("echo 'gnome-keyring-daemon: 48.0'");
    }

    void link(const std::string& at, const std::string& to) {
        unlink(scratch.path(at).c_str());
        ASSERT_EQ(symlink(scratch.path(to).c_str(), scratch.path(at).c_str()), 0);
    }

    void version(const std::string& body) {
        unlink(daemonPath.c_str());  // a new file, as an update would write
        scratch.script("bin/gnome-keyring-daemon",
                       "echo run >> " + scratch.path("runs") + "\n[ \"$*\" = --version ] || exit 99\n" + body);
    }

    std::optional<ReasonCode> check() { return checkKeyringDaemon(77, paths); }

    Scratch scratch;
    SystemPaths paths{};
    std::string daemonPath, procDir, rootDir;
};

TEST_F(DaemonCheck, VersionLine) {
    struct Case {
        const char* body;
        std::optional<ReasonCode> result;
    } cases[] = {
        {"echo 'gnome-keyring-daemon: 48.0'", std::nullopt},
        {"echo 'gnome-keyring-daemon: 46.2'", std::nullopt},
        {"printf 'gnome-keyring-daemon: 48.0\\r\\nmore\\n'", std::nullopt},
        {"printf 'gnome-keyring-daemon: 48.0'", std::nullopt},
        {"echo 'gnome-keyring-daemon: 42.1'", storage::providerUnsupported},
        {"echo ' gnome-keyring-daemon: 48.0'", storage::providerUnsupported},
        {"echo 'gnome-keyring-daemon: 48.0 '", storage::providerUnsupported},
        {"printf 'gnome-keyring-daemon: 48.0\\r'", storage::providerUnsupported},
        {"printf '\\ngnome-keyring-daemon: 48.0\\n'", storage::providerUnsupported},
        {"echo 'gnome-keyring-daemon: 48.0'; exit 1", storage::providerUnsupported},
        {"true", storage::providerUnsupported},
        {"exec sleep 2", storage::providerUnsupported},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        version(c.body);
        EXPECT_EQ(check(), c.result);
    }
}

TEST_F(DaemonCheck, ProgramFileNamespaceAndRoot) {
    EXPECT_EQ(check(), std::nullopt);

    // The running program was replaced by a new file at the same path.
    const std::string old = scratch.file("bin/old-daemon", "", 0755);
    link("proc/77/exe", "bin/old-daemon");
    EXPECT_EQ(check(), storage::providerUnsupported);
    link("proc/77/exe", "bin/gnome-keyring-daemon");

    // The process is gone.
    unlink(scratch.path("proc/77/exe").c_str());
    EXPECT_EQ(check(), storage::providerUnsupported);
    link("proc/77/exe", "bin/gnome-keyring-daemon");

    // The daemon path is a symbolic link to the running program.
    rename(daemonPath.c_str(), scratch.path("bin/real").c_str());
    link("bin/gnome-keyring-daemon", "bin/real");
    EXPECT_EQ(check(), storage::providerUnsupported);
    unlink(daemonPath.c_str());
    rename(scratch.path("bin/real").c_str(), daemonPath.c_str());

    // Group-writable program file.
    chmod(daemonPath.c_str(), 0775);
    EXPECT_EQ(check(), storage::providerUnsupported);
    chmod(daemonPath.c_str(), 0755);

    // Another mount namespace or root: the version is not asked.
    unlink(scratch.path("runs").c_str());
    link("proc/77/ns/mnt", "ns/theirs");
    EXPECT_EQ(check(), storage::collectionUnverified);
    link("proc/77/ns/mnt", "ns/ours");
    link("proc/77/root", "proc");
    EXPECT_EQ(check(), storage::collectionUnverified);
    EXPECT_FALSE(scratch.exists("runs"));
    link("proc/77/root", "root");
    EXPECT_EQ(check(), std::nullopt);
}

}  // namespace
}  // namespace korvane::protection
