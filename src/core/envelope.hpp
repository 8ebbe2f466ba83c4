#pragma once

#include "core/helper_error.hpp"
#include "core/json.hpp"

#include <cstdint>
#include <new>
#include <optional>
#include <string_view>
#include <utility>

namespace korvane {

// The protocol version: the `v` that a request must carry and that every reply carries.
inline constexpr std::uint64_t protocolVersion = 1;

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
    // The whole reply line of a run whose memory has run out, serialised
    // ahead of time so that it is written without allocating; empty: the
    // fallback text is that reply.
    std::string_view outOfMemory = {};
    // Written as a line to standard error when not even the fallback or the
    // out-of-memory line can be written; empty: nothing is.
    std::string_view unwritten = {};
};

struct ReplyWritten {
    bool fellBack = false;  // `fallback` was written in place of the reply
    int writeError = 0;     // 0, or the errno of the failed write
};

// The one writer of reply lines: serialises `object`, or takes the style's
// fallback text when that fails, and writes it with a line feed to `fd`.
// Every buffer that held the reply is wiped.
ReplyWritten writeReplyLine(int fd, const Json& object, const ReplyStyle& style = {});

// Writes the style's fallback text with its line feed to `fd`, allocating
// nothing, so that it can still be written when memory has run out.
// Returns 0, or the errno of the failed write.
int writeFallbackLine(int fd, const ReplyStyle& style) noexcept;

// Writes the style's `unwritten` line to standard error, allocating nothing,
// when `writeError` says that a reply line could not be written.
void reportUnwritten(const ReplyStyle& style, int writeError) noexcept;

// Ends a run whose memory has run out: writes the style's out-of-memory
// reply with its line feed to `fd`, allocating nothing (and the `unwritten`
// line when that fails), and returns the exit status 1.
int answerOutOfMemory(int fd, const ReplyStyle& style) noexcept;

// Runs a program body that writes its reply line with writeReplyLine as its
// last step and returns the exit status. When an exception leaves the body
// instead, a line is written to `fd` in place of the reply and the exit
// status is 1: the out-of-memory reply for an allocation failure, the
// style's fallback line for anything else. Every run still ends with exactly
// one reply line.
template <typename Body>
int withFallbackReply(int fd, const ReplyStyle& style, Body&& body) noexcept {
    try {
        return std::forward<Body>(body)();
    } catch (const std::bad_alloc&) {
        return answerOutOfMemory(fd, style);
    } catch (...) {
        reportUnwritten(style, writeFallbackLine(fd, style));
        return 1;
    }
}

}  // namespace korvane
