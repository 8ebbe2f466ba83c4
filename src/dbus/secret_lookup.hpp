#pragma once

// How a stored secret is found in the freedesktop Secret Service: the
// attributes an item of ours carries, the search calls and the lookup rule.
// korvane-tpm's secret store looks its items up this way (and then unlocks,
// reads or writes them); the storage-protection diagnostics repeat the same
// lookup without touching anything, so that both always agree on which item
// holds a secret.

#include "dbus/bus.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvane::dbus {

// The item attributes that searches use, and the fixed target.
inline constexpr std::string_view serviceAttribute = "service";
inline constexpr std::string_view usernameAttribute = "username";
inline constexpr std::string_view targetAttribute = "target";
inline constexpr std::string_view secretTarget = "default";
// The alias of the collection that new items go to.
inline constexpr std::string_view defaultCollectionAlias = "default";
// The object path that stands for "no object" in Secret Service replies.
inline constexpr std::string_view noObject = "/";

using Attributes = std::vector<std::pair<std::string, std::string>>;

// The attributes a secret is searched by: `service` (the service identifier)
// and `username` (the secret name), and with `withTarget` also `target`.
Attributes searchAttributes(std::string_view secretName, bool withTarget);

// The attributes as the bus carries them: a floating "a{ss}" value.
GVariant* attributesVariant(const Attributes& attributes);

// Reply bodies of the search calls, read from the tuple that callMethod
// returns. Each reader returns nullopt when the value is not of the type the
// call promises.
struct ServiceSearch {
    std::vector<std::string> unlocked;
    std::vector<std::string> locked;
};
std::optional<std::vector<std::string>> readObjectPaths(GVariant* objectPaths);
std::optional<ServiceSearch> readServiceSearch(GVariant* body);                 // (aoao)
std::optional<std::vector<std::string>> readCollectionSearch(GVariant* body);   // (ao)
// The aliased collection, absent when the service answers "/".
std::optional<std::optional<std::string>> readAliasReply(GVariant* body);       // (o)

// The search calls of the Secret Service, sent to one destination: the
// well-known name "org.freedesktop.secrets" (korvane-tpm) or the unique name
// that owns it (the diagnostics).
class SecretSearch {
public:
    SecretSearch(const BusConnection& bus, std::string destination, SignatureRule rule)
        : bus_(bus), destination_(std::move(destination)), rule_(rule) {}

    BusOutcome<ServiceSearch> searchService(const Attributes& attributes) const;
    BusOutcome<std::vector<std::string>> searchCollection(const std::string& collection,
                                                          const Attributes& attributes) const;
    BusOutcome<std::optional<std::string>> readAlias(std::string_view alias) const;

    // Another call to the same destination.
    BusOutcome<VariantPtr> call(std::string_view path, const char* interface, const char* method, GVariant* body,
                                std::string_view expectedBody) const;

    const std::string& destination() const noexcept { return destination_; }

private:
    const BusConnection& bus_;
    std::string destination_;
    SignatureRule rule_;
};

// Why the lookup found no single item.
struct LookupFailure {
    enum class Kind {
        callFailed,           // a search or the alias could not be read
        ambiguous,            // two or more items match
        noDefaultCollection,  // the alias "default" names no collection
    };
    Kind kind;
    std::string description;  // one line, the client's own words
};

template <typename T>
using LookupOutcome = std::expected<T, LookupFailure>;

// The collection with the alias "default".
LookupOutcome<std::string> readDefaultCollection(const SecretSearch& search);

// Where the lookup ended.
struct SecretLookup {
    // The one matching item, exactly as the provider returned it.
    std::optional<std::string> item;
    // The item came in the locked list of the service-wide search.
    bool locked = false;
    // The default collection, when the lookup read it: no item matched the
    // service-wide search, or no name was given.
    std::optional<std::string> defaultCollection;
};

// The lookup rule. With a name: `SearchItems` across the service by the three
// attributes, locked and unlocked items counted together; two or more are
// ambiguous, one is the match. None: the collection with the alias
// "default" (none: no default collection), searched by `service` and
// `username` alone; two or more are ambiguous, one is the match, none means
// no item. Without a name only the alias is read. Nothing is unlocked, read
// or changed.
LookupOutcome<SecretLookup> lookupSecret(const SecretSearch& search, const std::optional<std::string>& secretName);

}  // namespace korvane::dbus
