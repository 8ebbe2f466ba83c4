/*
 * Trims Unicode white space from UTF-8 text by decoding characters with utf8CharacterAt, stepping
 * backward from the end over continuation bytes to find each last character, and splits text into
 * lines as views into the input.
 */
#include "korvane_protection/text.hpp"

#include <cstdint>

namespace korvane::protection {

namespace {

bool isWhiteSpace(char32_t c) {
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// Start index of the last character of `text[0, end)`.
std::size_t lastCharStart(std::string_view text, std::size_t end) {
    // `end` must be at least 1. The walk skips bytes of the form 10xxxxxx and stops at index 0
    // even if that byte is one too.
    std::size_t i = end - 1;
    while (i > 0 && (static_cast<std::uint8_t>(text[i]) & 0xc0u) == 0x80u) --i;
    return i;
}

}  // namespace

std::string_view trimWhiteSpaceEnd(std::string_view text) {
    std::size_t end = text.size();
    while (end > 0) {
        const std::size_t start = lastCharStart(text, end);
        const auto c = utf8CharacterAt(text, start);
        // A byte sequence that does not decode stops the trim, so it and everything before it
        // stay.
        if (!c || !isWhiteSpace(c->codePoint)) break;
        end = start;
    }
    return text.substr(0, end);
}

std::string_view trimWhiteSpace(std::string_view text) {
    text = trimWhiteSpaceEnd(text);
    std::size_t begin = 0;
    while (begin < text.size()) {
        const auto c = utf8CharacterAt(text, begin);
        if (!c || !isWhiteSpace(c->codePoint)) break;
        begin += c->length;
    }
    return text.substr(begin);
}

std::vector<std::string_view> splitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    // Empty text gives no lines, and a final line feed adds no empty last piece, while "a\n\nb"
    // gives "a", "" and "b".
    while (!text.empty()) {
        const std::size_t feed = text.find('\n');
        if (feed == std::string_view::npos) {
            lines.push_back(text);
            break;
        }
        std::string_view line = text.substr(0, feed);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        text.remove_prefix(feed + 1);
    }
    return lines;
}

}  // namespace korvane::protection
