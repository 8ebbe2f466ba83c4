#pragma once

// The stem that collectionStem reads from a collection object path, checked
// against its rules wherever a target reads one:
//   - only a path below "/org/freedesktop/secrets/collection/" has a stem
//   - a stem has 1 to longestStem bytes of ASCII letters, digits, "_" and
//     "-"; it is not "session" and does not end in "_" and digits (the name
//     of a numbered sibling file)
//   - the object-path spelling of the stem, with its hex escapes in either
//     case, reads back as the stem, and the spelling of "{stem}_1" has none

#include "fuzz_require.hpp"
#include "korvane_protection/keyring_file.hpp"
#include "korvane_protection/text.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace korvane::fuzz {

inline constexpr std::string_view collectionPathPrefix = "/org/freedesktop/secrets/collection/";

// The collection path of `stem`: ASCII letters and digits as they are,
// every other byte as "_" and two hex digits.
inline std::string collectionPathOf(std::string_view stem, bool upperCase) {
    const char* digits = upperCase ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string path(collectionPathPrefix);
    for (char c : stem) {
        if (protection::isAsciiLetter(c) || protection::isAsciiDigit(c)) {
            path += c;
        } else {
            const auto byte = static_cast<unsigned char>(c);
            path += '_';
            path += digits[byte >> 4];
            path += digits[byte & 15];
        }
    }
    return path;
}

// What collectionStem reads from `path`, after checking it.
inline std::optional<std::string> readStem(std::string_view path) {
    using protection::collectionStem;
    const auto stem = collectionStem(path);
    if (!stem) return stem;
    require(path.starts_with(collectionPathPrefix));
    require(!stem->empty() && stem->size() <= protection::longestStem && *stem != "session");
    require(stem->size() <= path.size() - collectionPathPrefix.size());
    for (char c : *stem) require(protection::isAsciiLetter(c) || protection::isAsciiDigit(c) || c == '_' || c == '-');
    const std::size_t underscore = stem->rfind('_');
    if (underscore != std::string::npos) {
        const std::string_view tail = std::string_view(*stem).substr(underscore + 1);
        bool allDigits = !tail.empty();
        for (char c : tail) allDigits = allDigits && protection::isAsciiDigit(c);
        require(!allDigits);
    }
    require(collectionStem(collectionPathOf(*stem, false)) == stem);
    require(collectionStem(collectionPathOf(*stem, true)) == stem);
    require(!collectionStem(collectionPathOf(*stem + "_1", false)));
    return stem;
}

}  // namespace korvane::fuzz
