// The korvane_protection request: whatever the bytes, the answer is exactly
// one JSON line, an error of the envelope's shape or a report. The system
// record points at nothing, so no probe reaches a bus, a tool or a file, and
// every accepted request ends in the report of a missing Secret Service.

#include "fuzz_require.hpp"
#include "korvane_protection/diagnostics.hpp"
#include "korvane_protection/local_account.hpp"
#include "korvane_protection/reason_codes.hpp"
#include "core/envelope.hpp"
#include "core/secrets.hpp"

#include <cstdlib>

using korvane::fuzz::require;

namespace {

constexpr korvane::protection::SystemPaths nowhere{
    .runUserDir = "/nonexistent/korvane-fuzz/run/user",
    .containerMarkers = {"/nonexistent/korvane-fuzz/a", "/nonexistent/korvane-fuzz/b", "/nonexistent/korvane-fuzz/c"},
    .kernelRelease = "/nonexistent/korvane-fuzz/osrelease",
    .detectVirt = "/nonexistent/korvane-fuzz/systemd-detect-virt",
    .loginctl = "/nonexistent/korvane-fuzz/loginctl",
    .getent = "/nonexistent/korvane-fuzz/getent",
    .passwd = "/nonexistent/korvane-fuzz/passwd",
    .keyringDaemon = "/nonexistent/korvane-fuzz/gnome-keyring-daemon",
    .proc = "/nonexistent/korvane-fuzz/proc",
    .root = "/nonexistent/korvane-fuzz/root",
    .toolDeadline = std::chrono::milliseconds{1},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace korvane;
    using namespace korvane::protection;
    // The program never hands over more than the input cap.
    const std::span<const std::uint8_t> input(data, std::min(size, diagnosticsInputCap));
    const DiagnosticsReply reply = answerDiagnostics(input, 1000, nowhere);
    const auto line = serializeEnvelope(reply.object);
    require(line.has_value());
    require(line->find('\n') == SecureString::npos);

    const auto parsed = nlohmann::json::parse(line->begin(), line->end());
    require(parsed.is_object() && parsed.at("v") == 1 && parsed.at("ok") == reply.ok);
    if (!reply.ok) {
        require(parsed.size() == 3);
        const auto& error = parsed.at("error");
        require(error.size() == 2 && error.at("code") == "BAD_REQUEST");
        const std::string message = error.at("message");
        require(message == unreadableRequestMessage || message == wrongOperationMessage ||
                message == secretNameMessage());
        if (input.size() == diagnosticsInputCap) require(message == unreadableRequestMessage);
        return 0;
    }
    require(input.size() < diagnosticsInputCap);
    require(parsed.size() == 8);
    require(parsed.at("backend") == "secret-service");
    require(parsed.at("scope") == "existing" || parsed.at("scope") == "destination");
    require(parsed.at("encryption") == "unknown" && parsed.at("storageProtection") == "unknown" &&
            parsed.at("localPassword") == "unknown");
    require(parsed.at("reasonCodes") == nlohmann::json::array({storage::serviceUnavailable, local::contextUnverified}));
    return 0;
}
