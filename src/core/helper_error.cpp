/*
 * Builds user messages by putting arguments into a template, scanning the pattern once from left
 * to right.
 */
#include "core/helper_error.hpp"

namespace korvane {

std::string fillTemplate(std::string_view pattern, std::initializer_list<std::string_view> args) {
    std::string out;
    out.reserve(pattern.size() + 32);
    auto next = args.begin();
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        // A "{}" past the last argument stays as it is and surplus arguments are dropped, so
        // ("{}-{}", {"a"}) gives "a-{}".
        if (pattern[i] == '{' && i + 1 < pattern.size() && pattern[i + 1] == '}' && next != args.end()) {
            out.append(*next++);
            ++i;
        } else {
            out.push_back(pattern[i]);
        }
    }
    return out;
}

}  // namespace korvane
