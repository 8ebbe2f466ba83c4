#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace korvane {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
// U+0000 is a character like any other.
bool isValidUtf8(std::string_view text);

// One well-formed character: its code point and its length in bytes.
struct Utf8Character {
    char32_t codePoint;
    std::size_t length;
};

// The well-formed character (by the rules of `isValidUtf8`) that starts at
// byte `at` of `text`; nothing when the bytes there do not start one or
// `at` is past the end.
std::optional<Utf8Character> utf8CharacterAt(std::string_view text, std::size_t at);

// `text` with every ill-formed sequence replaced by U+FFFD (one replacement
// per maximal ill-formed subpart, as Unicode recommends); valid text comes
// back unchanged. Text from outside the program (C library, bus, TPM stack
// and platform error descriptions, environment values) passes through this
// before it enters a reply, so that the reply can always be written.
std::string toValidUtf8(std::string_view text);

}  // namespace korvane
