// The portable core: UTF-8 decoding and the repair of outside text, the one
// reply writer and its fallback, and the C library's error texts.

#include "core/envelope.hpp"
#include "core/process_io.hpp"
#include "core/utf8.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <optional>
#include <string>
#include <unistd.h>

#include "captured_writes.hpp"

namespace korvane {
namespace {

// Ill-formed input is replaced with U+FFFD and well-formed text passes through byte for byte,
// including an embedded NUL.
TEST(Utf8, IllFormedSequencesBecomeOneReplacementEach) {
    const std::string r = "\xef\xbf\xbd";
    struct Case {
        std::string in;
        std::string out;
    };
    // A cut sequence that could still have become valid gives one replacement for its whole
    // prefix. Overlong forms, surrogates and values above U+10FFFF give one replacement per byte,
    // because no valid character starts with their first two bytes.
    const std::vector<Case> cases{
        {"plain", "plain"},
        {"Ошибка \xe2\x82\xac", "Ошибка \xe2\x82\xac"},
        {std::string("a\0b", 3), std::string("a\0b", 3)},
        {"\xff", r},
        {"a\xc3(", "a" + r + "("},
        {"\xe2\x82", r},                  // cut short: one maximal subpart
        {"\xe2\x82x", r + "x"},
        {"\xc0\xaf", r + r},              // overlong
        {"\xed\xa0\x80", r + r + r},      // surrogate
        {"\xf4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
        {"\xf0\x9f\x98\x80\xf0\x9f", "\xf0\x9f\x98\x80" + r},
    };
    // Each case also checks that repair always yields valid UTF-8, and that the input counts as
    // valid exactly when repair leaves it unchanged.
    for (const auto& c : cases) {
        const std::string repaired = toValidUtf8(c.in);
        EXPECT_EQ(repaired, c.out) << c.in;
        EXPECT_TRUE(isValidUtf8(repaired)) << c.in;
        EXPECT_EQ(isValidUtf8(c.in), c.in == c.out) << c.in;
    }
}

TEST(Utf8, CharacterAtDecodesOnlyWellFormedCharacters) {
    struct Case {
        std::string text;
        std::size_t at;
        std::optional<Utf8Character> expected;
    };
    // An offset inside a character or past the end gives no value, as does any ill-formed
    // sequence; length counts the bytes the character takes.
    const std::vector<Case> cases{
        {"A", 0, Utf8Character{U'A', 1}},
        {std::string("\0", 1), 0, Utf8Character{0, 1}},
        {"\xd0\x96", 0, Utf8Character{0x416, 2}},
        {"x\xe3\x80\x80y", 1, Utf8Character{0x3000, 3}},
        {"\xf0\x9f\x98\x80", 0, Utf8Character{0x1f600, 4}},
        {"\xf4\x8f\xbf\xbf", 0, Utf8Character{0x10ffff, 4}},
        {"\xc0\xa0", 0, std::nullopt},          // overlong space
        {"\xe0\x80\xa0", 0, std::nullopt},      // overlong space
        {"\xed\xa0\x80", 0, std::nullopt},      // surrogate
        {"\xf4\x90\x80\x80", 0, std::nullopt},  // above U+10FFFF
        {"\xe2\x82", 0, std::nullopt},          // cut short
        {"\xe2\x82\xac", 1, std::nullopt},      // inside a character
        {"a", 1, std::nullopt},                 // past the end
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.text) + " at " + std::to_string(c.at));
        const auto decoded = utf8CharacterAt(c.text, c.at);
        // ASSERT_EQ ends the test on a mismatch, so an empty expected value is never dereferenced
        // below.
        ASSERT_EQ(decoded.has_value(), c.expected.has_value());
        if (decoded) {
            EXPECT_EQ(static_cast<std::uint32_t>(decoded->codePoint),
                      static_cast<std::uint32_t>(c.expected->codePoint));
            EXPECT_EQ(decoded->length, c.expected->length);
        }
    }
}

// Runs writeReplyLine on a captured descriptor and returns the captured text, leaving the write
// outcome in written.
std::string writtenBy(const Json& object, const ReplyStyle& style, ReplyWritten& written) {
    return testing::captureWrites([&](int fd) {
               written = writeReplyLine(fd, object, style);
               return 0;
           })
        .first;
}

TEST(ReplyLine, OneLineForEveryOutcome) {
    ReplyWritten written;
    const ReplyEnvelope good = buildReply(fail(code::tpmFailed, "TPM: a/b"));
    // Keys come out in sorted order, and the line ends with a single newline.
    EXPECT_EQ(writtenBy(good.object, {}, written),
              "{\"error\":{\"code\":\"TPM_FAILED\",\"message\":\"TPM: a/b\"},\"ok\":false,\"v\":1}\n");
    EXPECT_FALSE(written.fellBack);

    // Text that slipped past the repair cannot be serialised: the fixed line stands in.
    const ReplyEnvelope bad = buildReply(fail(code::tpmFailed, "TPM: \xff"));
    // The fallback line carries only ok and v, and it is still written with no write error.
    EXPECT_EQ(writtenBy(bad.object, {}, written), "{\"ok\":false,\"v\":1}\n");
    EXPECT_TRUE(written.fellBack);
    EXPECT_EQ(written.writeError, 0);

    // Once repaired, the same text is written in full.
    const ReplyEnvelope repaired = buildReply(fail(code::tpmFailed, toValidUtf8("TPM: \xff")));
    EXPECT_EQ(writtenBy(repaired.object, {}, written),
              "{\"error\":{\"code\":\"TPM_FAILED\",\"message\":\"TPM: \xef\xbf\xbd\"},\"ok\":false,\"v\":1}\n");
}

TEST(ReplyLine, AClosedReaderIsReportedAsTheWriteError) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    // With the read end closed and SIGPIPE ignored, the write fails with EPIPE instead of ending
    // the process; the old handler is restored before the check.
    const auto previous = std::signal(SIGPIPE, SIG_IGN);
    const ReplyWritten written = writeReplyLine(fds[1], buildReply(Json::object()).object);
    std::signal(SIGPIPE, previous);
    close(fds[1]);
    EXPECT_EQ(written.writeError, EPIPE);
}

TEST(OsErrorText, DescriptionThenNumber) {
    // The text is the C library's description followed by the number in parentheses. An unknown
    // number still ends with the number and stays valid UTF-8.
    EXPECT_EQ(osErrorText(EISDIR), "Is a directory (os error 21)");
    const std::string unknown = osErrorText(123456);
    EXPECT_TRUE(unknown.ends_with(" (os error 123456)")) << unknown;
    EXPECT_TRUE(isValidUtf8(unknown));
}

}  // namespace
}  // namespace korvane
