// The unit tests run in a private mount namespace (ctest starts them through
// unshare -m): a fresh tmpfs of mode 0755 on /tmp gives scratch trees whose
// parent directories are neither group- nor other-writable.
#include <gtest/gtest.h>

#include <sys/mount.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (mount("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
        std::perror("mount tmpfs on /tmp (run as root under unshare -m)");
        return 2;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
