#pragma once

// The message-bus probes and the secret record lookup of the diagnostics, on
// the programs' bus layer (dbus/bus.hpp, dbus/secret_lookup.hpp). Every call
// is bounded by busTimeoutMs and accepts a reply body wrapped in one
// structure; every failure becomes a reason code, its text is dropped.

#include "dbus/bus.hpp"
#include "dbus/secret_lookup.hpp"
#include "korvane_protection/reason_codes.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::protection {

using dbus::BusConnection;

// The unique name of the connection owning "org.freedesktop.secrets".
std::optional<std::string> queryNameOwner(const BusConnection& bus);

// "GetConnectionUnixProcessID" or "GetConnectionUnixUser" of `connectionName`.
std::expected<std::uint32_t, ReasonCode> queryConnectionCredential(const BusConnection& bus, std::string_view method,
                                                                   const std::string& connectionName);

struct RecordLocation {
    std::optional<std::string> item;
    std::string collection;
};

bool sameRecordLocation(const RecordLocation& a, const RecordLocation& b);

// The collection that holds an item: the item's object path up to, not
// including, its last "/" (empty for an item directly below the root).
std::string collectionOfItem(std::string_view item);

// The record location of a lookup's outcome, or its reason code. `found` is
// as dbus::lookupSecret returns it: a default collection, or else an item.
std::expected<RecordLocation, ReasonCode> recordLocationOf(dbus::LookupOutcome<dbus::SecretLookup> found);

// Where the stored item of `secretName` lives, or where a new one would go.
std::expected<RecordLocation, ReasonCode> lookupSecretRecord(const BusConnection& bus, const std::string& owner,
                                                             const std::optional<std::string>& secretName);

}  // namespace korvane::protection
