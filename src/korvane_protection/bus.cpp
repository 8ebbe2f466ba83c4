#include "korvane_protection/bus.hpp"

#include "core/secrets.hpp"
#include "dbus/bus_room.hpp"
#include "dbus/glib_support.hpp"
#include "dbus/secret_service_names.hpp"

#include <gio/gio.h>

#include <memory>
#include <vector>

namespace korvane::protection {

namespace {

using dbus::busDaemonInterface;
using dbus::busDaemonName;
using dbus::busDaemonPath;
using dbus::collectionInterface;
using dbus::ErrorPtr;
using dbus::secretsBusName;
using dbus::serviceInterface;
using dbus::servicePath;
using dbus::VariantPtr;

// One method call, with no time-out of our own: the D-Bus client's default
// bound applies, so a provider that takes the call and never answers ends
// the probe as a failed call instead of holding the client forever. The body of a method return whose
// signature matches `expected`, with one enclosing structure removed when
// the reply carried one. Every failure gives nullptr.
VariantPtr call(const BusConnection& bus, const char* destination, const char* path, const char* interface,
                const char* method, GVariant* body, std::string_view expected) {
    if (!g_dbus_is_name(destination) || !g_variant_is_object_path(path)) {
        g_variant_unref(g_variant_ref_sink(body));
        return nullptr;
    }
    GError* error = nullptr;
    VariantPtr reply(g_dbus_connection_call_sync(bus.get(), destination, path, interface, method, body, nullptr,
                                                 G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error));
    if (!reply) {
        ErrorPtr owned(error);
        return nullptr;
    }
    // The reply is the tuple of the body's values; its type string without
    // the outer parentheses is the body signature.
    const std::string_view tuple = g_variant_get_type_string(reply.get());
    const std::string_view signature = tuple.substr(1, tuple.size() - 2);
    if (!signatureMatches(signature, expected)) {
        return nullptr;
    }
    if (signature == expected) {
        return reply;
    }
    // The body is one structure holding the expected values.
    return VariantPtr(g_variant_get_child_value(reply.get(), 0));
}

GVariant* attributes(std::string_view name, bool withTarget) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{ss}"));
    const std::string service(serviceIdentifier);
    const std::string username(name);
    g_variant_builder_add(&builder, "{ss}", "service", service.c_str());
    g_variant_builder_add(&builder, "{ss}", "username", username.c_str());
    if (withTarget) {
        g_variant_builder_add(&builder, "{ss}", "target", "default");
    }
    return g_variant_new("(a{ss})", &builder);
}

void appendPaths(GVariant* array, std::vector<std::string>& out) {
    const gsize count = g_variant_n_children(array);
    for (gsize i = 0; i < count; ++i) {
        VariantPtr child(g_variant_get_child_value(array, i));
        out.emplace_back(g_variant_get_string(child.get(), nullptr));
    }
}

std::optional<std::vector<std::string>> searchService(const BusConnection& bus, const std::string& owner,
                                                      std::string_view name) {
    auto body = call(bus, owner.c_str(), servicePath, serviceInterface, "SearchItems", attributes(name, true), "aoao");
    if (!body) {
        return std::nullopt;
    }
    std::vector<std::string> items;
    for (gsize list = 0; list < 2; ++list) {
        VariantPtr array(g_variant_get_child_value(body.get(), list));
        appendPaths(array.get(), items);
    }
    return items;
}

std::optional<std::string> readDefaultAlias(const BusConnection& bus, const std::string& owner) {
    auto body =
        call(bus, owner.c_str(), servicePath, serviceInterface, "ReadAlias", g_variant_new("(s)", "default"), "o");
    if (!body) {
        return std::nullopt;
    }
    VariantPtr path(g_variant_get_child_value(body.get(), 0));
    return std::string(g_variant_get_string(path.get(), nullptr));
}

std::optional<std::vector<std::string>> searchCollection(const BusConnection& bus, const std::string& owner,
                                                         const std::string& collection, std::string_view name) {
    auto body =
        call(bus, owner.c_str(), collection.c_str(), collectionInterface, "SearchItems", attributes(name, false), "ao");
    if (!body) {
        return std::nullopt;
    }
    std::vector<std::string> items;
    VariantPtr array(g_variant_get_child_value(body.get(), 0));
    appendPaths(array.get(), items);
    return items;
}

}  // namespace

std::optional<BusConnection> BusConnection::open(const std::string& address) {
    if (dbus::missingBusRoom()) return std::nullopt;
    if (!g_dbus_is_address(address.c_str())) {
        return std::nullopt;
    }
    GError* error = nullptr;
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (connection == nullptr) {
        ErrorPtr owned(error);
        return std::nullopt;
    }
    return BusConnection(connection);
}

BusConnection::BusConnection(BusConnection&& other) noexcept : connection_(std::exchange(other.connection_, nullptr)) {}

BusConnection::~BusConnection() {
    if (connection_ != nullptr) {
        g_dbus_connection_close_sync(connection_, nullptr, nullptr);
        g_object_unref(connection_);
    }
}

std::string unixSocketAddress(std::string_view socketPath) {
    const std::string path(socketPath);
    gchar* escaped = g_dbus_address_escape_value(path.c_str());
    std::string address = "unix:path=";
    address += escaped;
    g_free(escaped);
    return address;
}

bool signatureMatches(std::string_view actual, std::string_view expected) {
    if (actual == expected) {
        return true;
    }
    return actual.size() == expected.size() + 2 && actual.front() == '(' && actual.back() == ')' &&
           actual.substr(1, expected.size()) == expected;
}

std::optional<std::string> queryNameOwner(const BusConnection& bus) {
    auto body = call(bus, busDaemonName, busDaemonPath, busDaemonInterface, "GetNameOwner",
                     g_variant_new("(s)", secretsBusName), "s");
    if (!body) {
        return std::nullopt;
    }
    VariantPtr name(g_variant_get_child_value(body.get(), 0));
    return std::string(g_variant_get_string(name.get(), nullptr));
}

std::expected<std::uint32_t, ReasonCode> queryConnectionCredential(const BusConnection& bus, std::string_view method,
                                                                   const std::string& connectionName) {
    const std::string methodName(method);
    auto body = call(bus, busDaemonName, busDaemonPath, busDaemonInterface, methodName.c_str(),
                     g_variant_new("(s)", connectionName.c_str()), "u");
    if (!body) {
        return std::unexpected(storage::metadataUnavailable);
    }
    VariantPtr value(g_variant_get_child_value(body.get(), 0));
    return g_variant_get_uint32(value.get());
}

bool sameRecordLocation(const RecordLocation& a, const RecordLocation& b) {
    return a.collection == b.collection && a.item == b.item;
}

std::expected<RecordLocation, ReasonCode> lookupSecretRecord(const BusConnection& bus, const std::string& owner,
                                                             const std::optional<std::string>& secretName) {
    if (secretName) {
        const auto found = searchService(bus, owner, *secretName);
        if (!found) {
            return std::unexpected(storage::metadataUnavailable);
        }
        if (found->size() >= 2) {
            return std::unexpected(storage::ambiguous);
        }
        if (found->size() == 1) {
            const std::string& item = found->front();
            const std::size_t slash = item.rfind('/');
            return RecordLocation{item, item.substr(0, slash)};
        }
    }
    auto collection = readDefaultAlias(bus, owner);
    if (!collection) {
        return std::unexpected(storage::metadataUnavailable);
    }
    if (*collection == "/") {
        return std::unexpected(storage::defaultMissing);
    }
    if (!secretName) {
        return RecordLocation{std::nullopt, std::move(*collection)};
    }
    const auto inCollection = searchCollection(bus, owner, *collection, *secretName);
    if (!inCollection) {
        return std::unexpected(storage::metadataUnavailable);
    }
    if (inCollection->size() >= 2) {
        return std::unexpected(storage::ambiguous);
    }
    RecordLocation location{std::nullopt, std::move(*collection)};
    if (inCollection->size() == 1) {
        location.item = inCollection->front();
    }
    return location;
}

}  // namespace korvane::protection
