#pragma once

// The readers of the files that the Linux stand-in platform keeps in its
// directory (PlatformStandIn.cpp), which any process of the user can write.

#include "Platform.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::se {

// The data of a keychain item file: the JSON object that itemAdd writes,
// whose "service" and "account" texts name the item and whose "data" text is
// the data in lower-case hex. std::nullopt for a file that is not such an
// object or that names another item (the keychain's decode error).
std::optional<SecureBytes> readItemData(ByteView content, std::string_view service, std::string_view account);

// The texts of entitlement `name` in entitlements.json, a JSON object of
// entitlements: std::nullopt when the object lacks it or its value is not a
// list of texts; the parser's description of the fault when the file is not
// JSON at all (the stand-in's set-up is broken).
std::expected<std::optional<std::vector<std::string>>, std::string> readEntitlementStrings(ByteView content,
                                                                                           std::string_view name);

}  // namespace korvane::se
