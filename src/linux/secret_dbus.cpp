#include "linux/secret_dbus.hpp"

#include "core/utf8.hpp"
#include "dbus/secret_service_names.hpp"

#include <algorithm>
#include <mutex>

namespace korvane::linux_backend::secret_dbus {

namespace {

using namespace korvane::dbus;  // the Secret Service names
constexpr const char* noObject = "/";

struct HashUnref {
    void operator()(GHashTable* table) const noexcept {
        if (table) g_hash_table_unref(table);
    }
};
using HashPtr = std::unique_ptr<GHashTable, HashUnref>;

// One line of the client's own words for a failure.
std::string oneLine(std::string text) {
    std::replace_if(text.begin(), text.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
    return text;
}

StoreFailure failureOf(StoreFailureKind kind, const GError* error, std::string_view fallback) {
    if (error && error->message) return StoreFailure{kind, oneLine(toValidUtf8(error->message))};
    return StoreFailure{kind, std::string(fallback)};
}

std::vector<std::string> pathsOf(gchar** list) {
    std::vector<std::string> paths;
    for (gchar** p = list; p && *p; ++p) paths.emplace_back(*p);
    return paths;
}

std::vector<std::string> pathsOf(GVariant* objectPaths) {
    std::vector<std::string> paths;
    if (!objectPaths || !g_variant_is_of_type(objectPaths, G_VARIANT_TYPE_OBJECT_PATH_ARRAY)) return paths;
    gsize count = 0;
    const gchar** list = g_variant_get_objv(objectPaths, &count);
    for (gsize i = 0; i < count; ++i) paths.emplace_back(list[i]);
    g_free(static_cast<gpointer>(list));
    return paths;
}

GVariant* attributesVariant(const Attributes& attributes) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{ss}"));
    for (const auto& [key, value] : attributes) g_variant_builder_add(&builder, "{ss}", key.c_str(), value.c_str());
    return g_variant_builder_end(&builder);
}

// Makes a private main context the thread default for the lifetime of the
// guard, so that signal callbacks are dispatched only where we wait for them.
class MainContextGuard {
public:
    MainContextGuard() : context_(g_main_context_new()) { g_main_context_push_thread_default(context_); }
    ~MainContextGuard() {
        while (g_main_context_iteration(context_, FALSE)) {
        }
        g_main_context_pop_thread_default(context_);
        g_main_context_unref(context_);
    }
    MainContextGuard(const MainContextGuard&) = delete;
    MainContextGuard& operator=(const MainContextGuard&) = delete;
    GMainContext* get() const noexcept { return context_; }

private:
    GMainContext* context_;
};

struct PromptWait {
    bool finished = false;
    bool completed = false;
    bool dismissed = false;
    bool validSignal = true;
    VariantPtr result;
};

void onPromptCompleted(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                       gpointer data) {
    auto* wait = static_cast<PromptWait*>(data);
    if (wait->finished) return;
    wait->finished = true;
    wait->completed = true;
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(bv)"))) {
        wait->validSignal = false;
        return;
    }
    gboolean dismissed = FALSE;
    GVariant* result = nullptr;
    g_variant_get(parameters, "(bv)", &dismissed, &result);
    wait->dismissed = dismissed != FALSE;
    wait->result.reset(result);
}

void onServiceVanished(GDBusConnection*, const gchar*, gpointer data) {
    auto* wait = static_cast<PromptWait*>(data);
    wait->finished = true;
}

}  // namespace

Outcome<std::unique_ptr<Connection>> Connection::open() {
    silenceGlibOutput();
    std::unique_ptr<Connection> connection(new Connection());
    GError* rawError = nullptr;

    // The session bus at the address that requireSessionBus wrote into the
    // environment. libsecret's service proxy uses this same connection. Losing
    // the bus must fail the operation, not end the process.
    connection->bus_.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &rawError));
    ErrorPtr error(rawError);
    if (!connection->bus_) {
        return std::unexpected(failureOf(StoreFailureKind::serviceFailed, error.get(), "cannot connect to the session bus"));
    }
    g_dbus_connection_set_exit_on_close(connection->bus_.get(), FALSE);

    // A service proxy of our own (not libsecret's process-wide one).
    rawError = nullptr;
    SecretService* service = secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_NONE, nullptr, &rawError);
    error.reset(rawError);
    if (!service) {
        return std::unexpected(
            failureOf(StoreFailureKind::serviceFailed, error.get(), "cannot reach the secret service"));
    }
    connection->service_.reset(service);
    if (g_dbus_proxy_get_connection(G_DBUS_PROXY(service)) != connection->bus_.get()) {
        return std::unexpected(StoreFailure{StoreFailureKind::other, "the secret service proxy is not on the session bus connection"});
    }
    // libsecret takes the service's bus name from SECRET_SERVICE_BUS_NAME when
    // that is set; the transfer session, the searches and the secrets must all
    // go to the one service that our own calls reach.
    const gchar* proxyName = g_dbus_proxy_get_name(G_DBUS_PROXY(service));
    if (!proxyName || std::string_view(proxyName) != secretsBusName) {
        return std::unexpected(StoreFailure{
            StoreFailureKind::other, "the secret service proxy talks to " + std::string(proxyName ? proxyName : "nobody") +
                                         " instead of " + std::string(secretsBusName)});
    }

    rawError = nullptr;
    const gboolean opened = secret_service_ensure_session_sync(service, nullptr, &rawError);
    error.reset(rawError);
    if (!opened) {
        return std::unexpected(
            failureOf(StoreFailureKind::serviceFailed, error.get(), "cannot open a transfer session with the secret service"));
    }

    // libsecret falls back to a plain session when the service refuses the
    // encrypted one; no secret may cross the bus that way.
    const gchar* algorithms = secret_service_get_session_algorithms(connection->service_.get());
    if (!algorithms || std::string_view(algorithms) != transferAlgorithm) {
        return std::unexpected(StoreFailure{
            StoreFailureKind::serviceFailed,
            "the secret service did not accept the encrypted transfer session " + std::string(transferAlgorithm)});
    }
    return connection;
}

Connection::~Connection() {
    // The proxy goes first; the bus connection is shared within the process
    // and ends with it.
    service_.reset();
    bus_.reset();
}

Outcome<VariantPtr> Connection::call(const char* destination, const std::string& path, const char* interface,
                                     const char* method, GVariant* parameters, const char* replyType) {
    GError* rawError = nullptr;
    GVariant* reply =
        g_dbus_connection_call_sync(bus_.get(), destination, path.c_str(), interface, method, parameters,
                                    G_VARIANT_TYPE(replyType), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &rawError);
    ErrorPtr error(rawError);
    if (!reply) {
        return std::unexpected(
            failureOf(StoreFailureKind::serviceFailed, error.get(), std::string(method) + " failed"));
    }
    return VariantPtr(reply);
}

Outcome<SearchResult> Connection::searchService(const Attributes& attributes) {
    HashPtr table(g_hash_table_new(g_str_hash, g_str_equal));
    for (const auto& [key, value] : attributes) {
        g_hash_table_insert(table.get(), const_cast<gchar*>(key.c_str()), const_cast<gchar*>(value.c_str()));
    }
    gchar** unlocked = nullptr;
    gchar** locked = nullptr;
    GError* rawError = nullptr;
    const gboolean ok = secret_service_search_for_dbus_paths_sync(service_.get(), nullptr, table.get(), nullptr,
                                                                  &unlocked, &locked, &rawError);
    StrvPtr unlockedOwner(unlocked);
    StrvPtr lockedOwner(locked);
    ErrorPtr error(rawError);
    if (!ok) return std::unexpected(failureOf(StoreFailureKind::serviceFailed, error.get(), "SearchItems failed"));
    return SearchResult{pathsOf(unlocked), pathsOf(locked)};
}

Outcome<std::vector<std::string>> Connection::searchCollection(const std::string& collection,
                                                               const Attributes& attributes) {
    auto reply = call(secretsBusName, collection, collectionInterface, "SearchItems",
                      g_variant_new("(@a{ss})", attributesVariant(attributes)), "(ao)");
    if (!reply) return std::unexpected(reply.error());
    VariantPtr items(g_variant_get_child_value(reply->get(), 0));
    return pathsOf(items.get());
}

Outcome<std::optional<std::string>> Connection::readAlias(std::string_view alias) {
    const std::string name(alias);
    GError* rawError = nullptr;
    CharPtr path(secret_service_read_alias_dbus_path_sync(service_.get(), name.c_str(), nullptr, &rawError));
    ErrorPtr error(rawError);
    if (error) return std::unexpected(failureOf(StoreFailureKind::serviceFailed, error.get(), "ReadAlias failed"));
    if (!path || std::string_view(path.get()) == noObject) return std::optional<std::string>();
    return std::optional<std::string>(path.get());
}

Outcome<bool> Connection::isLocked(const std::string& collection) {
    auto reply = call(secretsBusName, collection, "org.freedesktop.DBus.Properties", "Get",
                      g_variant_new("(ss)", collectionInterface, "Locked"), "(v)");
    if (!reply) return std::unexpected(reply.error());
    VariantPtr boxed(g_variant_get_child_value(reply->get(), 0));
    VariantPtr value(g_variant_get_variant(boxed.get()));
    if (!g_variant_is_of_type(value.get(), G_VARIANT_TYPE_BOOLEAN)) {
        return std::unexpected(StoreFailure{StoreFailureKind::serviceFailed, "the Locked property is not a boolean"});
    }
    return g_variant_get_boolean(value.get()) != FALSE;
}

Outcome<void> Connection::unlock(const std::string& path) {
    const gchar* objects[] = {path.c_str(), nullptr};
    auto reply = call(secretsBusName, servicePath, serviceInterface, "Unlock", g_variant_new("(^ao)", objects), "(aoo)");
    if (!reply) return std::unexpected(reply.error());
    VariantPtr unlockedNow(g_variant_get_child_value(reply->get(), 0));
    VariantPtr promptPath(g_variant_get_child_value(reply->get(), 1));
    std::vector<std::string> unlocked = pathsOf(unlockedNow.get());

    const std::string promptObject = g_variant_get_string(promptPath.get(), nullptr);
    if (promptObject != noObject) {
        auto result = prompt(promptObject);
        if (!result) return std::unexpected(result.error());
        auto more = pathsOf(result->get());
        unlocked.insert(unlocked.end(), more.begin(), more.end());
    }
    if (std::find(unlocked.begin(), unlocked.end(), path) == unlocked.end()) {
        return std::unexpected(StoreFailure{StoreFailureKind::noAccess, path + " is locked and was not unlocked"});
    }
    return {};
}

Outcome<VariantPtr> Connection::prompt(const std::string& path) {
    // The Completed signal must come from the process that owns the service
    // now; if that process leaves the bus the wait ends.
    auto ownerReply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
                           g_variant_new("(s)", secretsBusName), "(s)");
    if (!ownerReply) return std::unexpected(ownerReply.error());
    const gchar* ownerText = nullptr;
    g_variant_get(ownerReply->get(), "(&s)", &ownerText);
    const std::string owner = ownerText;

    PromptWait wait;
    {
        MainContextGuard context;
        const guint subscription = g_dbus_connection_signal_subscribe(
            bus_.get(), owner.c_str(), promptInterface, "Completed", path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
            onPromptCompleted, &wait, nullptr);
        const guint watch = g_bus_watch_name_on_connection(bus_.get(), owner.c_str(), G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                           nullptr, onServiceVanished, &wait, nullptr);
        auto prompted = call(owner.c_str(), path, promptInterface, "Prompt", g_variant_new("(s)", ""), "()");
        if (prompted) {
            while (!wait.finished) g_main_context_iteration(context.get(), TRUE);
        }
        g_dbus_connection_signal_unsubscribe(bus_.get(), subscription);
        g_bus_unwatch_name(watch);
        if (!prompted) return std::unexpected(prompted.error());
    }
    if (!wait.completed) {
        return std::unexpected(
            StoreFailure{StoreFailureKind::serviceFailed, "the secret service left the bus before the prompt completed"});
    }
    if (!wait.validSignal) {
        return std::unexpected(StoreFailure{StoreFailureKind::serviceFailed, "the prompt completed with a malformed signal"});
    }
    if (wait.dismissed) return std::unexpected(StoreFailure{StoreFailureKind::noAccess, "the prompt was dismissed"});
    return std::move(wait.result);
}

Outcome<SecretValuePtr> Connection::getSecret(const std::string& item) {
    const gchar* session = secret_service_get_session_dbus_path(service_.get());
    if (!session) return std::unexpected(StoreFailure{StoreFailureKind::serviceFailed, "no transfer session is open"});
    auto reply = call(secretsBusName, item, itemInterface, "GetSecret", g_variant_new("(o)", session), "((oayays))");
    if (!reply) return std::unexpected(reply.error());
    VariantPtr secret(g_variant_get_child_value(reply->get(), 0));
    SecretValuePtr value(secret_service_decode_dbus_secret(service_.get(), secret.get()));
    if (!value) {
        return std::unexpected(
            StoreFailure{StoreFailureKind::serviceFailed, "cannot decrypt the secret received for " + item});
    }
    return value;
}

Outcome<VariantPtr> Connection::encodeSecret(std::string_view value, std::string_view contentType) {
    const std::string type(contentType);
    SecretValuePtr plain(secret_value_new(value.data(), static_cast<gssize>(value.size()), type.c_str()));
    GVariant* encoded = secret_service_encode_dbus_secret(service_.get(), plain.get());
    if (!encoded) {
        return std::unexpected(StoreFailure{StoreFailureKind::serviceFailed, "cannot encrypt the secret for the transfer session"});
    }
    return VariantPtr(g_variant_ref_sink(encoded));
}

Outcome<void> Connection::setSecret(const std::string& item, const VariantPtr& secret) {
    auto reply = call(secretsBusName, item, itemInterface, "SetSecret", g_variant_new("(@(oayays))", secret.get()), "()");
    if (!reply) return std::unexpected(reply.error());
    return {};
}

Outcome<std::string> Connection::createItem(const std::string& collection, const std::string& label,
                                            const Attributes& attributes, const VariantPtr& secret) {
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Item.Label", g_variant_new_string(label.c_str()));
    g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Item.Attributes", attributesVariant(attributes));
    auto reply = call(secretsBusName, collection, collectionInterface, "CreateItem",
                      g_variant_new("(a{sv}@(oayays)b)", &properties, secret.get(), TRUE), "(oo)");
    if (!reply) return std::unexpected(reply.error());
    const gchar* itemPath = nullptr;
    const gchar* promptPath = nullptr;
    g_variant_get(reply->get(), "(&o&o)", &itemPath, &promptPath);
    std::string created = itemPath;
    // A prompt is completed whenever one is returned, even next to an item path.
    if (std::string_view(promptPath) != noObject) {
        auto result = prompt(promptPath);
        if (!result) return std::unexpected(result.error());
        if (result->get() && g_variant_is_of_type(result->get(), G_VARIANT_TYPE_OBJECT_PATH)) {
            const std::string_view fromPrompt = g_variant_get_string(result->get(), nullptr);
            if (fromPrompt != noObject) created = fromPrompt;
        }
    }
    if (created == noObject) {
        return std::unexpected(StoreFailure{StoreFailureKind::serviceFailed, "the secret service created no item"});
    }
    return created;
}

Outcome<void> Connection::deleteItem(const std::string& item) {
    auto reply = call(secretsBusName, item, itemInterface, "Delete", nullptr, "(o)");
    if (!reply) return std::unexpected(reply.error());
    const gchar* promptPath = nullptr;
    g_variant_get(reply->get(), "(&o)", &promptPath);
    if (std::string_view(promptPath) != noObject) {
        auto result = prompt(promptPath);
        if (!result) return std::unexpected(result.error());
    }
    return {};
}

}  // namespace korvane::linux_backend::secret_dbus
