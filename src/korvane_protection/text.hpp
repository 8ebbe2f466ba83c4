#pragma once

#include "core/utf8.hpp"

#include <string_view>
#include <vector>

namespace korvane::protection {

using korvane::isValidUtf8;

// Removes characters with the Unicode White_Space property at both ends
// (`trimWhiteSpace`) or at the end only (`trimWhiteSpaceEnd`). The text
// must be valid UTF-8.
std::string_view trimWhiteSpace(std::string_view text);
std::string_view trimWhiteSpaceEnd(std::string_view text);

// Cuts after every line feed; each piece loses the line feed and a carriage
// return just before it; a last piece without a line feed counts when it is
// not empty.
std::vector<std::string_view> splitLines(std::string_view text);

// Space, tab, line feed, form feed and carriage return (not vertical tab).
constexpr bool isAsciiWhiteSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

constexpr bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace korvane::protection
