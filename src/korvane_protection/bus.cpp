/*
 * Wraps the bus-layer calls the diagnostics need and turns each failure into a reason code.
 * queryNameOwner and queryConnectionCredential ask the bus daemon who owns the secrets name and
 * what process ID or user ID that connection has. lookupSecretRecord searches through that owner,
 * and recordLocationOf reduces the outcome to an item and a collection path that
 * sameRecordLocation can compare.
 */
#include "korvane_protection/bus.hpp"

namespace korvane::protection {

namespace {

using dbus::SignatureRule;
using dbus::VariantPtr;

}  // namespace

std::optional<std::string> queryNameOwner(const BusConnection& bus) {
    auto owner = dbus::queryNameOwner(bus, dbus::secretsBusName, SignatureRule::allowWrapped);
    if (!owner) return std::nullopt;
    return std::move(*owner);
}

std::expected<std::uint32_t, ReasonCode> queryConnectionCredential(const BusConnection& bus, std::string_view method,
                                                                   const std::string& connectionName) {
    const std::string methodName(method);
    auto body =
        dbus::callMethod(bus, {dbus::busDaemonName, dbus::busDaemonPath, dbus::busDaemonInterface, methodName.c_str()},
                         g_variant_new("(s)", connectionName.c_str()), "u", SignatureRule::allowWrapped);
    // A failed call of either method gives metadataUnavailable whatever the cause; on success,
    // child 0 of the body, requested with type "u", is read as an unsigned 32-bit value.
    if (!body) return std::unexpected(storage::metadataUnavailable);
    const VariantPtr value(g_variant_get_child_value(body->get(), 0));
    return g_variant_get_uint32(value.get());
}

bool sameRecordLocation(const RecordLocation& a, const RecordLocation& b) {
    return a.collection == b.collection && a.item == b.item;
}

// "/org/freedesktop/secrets/collection/login/7" gives "/org/freedesktop/secrets/collection/login";
// a string with no "/" comes back whole, since rfind yields npos and substr(0, npos) keeps
// everything.
std::string collectionOfItem(std::string_view item) { return std::string(item.substr(0, item.rfind('/'))); }

std::expected<RecordLocation, ReasonCode> recordLocationOf(dbus::LookupOutcome<dbus::SecretLookup> found) {
    if (!found) {
        switch (found.error().kind) {
            case dbus::LookupFailure::Kind::ambiguous: return std::unexpected(storage::ambiguous);
            case dbus::LookupFailure::Kind::noDefaultCollection: return std::unexpected(storage::defaultMissing);
            case dbus::LookupFailure::Kind::callFailed: break;
        }
        return std::unexpected(storage::metadataUnavailable);
    }
    // A reported default collection is the location as given, with the item, possibly empty,
    // carried along as found.
    if (found->defaultCollection) return RecordLocation{std::move(found->item), std::move(*found->defaultCollection)};
    // A match of the service-wide search.
    std::string collection = collectionOfItem(*found->item);
    return RecordLocation{std::move(found->item), std::move(collection)};
}

std::expected<RecordLocation, ReasonCode> lookupSecretRecord(const BusConnection& bus, const std::string& owner,
                                                             const std::optional<std::string>& secretName) {
    const dbus::SecretSearch search(bus, owner, SignatureRule::allowWrapped);
    return recordLocationOf(dbus::lookupSecret(search, secretName));
}

}  // namespace korvane::protection
