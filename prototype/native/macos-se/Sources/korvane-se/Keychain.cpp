#include "Keychain.hpp"

#include "core/key_protocol.hpp"
#include "core/utf8.hpp"

#include <algorithm>

namespace korvane::se {
namespace {

// The name message of korvane-se lists the fixed names in ascending order.
constexpr auto listedSecretNames = [] {
    auto names = fixedSecretNames;
    std::ranges::sort(names);
    return names;
}();

KeychainQuery addQuery(std::string_view account, ByteView bytes, const SecretStore& store) {
    KeychainQuery query = baseQuery(account, store);
    query.emplace(sec::kSecValueData, SecureBytes(bytes.begin(), bytes.end()));
    query.emplace(sec::kSecAttrLabel, "korvane-cli: " + std::string(account));
    if (store.dataProtection()) {
        query.emplace(sec::kSecAttrAccessible, sec::kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly);
        query.emplace(sec::kSecAttrSynchronizable, false);
    }
    return query;
}

}  // namespace

Result<std::string> secretAccount(const SecureString* name) {
    // The shared name rule: neither the stand nor the secret part can hold a
    // ":", so the name splits into exactly two pieces at its one colon; a
    // credential name ends right after its 64 digits.
    auto account = checkSecretName(name, listedSecretNames);
    if (!account) return std::unexpected(account.error());
    return std::string(*account);
}

Result<SecureBytes> secretValue(const SecureString* value) {
    auto text = checkSecretValue(value);
    if (!text) return std::unexpected(text.error());
    return SecureBytes(text->begin(), text->end());
}

SecretStore SecretStore::current(Platform& platform) {
    const std::optional<std::vector<std::string>> groups = platform.entitlementStrings("keychain-access-groups");
    if (!groups) return SecretStore{};
    const std::string suffix = "." + std::string(serviceIdentifier);
    for (const std::string& group : *groups)
        if (group.ends_with(suffix)) return SecretStore{group};
    return SecretStore{};
}

KeychainQuery baseQuery(std::string_view account, const SecretStore& store) {
    KeychainQuery query;
    query.emplace(sec::kSecClass, sec::kSecClassGenericPassword);
    query.emplace(sec::kSecAttrService, std::string(serviceIdentifier));
    query.emplace(sec::kSecAttrAccount, std::string(account));
    if (store.dataProtection()) {
        query.emplace(sec::kSecUseDataProtectionKeychain, true);
        query.emplace(sec::kSecAttrAccessGroup, *store.accessGroup);
    }
    return query;
}

Result<std::optional<SecureBytes>> readData(Platform& platform, std::string_view account, const SecretStore& store) {
    platform.setUserInteractionAllowed(false);
    KeychainQuery query = baseQuery(account, store);
    query.emplace(sec::kSecReturnData, true);
    query.emplace(sec::kSecMatchLimit, sec::kSecMatchLimitOne);
    query.emplace(sec::kSecUseAuthenticationUI, sec::kSecUseAuthenticationUIFail);
    CopyMatchingResult found = platform.itemCopyMatching(query);
    if (found.status == status::success) {
        if (!found.data) return std::optional<SecureBytes>(SecureBytes{});
        return std::optional<SecureBytes>(std::move(*found.data));
    }
    if (found.status == status::itemNotFound) return std::optional<SecureBytes>{};
    return std::unexpected(keychainError(platform, found.status, "прочитать", account));
}

Result<std::optional<SecureString>> readSecret(Platform& platform, std::string_view account, const SecretStore& store) {
    auto data = readData(platform, account, store);
    if (!data) return std::unexpected(data.error());
    if (!*data) return std::optional<SecureString>{};
    SecureBytes& bytes = **data;
    if (!isValidUtf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()))) {
        return fail(
            code::secretStoreFailed,
            fillTemplate("{} в keychain — не текст UTF-8: перезапишите его, korvane-cli auth login", {account}));
    }
    return std::optional<SecureString>(SecureString(bytes.begin(), bytes.end()));
}

Result<void> writeSecret(Platform& platform, std::string_view account, ByteView bytes, const SecretStore& store) {
    platform.setUserInteractionAllowed(false);
    // A copy of the current item, so that a write that fails after its
    // delete does not lose the client's secret. When the item cannot be read
    // (undecodable data, a keychain that refuses the read), the write goes on
    // without a copy: the delete and add below replace such an item.
    auto read = readData(platform, account, store);
    std::optional<SecureBytes> previous;
    if (read && *read) previous = std::move(**read);

    bool removedPrevious = false;
    // Best effort: when the restore fails too, the write's own error is still the one to report.
    auto restore = [&] {
        if (removedPrevious && previous) (void)platform.itemAdd(addQuery(account, *previous, store));
    };
    for (int round = 1; round <= 2; ++round) {
        platform.setUserInteractionAllowed(false);
        const OSStatus deleted = platform.itemDelete(baseQuery(account, store));
        if (deleted != status::success && deleted != status::itemNotFound) {
            restore();
            return std::unexpected(keychainError(platform, deleted, "удалить", account));
        }
        // Only the first round's delete can remove the item that was read;
        // the second one removes what another process added meanwhile.
        if (round == 1 && deleted == status::success) removedPrevious = true;
        const OSStatus added = platform.itemAdd(addQuery(account, bytes, store));
        if (added == status::success) return {};
        if (added == status::duplicateItem) {
            // Another process added the item between our delete and add.
            if (round == 1) continue;
            restore();
            return fail(code::secretStoreFailed,
                        fillTemplate("keychain: {} меняется одновременно другим процессом", {account}));
        }
        restore();
        return std::unexpected(keychainError(platform, added, "сохранить", account));
    }
    return {};  // not reached: the second round always returns
}

HelperError keychainError(Platform& platform, OSStatus status, std::string_view verb, std::string_view account) {
    // The system's text, made safe for a reply.
    const std::string text = toValidUtf8(platform.copyErrorMessageString(status).value_or(""));
    const std::string number = std::to_string(status);
    switch (status) {
        case status::interactionRequired:
        case status::interactionNotAllowed:
        case status::noDefaultKeychain:
        case status::noSuchKeychain:
        case status::notAvailable:
            return HelperError{
                code::secretStoreUnavailable,
                fillTemplate("keychain недоступен ({} {}): войдите в систему на этом Mac", {number, text})};
        case status::authFailed:
        case status::invalidOwnerEdit:
            return HelperError{code::secretForeignItem,
                               fillTemplate("{} в keychain создан другой сборкой хелпера или испорчен другой "
                                            "программой. Удалите его: security delete-generic-password -s {} -a {}",
                                            {account, serviceIdentifier, account})};
        default:
            return HelperError{code::secretStoreFailed,
                               fillTemplate("keychain: не удалось {} {}: {} {}", {verb, account, number, text})};
    }
}

}  // namespace korvane::se
