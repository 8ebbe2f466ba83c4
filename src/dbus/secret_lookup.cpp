/*
 * Builds the Secret Service search calls, reads their replies and applies the lookup rule on top
 * of them. SecretSearch sends each call through callMethod to its single destination under its
 * signature rule. The reply readers check the tuple's type before taking values out, and a reply
 * of any other type becomes a BusFailure that names the method. lookupSecret runs the service-wide
 * search first. It reads the default collection alias only when no name was given or nothing
 * matched, and then searches that collection.
 */
#include "dbus/secret_lookup.hpp"

#include "core/secrets.hpp"

namespace korvane::dbus {

namespace {

// For a count of 3, the name "x" and the place "in the secret service", this gives "3 items match
// x in the secret service".
std::string describeCount(std::size_t count, std::string_view name, std::string_view where) {
    return std::to_string(count) + " items match " + std::string(name) + " " + std::string(where);
}

// Keeps the bus step's own description and only marks it as the callFailed kind, so callers can
// tell a failed call from an ambiguous match.
LookupFailure callFailed(BusFailure failure) {
    return LookupFailure{LookupFailure::Kind::callFailed, std::move(failure.description)};
}

BusFailure unexpectedReply(const char* method) {
    return BusFailure{std::string(method) + " returned an unreadable reply"};
}

}  // namespace

// The result is floating, and the callers embed it with "@a{ss}" in g_variant_new, which takes
// that reference. The pairs keep their given order, and an empty list gives an empty dictionary
// rather than null.
GVariant* attributesVariant(const Attributes& attributes) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{ss}"));
    for (const auto& [key, value] : attributes) g_variant_builder_add(&builder, "{ss}", key.c_str(), value.c_str());
    return g_variant_builder_end(&builder);
}

// The service-wide search passes true and the collection search passes false, so an item without a
// target attribute can still be found in the default collection.
Attributes searchAttributes(std::string_view secretName, bool withTarget) {
    Attributes attributes{{std::string(serviceAttribute), std::string(serviceIdentifier)},
                          {std::string(usernameAttribute), std::string(secretName)}};
    if (withTarget) attributes.emplace_back(std::string(targetAttribute), std::string(secretTarget));
    return attributes;
}

// An empty array gives an empty vector, not nullopt. Only a null value or a wrong type counts as
// unreadable.
std::optional<std::vector<std::string>> readObjectPaths(GVariant* objectPaths) {
    if (objectPaths == nullptr || !g_variant_is_of_type(objectPaths, G_VARIANT_TYPE_OBJECT_PATH_ARRAY))
        return std::nullopt;
    std::vector<std::string> paths;
    gsize count = 0;
    // The texts stay the variant's; only the array is ours.
    const GFreePtr<const gchar*> list(g_variant_get_objv(objectPaths, &count));
    for (gsize i = 0; i < count; ++i) paths.emplace_back(list.get()[i]);
    return paths;
}

// Child 0 is read as the unlocked paths and child 1 as the locked ones. Both children are owned,
// so their references are released on every return path.
std::optional<ServiceSearch> readServiceSearch(GVariant* body) {
    if (body == nullptr || !g_variant_is_of_type(body, G_VARIANT_TYPE("(aoao)"))) return std::nullopt;
    const VariantPtr unlocked(g_variant_get_child_value(body, 0));
    const VariantPtr locked(g_variant_get_child_value(body, 1));
    auto unlockedPaths = readObjectPaths(unlocked.get());
    auto lockedPaths = readObjectPaths(locked.get());
    if (!unlockedPaths || !lockedPaths) return std::nullopt;
    return ServiceSearch{std::move(*unlockedPaths), std::move(*lockedPaths)};
}

std::optional<std::vector<std::string>> readCollectionSearch(GVariant* body) {
    if (body == nullptr || !g_variant_is_of_type(body, G_VARIANT_TYPE("(ao)"))) return std::nullopt;
    const VariantPtr items(g_variant_get_child_value(body, 0));
    return readObjectPaths(items.get());
}

// The outer nullopt means the reply had the wrong type, and the inner nullopt means the service
// answered "/". "&o" borrows the text from `body`, so it is copied into a string before returning.
std::optional<std::optional<std::string>> readAliasReply(GVariant* body) {
    if (body == nullptr || !g_variant_is_of_type(body, G_VARIANT_TYPE("(o)"))) return std::nullopt;
    const gchar* path = nullptr;
    g_variant_get(body, "(&o)", &path);
    if (std::string_view(path) == noObject) return std::optional<std::string>();
    return std::optional<std::string>(path);
}

// Every call made through this search uses the same bus, destination and signature rule.
BusOutcome<VariantPtr> SecretSearch::call(std::string_view path, const char* interface, const char* method,
                                          GVariant* body, std::string_view expectedBody) const {
    return callMethod(bus_, {destination_.c_str(), path, interface, method}, body, expectedBody, rule_);
}

BusOutcome<ServiceSearch> SecretSearch::searchService(const Attributes& attributes) const {
    auto reply = call(servicePath, serviceInterface, "SearchItems",
                      g_variant_new("(@a{ss})", attributesVariant(attributes)), "aoao");
    if (!reply) return std::unexpected(reply.error());
    auto found = readServiceSearch(reply->get());
    if (!found) return std::unexpected(unexpectedReply("SearchItems"));
    return std::move(*found);
}

BusOutcome<std::vector<std::string>> SecretSearch::searchCollection(const std::string& collection,
                                                                    const Attributes& attributes) const {
    auto reply = call(collection, collectionInterface, "SearchItems",
                      g_variant_new("(@a{ss})", attributesVariant(attributes)), "ao");
    if (!reply) return std::unexpected(reply.error());
    auto found = readCollectionSearch(reply->get());
    if (!found) return std::unexpected(unexpectedReply("SearchItems"));
    return std::move(*found);
}

BusOutcome<std::optional<std::string>> SecretSearch::readAlias(std::string_view alias) const {
    const std::string name(alias);
    // The alias is copied into `name` because a string_view need not end in a NUL, and "(s)" reads
    // a C string.
    auto reply = call(servicePath, serviceInterface, "ReadAlias", g_variant_new("(s)", name.c_str()), "o");
    if (!reply) return std::unexpected(reply.error());
    auto path = readAliasReply(reply->get());
    if (!path) return std::unexpected(unexpectedReply("ReadAlias"));
    return std::move(*path);
}

// A missing alias becomes its own noDefaultCollection failure, kept apart from a call that failed.
LookupOutcome<std::string> readDefaultCollection(const SecretSearch& search) {
    auto path = search.readAlias(defaultCollectionAlias);
    if (!path) return std::unexpected(callFailed(path.error()));
    if (!*path) {
        return std::unexpected(
            LookupFailure{LookupFailure::Kind::noDefaultCollection,
                          "no collection has the alias \"" + std::string(defaultCollectionAlias) + "\""});
    }
    return std::move(**path);
}

LookupOutcome<SecretLookup> lookupSecret(const SecretSearch& search, const std::optional<std::string>& secretName) {
    if (secretName) {
        auto found = search.searchService(searchAttributes(*secretName, true));
        if (!found) return std::unexpected(callFailed(found.error()));
        const std::size_t count = found->unlocked.size() + found->locked.size();
        // Locked and unlocked matches are added together, so one of each gives 2 and the lookup is
        // ambiguous.
        if (count >= 2) {
            return std::unexpected(LookupFailure{LookupFailure::Kind::ambiguous,
                                                 describeCount(count, *secretName, "in the secret service")});
        }
        if (count == 1) {
            // With exactly one match, an empty unlocked list means the match came in the locked
            // list.
            const bool locked = found->unlocked.empty();
            std::string item = locked ? std::move(found->locked.front()) : std::move(found->unlocked.front());
            return SecretLookup{std::move(item), locked, std::nullopt};
        }
    }

    // This point is reached only when no name was given or the service-wide search matched
    // nothing.
    auto collection = readDefaultCollection(search);
    if (!collection) return std::unexpected(collection.error());
    if (!secretName) return SecretLookup{std::nullopt, false, std::move(*collection)};

    auto inCollection = search.searchCollection(*collection, searchAttributes(*secretName, false));
    if (!inCollection) return std::unexpected(callFailed(inCollection.error()));
    if (inCollection->size() >= 2) {
        return std::unexpected(LookupFailure{LookupFailure::Kind::ambiguous,
                                             describeCount(inCollection->size(), *secretName, "in " + *collection)});
    }
    // No match in the collection is not a failure. The item stays empty, and the collection path
    // is still returned.
    SecretLookup lookup{std::nullopt, false, std::move(*collection)};
    if (inCollection->size() == 1) lookup.item = std::move(inCollection->front());
    return lookup;
}

}  // namespace korvane::dbus
