// Secret values must not stay behind in heap blocks that the helper gives
// back. This program replaces the global operator delete so that it can look
// into every block before it is freed. Short texts matter most: they live
// inside the string object itself, where the string's wiping allocator does
// not reach.
//
// The marker appears in requests only in escaped form, so the parser's copy
// of the raw request text never matches it; only decoded copies do.

#include "core/envelope.hpp"
#include "protocol/request.hpp"
#include "recording_backends.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <malloc.h>

#include "sanitizer_build.hpp"

namespace {

constexpr char marker[] = "Zq8#m";
bool armed = false;
int residues = 0;

// Counts freed heap blocks that still hold the marker while `run` runs.
template <typename F>
int residuesDuring(F&& run) {
    residues = 0;
    armed = true;
    run();
    armed = false;
    return residues;
}

}  // namespace

#if !KORVANE_UNDER_SANITIZER
namespace {
void inspect(void* p) noexcept {
    if (!armed || p == nullptr) return;
    if (memmem(p, malloc_usable_size(p), marker, sizeof marker - 1) != nullptr) ++residues;
}
}  // namespace

// Kept out of line: the library's operator new allocates with malloc, which
// the compiler cannot see when it checks the pairing at the call sites.
[[gnu::noinline]] void operator delete(void* p) noexcept {
    inspect(p);
    std::free(p);
}
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept {
    inspect(p);
    std::free(p);
}
#endif

namespace korvane::testing {
namespace {

std::span<const std::uint8_t> bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

class Residue : public ::testing::Test {
protected:
    void SetUp() override {
#if KORVANE_UNDER_SANITIZER
        GTEST_SKIP() << "the sanitizer owns operator delete";
#endif
    }
};

// The control: plain strings, which nothing wipes, leave the marker in the
// blocks they give back, a long text in its own block and a short text in
// the block of the container that holds it. Were the scan blind, the zero
// counts of the other cases would prove nothing.
TEST_F(Residue, ScanFindsWhatPlainStringsLeaveBehind) {
    // Makes the block's content count as read, so that no allocation is left out.
    const auto keep = [](const void* p) { asm volatile("" : : "r"(p) : "memory"); };
    EXPECT_GE(residuesDuring([&] {
                  const std::string longText = std::string(marker) + std::string(64, '.');
                  keep(longText.data());
              }),
              1);
    EXPECT_GE(residuesDuring([&] {
                  const std::vector<std::string> shortTexts{std::string(marker)};
                  keep(shortTexts.data());
              }),
              1);
}

TEST_F(Residue, RequestRefusedAfterTheSecretValueWasRead) {
    const std::string request = R"({"v":1,"op":"secretSet","name":"a:agentToken","value":"\u005aq8#m","peer":5})";
    BackendLog log;
    const auto backends = recordingBackends(log);
    EXPECT_EQ(residuesDuring([&] {
                  const auto outcome = handleRequest(bytes(request), backends);
                  EXPECT_FALSE(outcome.has_value());
              }),
              0);
}

TEST_F(Residue, StoredValueInTheReply) {
    BackendLog log;
    log.storedValue = SecureString(marker);
    const auto backends = recordingBackends(log);
    EXPECT_EQ(residuesDuring([&] {
                  auto envelope =
                      buildReply(handleRequest(bytes(R"({"v":1,"op":"secretGet","name":"a:agentToken"})"), backends));
                  auto line = serializeEnvelope(envelope.object);
                  ASSERT_TRUE(line.has_value());
                  EXPECT_NE(line->find(marker), SecureString::npos);
                  wipe(*line);
              }),
              0);
}

}  // namespace
}  // namespace korvane::testing
