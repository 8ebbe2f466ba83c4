/*
 * Decodes UTF-8 strictly through one scanner that reports, at a byte offset, either a well-formed
 * character or the length of the ill-formed bytes there; the public functions read one character,
 * stop at the first fault, or replace each fault with U+FFFD.
 */
#include "core/utf8.hpp"

#include <cstdint>

namespace korvane {

namespace {

// What starts at `i`: a well-formed character of `length` bytes with its code
// point, or (length 0) an ill-formed sequence whose maximal subpart is
// `taken` bytes long (at least 1).
struct Scan {
    std::size_t length;
    std::size_t taken;
    char32_t codePoint;
};

Scan scanAt(std::string_view text, std::size_t i) {
    const auto b0 = static_cast<std::uint8_t>(text[i]);
    if (b0 < 0x80) return {1, 1, b0};
    std::size_t length = 0;
    std::uint8_t low = 0x80;
    std::uint8_t high = 0xbf;
    char32_t value = 0;
    // The narrowed second-byte ranges reject overlong forms (E0, F0), surrogates D800 to DFFF (ED)
    // and code points above U+10FFFF (F4).
    if (b0 >= 0xc2 && b0 <= 0xdf) {
        length = 2;
        value = b0 & 0x1fu;
    } else if (b0 >= 0xe0 && b0 <= 0xef) {
        length = 3;
        value = b0 & 0x0fu;
        if (b0 == 0xe0)
            low = 0xa0;
        else if (b0 == 0xed)
            high = 0x9f;
    } else if (b0 >= 0xf0 && b0 <= 0xf4) {
        length = 4;
        value = b0 & 0x07u;
        if (b0 == 0xf0)
            low = 0x90;
        else if (b0 == 0xf4)
            high = 0x8f;
    } else {
        // Bytes 80 to C1 and F5 to FF never begin a character; C0 and C1 could only begin overlong
        // forms.
        return {0, 1, 0};
    }
    std::size_t taken = 1;
    for (std::size_t k = 1; k < length; ++k) {
        if (i + k >= text.size()) return {0, taken, 0};
        const auto b = static_cast<std::uint8_t>(text[i + k]);
        // Example: E2 82 41 fails at the third byte with taken 2, so one U+FFFD covers E2 82 and
        // the 41 is scanned again; E0 80 fails at once with taken 1.
        const bool fits = k == 1 ? (b >= low && b <= high) : (b >= 0x80 && b <= 0xbf);
        if (!fits) return {0, taken, 0};
        taken = k + 1;
        value = (value << 6) | (b & 0x3fu);
    }
    return {length, taken, value};
}

}  // namespace

std::optional<Utf8Character> utf8CharacterAt(std::string_view text, std::size_t at) {
    if (at >= text.size()) return std::nullopt;
    const Scan scan = scanAt(text, at);
    if (scan.length == 0) return std::nullopt;
    return Utf8Character{scan.codePoint, scan.length};
}

bool isValidUtf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const Scan scan = scanAt(text, i);
        if (scan.length == 0) return false;
        i += scan.length;
    }
    return true;
}

std::string toValidUtf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const Scan scan = scanAt(text, i);
        if (scan.length == 0) {
            out.append("\xef\xbf\xbd");
            // Advancing by taken, not by the expected length, lets the byte that broke the
            // sequence start the next scan.
            i += scan.taken;
        } else {
            out.append(text.substr(i, scan.length));
            i += scan.length;
        }
    }
    return out;
}

}  // namespace korvane
