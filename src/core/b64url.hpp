#pragma once

#include "core/secure.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace korvane {

enum class B64urlReading {
    // Strict, canonical base64url (RFC 4648 URL-safe alphabet, no padding).
    // Fails on any byte outside the alphabet, a length of 4k+1, and non-zero
    // unused bits in the last character.
    canonical,
    // korvane-se's reading: the URL-safe and the standard alphabet, mixed
    // freely, and "=" padding up to the end of the last group of four or none;
    // unused bits are not checked. Still fails on a length of 4k+1 (padding
    // not counted) and on anything else.
    lenient,
};

std::optional<SecureBytes> decodeB64url(std::string_view text, B64urlReading reading = B64urlReading::canonical);

// Unpadded base64url. Never fails.
SecureString encodeB64url(std::span<const std::uint8_t> bytes);

}  // namespace korvane
