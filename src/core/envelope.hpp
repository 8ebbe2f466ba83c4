#pragma once

#include "core/helper_error.hpp"
#include "core/json.hpp"

#include <optional>
#include <string_view>

namespace korvane {

// The reply object: the operation's body plus v = 1 and ok, or
// error = {code, message} plus v = 1 and ok = false.
struct ReplyEnvelope {
    Json object;
    bool ok;
};

// Returns its members when `value` is an object, else an empty object.
Json objectOrEmpty(Json value);

ReplyEnvelope buildReply(Result<Json> outcome);

enum class SlashEscaping {
    Plain,      // "/" as it is (the Linux programs)
    Backslash,  // "/" written as "\/" (the macOS helper)
};

// Compact JSON, members of every object in ascending byte order of their
// keys; only the quotation mark, the backslash and U+0000..U+001F are
// escaped (\b \t \n \f \r, else \u00xx); "/" as `slash` says. No line feed.
// Fails (std::nullopt) only for text that is not valid UTF-8.
std::optional<SecureString> serializeEnvelope(const Json& object, SlashEscaping slash = SlashEscaping::Plain);

enum class LineFeed {
    SameWrite,      // the JSON text and its line feed in one write (the Linux programs)
    SeparateWrite,  // the line feed as a write of its own (the macOS helper)
};

struct ReplyStyle {
    SlashEscaping slash = SlashEscaping::Plain;
    LineFeed lineFeed = LineFeed::SameWrite;
    // Written in place of a reply that cannot be serialised, so that every
    // run still ends with exactly one reply line.
    std::string_view fallback = R"({"ok":false,"v":1})";
};

struct ReplyWritten {
    bool fellBack = false;  // `fallback` was written in place of the reply
    int writeError = 0;     // 0, or the errno of the failed write
};

// The one writer of reply lines: serialises `object`, or takes the style's
// fallback text when that fails, and writes it with a line feed to `fd`.
// Every buffer that held the reply is wiped.
ReplyWritten writeReplyLine(int fd, const Json& object, const ReplyStyle& style = {});

}  // namespace korvane
