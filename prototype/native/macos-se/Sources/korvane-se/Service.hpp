#pragma once

// The request path of korvane-se: reading the request, answering it on a
// platform and writing the reply line.

#include "Platform.hpp"

#include "protocol/helper_error.hpp"
#include "protocol/json.hpp"
#include "protocol/record_reader.hpp"
#include "protocol/secure.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace korvane::se {

// Decodes a lenient base64url text: the URL-safe and the standard alphabet,
// with or without padding ("=" only at the end, at most two); the empty text
// gives no bytes. BAD_REQUEST "{field}: не base64url" for anything else.
Result<SecureBytes> fromB64url(std::string_view text, std::string_view field);

// Reads the request bytes: at most 65536 of them, one JSON object of the
// request's fields (unknown keys skipped, version a signed integer).
Result<Record> readRequest(std::span<const std::uint8_t> input);

// Answers a request that readRequest accepted.
Result<Json> handle(Platform& platform, const Record& request);

// The reply line without its line feed: `body` with "v" and "ok" added;
// std::nullopt when it cannot be serialized.
std::optional<SecureString> replyText(Json body, bool ok);

// Writes the reply line and gives the exit status.
int reply(Json body, bool ok);

// The error object of a failed request.
Json errorBody(const HelperError& error);

// The program body: reads standard input, answers, writes one reply line.
int run();

}  // namespace korvane::se
