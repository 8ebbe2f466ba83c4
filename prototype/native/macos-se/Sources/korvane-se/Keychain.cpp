#include "Keychain.hpp"

#include <algorithm>
#include <array>
#include <set>

namespace korvane::se {
namespace {

constexpr std::size_t maxStandLength = 32;
constexpr std::size_t maxValueBytes = 16384;

const std::set<std::string, std::less<>>& secretNames() {
    static const std::set<std::string, std::less<>> names{"agentToken", "deviceSignKey", "deviceEncKey"};
    return names;
}

std::string nameFailureMessage() {
    // std::set iterates in ascending order.
    std::string message = "name: ожидается <стенд>:<";
    bool first = true;
    for (const auto& name : secretNames()) {
        if (!first) message += '|';
        message += name;
        first = false;
    }
    message += '>';
    return message;
}

bool isStandCharacter(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

// "agentCredentials.v3." and exactly 64 lowercase hexadecimal digits, up to
// the very end (a trailing line break is refused).
bool isCredentialName(std::string_view secret) {
    constexpr std::string_view prefix = "agentCredentials.v3.";
    if (!secret.starts_with(prefix) || secret.size() != prefix.size() + 64) return false;
    return std::all_of(secret.begin() + static_cast<std::ptrdiff_t>(prefix.size()), secret.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool isValidUtf8(ByteView bytes) {
    // The JSON library's strict writer refuses exactly the byte strings that
    // are not well-formed UTF-8.
    try {
        Json text = SecureString(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        auto dumped = text.dump(-1, ' ', false, nlohmann::detail::error_handler_t::strict);
        wipe(dumped);
        wipe(text.get_ref<SecureString&>());
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

KeychainQuery addQuery(std::string_view account, ByteView bytes, const SecretStore& store) {
    KeychainQuery query = baseQuery(account, store);
    query.emplace(sec::kValueData, SecureBytes(bytes.begin(), bytes.end()));
    query.emplace(sec::kAttrLabel, "korvane-cli: " + std::string(account));
    if (store.dataProtection()) {
        query.emplace(sec::kAttrAccessible, std::string(sec::kAttrAccessibleAfterFirstUnlockThisDeviceOnly));
        query.emplace(sec::kAttrSynchronizable, false);
    }
    return query;
}

}  // namespace

Result<std::string> secretAccount(const SecureString* name) {
    if (name == nullptr) return fail(code::badRequest, "нет поля name");
    const std::string_view text(name->data(), name->size());
    const auto colon = text.find(':');
    const bool twoPieces = colon != std::string_view::npos && text.find(':', colon + 1) == std::string_view::npos;
    if (twoPieces) {
        const std::string_view stand = text.substr(0, colon);
        const std::string_view secret = text.substr(colon + 1);
        const bool standOk = !stand.empty() && stand.size() <= maxStandLength &&
                             std::all_of(stand.begin(), stand.end(), isStandCharacter);
        const bool secretOk = secretNames().contains(secret) || isCredentialName(secret);
        if (standOk && secretOk) return std::string(text);
    }
    return fail(code::badRequest, nameFailureMessage());
}

Result<SecureBytes> secretValue(const SecureString* value) {
    if (value == nullptr) return fail(code::badRequest, "нет поля value");
    if (value->empty() || value->size() > maxValueBytes) {
        return fail(code::badRequest, fillTemplate("value: пустое или длиннее {} байт", {std::to_string(maxValueBytes)}));
    }
    return SecureBytes(value->begin(), value->end());
}

SecretStore SecretStore::current(Platform& platform) {
    const std::optional<Json> groups = platform.codeSigningEntitlement("keychain-access-groups");
    if (!groups || !groups->is_array()) return SecretStore{};
    if (!std::all_of(groups->begin(), groups->end(), [](const Json& entry) { return entry.is_string(); })) {
        return SecretStore{};
    }
    const std::string suffix = "." + std::string(serviceIdentifier);
    for (const Json& entry : *groups) {
        const auto& group = entry.get_ref<const SecureString&>();
        if (std::string_view(group.data(), group.size()).ends_with(suffix)) {
            return SecretStore{std::string(group.data(), group.size())};
        }
    }
    return SecretStore{};
}

KeychainQuery baseQuery(std::string_view account, const SecretStore& store) {
    KeychainQuery query;
    query.emplace(sec::kClass, std::string(sec::kClassGenericPassword));
    query.emplace(sec::kAttrService, std::string(serviceIdentifier));
    query.emplace(sec::kAttrAccount, std::string(account));
    if (store.dataProtection()) {
        query.emplace(sec::kUseDataProtectionKeychain, true);
        query.emplace(sec::kAttrAccessGroup, *store.accessGroup);
    }
    return query;
}

Result<std::optional<SecureBytes>> readData(Platform& platform, std::string_view account, const SecretStore& store) {
    platform.setUserInteractionAllowed(false);
    KeychainQuery query = baseQuery(account, store);
    query.emplace(sec::kReturnData, true);
    query.emplace(sec::kMatchLimit, std::string(sec::kMatchLimitOne));
    query.emplace(sec::kUseAuthenticationUI, std::string(sec::kUseAuthenticationUIFail));
    CopyMatchingResult found = platform.itemCopyMatching(query);
    if (found.status == status::success) {
        if (!found.data) return std::optional<SecureBytes>(SecureBytes{});
        return std::optional<SecureBytes>(std::move(*found.data));
    }
    if (found.status == status::itemNotFound) return std::optional<SecureBytes>{};
    return std::unexpected(keychainError(platform, found.status, "прочитать", account));
}

Result<std::optional<SecureString>> readSecret(Platform& platform, std::string_view account,
                                               const SecretStore& store) {
    auto data = readData(platform, account, store);
    if (!data) return std::unexpected(data.error());
    if (!*data) return std::optional<SecureString>{};
    SecureBytes& bytes = **data;
    if (!isValidUtf8(bytes)) {
        return fail(code::secretStoreFailed,
                    fillTemplate("{} в keychain — не текст UTF-8: перезапишите его, korvane-cli auth login", {account}));
    }
    return std::optional<SecureString>(SecureString(bytes.begin(), bytes.end()));
}

Result<void> writeSecret(Platform& platform, std::string_view account, ByteView bytes, const SecretStore& store) {
    platform.setUserInteractionAllowed(false);
    // Keep the current item, so that an add that fails after the delete
    // does not lose the client's secret.
    auto previous = readData(platform, account, store);
    if (!previous) return std::unexpected(previous.error());

    for (int round = 1; round <= 2; ++round) {
        platform.setUserInteractionAllowed(false);
        const OSStatus deleted = platform.itemDelete(baseQuery(account, store));
        if (deleted != status::success && deleted != status::itemNotFound) {
            return std::unexpected(keychainError(platform, deleted, "удалить", account));
        }
        const OSStatus added = platform.itemAdd(addQuery(account, bytes, store));
        if (added == status::success) return {};
        if (added == status::duplicateItem) {
            // Another process added the item between our delete and add.
            if (round == 1) continue;
            return fail(code::secretStoreFailed,
                        fillTemplate("keychain: {} меняется одновременно другим процессом", {account}));
        }
        if (deleted == status::success && *previous) {
            // Best effort: when this fails too, the add's error is still the one to report.
            (void)platform.itemAdd(addQuery(account, **previous, store));
        }
        return std::unexpected(keychainError(platform, added, "сохранить", account));
    }
    return {};  // not reached: the second round always returns
}

HelperError keychainError(Platform& platform, OSStatus status, std::string_view verb, std::string_view account) {
    const std::string text = platform.copyErrorMessageString(status).value_or("");
    const std::string number = std::to_string(status);
    switch (status) {
        case status::interactionRequired:
        case status::interactionNotAllowed:
        case status::noDefaultKeychain:
        case status::noSuchKeychain:
        case status::notAvailable:
            return HelperError{code::secretStoreUnavailable,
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
