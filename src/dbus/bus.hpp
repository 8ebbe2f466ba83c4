#pragma once

// The message-bus layer of both Linux programs: the session bus socket rule,
// one bounded connection set-up, and one method call with its reply
// signature check. korvane-tpm's Secret Service client and the
// storage-protection diagnostics reach the bus only through this.

#include "dbus/glib_support.hpp"
#include "dbus/secret_service_names.hpp"
#include "dbus/session_bus_path.hpp"

#include <gio/gio.h>
#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::dbus {

// How long setting up a connection, and each method call, may take: GDBus's
// own default call time-out. A bus or a service that takes the socket and
// never answers ends the step as a failure after this long, never a hang.
// Only a Secret Service prompt waits for the user without a limit, and it
// too ends when the connection closes.
inline constexpr int busTimeoutMs = 25000;

// The address text "unix:path={}" of a socket path, the path escaped as the
// D-Bus address syntax requires.
std::string unixSocketAddress(std::string_view socketPath);

// What the session bus socket check asks of the path.
struct SocketRule {
    // Follow a symbolic link to the socket (korvane-tpm), or judge the path
    // itself, so that a link is refused (the diagnostics).
    bool followLinks = true;
    // The user that must own the socket, if any.
    std::optional<uid_t> owner;
};

// Whether `path` is a socket under `rule`.
bool isSessionBusSocket(const std::string& path, const SocketRule& rule);

// A failure of a bus step in the client's own words: one line of valid UTF-8.
struct BusFailure {
    std::string description;
};

template <typename T>
using BusOutcome = std::expected<T, BusFailure>;

// The one connection of an operation; closed and released by its destructor.
class BusConnection {
public:
    // Connects to the message bus at a D-Bus address (authentication and
    // Hello included), within busTimeoutMs of the call, whatever GIO's
    // background task does meanwhile. A private connection, not GIO's
    // process-wide one.
    static BusOutcome<BusConnection> open(const std::string& address);

    BusConnection(BusConnection&& other) noexcept = default;
    BusConnection& operator=(BusConnection&&) = delete;
    BusConnection(const BusConnection&) = delete;
    BusConnection& operator=(const BusConnection&) = delete;
    ~BusConnection();

    GDBusConnection* get() const noexcept { return connection_.get(); }

    // The main context that the connection was made in. GDBus announces the
    // connection's closing there (the "closed" signal, and through it the
    // end of every name watch), so a wait that must end with the connection
    // waits in this context.
    GMainContext* context() const noexcept { return context_.get(); }

private:
    BusConnection(ObjectPtr<GDBusConnection> connection, MainContextPtr context)
        : connection_(std::move(connection)), context_(std::move(context)) {}
    ObjectPtr<GDBusConnection> connection_;
    MainContextPtr context_;
};

// A subscription to a signal on `bus` from `sender`, dispatched to
// `callback` with `data` in the thread-default main context of the moment it
// is made; the destructor unsubscribes. `data` must outlive the owner, and
// that context should be iterated after it (MainContextGuard does so on its
// way out), so that what GDBus still queued for the subscription is dropped.
class SignalSubscription {
public:
    SignalSubscription(const BusConnection& bus, const char* sender, const char* interface, const char* member,
                       const char* path, GDBusSignalCallback callback, gpointer data);
    SignalSubscription(const SignalSubscription&) = delete;
    SignalSubscription& operator=(const SignalSubscription&) = delete;
    ~SignalSubscription();

private:
    ObjectPtr<GDBusConnection> connection_;
    guint id_;
};

// A watch of the owner of `name` on `bus` that calls `onVanished` with `data`
// (in the thread-default main context of the moment it is made) when the
// name has no owner or loses it, and when the connection closes; the
// destructor ends the watch. The same lifetime rules as for a
// SignalSubscription hold.
class NameWatch {
public:
    NameWatch(const BusConnection& bus, const char* name, GBusNameVanishedCallback onVanished, gpointer data);
    NameWatch(const NameWatch&) = delete;
    NameWatch& operator=(const NameWatch&) = delete;
    ~NameWatch();

private:
    guint id_;
};

// How a reply's body signature is compared with the expected one.
enum class SignatureRule {
    // Equal only; the mismatch is described in GDBus's words (korvane-tpm).
    exact,
    // Equal, or equal once one enclosing structure is taken away from the
    // reply's (the diagnostics, as the D-Bus client usually compares).
    allowWrapped,
};

// Whether a body signature `actual` is accepted for `expected` under the
// wrapped rule.
bool signatureMatches(std::string_view actual, std::string_view expected);

// One method call: destination, object path, interface and member.
struct MethodCall {
    const char* destination;
    std::string_view path;
    const char* interface;
    const char* method;
};

// The body of a reply under the wrapped rule: `reply` (the tuple of the
// body's values) itself when its body signature is `expectedBody`, the tuple
// inside it when the body is one structure holding those values, and a
// failure naming `method` for any other signature.
BusOutcome<VariantPtr> unwrapReply(VariantPtr reply, std::string_view method, std::string_view expectedBody);

// Sends `call` with `body` (floating references are sunk; nullptr for no
// arguments) and waits at most busTimeoutMs for the reply: GDBus's time-out
// of the call runs in the call's own main context, which the wait iterates,
// so it ends the wait whatever the connection's thread does. The result is the
// tuple of the body's values, with `expectedBody` (a body signature, "aoao")
// as its type; an enclosing structure that the wrapped rule accepted is
// already taken away. An error reply, a time-out, a closed connection or
// another signature are failures.
BusOutcome<VariantPtr> callMethod(const BusConnection& bus, const MethodCall& call, GVariant* body,
                                  std::string_view expectedBody, SignatureRule rule);

// The unique name of the connection that owns the well-known `name` now
// ("GetNameOwner").
BusOutcome<std::string> queryNameOwner(const BusConnection& bus, const char* name, SignatureRule rule);

}  // namespace korvane::dbus
