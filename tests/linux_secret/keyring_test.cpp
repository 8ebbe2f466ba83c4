// korvane-tpm's secret operations against a real gnome-keyring on a private
// session bus (session-bus.sh --keyring).

#include "secret_test_support.hpp"

// libsecret exposes SecretService, SecretCollection and the other calls used here only when this
// macro is defined before its header is included.
#define SECRET_API_SUBJECT_TO_CHANGE 1
#include <libsecret/secret.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

namespace korvane::secret_test {
namespace {

using Attributes = std::map<std::string, std::string>;

// A plain copy of one keyring item, so the assertions compare std::string and std::map values
// after the GLib objects behind it are released.
struct KeyringItem {
    std::string label;
    Attributes attributes;
    std::string secret;
    std::string contentType;
};

// The table owns g_strdup'd copies of every key and value and frees them with g_free, so the
// caller only unrefs the table once libsecret is done with it; an empty map gives an empty table,
// which matches every item.
GHashTable* hashOf(const Attributes& attributes) {
    GHashTable* table = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
    for (const auto& [key, value] : attributes)
        g_hash_table_insert(table, g_strdup(key.c_str()), g_strdup(value.c_str()));
    return table;
}

// The session is opened at once so that secrets can be loaded later. On failure this records a
// non-fatal failure and returns null, and each caller returns early. The caller owns the returned
// reference and unrefs it.
SecretService* testService() {
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    if (!service) {
        ADD_FAILURE() << "secret service: " << (error ? error->message : "?");
        g_clear_error(&error);
    }
    return service;
}

// Every item of the keyring that carries the given attributes, read through
// the test's own libsecret connection.
std::vector<KeyringItem> keyringItems(const Attributes& attributes) {
    std::vector<KeyringItem> items;
    SecretService* service = testService();
    if (!service) return items;
    GHashTable* query = hashOf(attributes);
    GError* error = nullptr;
    // ALL returns every match instead of only the first; UNLOCK unlocks locked matches;
    // LOAD_SECRETS fetches the secrets now, so secret_item_get_secret below has them without
    // another call.
    GList* found = secret_service_search_sync(
        service, nullptr, query,
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS), nullptr,
        &error);
    g_hash_table_unref(query);
    // A search error is reported but not fatal: whatever was found is still copied out.
    EXPECT_EQ(error, nullptr) << (error ? error->message : "");
    g_clear_error(&error);
    for (GList* l = found; l; l = l->next) {
        auto* item = SECRET_ITEM(l->data);
        KeyringItem entry;
        gchar* label = secret_item_get_label(item);
        entry.label = label ? label : "";
        g_free(label);
        // The returned table is a new reference; its entries are copied into the map, and then it
        // is unrefed.
        GHashTable* attrs = secret_item_get_attributes(item);
        GHashTableIter iter;
        gpointer key = nullptr;
        gpointer value = nullptr;
        g_hash_table_iter_init(&iter, attrs);
        while (g_hash_table_iter_next(&iter, &key, &value))
            entry.attributes[static_cast<const char*>(key)] = static_cast<const char*>(value);
        g_hash_table_unref(attrs);
        // Null when no secret was loaded for the item; the entry then keeps an empty secret and
        // content type.
        if (SecretValue* secret = secret_item_get_secret(item)) {
            gsize length = 0;
            const gchar* bytes = secret_value_get(secret, &length);
            // Assigning with the length keeps every byte, NUL bytes included.
            entry.secret.assign(bytes, length);
            entry.contentType = secret_value_get_content_type(secret);
            secret_value_unref(secret);
        }
        items.push_back(std::move(entry));
    }
    // Unrefs every found item as well as freeing the list itself.
    g_list_free_full(found, g_object_unref);
    g_object_unref(service);
    return items;
}

// An item written by some other program: service and username, no target.
void createForeignItem(const Attributes& attributes, const std::string& label, const std::string& secret) {
    SecretService* service = testService();
    ASSERT_NE(service, nullptr);
    GError* error = nullptr;
    // The "default" alias names the collection that new items go into, which is where korvane-tpm
    // looks for foreign items.
    SecretCollection* collection =
        secret_collection_for_alias_sync(service, "default", SECRET_COLLECTION_NONE, nullptr, &error);
    ASSERT_NE(collection, nullptr) << (error ? error->message : "");
    SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    GHashTable* attrs = hashOf(attributes);
    // No schema is passed, so the item carries exactly the given attributes, with no target.
    SecretItem* item = secret_item_create_sync(collection, nullptr, attrs, label.c_str(), value,
                                               SECRET_ITEM_CREATE_NONE, nullptr, &error);
    EXPECT_NE(item, nullptr) << (error ? error->message : "");
    g_clear_error(&error);
    if (item) g_object_unref(item);
    g_hash_table_unref(attrs);
    secret_value_unref(value);
    g_object_unref(collection);
    g_object_unref(service);
}

// The whole reply line for a successful set or delete, trailing newline included; the tests
// compare whole lines.
const std::string ok = "{\"ok\":true,\"v\":1}\n";
const std::string name = "dev:agentToken";

// These two attributes are shared by korvane-tpm's own items, which also carry target and
// application, and by foreign items that have no target, so a search with them finds both.
Attributes ours(const std::string& secretName) { return {{"service", serviceId}, {"username", secretName}}; }

TEST(SecretKeyring, SetGetDeleteRoundTripKeepsBytesAndWritesTheExpectedItem) {
    // Starting state: a get with no item answers a null value, and a delete of an absent item
    // still succeeds.
    EXPECT_EQ(secretGet(name).line, "{\"ok\":true,\"v\":1,\"value\":null}\n");
    EXPECT_EQ(secretDelete(name).line, ok);
    EXPECT_TRUE(keyringItems(ours(name)).empty());

    // Cyrillic, CR/LF, a tab, quotes, a backslash and a three-byte check mark must all pass the
    // JSON reply and the keyring unchanged.
    const std::string value = "первая строка\nвторая\r\n\ttab \"quoted\" \\ ✓ end";
    const Reply set = secretSet(name, value);
    EXPECT_EQ(set.line, ok);
    EXPECT_EQ(set.exitCode, 0);
    const Reply got = secretGet(name);
    EXPECT_EQ(got.exitCode, 0);
    EXPECT_EQ(got.body["value"], value);

    const auto items = keyringItems(ours(name));
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].secret, value);
    EXPECT_EQ(items[0].contentType, "text/plain");
    EXPECT_EQ(items[0].attributes.at("service"), serviceId);
    EXPECT_EQ(items[0].attributes.at("username"), name);
    EXPECT_EQ(items[0].attributes.at("target"), "default");
    EXPECT_FALSE(items[0].attributes.at("application").empty());
    // The label is the name, "@", the service id and the target, then a part in parentheses that
    // is checked only for its closing bracket.
    EXPECT_TRUE(items[0].label.starts_with("dev:agentToken@local.veltra.korvane-cli:default (")) << items[0].label;
    EXPECT_TRUE(items[0].label.ends_with(")"));

    // A second set replaces the secret of the same item; other names stay apart.
    EXPECT_EQ(secretSet(name, "replaced").line, ok);
    EXPECT_EQ(secretSet("prod:agentToken", "other stand").line, ok);
    EXPECT_EQ(secretGet(name).body["value"], "replaced");
    EXPECT_EQ(secretGet("prod:agentToken").body["value"], "other stand");
    // Still a single item: the second set replaced the secret rather than adding another item.
    EXPECT_EQ(keyringItems(ours(name)).size(), 1u);

    EXPECT_EQ(secretDelete(name).line, ok);
    EXPECT_EQ(secretGet(name).line, "{\"ok\":true,\"v\":1,\"value\":null}\n");
    EXPECT_TRUE(keyringItems(ours(name)).empty());
    EXPECT_EQ(secretGet("prod:agentToken").body["value"], "other stand");
}

TEST(SecretKeyring, LongCredentialNameAndLargestValueRoundTrip) {
    // The name is 22 + 64 = 86 characters long.
    const std::string credential = "a:agentCredentials.v3." + std::string(64, 'f');
    std::string value;
    while (value.size() < 16384) value += "Ж";  // 8192 two-byte letters
    ASSERT_EQ(value.size(), 16384u);
    EXPECT_EQ(secretSet(credential, value).line, ok);
    EXPECT_EQ(secretGet(credential).body["value"], value);
}

TEST(SecretKeyring, ItemOfAnotherProgramWithoutTargetIsFoundOverwrittenAndDeleted) {
    // Service and username match ours(name); the missing target and the extra xdg:schema set this
    // item apart from what korvane-tpm writes itself.
    const Attributes foreign = {{"service", serviceId}, {"username", name}, {"xdg:schema", "org.example.OtherProgram"}};
    createForeignItem(foreign, "written by another program", "old value");

    EXPECT_EQ(secretGet(name).body["value"], "old value");

    EXPECT_EQ(secretSet(name, "new value").line, ok);
    auto items = keyringItems(ours(name));
    ASSERT_EQ(items.size(), 1u) << "the foreign item is overwritten, not joined by a new one";
    EXPECT_EQ(items[0].secret, "new value");
    // Only the secret changes in place: the attributes and the label stay as the other program
    // wrote them.
    EXPECT_EQ(items[0].attributes, foreign) << "attributes are kept: still no target";
    EXPECT_EQ(items[0].label, "written by another program");
    EXPECT_EQ(secretGet(name).body["value"], "new value");

    EXPECT_EQ(secretDelete(name).line, ok);
    EXPECT_TRUE(keyringItems(ours(name)).empty());
}

TEST(SecretKeyring, ForeignSessionBusAddressIsReplacedByTheUsersBus) {
    // The child's bus address points at a path that does not exist. Success, plus the item seen
    // through the test's own connection, shows that the child reached the same keyring by another
    // route.
    const std::vector<std::string> elsewhere = {"DBUS_SESSION_BUS_ADDRESS=unix:path=" + scratchDir() + "/no-such-bus"};
    EXPECT_EQ(secretSet(name, "via the user's bus", elsewhere).line, ok);
    EXPECT_EQ(secretGet(name, elsewhere).body["value"], "via the user's bus");
    EXPECT_EQ(keyringItems(ours(name)).size(), 1u);
}

// SECRET_SERVICE_BUS_NAME names no service of ours: whatever it holds, the
// secrets go to org.freedesktop.secrets.
class SecretServiceNameVariable : public ::testing::TestWithParam<std::string> {};

TEST_P(SecretServiceNameVariable, ChangesNothing) {
    // The variable goes to the child process only; the test's own libsecret connection reads the
    // keyring as usual.
    const std::vector<std::string> env = {"SECRET_SERVICE_BUS_NAME=" + GetParam()};
    EXPECT_EQ(secretSet(name, "same store", env).line, ok);
    EXPECT_EQ(secretGet(name, env).body["value"], "same store");
    const auto items = keyringItems(ours(name));
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].secret, "same store");
    EXPECT_EQ(secretDelete(name, env).line, ok);
    EXPECT_TRUE(keyringItems(ours(name)).empty());
}

std::string variableCaseName(const ::testing::TestParamInfo<std::string>& info) {
    // Indexed by the parameter's position, so this order must match the Values list below.
    static const char* const caseNames[] = {"otherName", "empty", "invalidUtf8"};
    return caseNames[info.index];
}

// The third value holds the bytes 0xff and 0xfe and is not valid UTF-8.
INSTANTIATE_TEST_SUITE_P(Cases, SecretServiceNameVariable,
                         ::testing::Values(std::string("org.example.OtherSecrets"), std::string(),
                                           std::string("org.\xff\xfe.secrets")),
                         variableCaseName);

TEST(SecretKeyring, HundredsOfTransferSessionsAllRoundTrip) {
    // Each run negotiates its own DH session with gnome-keyring. About one
    // shared value in 256 begins with a zero byte; over 1024 sessions a key
    // derivation that drops it fails one with near certainty.
    constexpr int workers = 8;
    // 8 workers × 64 rounds × 2 runs = 1024 runs, each opening its own session.
    constexpr int roundsPerWorker = 64;  // a set and a get each: 1024 sessions
    // One slot per worker. Each thread writes only its own element, so no lock is needed, and a
    // worker stops at its first failure.
    std::vector<std::string> failures(workers);
    std::vector<std::thread> threads;
    for (int w = 0; w < workers; ++w) {
        threads.emplace_back([w, &failures] {
            // A name per worker keeps concurrent sets from overwriting each other's values.
            const std::string secretName = "w" + std::to_string(w) + ":agentToken";
            for (int round = 0; round < roundsPerWorker && failures[static_cast<std::size_t>(w)].empty(); ++round) {
                const std::string value = "value " + std::to_string(w) + "/" + std::to_string(round);
                const Reply set = secretSet(secretName, value);
                const Reply got = secretGet(secretName);
                // is_object is checked before indexing, so a reply that is not a JSON object
                // counts as a failure instead of throwing.
                if (set.line != ok || !got.body.is_object() || got.body["value"] != value) {
                    failures[static_cast<std::size_t>(w)] =
                        "round " + std::to_string(round) + ": " + set.line + got.line;
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // Each slot is either empty or holds the first failing round and both reply lines.
    for (const auto& failure : failures) EXPECT_EQ(failure, "");
}

TEST(SecretKeyring, LibraryDebugMessagesStayOutOfTheReply) {
    // GLib and GDBus debug output are switched on in the child; the exact line comparisons show
    // that its stdout carries the reply alone.
    const std::vector<std::string> verbose = {"G_MESSAGES_DEBUG=all", "G_DBUS_DEBUG=all"};
    EXPECT_EQ(secretGet(name, verbose).line, "{\"ok\":true,\"v\":1,\"value\":null}\n");
    EXPECT_EQ(secretSet(name, "quiet", verbose).line, ok);
    EXPECT_EQ(secretGet(name, verbose).line, "{\"ok\":true,\"v\":1,\"value\":\"quiet\"}\n");
}

TEST(SecretKeyring, SymbolicLinkToTheBusSocketIsAccepted) {
    // The real socket is renamed aside and a symbolic link to it takes its place at the bus path.
    const std::string real = busPath() + ".real";
    ASSERT_EQ(std::rename(busPath().c_str(), real.c_str()), 0);
    ASSERT_EQ(symlink(real.c_str(), busPath().c_str()), 0);
    EXPECT_EQ(secretSet(name, "linked").line, ok);
    EXPECT_EQ(secretGet(name).body["value"], "linked");
}

// What stands at /run/user/UID/bus instead of the socket.
enum class NotASocket { missing, regularFile, directory, danglingLink };

class SecretSessionBusPath : public ::testing::TestWithParam<NotASocket> {};

TEST_P(SecretSessionBusPath, AnythingButASocketMeansNoSession) {
    const std::string path = busPath();
    // The socket is renamed rather than removed; each case then leaves the path empty or puts a
    // non-socket there.
    ASSERT_EQ(std::rename(path.c_str(), (path + ".moved").c_str()), 0);
    switch (GetParam()) {
        case NotASocket::missing: break;
        case NotASocket::regularFile: std::ofstream(path) << "not a socket"; break;
        case NotASocket::directory: ASSERT_EQ(mkdir(path.c_str(), 0700), 0); break;
        case NotASocket::danglingLink: ASSERT_EQ(symlink((scratchDir() + "/gone").c_str(), path.c_str()), 0); break;
    }
    // The message names the path that was checked.
    const std::string expected =
        errorLine("SECRET_STORE_UNAVAILABLE",
                  "нет сессии D-Bus (" + path + "): Secret Service работает только в сессии пользователя");
    // Get, set and delete all fail identically, each with exit code 1.
    for (const Reply& reply : {secretGet(name), secretSet(name, "x"), secretDelete(name)}) {
        EXPECT_EQ(reply.line, expected);
        EXPECT_EQ(reply.exitCode, 1);
    }
}

std::string caseName(const ::testing::TestParamInfo<NotASocket>& info) {
    switch (info.param) {
        case NotASocket::missing: return "missing";
        case NotASocket::regularFile: return "regularFile";
        case NotASocket::directory: return "directory";
        case NotASocket::danglingLink: return "danglingLink";
    }
    // Reached only for a value outside the enum.
    return "unknown";
}

// Each value also gets a readable test name from caseName.
INSTANTIATE_TEST_SUITE_P(Cases, SecretSessionBusPath,
                         ::testing::Values(NotASocket::missing, NotASocket::regularFile, NotASocket::directory,
                                           NotASocket::danglingLink),
                         caseName);

}  // namespace
}  // namespace korvane::secret_test
