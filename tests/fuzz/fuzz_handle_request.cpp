// Every input, however malformed, must come out as exactly one JSON line of
// the envelope's shape, and no backend may be touched by a request that the
// field rules refuse.

#include "fuzz_require.hpp"
#include "core/envelope.hpp"
#include "protocol/request.hpp"
#include "recording_backends.hpp"

#include <cstdlib>

using korvane::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace korvane;
    testing::BackendLog log;
    log.sharedSecret.bytes[0] = 1;
    const auto backends = testing::recordingBackends(log);
    auto outcome = handleRequest(std::span(data, size), backends);
    const bool badRequest = !outcome && outcome.error().code == code::badRequest;
    auto envelope = buildReply(std::move(outcome));
    const auto line = serializeEnvelope(envelope.object);
    require(line.has_value());
    require(line->find('\n') == SecureString::npos);

    const auto parsed = nlohmann::json::parse(line->begin(), line->end());
    require(parsed.is_object());
    require(parsed.at("v") == 1);
    require(parsed.at("ok").is_boolean() && parsed.at("ok") == envelope.ok);
    if (!envelope.ok) {
        require(parsed.size() == 3);
        const auto& error = parsed.at("error");
        require(error.size() == 2 && error.at("code").is_string() && error.at("message").is_string());
    }
    // Refused requests never reach a backend; opened backends are released.
    if (badRequest) require(log.deviceOpens + log.storeOpens == 0);
    require(log.deviceOpens <= 1 && log.storeOpens <= 1 && log.deviceOpens + log.storeOpens <= 1);
    require(log.deviceReleases == log.deviceOpens && log.storeReleases == log.storeOpens);
    return 0;
}
