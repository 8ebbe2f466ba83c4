/*
 * Checks the text helpers and two bus helpers against literal cases: UTF-8 validation, Unicode
 * white-space trimming, line splitting, the reply signature rule, record location equality and the
 * escaping of a socket path into a bus address. Each test calls the function directly, and no bus
 * or file is involved.
 */
#include "korvane_protection/bus.hpp"
#include "korvane_protection/text.hpp"

#include <gtest/gtest.h>

namespace korvane::protection {
namespace {

using dbus::signatureMatches;
using dbus::unixSocketAddress;

// Valid cases include an embedded NUL and the highest code point. Each invalid case covers one way
// a sequence can be ill-formed.
TEST(Utf8, Validation) {
    struct Case {
        std::string text;
        bool valid;
    } cases[] = {
        {"", true},
        {"plain", true},
        {std::string("a\0b", 3), true},
        {"\xd0\x96\xe2\x82\xac\xf0\x9f\x98\x80", true},  // Ж € 😀
        {"\xf4\x8f\xbf\xbf", true},                     // U+10FFFF
        {"\xc0\x80", false},                            // overlong NUL
        {"\xe0\x80\xaf", false},                        // overlong
        {"\xed\xa0\x80", false},                        // surrogate
        {"\xf4\x90\x80\x80", false},                    // above U+10FFFF
        {"\xd0", false},                                // cut
        {"\x80", false},
        {"\xff", false},
    };
    // SCOPED_TRACE adds the input text to any failure message from this case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(isValidUtf8(c.text), c.valid);
    }
}

TEST(Text, UnicodeWhiteSpaceTrimming) {
    EXPECT_EQ(trimWhiteSpace(" \t\v\f\r\n none \n"), "none");
    EXPECT_EQ(trimWhiteSpace("\xc2\x85\xc2\xa0\xe3\x80\x80x y\xe2\x80\xa8"), "x y");  // U+0085 U+00A0 U+3000, U+2028
    EXPECT_EQ(trimWhiteSpace("\xe2\x80\x8bx"), "\xe2\x80\x8bx");                      // U+200B is no white space
    // trimWhiteSpaceEnd keeps leading blanks and strips only the tail.
    EXPECT_EQ(trimWhiteSpaceEnd("  a b \r\n"), "  a b");
    EXPECT_EQ(trimWhiteSpace(" \n "), "");
}

TEST(Text, Lines) {
    using Lines = std::vector<std::string_view>;
    EXPECT_EQ(splitLines(""), Lines{});
    EXPECT_EQ(splitLines("a\nb"), (Lines{"a", "b"}));
    // A final newline ends the last line rather than opening an empty one.
    EXPECT_EQ(splitLines("a\nb\n"), (Lines{"a", "b"}));
    EXPECT_EQ(splitLines("a\n\nb"), (Lines{"a", "", "b"}));
    // A \r directly before \n is dropped with it, while a lone \r at the end stays part of the
    // line.
    EXPECT_EQ(splitLines("a\r\nb\r"), (Lines{"a", "b\r"}));
    // A lone newline gives one empty line, not none and not two.
    EXPECT_EQ(splitLines("\n"), (Lines{""}));
}

// As the cases show, a reply signature matches when it equals the expected one or is exactly one
// tuple around it. Deeper nesting, another type, an empty signature and malformed text all fail.
TEST(Bus, SignatureRule) {
    EXPECT_TRUE(signatureMatches("u", "u"));
    EXPECT_TRUE(signatureMatches("(u)", "u"));
    EXPECT_TRUE(signatureMatches("(aoao)", "aoao"));
    EXPECT_FALSE(signatureMatches("((u))", "u"));
    EXPECT_FALSE(signatureMatches("s", "u"));
    EXPECT_FALSE(signatureMatches("o", "s"));
    EXPECT_FALSE(signatureMatches("", "u"));
    EXPECT_FALSE(signatureMatches("(u)(", "u"));
}

// Locations are equal only when both the optional item path and the collection path are equal; an
// absent item path equals only another absent one.
TEST(Bus, RecordLocationEquality) {
    const RecordLocation none{std::nullopt, "/c"};
    const RecordLocation item{"/c/1", "/c"};
    EXPECT_TRUE(sameRecordLocation(none, none));
    EXPECT_TRUE(sameRecordLocation(item, item));
    EXPECT_FALSE(sameRecordLocation(none, item));
    EXPECT_FALSE(sameRecordLocation(item, RecordLocation{"/c/2", "/c"}));
    EXPECT_FALSE(sameRecordLocation(none, RecordLocation{std::nullopt, "/d"}));
}

TEST(Bus, AddressOfTheSocket) {
    EXPECT_EQ(unixSocketAddress("/run/user/1000/bus"), "unix:path=/run/user/1000/bus");
    // Blanks and the address syntax's own separators are escaped.
    EXPECT_EQ(unixSocketAddress("/tmp/a b,c=d"), "unix:path=/tmp/a%20b%2Cc%3Dd");
}

}  // namespace
}  // namespace korvane::protection
