#pragma once

// Secrets of korvane-tpm as items of the freedesktop Secret Service on the
// user's session bus.

#include "linux/store_failure.hpp"
#include "protocol/backends.hpp"

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvane::linux_backend {

inline constexpr std::string_view secretContentType = "text/plain";
// Written into every item we create; never searched for.
inline constexpr std::string_view storeApplicationMarker = "korvane-secret-store";
inline constexpr std::string_view storeLibraryText = "korvane-secret-store 1.0";

// The item that a secret name maps to.
struct SecretEntry {
    std::string service;
    std::string user;
    std::string target;
    std::string label;
    // service, username, target and application: what a new item carries.
    std::vector<std::pair<std::string, std::string>> attributes() const;
};

SecretEntry secretEntry(std::string_view name);

// The reply error of a failure of the Secret Service client.
HelperError mapStoreError(const StoreFailure& failure);

// "/run/user/<real uid>/bus".
std::string sessionBusPath();

// Checks that the user's session bus socket exists, points the D-Bus client at
// it and returns the store; SECRET_STORE_UNAVAILABLE when there is no socket.
Result<std::unique_ptr<SecretStorage>> requireSessionBus();

// Keeps no state: every operation connects, opens its own encrypted transfer
// session, looks the item up, makes its one change and disconnects.
class SecretServiceStore final : public SecretStorage {
public:
    Result<std::optional<SecureString>> loadSecret(std::string_view name) override;
    Result<void> storeSecret(std::string_view name, std::string_view value) override;
    Result<void> removeSecret(std::string_view name) override;
};

}  // namespace korvane::linux_backend
