/*
 * Converts test bytes to and from base64url through the product's own encodeB64url and
 * decodeB64url, and writes bytes as lower-case hex.
 */
#include "byte_text.hpp"

#include "core/b64url.hpp"

#include <stdexcept>

namespace korvane::testing {

std::string encode(const std::vector<std::uint8_t>& bytes) {
    const SecureString text = encodeB64url(bytes);
    // The encoded text is copied out of the SecureString into a plain std::string that tests can
    // compare and print.
    return std::string(text.begin(), text.end());
}

std::vector<std::uint8_t> decode(const std::string& text) {
    const auto decoded = decodeB64url(text);
    if (!decoded) throw std::runtime_error("not base64url: " + text);
    return std::vector<std::uint8_t>(decoded->begin(), decoded->end());
}

std::string hexOf(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        // Going through unsigned char keeps bytes above 0x7f from sign-extending; for 0xc3, byte
        // >> 4 is 12 and byte & 0x0f is 3, giving "c3".
        const auto byte = static_cast<unsigned char>(c);
        hex += digits[byte >> 4];
        hex += digits[byte & 0x0f];
    }
    return hex;
}

std::string hexOf(const std::vector<std::uint8_t>& bytes) {
    return hexOf(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace korvane::testing
