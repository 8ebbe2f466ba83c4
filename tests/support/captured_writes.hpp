#pragma once

// What a piece of code writes to a descriptor: `run` gets the write end of a
// pipe; the result is everything written to it, and what `run` returned.

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include <unistd.h>

namespace korvane::testing {

template <typename Run>
std::pair<std::string, int> captureWrites(Run&& run) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    const int status = std::forward<Run>(run)(fds[1]);
    close(fds[1]);
    std::string out;
    char buffer[512];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
    close(fds[0]);
    return {out, status};
}

}  // namespace korvane::testing
