// The diagnostics' reading of their bus replies: a reply body of any
// signature, accepted or refused under the wrapped rule, then read as the
// call that expected it reads it, and the record location of what was read.
// Input: the first byte picks the call (its low three bits, modulo 5: the
// service-wide "SearchItems", "ReadAlias", the collection's "SearchItems",
// "GetNameOwner", a connection credential) and whether the untrusted value
// is read as well as its normal form (bit 3); the second byte is the length
// of the reply's body signature, then the signature, then the reply as a
// serialised GVariant of the tuple of that signature.
//   - a reply is accepted exactly when the wrapped rule accepts its
//     signature, and then has the expected tuple type; a refusal is one line
//   - an accepted reply is always read; a service-wide match's collection is
//     its path up to its last "/" (a valid object path, or empty for an item
//     directly below the root); a match in the default collection and the
//     default collection itself keep the collection that the alias named
//   - the untrusted value reads the same as its normal form
//   - every collection read has a stem only by the rules of
//     collection_stem_rules.hpp

#include "collection_stem_rules.hpp"
#include "fuzz_require.hpp"
#include "dbus/secret_lookup.hpp"
#include "korvane_protection/bus.hpp"
#include "korvane_protection/text.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

using korvane::fuzz::require;

namespace {

using namespace korvane;
using namespace korvane::protection;
using dbus::VariantPtr;

using Read = std::vector<std::string>;

constexpr std::array<std::string_view, 5> expectedBodies = {"aoao", "o", "ao", "s", "u"};

// A collection that the alias "default" names.
const std::string defaultCollection = "/org/freedesktop/secrets/collection/login";

bool isObjectPath(const std::string& path) { return g_variant_is_object_path(path.c_str()) != FALSE; }

// An item that the service-wide search found.
void requireServiceWideMatch(const std::string& item, bool locked) {
    const auto location = recordLocationOf(dbus::SecretLookup{item, locked, std::nullopt});
    require(location.has_value() && location->item == item);
    const std::string& collection = location->collection;
    require(collection == collectionOfItem(item));
    require(item.starts_with(collection + "/"));
    require(item.find('/', collection.size() + 1) == std::string::npos);
    require(collection.empty() ? item.rfind('/') == 0 : isObjectPath(collection));
    fuzz::readStem(collection);
}

// What the lookup found in the default collection, or the collection alone.
void requireDefaultCollectionResult(const std::optional<std::string>& item, const std::string& collection) {
    const auto location = recordLocationOf(dbus::SecretLookup{item, false, collection});
    require(location.has_value() && location->item == item && location->collection == collection);
    fuzz::readStem(collection);
}

VariantPtr child(GVariant* value, std::size_t index) { return VariantPtr(g_variant_get_child_value(value, index)); }

// What the call that expected `body` reads from it.
Read readBody(std::size_t call, GVariant* body) {
    Read read;
    switch (call) {
        case 0: {
            const auto found = dbus::readServiceSearch(body);
            require(found.has_value());
            for (const auto& item : found->unlocked) requireServiceWideMatch(item, false);
            for (const auto& item : found->locked) requireServiceWideMatch(item, true);
            read = found->unlocked;
            read.emplace_back("locked:");
            read.insert(read.end(), found->locked.begin(), found->locked.end());
            break;
        }
        case 1: {
            const auto alias = dbus::readAliasReply(body);
            require(alias.has_value());
            if (*alias) {
                require(isObjectPath(**alias) && **alias != dbus::noObject);
                requireDefaultCollectionResult(std::nullopt, **alias);
                read.push_back(**alias);
            }
            break;
        }
        case 2: {
            const auto found = dbus::readCollectionSearch(body);
            require(found.has_value());
            for (const auto& item : *found) requireDefaultCollectionResult(item, defaultCollection);
            read = *found;
            break;
        }
        case 3: read.emplace_back(g_variant_get_string(child(body, 0).get(), nullptr)); break;
        default: read.push_back(std::to_string(g_variant_get_uint32(child(body, 0).get()))); break;
    }
    return read;
}

// The reply as the diagnostics accept it, and what they read from it.
std::optional<Read> receive(std::size_t call, VariantPtr reply) {
    const std::string_view expected = expectedBodies[call];
    const std::string tuple = g_variant_get_type_string(reply.get());
    const std::string signature = tuple.substr(1, tuple.size() - 2);
    const VariantPtr original(g_variant_ref(reply.get()));
    auto body = dbus::unwrapReply(std::move(reply), "Call", expected);
    require(body.has_value() == dbus::signatureMatches(signature, expected));
    if (!body) {
        const std::string& description = body.error().description;
        require(isValidUtf8(description) && description.find('\n') == std::string::npos);
        return std::nullopt;
    }
    require(g_variant_get_type_string(body->get()) == "(" + std::string(expected) + ")");
    // Only a wrapped body is taken out of the reply.
    require((body->get() == original.get()) == (signature == expected));
    return readBody(call, body->get());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2 || std::size_t{data[1]} > size - 2) return 0;
    const std::size_t call = (data[0] & 7u) % expectedBodies.size();
    const bool untrusted = (data[0] & 8u) != 0;
    const std::string tuple = "(" + std::string(reinterpret_cast<const char*>(data) + 2, data[1]) + ")";
    if (!g_variant_type_string_is_valid(tuple.c_str()) || !g_variant_type_is_definite(G_VARIANT_TYPE(tuple.c_str())))
        return 0;

    const std::size_t used = 2 + std::size_t{data[1]};
    GBytes* serialised = g_bytes_new(data + used, size - used);
    VariantPtr raw(g_variant_ref_sink(g_variant_new_from_bytes(G_VARIANT_TYPE(tuple.c_str()), serialised, FALSE)));
    g_bytes_unref(serialised);
    VariantPtr normal(g_variant_get_normal_form(raw.get()));

    const auto fromNormal = receive(call, std::move(normal));
    if (untrusted) require(receive(call, std::move(raw)) == fromNormal);
    return 0;
}
