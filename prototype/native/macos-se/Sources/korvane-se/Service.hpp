#pragma once

// korvane-se's request path: read one request from standard input, decode
// it, dispatch it, write one reply line to standard output.

#include "GuardedPlatform.hpp"
#include "Platform.hpp"

#include "core/envelope.hpp"
#include "core/helper_error.hpp"
#include "core/json.hpp"
#include "core/secure.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

namespace korvane::se {

// The platform of one run, made on first use: a request that is answered
// without a platform call (a wrong version, an unknown operation, destroy)
// never makes it. The logic reaches it through GuardedPlatform.
class PlatformSource {
public:
    explicit PlatformSource(PlatformFactory factory);
    PlatformSource(const PlatformSource&) = delete;
    PlatformSource& operator=(const PlatformSource&) = delete;
    ~PlatformSource();

    Platform& get();

private:
    PlatformFactory factory_;
    std::unique_ptr<Platform> platform_;
    std::optional<GuardedPlatform> guarded_;
};

// The reply to an allocation failure, SECURE_ENCLAVE_FAILED with the
// description of std::bad_alloc, serialised ahead of time: when memory has
// run out, it is written without allocating.
inline constexpr std::string_view outOfMemoryReply =
    R"({"error":{"code":"SECURE_ENCLAVE_FAILED","message":"std::bad_alloc"},"ok":false,"v":1})";

// How korvane-se writes its reply line: the JSON text and the line feed are
// two writes; "/" is written as "\/". Memory that runs out is answered like
// any other exception, with the error's own description, by a line made
// ahead of time (outOfMemoryReply).
inline constexpr ReplyStyle replyStyle{.slash = SlashEscaping::Backslash,
                                       .lineFeed = LineFeed::SeparateWrite,
                                       .fallback = R"({"ok":false})",
                                       .outOfMemory = outOfMemoryReply};

// Serves the request on standard input and returns the exit status (0 after
// a success reply, 1 after an error reply). Memory that runs out, reading
// the request or later, is answered with outOfMemoryReply (status 1); when
// not even the error reply of another exception can be written, the fixed
// line {"ok":false} ends the run (status 1).
int serveProcess(const PlatformFactory& makePlatform);

// Answers the request bytes `input` (at most 65536 of them: one JSON object
// of the request's fields) on `platform`; the process body of serveProcess.
// An exception other than std::bad_alloc that leaves a step is answered
// SECURE_ENCLAVE_FAILED with its description; std::bad_alloc passes.
Result<Json> serve(std::span<const std::uint8_t> input, PlatformSource& platform);

// Writes the reply line of `outcome` to `fd`: the JSON text with "/" written
// as "\/", or {"ok":false} when it cannot be serialised, then the line feed
// as a second write. Returns the exit status (from `outcome` alone).
int writeReply(int fd, Result<Json> outcome);

// Lenient base64url: the URL-safe and the standard alphabet, with or without
// padding; the empty text gives no bytes. BAD_REQUEST "{field}: не base64url".
Result<SecureBytes> fromB64url(std::string_view text, std::string_view field);

}  // namespace korvane::se
