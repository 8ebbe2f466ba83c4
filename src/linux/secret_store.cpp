/*
 * Implements the SecretServiceStore operations on top of SecretService. Each public call turns the
 * name into a SecretEntry, runs load, store or remove over a connection opened just for that call,
 * and maps any StoreFailure to a HelperError through mapStoreError. All three find the item
 * through findItem, which unlocks it first when the search marked it locked. store either replaces
 * the secret of the found item or creates a new item in the default collection. requireSessionBus
 * runs first: it points DBUS_SESSION_BUS_ADDRESS at the user's socket, which SecretService::open
 * then connects to.
 */
#include "linux/secret_store.hpp"

#include "core/utf8.hpp"
#include "linux/secret_dbus.hpp"
#include "core/secrets.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace korvane::linux_backend {

namespace {

using secret_dbus::SecretService;

// True when the bytes are valid UTF-8 text (NUL included).
bool isUtf8Text(const char* bytes, std::size_t length) { return isValidUtf8(std::string_view(bytes, length)); }

// Ambiguous lookups keep their kind, a missing default collection counts as no access, and call
// failures fall through to serviceFailed after the switch.
StoreFailure storeFailureOf(const dbus::LookupFailure& failure) {
    switch (failure.kind) {
        case dbus::LookupFailure::Kind::ambiguous:
            return StoreFailure{StoreFailureKind::ambiguous, failure.description};
        case dbus::LookupFailure::Kind::noDefaultCollection:
            return StoreFailure{StoreFailureKind::noAccess, failure.description};
        case dbus::LookupFailure::Kind::callFailed: break;
    }
    return StoreFailure{StoreFailureKind::serviceFailed, failure.description};
}

// The collection that the alias "default" names; no access when there is none.
StoreResult<std::string> readDefaultCollection(SecretService& service) {
    auto collection = dbus::readDefaultCollection(service.search());
    if (!collection) return std::unexpected(storeFailureOf(collection.error()));
    return std::move(*collection);
}

// The item that the lookup rule finds for the secret, unlocked when the
// service-wide search listed it as locked. Absent means that nothing matches.
StoreResult<std::optional<std::string>> findItem(SecretService& service, const SecretEntry& entry) {
    // Only entry.user is passed to the lookup.
    auto found = dbus::lookupSecret(service.search(), entry.user);
    if (!found) return std::unexpected(storeFailureOf(found.error()));
    // A failed unlock ends the whole operation, so a locked item is never read, overwritten or
    // deleted.
    if (found->item && found->locked) {
        if (auto unlocked = service.unlock(*found->item); !unlocked) return std::unexpected(unlocked.error());
    }
    return std::move(found->item);
}

// Where a new item goes: the default collection, unlocked first when it is
// locked. If reading the alias or the unlock fails, the alias is read once more
// and that collection is used as it is.
StoreResult<std::string> collectionForNewItem(SecretService& service) {
    // If isLocked itself fails, no unlock is tried and the second read below is used.
    if (auto first = readDefaultCollection(service)) {
        auto locked = service.isLocked(*first);
        if (locked && !*locked) return std::move(*first);
        if (locked && service.unlock(*first)) return std::move(*first);
    }
    return readDefaultCollection(service);
}

StoreResult<std::optional<SecureString>> load(const SecretEntry& entry) {
    // Each operation opens its own connection and transfer session, and the unique_ptr closes them
    // when the function returns.
    auto service = SecretService::open();
    if (!service) return std::unexpected(service.error());
    auto item = findItem(**service, entry);
    if (!item) return std::unexpected(item.error());
    // No matching item gives an empty optional rather than a failure.
    if (!*item) return std::optional<SecureString>();

    auto value = (*service)->getSecret(**item);
    if (!value) return std::unexpected(value.error());
    const auto* bytes = reinterpret_cast<const char*>(value->data());
    const std::size_t length = value->size();
    // NUL bytes count as text here, so only bytes that are not UTF-8 are rejected as badEncoding.
    if (!isUtf8Text(bytes, length))
        return std::unexpected(StoreFailure{StoreFailureKind::badEncoding, "the stored secret is not UTF-8 text"});
    // Kept on the heap from the start, so that moving the text up to the reply
    // leaves no copy behind in a small-string buffer.
    SecureString text;
    // Reserving at least twice the object's size keeps the capacity above any small-string buffer;
    // e.g. a 5-byte secret still gets a heap buffer of 2 * sizeof(SecureString) bytes.
    text.reserve(std::max<std::size_t>(length, 2 * sizeof(SecureString)));
    text.assign(bytes, length);
    return std::optional<SecureString>(std::move(text));
}

StoreResult<void> store(const SecretEntry& entry, std::string_view value) {
    auto service = SecretService::open();
    if (!service) return std::unexpected(service.error());
    auto item = findItem(**service, entry);
    if (!item) return std::unexpected(item.error());

    // The secret is encrypted before the branch, so the update path and the create path send the
    // same structure.
    auto secret = (*service)->encodeSecret(value, secretContentType);
    if (!secret) return std::unexpected(secret.error());
    // An existing item gets only its secret replaced; label and attributes are sent only when an
    // item is created.
    if (*item) return (*service)->setSecret(**item, *secret);

    auto collection = collectionForNewItem(**service);
    if (!collection) return std::unexpected(collection.error());
    // created holds the new item's path, which is not used further.
    auto created = (*service)->createItem(*collection, entry.label, entry.attributes(), *secret);
    if (!created) return std::unexpected(created.error());
    return {};
}

StoreResult<void> remove(const SecretEntry& entry) {
    auto service = SecretService::open();
    if (!service) return std::unexpected(service.error());
    auto item = findItem(**service, entry);
    if (!item) return std::unexpected(item.error());
    // Removing a name that has no item succeeds.
    if (!*item) return {};
    return (*service)->deleteItem(**item);
}

}  // namespace

// Four attributes, the last one fixed, are written on create.
std::vector<std::pair<std::string, std::string>> SecretEntry::attributes() const {
    return {{std::string(dbus::serviceAttribute), service},
            {std::string(dbus::usernameAttribute), user},
            {std::string(dbus::targetAttribute), target},
            {"application", std::string(storeApplicationMarker)}};
}

SecretEntry secretEntry(std::string_view name) {
    SecretEntry entry;
    entry.service = std::string(serviceIdentifier);
    entry.user = std::string(name);
    entry.target = std::string(dbus::secretTarget);
    // The label reads user@service:target followed by the library text in parentheses; e.g. the
    // name "token" gives "token@" plus service, ":" and target, then the text.
    entry.label = entry.user + "@" + entry.service + ":" + entry.target + " (" + std::string(storeLibraryText) + ")";
    return entry;
}

HelperError mapStoreError(const StoreFailure& failure) {
    switch (failure.kind) {
        // serviceFailed and noAccess both map to secretStoreUnavailable; ambiguous falls through
        // to secretStoreFailed with its description.
        case StoreFailureKind::serviceFailed:
        case StoreFailureKind::noAccess:
            return HelperError{code::secretStoreUnavailable,
                               fillTemplate("хранилище ОС не отвечает: {}", {failure.description})};
        case StoreFailureKind::badEncoding:
            return HelperError{code::secretStoreFailed,
                               "хранилище ОС: секрет — не текст UTF-8, перезапишите его: korvane-cli auth login"};
        case StoreFailureKind::ambiguous: break;
    }
    return HelperError{code::secretStoreFailed, fillTemplate("хранилище ОС: {}", {failure.description})};
}

// The socket path is built from runUserDir and the process's real user id.
std::string sessionBusPath() { return dbus::sessionBusSocketPath(dbus::runUserDir, getuid()); }

// The socket is checked before any store is returned, so a missing session bus fails here rather
// than on the first operation.
Result<std::unique_ptr<SecretStorage>> requireSessionBus() {
    const std::string path = sessionBusPath();
    // A symbolic link to the socket is accepted.
    if (!dbus::isSessionBusSocket(path, dbus::SocketRule{.followLinks = true, .owner = std::nullopt})) {
        return fail(
            code::secretStoreUnavailable,
            fillTemplate("нет сессии D-Bus ({}): Secret Service работает только в сессии пользователя", {path}));
    }
    const std::string address = dbus::unixSocketAddress(path);
    // Overwrite 1 replaces any address already set, so later connections go to the socket just
    // checked; the change holds for the whole process.
    if (setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1) != 0) {
        return std::unexpected(
            mapStoreError(StoreFailure{StoreFailureKind::serviceFailed, "cannot set DBUS_SESSION_BUS_ADDRESS"}));
    }
    return std::make_unique<SecretServiceStore>();
}

// Every public operation maps its failure through mapStoreError, so callers see only HelperError
// codes.
Result<std::optional<SecureString>> SecretServiceStore::loadSecret(std::string_view name) {
    auto loaded = load(secretEntry(name));
    if (!loaded) return std::unexpected(mapStoreError(loaded.error()));
    return std::move(*loaded);
}

Result<void> SecretServiceStore::storeSecret(std::string_view name, std::string_view value) {
    auto stored = store(secretEntry(name), value);
    if (!stored) return std::unexpected(mapStoreError(stored.error()));
    return {};
}

Result<void> SecretServiceStore::removeSecret(std::string_view name) {
    auto removed = remove(secretEntry(name));
    if (!removed) return std::unexpected(mapStoreError(removed.error()));
    return {};
}

}  // namespace korvane::linux_backend
