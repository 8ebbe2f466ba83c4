// The last resort of every program body: when an exception leaves it (an
// allocation failure among them), the fixed line is written in place of the
// reply. This program replaces the global operator new so that a test can
// make every allocation fail, as an exhausted address space does, and checks
// that the fixed line is still written then.

#include "core/envelope.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string>
#include <unistd.h>

#include "captured_writes.hpp"
#include "sanitizer_build.hpp"

namespace {
bool refuseAllocations = false;
}  // namespace

#if !KORVANE_UNDER_SANITIZER
// Kept out of line, paired with delete below: both go through malloc.
[[gnu::noinline]] void* operator new(std::size_t size) {
    if (refuseAllocations) throw std::bad_alloc();
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#endif

namespace korvane {
namespace {

using korvane::testing::captureWrites;

// Allocations fail from the moment this is built until it is destroyed.
struct MemoryExhausted {
    MemoryExhausted() { refuseAllocations = true; }
    ~MemoryExhausted() { refuseAllocations = false; }
    MemoryExhausted(const MemoryExhausted&) = delete;
    MemoryExhausted& operator=(const MemoryExhausted&) = delete;
};

class OutOfMemory : public ::testing::Test {
protected:
    void SetUp() override {
#if KORVANE_UNDER_SANITIZER
        GTEST_SKIP() << "the sanitizer owns operator new";
#endif
    }
};

const ReplyStyle linuxStyle{};
const ReplyStyle macStyle{
    .slash = SlashEscaping::Backslash, .lineFeed = LineFeed::SeparateWrite, .fallback = R"({"ok":false})"};

TEST_F(OutOfMemory, AnExceptionFromTheBodyGivesTheFixedLineAndStatusOne) {
    const struct {
        const char* what;
        const ReplyStyle* style;
        std::string fixedLine;
    } styles[] = {
        {"Linux programs", &linuxStyle, "{\"ok\":false,\"v\":1}\n"},
        {"macOS helper", &macStyle, "{\"ok\":false}\n"},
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
        // Memory has run out: the body's first allocation fails, and the fixed
        // line is written while every allocation still fails.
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
                  (std::pair<std::string, int>{s.fixedLine, 1}));
    }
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

}  // namespace
}  // namespace korvane
