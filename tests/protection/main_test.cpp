// The unit tests run in a mount namespace of their own with a fresh tmpfs
// (mode 0755) on /tmp, so scratch trees have parent directories that are
// neither group- nor other-writable, and nothing leaks to the machine's /tmp.
// Needs root.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        std::perror("private mount namespace (needs root)");
        return 2;
    }
    if (mount("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
        std::perror("mount tmpfs on /tmp");
        return 2;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
