// korvane-se's request path in process: the reply writer's fallback, the
// out-of-memory line and the lenient base64url reader.

#include "Service.hpp"
#include "captured_writes.hpp"

#include <gtest/gtest.h>

#include <new>
#include <string>
#include <unistd.h>

namespace korvane::se {
namespace {

// Everything `writeReply` writes, and the exit status it gives.
std::pair<std::string, int> replyOf(Result<Json> outcome) {
    return testing::captureWrites([&](int fd) { return writeReply(fd, std::move(outcome)); });
}

TEST(SeReply, TextThatCannotBeSerialisedGivesTheFixedLineAndKeepsTheStatus) {
    Json body = Json::object();
    body["value"] = SecureString("\xc3(");
    EXPECT_EQ(replyOf(body), (std::pair<std::string, int>{"{\"ok\":false}\n", 0}));
    EXPECT_EQ(replyOf(fail(code::secretStoreFailed, "\xff")), (std::pair<std::string, int>{"{\"ok\":false}\n", 1}));
    EXPECT_EQ(replyOf(fail(code::badRequest, "a/b")),
              (std::pair<std::string, int>{
                  "{\"error\":{\"code\":\"BAD_REQUEST\",\"message\":\"a\\/b\"},\"ok\":false,\"v\":1}\n", 1}));
}

// The line written when memory has run out is made ahead of time; it is the
// reply that any other exception gets, filled with std::bad_alloc's
// description.
TEST(SeReply, TheOutOfMemoryLineIsTheReplyOfTheAllocationFailure) {
    EXPECT_EQ(replyOf(fail(code::secureEnclaveFailed, std::bad_alloc().what())),
              (std::pair<std::string, int>{std::string(outOfMemoryReply) + "\n", 1}));
}

TEST(SeBase64, LenientReading) {
    struct Case {
        std::string text;
        std::optional<std::string> bytes;  // absent: refused
    };
    const std::vector<Case> cases{
        {"", ""},
        {"QUJD", "ABC"},
        {"QUI", "AB"},
        {"QUI=", "AB"},
        {"QQ", "A"},
        {"QQ==", "A"},
        {"QR", "A"},  // unused bits are not checked
        {"-_-_", "\xfb\xff\xbf"},
        {"+/+/", "\xfb\xff\xbf"},
        {"Q", std::nullopt},
        {"QUJDQ", std::nullopt},
        {"Q===", std::nullopt},
        {"QQ=A", std::nullopt},
        {"QQ===", std::nullopt},
        {"QU I", std::nullopt},
        {"QUJD\n", std::nullopt},
        {"QU*D", std::nullopt},
    };
    for (const auto& c : cases) {
        auto decoded = fromB64url(c.text, "data");
        if (!c.bytes) {
            ASSERT_FALSE(decoded) << c.text;
            EXPECT_EQ(decoded.error(), (HelperError{code::badRequest, "data: не base64url"})) << c.text;
            continue;
        }
        ASSERT_TRUE(decoded) << c.text;
        EXPECT_EQ(std::string(decoded->begin(), decoded->end()), *c.bytes) << c.text;
    }
}

}  // namespace
}  // namespace korvane::se
