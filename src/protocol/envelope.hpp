#pragma once

#include "protocol/helper_error.hpp"
#include "protocol/json.hpp"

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

}  // namespace korvane
