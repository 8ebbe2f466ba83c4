// Reading standard input: a read interrupted by a signal is repeated.

#include "core/process_io.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <pthread.h>
#include <thread>
#include <unistd.h>

namespace korvane {
namespace {

TEST(ReadAtMost, RepeatsAReadInterruptedByASignal) {
    // A handler installed without SA_RESTART makes the blocked read fail with EINTR.
    struct sigaction action {};
    struct sigaction previous {};
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pthread_t reader = pthread_self();
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        pthread_kill(reader, SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(write(fds[1], "abc", 3), 3);
        close(fds[1]);
    });
    const auto read = readAtMost(fds[0], 16);
    writer.join();
    close(fds[0]);
    sigaction(SIGUSR1, &previous, nullptr);
    ASSERT_TRUE(read.has_value()) << osErrorText(read.error().errorNumber);
    EXPECT_EQ(std::string(read->begin(), read->end()), "abc");
}

}  // namespace
}  // namespace korvane
