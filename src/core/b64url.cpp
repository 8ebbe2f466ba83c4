/*
 * Encodes bytes as unpadded base64url and decodes it in one of two modes: strict, which takes only
 * the URL-safe alphabet, no padding and canonical trailing bits, and lenient, which also takes
 * '+', '/' and '=' padding. The encoder and both compile-time decode tables share one alphabet, so
 * each table maps a character to its 6-bit value or to -1. The decoder shifts 6 bits per character
 * into an accumulator and emits a byte whenever 8 or more bits are waiting.
 */
#include "core/b64url.hpp"

#include <array>

namespace korvane {
namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Every byte value starts at -1, so any character outside the chosen alphabet stops the decode.
// Standard-alphabet tables give '+' and '/' the same values, 62 and 63, as '-' and '_'.
constexpr std::array<std::int8_t, 256> makeDecodeTable(bool withStandard) {
    std::array<std::int8_t, 256> table{};
    table.fill(-1);
    for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    if (withStandard) {
        table[static_cast<unsigned char>('+')] = 62;
        table[static_cast<unsigned char>('/')] = 63;
    }
    return table;
}
constexpr auto urlSafeTable = makeDecodeTable(false);
constexpr auto eitherAlphabetTable = makeDecodeTable(true);

}  // namespace

std::optional<SecureBytes> decodeB64url(std::string_view text, B64urlReading reading) {
    const bool lenient = reading == B64urlReading::lenient;
    std::string_view digits = text;
    if (lenient) {
        // Padding completes the last group of four characters, no further.
        // (All "=": npos + 1 is 0.)
        digits = text.substr(0, text.find_last_not_of('=') + 1);
        // Padding may only fill the last group of four. "QQ==" keeps "QQ", which allows (4-2)%4 =
        // 2 pads, so it passes; "QQ===" fails. "====" keeps nothing and allows 0 pads, so it
        // fails, while empty text gives empty bytes.
        if (text.size() - digits.size() > (4 - digits.size() % 4) % 4) return std::nullopt;
    }
    // A lone last character holds 6 bits, too few for a byte.
    if (digits.size() % 4 == 1) return std::nullopt;
    const auto& table = lenient ? eitherAlphabetTable : urlSafeTable;
    SecureBytes out;
    out.reserve(digits.size() / 4 * 3 + 2);
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : digits) {
        const std::int8_t v = table[static_cast<unsigned char>(c)];
        if (v < 0) return std::nullopt;
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        // For "QQ": 12 bits are collected, one byte 0x41 is emitted, and 4 bits stay in the
        // accumulator.
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xff));
        }
    }
    // Canonical form only: the bits left over in the last character are zero.
    if (!lenient && bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
    // The accumulator may hold decoded secret bits, so it is cleared before returning.
    acc = 0;
    return out;
}

// Output is never padded: one leftover byte gives two characters and two give three. For {0x41}, n
// is 0x410000, and both indices are 16, giving "QQ".
SecureString encodeB64url(std::span<const std::uint8_t> bytes) {
    SecureString out;
    // An upper bound; the unpadded tail never needs the full four.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        out.push_back(alphabet[(n >> 18) & 63]);
        out.push_back(alphabet[(n >> 12) & 63]);
        out.push_back(alphabet[(n >> 6) & 63]);
        out.push_back(alphabet[n & 63]);
    }
    const std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        const std::uint32_t n = std::uint32_t{bytes[i]} << 16;
        out.push_back(alphabet[(n >> 18) & 63]);
        out.push_back(alphabet[(n >> 12) & 63]);
    } else if (rest == 2) {
        const std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
        out.push_back(alphabet[(n >> 18) & 63]);
        out.push_back(alphabet[(n >> 12) & 63]);
        out.push_back(alphabet[(n >> 6) & 63]);
    }
    return out;
}

}  // namespace korvane
