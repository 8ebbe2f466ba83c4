// A test Secret Service provider: a small stand-in that serves only the
// calls the diagnostics make (Service.SearchItems, Service.ReadAlias,
// Collection.SearchItems) from a fixed item table given on the command
// line, and can change its state after a chosen call so the diagnostics'
// re-checks can be exercised. It is loaded by test_provider_main.cpp, which
// is what gets bound over the daemon's path.
//
//   test_provider --version
//   test_provider --bus ADDRESS --ready FILE [--alias PATH]
//                 [--item PATH USERNAME TARGET|- unlocked|locked]...
//                 [--wrap-replies] [--after-call N ACTION]
//                 [--replace-on-read FILE REPLACEMENT]
//   ACTION: restart | fail | stall | add-item PATH USERNAME TARGET|-
//   (stall: later calls are taken and never answered)
//
// "--replace-on-read" is a test hook for the keyring file: through a
// fanotify permission mark it holds up the first read of FILE (the reader
// has opened and checked it by then), moves REPLACEMENT over FILE, and then
// lets the read go on, so a later opening finds another file.

#include <gio/gio.h>
#include <fcntl.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr const char* introspection = R"(
<node>
  <interface name="org.freedesktop.Secret.Service">
    <method name="SearchItems">
      <arg name="attributes" type="a{ss}" direction="in"/>
      <arg name="unlocked" type="ao" direction="out"/>
      <arg name="locked" type="ao" direction="out"/>
    </method>
    <method name="ReadAlias">
      <arg name="name" type="s" direction="in"/>
      <arg name="collection" type="o" direction="out"/>
    </method>
  </interface>
  <interface name="org.freedesktop.Secret.Collection">
    <method name="SearchItems">
      <arg name="attributes" type="a{ss}" direction="in"/>
      <arg name="results" type="ao" direction="out"/>
    </method>
  </interface>
</node>)";

// One search result: its object path, the attributes a query is compared against, and whether the
// service-level search lists it as locked.
struct Item {
    std::string path;
    std::map<std::string, std::string> attributes;
    bool locked = false;
};

// All mutable provider state, written while parsing arguments and afterwards only from handleCall
// and runAction; the fanotify thread captures its own copies and never touches it.
struct State {
    std::string address;
    // Collection path that ReadAlias returns for "default" and that gets the Collection interface;
    // --alias replaces it.
    std::string alias = "/org/freedesktop/secrets/collection/login";
    std::vector<Item> items;
    bool wrapReplies = false;
    // Call count at which runAction fires. -1 never matches because calls starts at 0 and only
    // grows, and 0 means the action is applied before the name is requested.
    long actionAfter = -1;
    // The verb followed by its arguments; only add-item carries three extra words.
    std::vector<std::string> action;
    long calls = 0;
    bool failing = false;
    bool stalling = false;
    // Invocations taken while stalling, each held with an extra reference; nothing in the provider
    // answers or releases them.
    std::vector<GDBusMethodInvocation*> unanswered;
    GDBusNodeInfo* node = nullptr;
    // Every connection opened so far, the original first; add-item registers new collections on
    // each of them.
    std::vector<GDBusConnection*> connections;
    // Connection and path pairs already registered, so repeated registerObjects calls (after
    // add-item, or for items sharing a collection) register no path twice.
    std::set<std::pair<GDBusConnection*, std::string>> registered;
};

State state;

// Text before the last slash, e.g. "/c/login/1" gives "/c/login"; a string with no slash comes
// back whole, because rfind returns npos and substr(0, npos) copies everything.
std::string parentOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

// Service and username attributes are always set; a target of "-" leaves the target attribute out,
// so a query that names a target will not match the item.
Item makeItem(const std::string& path, const std::string& username, const std::string& target, bool locked) {
    Item item{path, {{"service", "local.veltra.korvane-cli"}, {"username", username}}, locked};
    if (target != "-") item.attributes["target"] = target;
    return item;
}

// Every key/value pair of the a{ss} query must be present in the item with an equal value; extra
// item attributes are ignored, and an empty query matches every item.
bool matches(const Item& item, GVariant* query) {
    GVariantIter iter;
    g_variant_iter_init(&iter, query);
    const char* key = nullptr;
    const char* value = nullptr;
    while (g_variant_iter_next(&iter, "{&s&s}", &key, &value)) {
        auto found = item.attributes.find(key);
        if (found == item.attributes.end() || found->second != value) return false;
    }
    return true;
}

void registerObjects(GDBusConnection* connection);

void handleCall(GDBusConnection*, const gchar*, const gchar* path, const gchar* interface, const gchar* method,
                GVariant* parameters, GDBusMethodInvocation* invocation, gpointer);

// Only method calls are handled; the interfaces have no properties to get or set.
const GDBusInterfaceVTable vtable = {handleCall, nullptr, nullptr, {nullptr}};

// Skips text that is not a valid object path and paths already recorded for this connection.
// interfaceIndex follows the order of the introspection XML: 0 is Service, 1 is Collection.
void registerPath(GDBusConnection* connection, const std::string& path, int interfaceIndex) {
    if (!g_variant_is_object_path(path.c_str()) || !state.registered.insert({connection, path}).second) return;
    g_dbus_connection_register_object(connection, path.c_str(), state.node->interfaces[interfaceIndex], &vtable,
                                      nullptr, nullptr, nullptr);
}

// The service object sits at the set root, while the alias and each item's parent path get the
// Collection interface, so a collection search can reach every path an item lives under.
void registerObjects(GDBusConnection* connection) {
    registerPath(connection, "/org/freedesktop/secrets", 0);
    registerPath(connection, state.alias, 1);
    for (const auto& item : state.items) registerPath(connection, parentOf(item.path), 1);
}

// Opens a fresh connection that authenticates as a client and joins the bus. It registers the
// objects before the connection is returned and appended to the list; any failure ends the process
// with status 2.
GDBusConnection* connectBus() {
    GError* error = nullptr;
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        state.address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (connection == nullptr) {
        std::fprintf(stderr, "test provider: %s\n", error->message);
        std::exit(2);
    }
    registerObjects(connection);
    state.connections.push_back(connection);
    return connection;
}

// Asks the bus daemon to grant or release the secrets name. The reply is only checked for a
// transport or bus error, which ends the process; the result code inside it is not read.
void busCall(GDBusConnection* connection, const char* method) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
        std::strcmp(method, "RequestName") == 0 ? g_variant_new("(su)", "org.freedesktop.secrets", 4u)
                                                : g_variant_new("(s)", "org.freedesktop.secrets"),
        nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (reply == nullptr) {
        std::fprintf(stderr, "test provider: %s: %s\n", method, error->message);
        std::exit(2);
    }
    g_variant_unref(reply);
}

// Holds up the first read of `file`, moves `replacement` over it, then lets
// the read go on in the file that was opened.
void replaceOnRead(std::string file, std::string replacement) {
    // FAN_CLASS_CONTENT is needed for permission events. The mark covers this one file, and
    // FAN_ACCESS_PERM fires on reads, not on opens, so the reader has already opened the file by
    // the time it blocks.
    const int group = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC);
    if (group < 0 || fanotify_mark(group, FAN_MARK_ADD, FAN_ACCESS_PERM, AT_FDCWD, file.c_str()) != 0) {
        std::perror("test provider: fanotify");
        std::exit(2);
    }
    // The thread handles one event only: the first read stays blocked until the rename is done and
    // the allow response is written. The group is then closed, so later reads are not held.
    std::thread([group, file, replacement] {
        alignas(fanotify_event_metadata) char buffer[4096];
        // Blocks until the first read permission event; only the first event in the buffer is
        // used, and a failed or empty read ends the thread without any rename.
        const ssize_t got = read(group, buffer, sizeof buffer);
        if (got <= 0) return;
        auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
        // rename only swaps the directory entry. The descriptor the reader holds still refers to
        // the old file, so that read goes on in it, while a later open finds REPLACEMENT.
        rename(replacement.c_str(), file.c_str());
        fanotify_response response{event->fd, FAN_ALLOW};
        if (write(group, &response, sizeof response) < 0) std::perror("test provider: fanotify response");
        close(event->fd);
        close(group);
    }).detach();
}

// Applies the configured action. It runs only when actionAfter matched, and --after-call always
// sets the verb together with actionAfter, so action[0] exists.
void runAction() {
    const auto& action = state.action;
    if (action[0] == "restart") {
        // A new connection takes the name over: the service gets a new unique name.
        GDBusConnection* second = connectBus();
        // Releasing first frees the name, so the second connection's request can take it.
        busCall(state.connections.front(), "ReleaseName");
        busCall(second, "RequestName");
    } else if (action[0] == "fail") {
        state.failing = true;
    } else if (action[0] == "stall") {
        state.stalling = true;
    } else if (action[0] == "add-item") {
        // Added items are unlocked. Registering again adds the new parent collection on every
        // connection, and the registered set skips paths that are already there.
        state.items.push_back(makeItem(action[1], action[2], action[3], false));
        for (auto* connection : state.connections) registerObjects(connection);
    }
}

// With wrapping on, the body gets one more tuple around it, e.g. (ao) becomes ((ao)), so the reply
// no longer has the declared signature.
GVariant* reply(GVariant* body) {
    if (!state.wrapReplies) return body;
    GVariant* inner = body;
    return g_variant_new_tuple(&inner, 1);
}

void handleCall(GDBusConnection*, const gchar*, const gchar* path, const gchar* interface, const gchar* method,
                GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
    // Counted before anything else, so stalled and failed calls count too. A stalled call returns
    // before the actionAfter check, though.
    ++state.calls;
    GVariant* answer = nullptr;
    if (state.stalling) {
        // Returning without a reply leaves the caller waiting; the extra reference keeps the
        // invocation alive.
        state.unanswered.push_back(G_DBUS_METHOD_INVOCATION(g_object_ref(invocation)));
        return;
    }
    if (state.failing) {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "test failure");
    } else if (std::strcmp(method, "ReadAlias") == 0) {
        const char* name = nullptr;
        g_variant_get(parameters, "(&s)", &name);
        // Any alias name other than "default" resolves to the root path "/".
        const std::string path_ = std::strcmp(name, "default") == 0 ? state.alias : "/";
        answer = reply(g_variant_new("(o)", path_.c_str()));
    } else {
        // Both SearchItems variants take the attribute dictionary as their only argument.
        GVariant* query = g_variant_get_child_value(parameters, 0);
        const bool service = std::strcmp(interface, "org.freedesktop.Secret.Service") == 0;
        GVariantBuilder unlocked;
        GVariantBuilder locked;
        g_variant_builder_init(&unlocked, G_VARIANT_TYPE("ao"));
        g_variant_builder_init(&locked, G_VARIANT_TYPE("ao"));
        for (const auto& item : state.items) {
            // A service search sees every item; a collection search sees only items directly under
            // the called path.
            if (!matches(item, query) || (!service && parentOf(item.path) != path)) continue;
            // Locked items are split out only for the service reply; the collection reply lists
            // them among its results whatever their lock state.
            g_variant_builder_add(service && item.locked ? &locked : &unlocked, "o", item.path.c_str());
        }
        g_variant_unref(query);
        if (service) {
            answer = reply(g_variant_new("(aoao)", &unlocked, &locked));
        } else {
            // The locked builder was initialised, so it must be cleared even though the collection
            // reply does not use it.
            g_variant_builder_clear(&locked);
            answer = reply(g_variant_new("(ao)", &unlocked));
        }
    }
    // The action runs after the reply body is built from the old state. For example, with
    // --after-call 2 add-item, the second call still misses the new item and the third finds it;
    // with fail, the second call is answered and the third fails.
    if (state.calls == state.actionAfter) runAction();
    // Only the failing branch leaves answer null, and it has already replied.
    if (answer == nullptr) return;
    if (!state.wrapReplies) {
        g_dbus_method_invocation_return_value(invocation, answer);
        return;
    }
    // GDBus would check the body against the declared out-arguments; send
    // the wrapped body as it is.
    GDBusMessage* message = g_dbus_message_new_method_reply(g_dbus_method_invocation_get_message(invocation));
    g_dbus_message_set_body(message, answer);
    g_dbus_connection_send_message(g_dbus_method_invocation_get_connection(invocation), message,
                                   G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
    g_object_unref(message);
    // Drops the invocation reference GDBus passed in, which returning a value through the
    // invocation would otherwise have consumed.
    g_object_unref(invocation);
}

}  // namespace

// Arguments are read in order, with next() taking the following word. A missing value or an
// unknown flag ends the process with status 2 before any bus connection is made.
extern "C" int providerMain(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string ready;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const auto& a = args[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= args.size()) {
                std::fprintf(stderr, "test provider: %s needs a value\n", a.c_str());
                std::exit(2);
            }
            return args[++i];
        };
        if (a == "--bus") {
            state.address = next();
        } else if (a == "--ready") {
            ready = next();
        } else if (a == "--alias") {
            state.alias = next();
        } else if (a == "--wrap-replies") {
            state.wrapReplies = true;
        } else if (a == "--item") {
            const std::string path = next();
            const std::string username = next();
            const std::string target = next();
            // Any word other than "locked" makes the item unlocked.
            const bool locked = next() == "locked";
            state.items.push_back(makeItem(path, username, target, locked));
        } else if (a == "--after-call") {
            // std::stol throws on text that is not a number, which ends the process.
            state.actionAfter = std::stol(next());
            const std::string verb = next();
            state.action = {verb};
            // Only add-item consumes three further words: path, username and target.
            for (int k = 0; k < (verb == "add-item" ? 3 : 0); ++k) state.action.push_back(next());
        } else if (a == "--replace-on-read") {
            const std::string file = next();
            // The mark is set while parsing, so it is active before the ready file appears.
            replaceOnRead(file, next());
        } else {
            std::fprintf(stderr, "test provider: unknown argument %s\n", a.c_str());
            return 2;
        }
    }
    GError* error = nullptr;
    state.node = g_dbus_node_info_new_for_xml(introspection, &error);
    GDBusConnection* connection = connectBus();
    // With an action at 0, even the first call sees the changed state.
    if (state.actionAfter == 0) runAction();  // from the first call on
    busCall(connection, "RequestName");
    // The empty ready file is created only after the name has been requested, so a test waiting
    // for it can call at once.
    if (!ready.empty()) {
        if (FILE* f = std::fopen(ready.c_str(), "w")) std::fclose(f);
    }
    // Nothing in the provider quits the loop, so it serves until the process is ended.
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_main_loop_run(loop);
    return 0;
}
