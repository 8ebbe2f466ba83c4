// The last resort of every program body: when an exception leaves it (an
// allocation failure among them), the fixed line (or the program's prepared
// out-of-memory reply) is written in place of the reply. This program
// replaces the global operator new so that a test can make allocations fail,
// as an exhausted address space does, and checks that the line is still
// written then, and that an allocation failure reaches the program's edge
// instead of being taken for a fault of the request. korvane-se's own reply
// style is the one its program uses.

#include "core/envelope.hpp"
#include "core/process_io.hpp"
#include "core/record_reader.hpp"

#include "Service.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <fcntl.h>
#include <unistd.h>

#include "captured_writes.hpp"
#include "sanitizer_build.hpp"

namespace {
// Allocations of at least this many bytes fail.
std::size_t refusedFrom = std::numeric_limits<std::size_t>::max();
}  // namespace

#if !KORVANE_UNDER_SANITIZER
// Kept out of line, paired with delete below: both go through malloc.
[[gnu::noinline]] void* operator new(std::size_t size) {
    if (size >= refusedFrom) throw std::bad_alloc();
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#endif

namespace korvane {
namespace {

using korvane::testing::captureWrites;

// Allocations (of at least `from` bytes) fail from the moment this is built
// until it is destroyed.
struct MemoryExhausted {
    explicit MemoryExhausted(std::size_t from = 0) { refusedFrom = from; }
    ~MemoryExhausted() { refusedFrom = std::numeric_limits<std::size_t>::max(); }
    MemoryExhausted(const MemoryExhausted&) = delete;
    MemoryExhausted& operator=(const MemoryExhausted&) = delete;
};

class OutOfMemory : public ::testing::Test {
protected:
    void SetUp() override {
#if KORVANE_UNDER_SANITIZER
        GTEST_SKIP() << "the sanitizer owns operator new and the C library's allocator";
#endif
    }
};

const ReplyStyle linuxStyle{};

TEST_F(OutOfMemory, AnExceptionFromTheBodyGivesTheFixedLineAndStatusOne) {
    const struct {
        const char* what;
        const ReplyStyle* style;
        std::string fixedLine;
        std::string outOfMemoryLine;
    } styles[] = {
        {"Linux programs", &linuxStyle, "{\"ok\":false,\"v\":1}\n", "{\"ok\":false,\"v\":1}\n"},
        {"korvane-se", &se::replyStyle, "{\"ok\":false}\n",
         R"({"error":{"code":"SECURE_ENCLAVE_FAILED","message":"std::bad_alloc"},"ok":false,"v":1})"
         "\n"},
    };
    for (const auto& s : styles) {
        SCOPED_TRACE(s.what);
        // A body that ends normally writes its own line and gives its own status.
        EXPECT_EQ(captureWrites([&](int fd) {
                      return withFallbackReply(fd, *s.style, [&] {
                          (void)writeReplyLine(fd, buildReply(Json::object()).object, *s.style);
                          return 0;
                      });
                  }),
                  (std::pair<std::string, int>{"{\"ok\":true,\"v\":1}\n", 0}));
        // Any exception, of the standard library or not.
        EXPECT_EQ(captureWrites([&](int fd) {
                      return withFallbackReply(fd, *s.style, []() -> int { throw std::runtime_error("x"); });
                  }),
                  (std::pair<std::string, int>{s.fixedLine, 1}));
        EXPECT_EQ(captureWrites([&](int fd) { return withFallbackReply(fd, *s.style, []() -> int { throw 5; }); }),
                  (std::pair<std::string, int>{s.fixedLine, 1}));
        // Memory has run out: the body's first allocation fails, and the
        // style's line for it is written while every allocation still fails.
        EXPECT_EQ(captureWrites([&](int fd) {
                      const MemoryExhausted exhausted;
                      return withFallbackReply(fd, *s.style, [] {
                          // A direct call: the compiler may drop a new
                          // expression whose block is never used, not this.
                          void* block = ::operator new(65536);
                          ::operator delete(block);
                          return 0;
                      });
                  }),
                  (std::pair<std::string, int>{s.outOfMemoryLine, 1}));
    }
}

// Standard error while `run` runs: what is written there, and what `run` returned.
template <typename Run>
std::pair<std::string, int> standardErrorOf(Run&& run) {
    return captureWrites([&](int pipeEnd) {
        const int saved = dup(STDERR_FILENO);
        dup2(pipeEnd, STDERR_FILENO);
        const int status = std::forward<Run>(run)();
        dup2(saved, STDERR_FILENO);
        close(saved);
        return status;
    });
}

TEST_F(OutOfMemory, ALineThatCannotBeWrittenIsReportedOnStandardErrorWithoutAllocating) {
    const ReplyStyle reporting{.unwritten = "prog: stdout: not written"};
    const std::pair<std::string, int> reported{"prog: stdout: not written\n", 1};
    // Standard output closed: no line reaches it.
    constexpr int closedOutput = -1;
    EXPECT_EQ(standardErrorOf([&] {
                  return withFallbackReply(closedOutput, reporting, []() -> int { throw std::runtime_error("x"); });
              }),
              reported);
    EXPECT_EQ(standardErrorOf([&] {
                  const MemoryExhausted exhausted;
                  return withFallbackReply(closedOutput, reporting, [] {
                      void* block = ::operator new(65536);
                      ::operator delete(block);
                      return 0;
                  });
              }),
              reported);
    // A line that is written, or a style with nothing to report: nothing.
    const int writable = open("/dev/null", O_WRONLY | O_CLOEXEC);
    EXPECT_EQ(standardErrorOf([&] {
                  return withFallbackReply(writable, reporting, []() -> int { throw std::runtime_error("x"); });
              }),
              (std::pair<std::string, int>{"", 1}));
    close(writable);
    EXPECT_EQ(standardErrorOf([&] {
                  return withFallbackReply(closedOutput, linuxStyle, []() -> int { throw std::runtime_error("x"); });
              }),
              (std::pair<std::string, int>{"", 1}));
}

TEST_F(OutOfMemory, AReplyThatCannotBeSerialisedFallsBackWithoutAllocating) {
    Json object = Json::object();
    object["message"] = SecureString(std::string(4096, 'm'));
    const auto [out, fellBack] = captureWrites([&](int fd) {
        const MemoryExhausted exhausted;
        return static_cast<int>(writeReplyLine(fd, object).fellBack);
    });
    EXPECT_EQ(out, "{\"ok\":false,\"v\":1}\n");
    EXPECT_EQ(fellBack, 1);
}

// A program with a reply of its own for memory that has run out (korvane-se)
// gets it for an allocation failure, and the fallback for anything else.
TEST_F(OutOfMemory, AnAllocationFailureGetsTheStylesOutOfMemoryReply) {
    const ReplyStyle& style = se::replyStyle;
    const std::pair<std::string, int> outOfMemory{
        R"({"error":{"code":"SECURE_ENCLAVE_FAILED","message":"std::bad_alloc"},"ok":false,"v":1})"
        "\n",
        1};
    EXPECT_EQ(captureWrites([&](int fd) {
                  const MemoryExhausted exhausted;
                  return withFallbackReply(fd, style, [] {
                      void* block = ::operator new(65536);
                      ::operator delete(block);
                      return 0;
                  });
              }),
              outOfMemory);
    EXPECT_EQ(captureWrites(
                  [&](int fd) { return withFallbackReply(fd, style, []() -> int { throw std::runtime_error("x"); }); }),
              (std::pair<std::string, int>{"{\"ok\":false}\n", 1}));
    // Answered in place, without an exception, as when reading finds no memory.
    EXPECT_EQ(captureWrites([&](int fd) { return answerOutOfMemory(fd, style); }), outOfMemory);
    EXPECT_EQ(captureWrites([&](int fd) { return answerOutOfMemory(fd, linuxStyle); }),
              (std::pair<std::string, int>{"{\"ok\":false,\"v\":1}\n", 1}));
}

// A valid request whose key or value needs a large block while it is read:
// when that block is not there, the reader throws std::bad_alloc to the
// program's edge; it does not call the request malformed.
TEST_F(OutOfMemory, TheRecordReaderLetsAnAllocationFailureThrough) {
    constexpr std::array<FieldRule, 3> fields{{
        {"v", FieldType::Version, true},
        {"op", FieldType::Text, true},
        {"data", FieldType::Text, false},
    }};
    const std::string big(60000, 'A');
    const struct {
        const char* what;
        ReaderRules rules;
        std::string text;
    } cases[] = {
        {"a long value", ReaderRules{fields}, R"({"v":1,"op":"sign","data":")" + big + R"("})"},
        {"a long unknown key", ReaderRules{fields, true, false, false}, R"({"v":1,"op":"status",")" + big + R"(":1})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::span input(reinterpret_cast<const std::uint8_t*>(c.text.data()), c.text.size());
        ASSERT_TRUE(readRecord(input, c.rules).has_value());
        const MemoryExhausted exhausted(4096);
        EXPECT_THROW((void)readRecord(input, c.rules), std::bad_alloc);
    }
}

// The buffer of a read is taken without throwing: when it is not there, an
// exception might not be raisable either, so the failure comes back as a value.
TEST_F(OutOfMemory, ReadingWithoutMemoryForTheBufferFailsAsAValue) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const auto read = readAtMost(fds[0], std::numeric_limits<std::size_t>::max() / 2);
    close(fds[0]);
    close(fds[1]);
    ASSERT_FALSE(read.has_value());
    EXPECT_TRUE(read.error().outOfMemory);
}

}  // namespace
}  // namespace korvane
