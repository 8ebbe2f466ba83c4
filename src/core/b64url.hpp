#pragma once

#include "core/secure.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace korvane {

// Strict, canonical base64url (RFC 4648 URL-safe alphabet, no padding).
// Fails on any byte outside the alphabet, a length of 4k+1, and non-zero
// unused bits in the last character.
std::optional<SecureBytes> decodeB64url(std::string_view text);

// Unpadded base64url. Never fails.
SecureString encodeB64url(std::span<const std::uint8_t> bytes);

}  // namespace korvane
