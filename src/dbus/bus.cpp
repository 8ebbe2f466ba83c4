#include "dbus/bus.hpp"

#include "core/owned.hpp"
#include "core/utf8.hpp"
#include "dbus/bus_room.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <memory>

namespace korvane::dbus {

namespace {

// A source that is let go is taken off its context as well.
void destroySource(GSource* source) {
    g_source_destroy(source);
    g_source_unref(source);
}
using SourcePtr = Owned<GSource, destroySource>;

// One line of valid UTF-8 from a GError, or `fallback` when there is none.
BusFailure failureOf(const GError* error, std::string_view fallback) {
    if (error == nullptr || error->message == nullptr) return BusFailure{std::string(fallback)};
    std::string text = toValidUtf8(error->message);
    std::replace_if(
        text.begin(), text.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
    return BusFailure{std::move(text)};
}

// What the set-up's callback hands over. The callback holds a reference of
// its own: when the opener stops waiting at its deadline, GIO's task may still
// end later and run the callback then.
struct ConnectWait {
    bool finished = false;
    ObjectPtr<GDBusConnection> connection;
    ErrorPtr error;
};
using SharedConnectWait = std::shared_ptr<ConnectWait>;

void onConnected(GObject*, GAsyncResult* result, gpointer data) {
    const std::unique_ptr<SharedConnectWait> wait(static_cast<SharedConnectWait*>(data));
    GError* error = nullptr;
    (*wait)->connection.reset(g_dbus_connection_new_for_address_finish(result, &error));
    (*wait)->error.reset(error);
    (*wait)->finished = true;
}

// The end of the set-up's time: GIO is asked to stop, and the wait stops.
struct ConnectDeadline {
    GCancellable* cancellable;
    bool passed = false;
};

gboolean onConnectDeadline(gpointer data) {
    auto* deadline = static_cast<ConnectDeadline*>(data);
    deadline->passed = true;
    g_cancellable_cancel(deadline->cancellable);
    return G_SOURCE_REMOVE;
}

}  // namespace

std::string sessionBusSocketPath(std::string_view runUserDirectory, unsigned uid) {
    std::string path(runUserDirectory);
    path += '/';
    path += std::to_string(uid);
    path += "/bus";
    return path;
}

std::string unixSocketAddress(std::string_view socketPath) {
    const std::string path(socketPath);
    const CharPtr escaped(g_dbus_address_escape_value(path.c_str()));
    return "unix:path=" + std::string(escaped.get());
}

bool isSessionBusSocket(const std::string& path, const SocketRule& rule) {
    struct stat status {};
    const int found = rule.followLinks ? stat(path.c_str(), &status) : lstat(path.c_str(), &status);
    return found == 0 && S_ISSOCK(status.st_mode) && (!rule.owner || status.st_uid == *rule.owner);
}

BusOutcome<BusConnection> BusConnection::open(const std::string& address) {
    // Before GLib's first descriptor, thread or allocation of the connection.
    if (auto missing = missingBusRoom()) return std::unexpected(BusFailure{std::string(*missing)});
    if (!g_dbus_is_address(address.c_str()))
        return std::unexpected(BusFailure{"not a D-Bus address: " + toValidUtf8(address)});
    // GIO bounds neither the socket's authentication nor the wait for the
    // bus's answers, and it sends Hello without the cancellable and with a
    // time-out of its own, in a thread that may never start. So the set-up
    // runs in a private main context, and the wait there ends busTimeoutMs
    // after it began, whether or not GIO's task has ended by then. A task
    // left behind keeps the context and the callback's share of the result;
    // it ends on its own, and a connection it still makes is released with
    // that share.
    ObjectPtr<GCancellable> cancellable(g_cancellable_new());
    const auto wait = std::make_shared<ConnectWait>();
    ConnectDeadline deadline{cancellable.get()};
    MainContextPtr madeIn;
    {
        MainContextGuard context;
        madeIn.reset(g_main_context_ref(context.get()));
        const SourcePtr timer(g_timeout_source_new(static_cast<guint>(busTimeoutMs)));
        g_source_set_callback(timer.get(), onConnectDeadline, &deadline, nullptr);
        g_source_attach(timer.get(), context.get());
        g_dbus_connection_new_for_address(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, cancellable.get(), onConnected, new SharedConnectWait(wait));
        while (!wait->finished && !deadline.passed) g_main_context_iteration(context.get(), TRUE);
    }
    if (wait->connection) return BusConnection(std::move(wait->connection), std::move(madeIn));
    if (deadline.passed) {
        return std::unexpected(
            BusFailure{"the session bus did not answer within " + std::to_string(busTimeoutMs / 1000) + " seconds"});
    }
    return std::unexpected(failureOf(wait->error.get(), "cannot connect to the session bus"));
}

BusConnection::~BusConnection() {
    // Closing drops what is still queued; nothing is waited for.
    if (connection_) g_dbus_connection_close_sync(connection_.get(), nullptr, nullptr);
}

SignalSubscription::SignalSubscription(const BusConnection& bus, const char* sender, const char* interface,
                                       const char* member, const char* path, GDBusSignalCallback callback,
                                       gpointer data)
    : connection_(G_DBUS_CONNECTION(g_object_ref(bus.get()))),
      id_(g_dbus_connection_signal_subscribe(connection_.get(), sender, interface, member, path, nullptr,
                                             G_DBUS_SIGNAL_FLAGS_NONE, callback, data, nullptr)) {}

SignalSubscription::~SignalSubscription() { g_dbus_connection_signal_unsubscribe(connection_.get(), id_); }

NameWatch::NameWatch(const BusConnection& bus, const char* name, GBusNameVanishedCallback onVanished, gpointer data)
    : id_(g_bus_watch_name_on_connection(bus.get(), name, G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr, onVanished, data,
                                         nullptr)) {}

NameWatch::~NameWatch() { g_bus_unwatch_name(id_); }

bool signatureMatches(std::string_view actual, std::string_view expected) {
    if (actual == expected) return true;
    return actual.size() == expected.size() + 2 && actual.front() == '(' && actual.back() == ')' &&
           actual.substr(1, expected.size()) == expected;
}

BusOutcome<VariantPtr> callMethod(const BusConnection& bus, const MethodCall& call, GVariant* body,
                                  std::string_view expectedBody, SignatureRule rule) {
    // Whatever happens below, a floating body is consumed exactly once.
    const VariantPtr parameters(body ? g_variant_ref_sink(body) : nullptr);
    const std::string path(call.path);
    if (!g_dbus_is_name(call.destination) || !g_variant_is_object_path(path.c_str()))
        return std::unexpected(BusFailure{std::string(call.method) + ": not a bus name or object path"});
    const std::string tuple = "(" + std::string(expectedBody) + ")";
    GError* rawError = nullptr;
    VariantPtr reply(g_dbus_connection_call_sync(bus.get(), call.destination, path.c_str(), call.interface, call.method,
                                                 parameters.get(),
                                                 rule == SignatureRule::exact ? G_VARIANT_TYPE(tuple.c_str()) : nullptr,
                                                 G_DBUS_CALL_FLAGS_NONE, busTimeoutMs, nullptr, &rawError));
    const ErrorPtr error(rawError);
    if (!reply) return std::unexpected(failureOf(error.get(), std::string(call.method) + " failed"));
    if (rule == SignatureRule::exact) return reply;
    return unwrapReply(std::move(reply), call.method, expectedBody);
}

BusOutcome<VariantPtr> unwrapReply(VariantPtr reply, std::string_view method, std::string_view expectedBody) {
    // The reply is the tuple of the body's values; its type string without
    // the outer parentheses is the body signature.
    const std::string_view replyTuple = g_variant_get_type_string(reply.get());
    const std::string_view signature = replyTuple.substr(1, replyTuple.size() - 2);
    if (!signatureMatches(signature, expectedBody)) {
        return std::unexpected(BusFailure{std::string(method) + " returned the signature " + std::string(signature) +
                                          ", not " + std::string(expectedBody)});
    }
    if (signature == expectedBody) return reply;
    // The body is one structure holding the expected values.
    return VariantPtr(g_variant_get_child_value(reply.get(), 0));
}

BusOutcome<std::string> queryNameOwner(const BusConnection& bus, const char* name, SignatureRule rule) {
    auto body = callMethod(bus, {busDaemonName, busDaemonPath, busDaemonInterface, "GetNameOwner"},
                           g_variant_new("(s)", name), "s", rule);
    if (!body) return std::unexpected(body.error());
    const VariantPtr owner(g_variant_get_child_value(body->get(), 0));
    return std::string(g_variant_get_string(owner.get(), nullptr));
}

}  // namespace korvane::dbus
