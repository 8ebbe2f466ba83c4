#pragma once

// The secret store of korvane-se: generic-password keychain items under the
// service "local.veltra.korvane-cli", one item per secret name.

#include "Platform.hpp"

#include "core/helper_error.hpp"
#include "core/secrets.hpp"
#include "core/secure.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace korvane::se {

// Which keychain holds the secrets: the data-protection keychain with an
// access group, or the legacy file keychain.
struct SecretStore {
    std::optional<std::string> accessGroup;  // set: data-protection keychain

    bool dataProtection() const { return accessGroup.has_value(); }

    // Chosen from the "keychain-access-groups" entitlement; never fails.
    static SecretStore current(Platform& platform);
};

// The validated secret name, which is the item's account.
Result<std::string> secretAccount(const SecureString* name);
// The UTF-8 bytes of a valid secret value.
Result<SecureBytes> secretValue(const SecureString* value);

KeychainQuery baseQuery(std::string_view account, const SecretStore& store);

// The stored bytes, or nothing when no item exists.
Result<std::optional<SecureBytes>> readData(Platform& platform, std::string_view account, const SecretStore& store);
// The stored text, or nothing when no item exists.
Result<std::optional<SecureString>> readSecret(Platform& platform, std::string_view account, const SecretStore& store);
// Stores `bytes` as the item of `account`. It first reads the current item
// and keeps its data as a copy, then deletes the item and adds the new one.
// When the add answers errSecDuplicateItem (another process added the item
// between the delete and the add), the delete and the add run once more; a
// second duplicate is reported as a concurrent change. When a step after the
// first delete fails (a delete, an add, the second duplicate) and that first
// delete removed an item, the copy is added back, with the attributes of
// this write's add, before the step's error is returned. A read that fails
// (refused, or data that cannot be decoded) does not stop the write: it goes
// on without a copy, so such an item is replaced, and a failure after the
// delete puts nothing back. When adding the copy back fails as well, its
// status is dropped and the step's own error is returned; the previous data
// is lost then.
Result<void> writeSecret(Platform& platform, std::string_view account, ByteView bytes, const SecretStore& store);

// The error for a failed keychain status; `verb` names what was tried.
HelperError keychainError(Platform& platform, OSStatus status, std::string_view verb, std::string_view account);

}  // namespace korvane::se
