#pragma once

#include <string>
#include <string_view>

namespace korvane {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
// U+0000 is a character like any other.
bool isValidUtf8(std::string_view text);

// `text` with every ill-formed sequence replaced by U+FFFD (one replacement
// per maximal ill-formed subpart, as Unicode recommends); valid text comes
// back unchanged. Text from outside the program (C library, bus, TPM stack
// and platform error descriptions, environment values) passes through this
// before it enters a reply, so that the reply can always be written.
std::string toValidUtf8(std::string_view text);

}  // namespace korvane
