#pragma once

// Temporary trees for the unit tests. The test binary runs in its own mount
// namespace with a private tmpfs (mode 0755) on /tmp, so the directories on
// the way to a scratch tree are neither group- nor other-writable.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace korvane::protection::testing {

class Scratch {
public:
    Scratch() {
        std::string pattern = "/tmp/protection-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        root_ = pattern;
        chmod(root_.c_str(), 0755);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    ~Scratch() {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

    const std::string& root() const { return root_; }
    std::string path(const std::string& relative) const { return root_ + "/" + relative; }

    // Writes a file (parents created with mode 0755) and sets its mode.
    std::string file(const std::string& relative, const std::string& content, mode_t mode = 0644) const {
        const std::string full = path(relative);
        dir(std::filesystem::path(relative).parent_path().string());
        std::ofstream(full, std::ios::binary | std::ios::trunc) << content;
        chmod(full.c_str(), mode);
        return full;
    }

    // An executable shell script, root-owned, mode 0755 unless told.
    std::string script(const std::string& relative, const std::string& body, mode_t mode = 0755) const {
        return file(relative, "#!/bin/sh\n" + body + "\n", mode);
    }

    std::string dir(const std::string& relative, mode_t mode = 0755) const {
        const std::string full = relative.empty() ? root_ : path(relative);
        std::filesystem::create_directories(full);
        chmod(full.c_str(), mode);
        return full;
    }

    bool exists(const std::string& relative) const {
        struct stat status {};
        return lstat(path(relative).c_str(), &status) == 0;
    }

private:
    std::string root_;
};

// Number of open descriptors of this process.
inline std::size_t openDescriptorCount() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

}  // namespace korvane::protection::testing
