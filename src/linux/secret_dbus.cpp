#include "linux/secret_dbus.hpp"

#include "core/utf8.hpp"
#include "dbus/bus_room.hpp"
#include "dbus/secret_service_names.hpp"

#include <algorithm>
#include <span>

namespace korvane::linux_backend::secret_dbus {

namespace {

using namespace korvane::dbus;  // the Secret Service names

struct SourceDestroy {
    void operator()(GSource* source) const noexcept {
        if (source) {
            g_source_destroy(source);
            g_source_unref(source);
        }
    }
};
using SourcePtr = std::unique_ptr<GSource, SourceDestroy>;

// One line of the client's own words for a failure.
std::string oneLine(std::string text) {
    std::replace_if(
        text.begin(), text.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
    return text;
}

StoreFailure failureOf(StoreFailureKind kind, const GError* error, std::string_view fallback) {
    if (error && error->message) return StoreFailure{kind, oneLine(toValidUtf8(error->message))};
    return StoreFailure{kind, std::string(fallback)};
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

struct ConnectWait {
    bool finished = false;
    GDBusConnection* connection = nullptr;
    GError* error = nullptr;
};

void onConnected(GObject*, GAsyncResult* result, gpointer data) {
    auto* wait = static_cast<ConnectWait*>(data);
    wait->connection = g_dbus_connection_new_for_address_finish(result, &wait->error);
    wait->finished = true;
}

gboolean onConnectDeadline(gpointer cancellable) {
    g_cancellable_cancel(static_cast<GCancellable*>(cancellable));
    return G_SOURCE_REMOVE;
}

// A private connection (not GIO's process-wide one) to the address that
// requireSessionBus wrote into the environment, authenticated and registered
// with the bus. GIO bounds neither the socket's authentication nor waits for
// its answers, so the whole set-up is cancelled when it has not finished
// within the call time-out.
Outcome<ObjectPtr<GDBusConnection>> connectToSessionBus() {
    const gchar* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!address || !*address) {
        return std::unexpected(StoreFailure{StoreFailureKind::serviceFailed, "no session bus address is set"});
    }
    ObjectPtr<GCancellable> cancellable(g_cancellable_new());
    ConnectWait wait;
    {
        MainContextGuard context;
        SourcePtr deadline(g_timeout_source_new(static_cast<guint>(busTimeoutMs)));
        g_source_set_callback(deadline.get(), onConnectDeadline, cancellable.get(), nullptr);
        g_source_attach(deadline.get(), context.get());
        g_dbus_connection_new_for_address(
            address,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, cancellable.get(), onConnected, &wait);
        while (!wait.finished) g_main_context_iteration(context.get(), TRUE);
    }
    ObjectPtr<GDBusConnection> connection(wait.connection);
    ErrorPtr error(wait.error);
    if (connection) return connection;
    if (g_cancellable_is_cancelled(cancellable.get())) {
        return std::unexpected(
            StoreFailure{StoreFailureKind::serviceFailed,
                         "the session bus did not answer within " + std::to_string(busTimeoutMs / 1000) + " seconds"});
    }
    return std::unexpected(
        failureOf(StoreFailureKind::serviceFailed, error.get(), "cannot connect to the session bus"));
}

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
    if (auto missing = dbus::missingBusRoom()) {
        return std::unexpected(StoreFailure{StoreFailureKind::serviceFailed, std::string(*missing)});
    }
    silenceGlibOutput();
    std::unique_ptr<Connection> connection(new Connection());
    auto bus = connectToSessionBus();
    if (!bus) return std::unexpected(bus.error());
    connection->bus_ = std::move(*bus);
    if (auto opened = connection->openSession(); !opened) return std::unexpected(opened.error());
    return connection;
}

Outcome<void> Connection::openSession() {
    // gnome-keyring learns who a new caller is by asking the bus for its
    // process ID when the caller's first message arrives, and aborts when an
    // OpenSession is handled before that answer is in. One read of a property
    // first: its answer reaches us only after the bus has answered the
    // service, so by the time OpenSession arrives the caller is known.
    auto collections = call(secretsBusName, servicePath, propertiesInterface, "Get",
                            g_variant_new("(ss)", serviceInterface, "Collections"), "(v)");
    if (!collections) return std::unexpected(collections.error());

    // The one algorithm offered; a service that refuses it gets no second
    // request, so no secret can ever cross the bus in the clear.
    auto exchange = secret_session::KeyExchange::start();
    if (!exchange) return std::unexpected(exchange.error());
    const std::vector<std::uint8_t>& ours = exchange->publicValue();
    const std::string algorithm(transferAlgorithm);
    GVariant* input = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, ours.data(), ours.size(), 1);
    auto reply = call(secretsBusName, servicePath, serviceInterface, "OpenSession",
                      g_variant_new("(sv)", algorithm.c_str(), input), "(vo)");
    if (!reply) {
        return std::unexpected(StoreFailure{StoreFailureKind::serviceFailed,
                                            "the secret service did not accept the encrypted transfer session " +
                                                algorithm + ": " + reply.error().description});
    }
    GVariant* rawOutput = nullptr;
    const gchar* sessionPath = nullptr;
    g_variant_get(reply->get(), "(v&o)", &rawOutput, &sessionPath);
    VariantPtr output(rawOutput);
    if (!g_variant_is_of_type(output.get(), G_VARIANT_TYPE_BYTESTRING) || std::string_view(sessionPath) == noObject) {
        return std::unexpected(StoreFailure{StoreFailureKind::serviceFailed,
                                            "the secret service answered the transfer session with no public value"});
    }
    gsize length = 0;
    const auto* theirs = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(output.get(), &length, 1));
    auto cipher = exchange->finish(std::span<const std::uint8_t>(theirs, length));
    if (!cipher) return std::unexpected(cipher.error());
    session_ = sessionPath;
    cipher_.emplace(std::move(*cipher));
    return {};
}

Connection::~Connection() = default;

Outcome<VariantPtr> Connection::call(const char* destination, const std::string& path, const char* interface,
                                     const char* method, GVariant* parameters, const char* replyType) {
    GError* rawError = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus_.get(), destination, path.c_str(), interface, method, parameters,
                                                  G_VARIANT_TYPE(replyType), G_DBUS_CALL_FLAGS_NONE, busTimeoutMs,
                                                  nullptr, &rawError);
    ErrorPtr error(rawError);
    if (!reply) {
        return std::unexpected(
            failureOf(StoreFailureKind::serviceFailed, error.get(), std::string(method) + " failed"));
    }
    return VariantPtr(reply);
}

Outcome<SearchResult> Connection::searchService(const Attributes& attributes) {
    auto reply = call(secretsBusName, servicePath, serviceInterface, "SearchItems",
                      g_variant_new("(@a{ss})", attributesVariant(attributes)), "(aoao)");
    if (!reply) return std::unexpected(reply.error());
    VariantPtr unlocked(g_variant_get_child_value(reply->get(), 0));
    VariantPtr locked(g_variant_get_child_value(reply->get(), 1));
    return SearchResult{pathsOf(unlocked.get()), pathsOf(locked.get())};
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
    auto reply =
        call(secretsBusName, servicePath, serviceInterface, "ReadAlias", g_variant_new("(s)", name.c_str()), "(o)");
    if (!reply) return std::unexpected(reply.error());
    const gchar* path = nullptr;
    g_variant_get(reply->get(), "(&o)", &path);
    if (std::string_view(path) == noObject) return std::optional<std::string>();
    return std::optional<std::string>(path);
}

Outcome<bool> Connection::isLocked(const std::string& collection) {
    auto reply = call(secretsBusName, collection, propertiesInterface, "Get",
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
    auto reply =
        call(secretsBusName, servicePath, serviceInterface, "Unlock", g_variant_new("(^ao)", objects), "(aoo)");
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
        const guint subscription =
            g_dbus_connection_signal_subscribe(bus_.get(), owner.c_str(), promptInterface, "Completed", path.c_str(),
                                               nullptr, G_DBUS_SIGNAL_FLAGS_NONE, onPromptCompleted, &wait, nullptr);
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
        return std::unexpected(StoreFailure{StoreFailureKind::serviceFailed,
                                            "the secret service left the bus before the prompt completed"});
    }
    if (!wait.validSignal) {
        return std::unexpected(
            StoreFailure{StoreFailureKind::serviceFailed, "the prompt completed with a malformed signal"});
    }
    if (wait.dismissed) return std::unexpected(StoreFailure{StoreFailureKind::noAccess, "the prompt was dismissed"});
    return std::move(wait.result);
}

Outcome<SecureBytes> Connection::getSecret(const std::string& item) {
    auto reply =
        call(secretsBusName, item, itemInterface, "GetSecret", g_variant_new("(o)", session_.c_str()), "((oayays))");
    if (!reply) return std::unexpected(reply.error());
    const gchar* sessionPath = nullptr;
    GVariant* rawParameters = nullptr;
    GVariant* rawValue = nullptr;
    g_variant_get(reply->get(), "((&o@ay@ay&s))", &sessionPath, &rawParameters, &rawValue, nullptr);
    VariantPtr parameters(rawParameters);
    VariantPtr value(rawValue);
    if (session_ != sessionPath) {
        return std::unexpected(StoreFailure{StoreFailureKind::serviceFailed,
                                            "the secret for " + item + " arrived in another transfer session"});
    }
    gsize ivLength = 0;
    gsize valueLength = 0;
    const auto* iv = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(parameters.get(), &ivLength, 1));
    const auto* bytes = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(value.get(), &valueLength, 1));
    auto plain = cipher_->decrypt(std::span<const std::uint8_t>(iv, ivLength),
                                  std::span<const std::uint8_t>(bytes, valueLength));
    if (!plain) {
        return std::unexpected(
            StoreFailure{StoreFailureKind::serviceFailed,
                         "cannot decrypt the secret received for " + item + ": " + plain.error().description});
    }
    return std::move(*plain);
}

Outcome<VariantPtr> Connection::encodeSecret(std::string_view value, std::string_view contentType) {
    auto encrypted = cipher_->encrypt(value);
    if (!encrypted) return std::unexpected(encrypted.error());
    const std::string type(contentType);
    GVariant* iv = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, encrypted->iv.data(), encrypted->iv.size(), 1);
    GVariant* bytes =
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, encrypted->ciphertext.data(), encrypted->ciphertext.size(), 1);
    return VariantPtr(g_variant_ref_sink(g_variant_new("(o@ay@ays)", session_.c_str(), iv, bytes, type.c_str())));
}

Outcome<void> Connection::setSecret(const std::string& item, const VariantPtr& secret) {
    auto reply =
        call(secretsBusName, item, itemInterface, "SetSecret", g_variant_new("(@(oayays))", secret.get()), "()");
    if (!reply) return std::unexpected(reply.error());
    return {};
}

Outcome<std::string> Connection::createItem(const std::string& collection, const std::string& label,
                                            const Attributes& attributes, const VariantPtr& secret) {
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Item.Label",
                          g_variant_new_string(label.c_str()));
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
