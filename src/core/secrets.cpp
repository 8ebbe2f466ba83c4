/*
 * Checks secret names of the form stand:secret, builds the message for a name that fails the
 * check, and builds the body of a secretGet reply; the check tests the stand first, then the fixed
 * names, then the credential form.
 */
#include "core/secrets.hpp"

#include "core/helper_error.hpp"

#include <algorithm>

namespace korvane {
namespace {

constexpr std::string_view credentialPrefix = "agentCredentials.v3.";
constexpr std::size_t credentialHexDigits = 64;
constexpr std::size_t maxStand = 32;

bool isStandByte(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }
bool isLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

bool isKnownSecretName(std::string_view secretPart) {
    return std::ranges::find(fixedSecretNames, secretPart) != fixedSecretNames.end();
}

bool isValidSecretName(std::string_view name) {
    // Only the first colon splits; a later colon lands in the secret part, which then matches
    // neither a fixed name nor the hex form.
    const std::size_t colon = name.find(':');
    if (colon == std::string_view::npos) return false;
    const std::string_view stand = name.substr(0, colon);
    if (stand.empty() || stand.size() > maxStand || !std::ranges::all_of(stand, isStandByte)) return false;
    const std::string_view secret = name.substr(colon + 1);
    if (isKnownSecretName(secret)) return true;
    // The prefix is 20 bytes, so a credential secret part must be exactly 84 bytes, and uppercase
    // hex digits fail.
    return secret.size() == credentialPrefix.size() + credentialHexDigits && secret.starts_with(credentialPrefix) &&
           std::ranges::all_of(secret.substr(credentialPrefix.size()), isLowerHex);
}

std::string secretNameMessage(std::span<const std::string_view> names) {
    std::string list;
    for (const std::string_view name : names) {
        if (!list.empty()) list += '|';
        list += name;
    }
    return fillTemplate("name: ожидается <стенд>:<{}>", {list});
}

Json secretValueBody(std::optional<SecureString> value) {
    Json body = Json::object();
    if (value) {
        body["value"] = std::move(*value);
        // Clears whatever the moved-from string still holds, including short text kept inside the
        // object itself.
        wipe(*value);
    } else {
        body["value"] = nullptr;
    }
    return body;
}

}  // namespace korvane
