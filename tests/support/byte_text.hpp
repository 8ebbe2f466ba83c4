#pragma once

// Bytes as the tests write and read them: base64url, as requests and
// replies carry them, and lower-case hexadecimal, as logs and dumps are
// searched and stand-in files are named.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::testing {

// Unpadded base64url.
std::string encode(const std::vector<std::uint8_t>& bytes);

// The bytes of a base64url text (a reply's JSON string converts to it);
// throws std::runtime_error on any other text.
std::vector<std::uint8_t> decode(const std::string& text);

// Two lower-case hexadecimal digits per byte.
std::string hexOf(std::string_view bytes);
std::string hexOf(const std::vector<std::uint8_t>& bytes);

}  // namespace korvane::testing
