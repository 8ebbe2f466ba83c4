#include "core/utf8.hpp"

#include <cstdint>

namespace korvane {

namespace {

// The length of the well-formed character at `i`, or 0 when the bytes there
// do not start one; `taken` is then the length of the maximal ill-formed
// subpart (at least 1).
std::size_t characterAt(std::string_view text, std::size_t i, std::size_t& taken) {
    const auto b0 = static_cast<std::uint8_t>(text[i]);
    taken = 1;
    if (b0 < 0x80) return 1;
    std::size_t length = 0;
    std::uint8_t low = 0x80;
    std::uint8_t high = 0xbf;
    if (b0 >= 0xc2 && b0 <= 0xdf) {
        length = 2;
    } else if (b0 >= 0xe0 && b0 <= 0xef) {
        length = 3;
        if (b0 == 0xe0) {
            low = 0xa0;
        } else if (b0 == 0xed) {
            high = 0x9f;
        }
    } else if (b0 >= 0xf0 && b0 <= 0xf4) {
        length = 4;
        if (b0 == 0xf0) {
            low = 0x90;
        } else if (b0 == 0xf4) {
            high = 0x8f;
        }
    } else {
        return 0;
    }
    for (std::size_t k = 1; k < length; ++k) {
        if (i + k >= text.size()) return 0;
        const auto b = static_cast<std::uint8_t>(text[i + k]);
        const bool fits = k == 1 ? (b >= low && b <= high) : (b >= 0x80 && b <= 0xbf);
        if (!fits) return 0;
        taken = k + 1;
    }
    return length;
}

}  // namespace

bool isValidUtf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t taken = 0;
        const std::size_t length = characterAt(text, i, taken);
        if (length == 0) return false;
        i += length;
    }
    return true;
}

std::string toValidUtf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t taken = 0;
        const std::size_t length = characterAt(text, i, taken);
        if (length == 0) {
            out.append("\xef\xbf\xbd");
            i += taken;
        } else {
            out.append(text.substr(i, length));
            i += length;
        }
    }
    return out;
}

}  // namespace korvane
