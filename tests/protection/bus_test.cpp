// The bus probes and the record lookup against a stand-in message bus. A
// real dbus-daemon cannot be made to answer its own methods with another
// body signature, and it routes a call for the well-known name to the
// owner, so it would hide where a call was addressed; the stand-in answers
// Hello itself and every other call from the test's table, and records the
// calls it saw.
#include "korvane_protection/bus.hpp"
#include "scratch.hpp"

#include <gio/gio.h>

#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace korvane::protection {
namespace {

using dbus::unixSocketAddress;
using testing::Scratch;

struct SeenCall {
    std::string destination, path, interface, member, signature;
    std::uint32_t flags = 0;
    std::string firstString;                          // a body that starts with a string
    std::map<std::string, std::string> attributes;    // a body of one a{ss}
};

// Listens on a unix socket in a scratch directory and runs its own GLib main context on a private
// thread. It answers Hello itself and every other call through responder_, recording each such
// call.
class StandInBus {
public:
    // The body of the reply to a call, in GVariant text form ("(@ao [], @ao [])"),
    // or "" for an error reply.
    using Responder = std::function<std::string(const SeenCall&)>;

    // The context is the thread default only while the server is created, so the server's sources
    // attach to it and not to the test thread's context. It is popped before the loop thread
    // pushes it.
    explicit StandInBus(Responder responder) : responder_(std::move(responder)) {
        context_ = g_main_context_new();
        loop_ = g_main_loop_new(context_, FALSE);
        g_main_context_push_thread_default(context_);
        gchar* guid = g_dbus_generate_guid();
        GError* error = nullptr;
        const std::string listen = "unix:path=" + scratch_.path("bus");
        server_ = g_dbus_server_new_sync(listen.c_str(), G_DBUS_SERVER_FLAGS_NONE, guid, nullptr, nullptr, &error);
        g_free(guid);
        g_main_context_pop_thread_default(context_);
        // On failure no thread is started. The destructor copes with a null server and a thread
        // that cannot be joined.
        if (server_ == nullptr) {
            ADD_FAILURE() << "stand-in bus: " << error->message;
            g_error_free(error);
            return;
        }
        g_signal_connect(server_, "new-connection", G_CALLBACK(&StandInBus::onConnection), this);
        g_dbus_server_start(server_);
        thread_ = std::thread([this] {
            g_main_context_push_thread_default(context_);
            g_main_loop_run(loop_);
            g_main_context_pop_thread_default(context_);
        });
    }

    StandInBus(const StandInBus&) = delete;
    StandInBus& operator=(const StandInBus&) = delete;

    // Stops accepting connections, ends the loop and joins its thread, and only then closes and
    // releases the connections and the server.
    ~StandInBus() {
        if (server_ != nullptr) g_dbus_server_stop(server_);
        // Quit from inside the loop, so a loop that has not started yet
        // still ends.
        g_main_context_invoke(
            context_,
            [](gpointer loop) {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
            },
            loop_);
        if (thread_.joinable()) thread_.join();
        for (GDBusConnection* connection : connections_) {
            g_dbus_connection_close_sync(connection, nullptr, nullptr);
            g_object_unref(connection);
        }
        if (server_ != nullptr) g_object_unref(server_);
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
    }

    std::string address() const { return unixSocketAddress(scratch_.path("bus")); }

    // Returns a copy under the lock, because filter appends from connection worker threads.
    std::vector<SeenCall> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }

    // Tests clear the record before each case, so calls() then holds only that case's calls.
    void clear() {
        std::lock_guard lock(mutex_);
        calls_.clear();
    }

private:
    // Runs on the loop thread. The extra reference keeps the connection alive until the destructor
    // closes it, and returning TRUE claims the connection for the server.
    static gboolean onConnection(GDBusServer*, GDBusConnection* connection, gpointer self) {
        auto* bus = static_cast<StandInBus*>(self);
        g_object_ref(connection);
        bus->connections_.push_back(connection);
        g_dbus_connection_add_filter(connection, &StandInBus::filter, bus, nullptr);
        return TRUE;
    }

    // Runs on the connection's worker thread.
    static GDBusMessage* filter(GDBusConnection* connection, GDBusMessage* message, gboolean incoming, gpointer self) {
        // Outgoing messages and anything that is not a method call pass through unchanged.
        if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return message;
        auto* bus = static_cast<StandInBus*>(self);
        SeenCall call;
        auto text = [](const char* s) { return std::string(s != nullptr ? s : ""); };
        call.destination = text(g_dbus_message_get_destination(message));
        call.path = text(g_dbus_message_get_path(message));
        call.interface = text(g_dbus_message_get_interface(message));
        call.member = text(g_dbus_message_get_member(message));
        call.signature = text(g_dbus_message_get_signature(message));
        call.flags = static_cast<std::uint32_t>(g_dbus_message_get_flags(message));
        // Only the first body value is inspected. A string fills firstString and an a{ss}
        // dictionary fills attributes.
        if (GVariant* body = g_dbus_message_get_body(message); body != nullptr && g_variant_n_children(body) > 0) {
            GVariant* first = g_variant_get_child_value(body, 0);
            if (g_variant_is_of_type(first, G_VARIANT_TYPE_STRING)) {
                call.firstString = g_variant_get_string(first, nullptr);
            } else if (g_variant_is_of_type(first, G_VARIANT_TYPE("a{ss}"))) {
                GVariantIter iter;
                g_variant_iter_init(&iter, first);
                const char* key = nullptr;
                const char* value = nullptr;
                while (g_variant_iter_next(&iter, "{&s&s}", &key, &value)) call.attributes[key] = value;
            }
            g_variant_unref(first);
        }

        std::string answer;
        // Hello is answered without being recorded, so calls() lists only calls made by the code
        // under test.
        if (call.member == "Hello") {
            answer = "(':1.1',)";
        } else {
            // The responder runs while the lock is held, so it must not call calls() or clear(),
            // which lock the same mutex.
            std::lock_guard lock(bus->mutex_);
            bus->calls_.push_back(call);
            answer = bus->responder_(call);
        }
        GDBusMessage* reply = nullptr;
        // An empty answer, or one that g_variant_parse cannot read, becomes an
        // org.freedesktop.DBus.Error.Failed reply.
        GVariant* body = answer.empty() ? nullptr : g_variant_parse(nullptr, answer.c_str(), nullptr, nullptr, nullptr);
        if (body != nullptr) {
            reply = g_dbus_message_new_method_reply(message);
            g_dbus_message_set_body(reply, body);
        } else {
            reply = g_dbus_message_new_method_error(message, "org.freedesktop.DBus.Error.Failed", "stand-in failure");
        }
        g_dbus_connection_send_message(connection, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
        g_object_unref(reply);
        // Returning nullptr drops the incoming message from normal dispatch. The filter owns it at
        // that point, hence the unref.
        g_object_unref(message);
        return nullptr;
    }

    Scratch scratch_;
    Responder responder_;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    GDBusServer* server_ = nullptr;
    std::thread thread_;
    std::vector<GDBusConnection*> connections_;
    std::mutex mutex_;
    std::vector<SeenCall> calls_;
};

TEST(BusProbes, QueriesAndReplySignatures) {
    std::string answer;
    // answer is captured by reference, and each case sets it before making its query.
    StandInBus standIn([&](const SeenCall&) { return answer; });
    auto bus = BusConnection::open(standIn.address());
    ASSERT_TRUE(bus);

    struct OwnerCase {
        std::string reply;
        std::optional<std::string> owner;
    } owners[] = {
        {"(':1.42',)", ":1.42"},
        {"((':1.42',),)", ":1.42"},        // one structure holding the string
        {"('not a unique name',)", "not a unique name"},
        {"(objectpath '/org/x',)", std::nullopt},
        {"(':1.42', ':1.43')", std::nullopt},
        {"", std::nullopt},                // error reply
    };
    // The owner is accepted from one string, or from a structure wrapping one string, even if it
    // is not a unique name. Any other shape, or an error, gives nullopt, and each query is exactly
    // one GetNameOwner call to the bus itself.
    for (const auto& c : owners) {
        SCOPED_TRACE(c.reply);
        standIn.clear();
        answer = c.reply;
        EXPECT_EQ(queryNameOwner(*bus), c.owner);
        const auto calls = standIn.calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].destination, "org.freedesktop.DBus");
        EXPECT_EQ(calls[0].path, "/org/freedesktop/DBus");
        EXPECT_EQ(calls[0].interface, "org.freedesktop.DBus");
        EXPECT_EQ(calls[0].member, "GetNameOwner");
        EXPECT_EQ(calls[0].signature, "s");
        EXPECT_EQ(calls[0].firstString, "org.freedesktop.secrets");
        EXPECT_EQ(calls[0].flags, 0u);
    }

    struct CredentialCase {
        std::string reply;
        std::expected<std::uint32_t, ReasonCode> value;
    } credentials[] = {
        {"(uint32 1000,)", 1000u},
        {"((uint32 4294967295,),)", 4294967295u},
        {"('1000',)", std::unexpected(storage::metadataUnavailable)},
        {"(int32 1000,)", std::unexpected(storage::metadataUnavailable)},
        {"(uint32 1, uint32 2)", std::unexpected(storage::metadataUnavailable)},
        {"", std::unexpected(storage::metadataUnavailable)},
    };
    // Both credential methods must accept only a uint32, bare or wrapped in one structure, up to
    // 4294967295. Any other reply maps to metadataUnavailable.
    for (const char* method : {"GetConnectionUnixProcessID", "GetConnectionUnixUser"}) {
        for (const auto& c : credentials) {
            SCOPED_TRACE(std::string(method) + " " + c.reply);
            standIn.clear();
            answer = c.reply;
            EXPECT_EQ(queryConnectionCredential(*bus, method, "odd name"), c.value);
            const auto calls = standIn.calls();
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_EQ(calls[0].destination, "org.freedesktop.DBus");
            EXPECT_EQ(calls[0].member, method);
            EXPECT_EQ(calls[0].signature, "s");
            EXPECT_EQ(calls[0].firstString, "odd name");
        }
    }
}

const std::string login = "/org/freedesktop/secrets/collection/login";
const std::string owner = ":1.7";
const std::string secretName = "dev:agentToken";

// Renders a lookup result as one string: the reason code on error, otherwise the item (or "none")
// followed by " in " and the collection.
std::string describe(const std::expected<RecordLocation, ReasonCode>& result) {
    if (!result) return std::string(result.error());
    return result->item.value_or("none") + " in " + result->collection;
}

TEST(SecretRecordLookup, CallsAndResults) {
    // Replies by call; "" is an error reply.
    struct Case {
        const char* what;
        bool withName;
        std::string search;      // Service.SearchItems
        std::string alias;       // ReadAlias
        std::string inDefault;   // Collection.SearchItems
        std::string result;              // as `describe` writes it
        std::vector<std::string> calls;  // members in order, "Collection." marking the collection search
    } cases[] = {
        {"one unlocked match",
         true,
         "([objectpath '/org/freedesktop/secrets/collection/other/7'], @ao [])",
         "",
         "",
         "/org/freedesktop/secrets/collection/other/7 in /org/freedesktop/secrets/collection/other",
         {"SearchItems"}},
        {"one locked match",
         true,
         "(@ao [], [objectpath '/org/freedesktop/secrets/collection/other/7'])",
         "",
         "",
         "/org/freedesktop/secrets/collection/other/7 in /org/freedesktop/secrets/collection/other",
         {"SearchItems"}},
        {"wrapped search reply", true, "((@ao [], [objectpath '/a/b/3']),)", "", "", "/a/b/3 in /a/b", {"SearchItems"}},
        {"item below the root", true, "([objectpath '/7'], @ao [])", "", "", "/7 in ", {"SearchItems"}},
        {"unlocked and locked match",
         true,
         "([objectpath '/a/1'], [objectpath '/b/2'])",
         "",
         "",
         std::string(storage::ambiguous),
         {"SearchItems"}},
        {"found in the default collection",
         true,
         "(@ao [], @ao [])",
         "(objectpath '" + login + "',)",
         "([objectpath '/org/freedesktop/secrets/collection/elsewhere/2'],)",
         "/org/freedesktop/secrets/collection/elsewhere/2 in " + login,
         {"SearchItems", "ReadAlias", "Collection.SearchItems"}},
        {"no match anywhere",
         true,
         "(@ao [], @ao [])",
         "(objectpath '" + login + "',)",
         "(@ao [],)",
         "none in " + login,
         {"SearchItems", "ReadAlias", "Collection.SearchItems"}},
        {"two in the default collection",
         true,
         "(@ao [], @ao [])",
         "(objectpath '" + login + "',)",
         "([objectpath '" + login + "/1', '" + login + "/2'],)",
         std::string(storage::ambiguous),
         {"SearchItems", "ReadAlias", "Collection.SearchItems"}},
        {"no default collection",
         true,
         "(@ao [], @ao [])",
         "(objectpath '/',)",
         "",
         std::string(storage::defaultMissing),
         {"SearchItems", "ReadAlias"}},
        {"search fails", true, "", "", "", std::string(storage::metadataUnavailable), {"SearchItems"}},
        {"search answers one array",
         true,
         "(@ao [],)",
         "",
         "",
         std::string(storage::metadataUnavailable),
         {"SearchItems"}},
        {"alias answers a string",
         true,
         "(@ao [], @ao [])",
         "('" + login + "',)",
         "",
         std::string(storage::metadataUnavailable),
         {"SearchItems", "ReadAlias"}},
        {"collection search fails",
         true,
         "(@ao [], @ao [])",
         "(objectpath '" + login + "',)",
         "",
         std::string(storage::metadataUnavailable),
         {"SearchItems", "ReadAlias", "Collection.SearchItems"}},
        {"no name", false, "", "(objectpath '" + login + "',)", "", "none in " + login, {"ReadAlias"}},
        {"no name, wrapped alias",
         false,
         "",
         "((objectpath '" + login + "',),)",
         "",
         "none in " + login,
         {"ReadAlias"}},
        {"no name, no default collection",
         false,
         "",
         "(objectpath '/',)",
         "",
         std::string(storage::defaultMissing),
         {"ReadAlias"}},
    };

    // Points at the running case, so the responder can pick that case's reply for each call.
    const Case* current = nullptr;
    StandInBus standIn([&](const SeenCall& call) {
        if (call.member == "ReadAlias") return current->alias;
        // ReadAlias gets the alias reply. Calls on the Collection interface get the
        // default-collection reply, and everything else gets the service search reply.
        return call.interface == "org.freedesktop.Secret.Collection" ? current->inDefault : current->search;
    });
    auto bus = BusConnection::open(standIn.address());
    ASSERT_TRUE(bus);

    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        current = &c;
        standIn.clear();
        // Without a name, the lookup only reads the default alias, and the item is reported as
        // none.
        const auto name = c.withName ? std::optional<std::string>(secretName) : std::nullopt;
        EXPECT_EQ(describe(lookupSecretRecord(*bus, owner, name)), c.result);

        std::vector<std::string> members;
        for (const auto& call : standIn.calls()) {
            // Each call must go to the owner's unique name, which is passed in to the lookup.
            EXPECT_EQ(call.destination, owner);  // never the well-known name
            EXPECT_EQ(call.flags, 0u);
            if (call.member == "ReadAlias") {
                EXPECT_EQ(call.path, "/org/freedesktop/secrets");
                EXPECT_EQ(call.interface, "org.freedesktop.Secret.Service");
                EXPECT_EQ(call.signature, "s");
                EXPECT_EQ(call.firstString, "default");
                members.push_back(call.member);
            } else if (call.interface == "org.freedesktop.Secret.Collection") {
                // The collection search goes to the path the alias returned, and carries no
                // "target" attribute.
                EXPECT_EQ(call.path, login);
                EXPECT_EQ(call.signature, "a{ss}");
                EXPECT_EQ(call.attributes, (std::map<std::string, std::string>{{"service", "local.veltra.korvane-cli"},
                                                                               {"username", secretName}}));
                members.push_back("Collection." + call.member);
            } else {
                EXPECT_EQ(call.path, "/org/freedesktop/secrets");
                EXPECT_EQ(call.interface, "org.freedesktop.Secret.Service");
                EXPECT_EQ(call.signature, "a{ss}");
                // The service-wide search adds "target" set to "default" to the same service and
                // username attributes.
                EXPECT_EQ(call.attributes, (std::map<std::string, std::string>{{"service", "local.veltra.korvane-cli"},
                                                                               {"username", secretName},
                                                                               {"target", "default"}}));
                members.push_back(call.member);
            }
        }
        // The members must appear in the case's order. A case that fails early must stop before
        // the later calls.
        EXPECT_EQ(members, c.calls);
    }
}

}  // namespace
}  // namespace korvane::protection
