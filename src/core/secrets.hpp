#pragma once

#include "core/json.hpp"
#include "core/secure.hpp"

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace korvane {

// The service under which every program stores and looks up the client's secrets.
inline constexpr std::string_view serviceIdentifier = "local.veltra.korvane-cli";
inline constexpr std::size_t maxSecretValue = 16384;  // bytes of a secret value

// The fixed secret names, in the order in which the Linux programs' name
// message lists them.
inline constexpr std::array<std::string_view, 3> fixedSecretNames{"agentToken", "deviceSignKey", "deviceEncKey"};

// One of the fixed secret names.
bool isKnownSecretName(std::string_view secretPart);
// The whole name rule: stand ":" (fixed name | agentCredentials.v3.<64 hex>),
// the stand 1 to 32 of a-z, 0-9 and "-".
bool isValidSecretName(std::string_view name);

// The message for a name that breaks the rule: "name: ожидается
// <стенд>:<{}>" filled with `names` joined by "|".
std::string secretNameMessage(std::span<const std::string_view> names = fixedSecretNames);

// The body of a secretGet reply: `value` = the stored text (moved in, the
// source wiped), or null when nothing is stored under the name.
Json secretValueBody(std::optional<SecureString> value);

}  // namespace korvane
