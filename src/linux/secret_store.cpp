#include "linux/secret_store.hpp"

#include "core/utf8.hpp"
#include "linux/secret_dbus.hpp"
#include "protocol/fields.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace korvane::linux_backend {

namespace {

template <typename T>
using Outcome = std::expected<T, StoreFailure>;
using secret_dbus::Connection;

std::string describeCount(std::size_t count, std::string_view name, std::string_view where) {
    return std::to_string(count) + " items match " + std::string(name) + " " + std::string(where);
}

// True when the bytes are valid UTF-8 text (NUL included).
bool isUtf8Text(const char* bytes, std::size_t length) { return isValidUtf8(std::string_view(bytes, length)); }

// The collection that the alias "default" names; no access when there is none.
Outcome<std::string> readDefaultCollection(Connection& connection) {
    auto path = connection.readAlias(defaultCollectionAlias);
    if (!path) return std::unexpected(path.error());
    if (!*path) {
        return std::unexpected(StoreFailure{
            StoreFailureKind::noAccess, "no collection has the alias \"" + std::string(defaultCollectionAlias) + "\""});
    }
    return std::move(**path);
}

// The lookup rule shared by the three operations: first the three attributes
// across the whole service (locked and unlocked items counted together, a
// locked match unlocked), then service and username alone inside the default
// collection. Absent means that nothing matches.
Outcome<std::optional<std::string>> findItem(Connection& connection, const SecretEntry& entry) {
    const std::vector<std::pair<std::string, std::string>> threeAttributes{
        {"service", entry.service}, {"username", entry.user}, {"target", entry.target}};
    auto found = connection.searchService(threeAttributes);
    if (!found) return std::unexpected(found.error());

    const std::size_t count = found->unlocked.size() + found->locked.size();
    if (count >= 2) {
        return std::unexpected(
            StoreFailure{StoreFailureKind::ambiguous, describeCount(count, entry.user, "in the secret service")});
    }
    if (count == 1) {
        if (!found->unlocked.empty()) return std::optional<std::string>(std::move(found->unlocked.front()));
        std::string path = std::move(found->locked.front());
        if (auto unlocked = connection.unlock(path); !unlocked) return std::unexpected(unlocked.error());
        return std::optional<std::string>(std::move(path));
    }

    auto collection = readDefaultCollection(connection);
    if (!collection) return std::unexpected(collection.error());
    const std::vector<std::pair<std::string, std::string>> twoAttributes{{"service", entry.service},
                                                                         {"username", entry.user}};
    auto inCollection = connection.searchCollection(*collection, twoAttributes);
    if (!inCollection) return std::unexpected(inCollection.error());
    if (inCollection->size() >= 2) {
        return std::unexpected(StoreFailure{StoreFailureKind::ambiguous,
                                            describeCount(inCollection->size(), entry.user, "in " + *collection)});
    }
    if (inCollection->size() == 1) return std::optional<std::string>(std::move(inCollection->front()));
    return std::optional<std::string>();
}

// Where a new item goes: the default collection, unlocked first when it is
// locked. If reading the alias or the unlock fails, the alias is read once more
// and that collection is used as it is.
Outcome<std::string> collectionForNewItem(Connection& connection) {
    if (auto first = readDefaultCollection(connection)) {
        auto locked = connection.isLocked(*first);
        if (locked && !*locked) return std::move(*first);
        if (locked && connection.unlock(*first)) return std::move(*first);
    }
    return readDefaultCollection(connection);
}

Outcome<std::optional<SecureString>> load(const SecretEntry& entry) {
    auto connection = Connection::open();
    if (!connection) return std::unexpected(connection.error());
    auto item = findItem(**connection, entry);
    if (!item) return std::unexpected(item.error());
    if (!*item) return std::optional<SecureString>();

    auto value = (*connection)->getSecret(**item);
    if (!value) return std::unexpected(value.error());
    const auto* bytes = reinterpret_cast<const char*>(value->data());
    const std::size_t length = value->size();
    if (!isUtf8Text(bytes, length)) {
        return std::unexpected(StoreFailure{StoreFailureKind::badEncoding, "the stored secret is not UTF-8 text"});
    }
    // Kept on the heap from the start, so that moving the text up to the reply
    // leaves no copy behind in a small-string buffer.
    SecureString text;
    text.reserve(std::max<std::size_t>(length, 2 * sizeof(SecureString)));
    text.assign(bytes, length);
    return std::optional<SecureString>(std::move(text));
}

Outcome<void> store(const SecretEntry& entry, std::string_view value) {
    auto connection = Connection::open();
    if (!connection) return std::unexpected(connection.error());
    auto item = findItem(**connection, entry);
    if (!item) return std::unexpected(item.error());

    auto secret = (*connection)->encodeSecret(value, secretContentType);
    if (!secret) return std::unexpected(secret.error());
    if (*item) return (*connection)->setSecret(**item, *secret);

    auto collection = collectionForNewItem(**connection);
    if (!collection) return std::unexpected(collection.error());
    auto created = (*connection)->createItem(*collection, entry.label, entry.attributes(), *secret);
    if (!created) return std::unexpected(created.error());
    return {};
}

Outcome<void> remove(const SecretEntry& entry) {
    auto connection = Connection::open();
    if (!connection) return std::unexpected(connection.error());
    auto item = findItem(**connection, entry);
    if (!item) return std::unexpected(item.error());
    if (!*item) return {};
    return (*connection)->deleteItem(**item);
}

}  // namespace

std::vector<std::pair<std::string, std::string>> SecretEntry::attributes() const {
    return {{"service", service},
            {"username", user},
            {"target", target},
            {"application", std::string(storeApplicationMarker)}};
}

SecretEntry secretEntry(std::string_view name) {
    SecretEntry entry;
    entry.service = std::string(serviceIdentifier);
    entry.user = std::string(name);
    entry.target = std::string(secretTarget);
    entry.label = entry.user + "@" + entry.service + ":" + entry.target + " (" + std::string(storeLibraryText) + ")";
    return entry;
}

HelperError mapStoreError(const StoreFailure& failure) {
    switch (failure.kind) {
        case StoreFailureKind::serviceFailed:
        case StoreFailureKind::noAccess:
            return HelperError{code::secretStoreUnavailable,
                               fillTemplate("хранилище ОС не отвечает: {}", {failure.description})};
        case StoreFailureKind::badEncoding:
            return HelperError{code::secretStoreFailed,
                               "хранилище ОС: секрет — не текст UTF-8, перезапишите его: korvane-cli auth login"};
        case StoreFailureKind::ambiguous:
        case StoreFailureKind::other: break;
    }
    return HelperError{code::secretStoreFailed, fillTemplate("хранилище ОС: {}", {failure.description})};
}

std::string sessionBusPath() { return fillTemplate("/run/user/{}/bus", {std::to_string(getuid())}); }

Result<std::unique_ptr<SecretStorage>> requireSessionBus() {
    const std::string path = sessionBusPath();
    struct stat status {};
    if (stat(path.c_str(), &status) != 0 || !S_ISSOCK(status.st_mode)) {
        return fail(
            code::secretStoreUnavailable,
            fillTemplate("нет сессии D-Bus ({}): Secret Service работает только в сессии пользователя", {path}));
    }
    const std::string address = "unix:path=" + path;
    if (setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1) != 0) {
        return fail(code::secretStoreUnavailable,
                    fillTemplate("хранилище ОС не отвечает: {}", {"cannot set DBUS_SESSION_BUS_ADDRESS"}));
    }
    return std::make_unique<SecretServiceStore>();
}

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
