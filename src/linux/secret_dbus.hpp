#pragma once

// The Secret Service client of the secret store, spoken over GDBus: a private
// connection to the session bus, the encrypted transfer session
// "dh-ietf1024-sha256-aes128-cbc-pkcs7" (secret_session.hpp), and the calls
// of org.freedesktop.Secret.Service, .Collection, .Item and .Prompt, all on
// the bus name "org.freedesktop.secrets". Setting up the connection and every
// call wait at most GDBus's default call time-out; only a prompt waits for the
// user without a limit (until it completes or its service leaves the bus).

#include "dbus/glib_support.hpp"
#include "linux/secret_session.hpp"
#include "linux/secret_store.hpp"
#include "core/secure.hpp"

#include <gio/gio.h>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvane::linux_backend {
using dbus::CharPtr;
using dbus::ErrorPtr;
using dbus::ObjectPtr;
using dbus::silenceGlibOutput;
using dbus::StrvPtr;
using dbus::VariantPtr;
}  // namespace korvane::linux_backend

namespace korvane::linux_backend::secret_dbus {

// The object path that stands for "no object" in Secret Service replies.
inline constexpr const char* noObject = "/";

// GDBus's default time-out of a method call; setting up the connection gets
// the same.
inline constexpr int busTimeoutMs = 25000;

template <typename T>
using Outcome = std::expected<T, StoreFailure>;

using Attributes = std::vector<std::pair<std::string, std::string>>;

struct SearchResult {
    std::vector<std::string> unlocked;
    std::vector<std::string> locked;
};

// One private connection to the session bus with its own encrypted transfer
// session; destroying it closes the connection.
class Connection {
public:
    // Connects to the address in DBUS_SESSION_BUS_ADDRESS and opens the
    // transfer session with org.freedesktop.secrets, offering only the
    // "dh-ietf1024-sha256-aes128-cbc-pkcs7" algorithm.
    static Outcome<std::unique_ptr<Connection>> open();

    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    Outcome<SearchResult> searchService(const Attributes& attributes);
    Outcome<std::vector<std::string>> searchCollection(const std::string& collection, const Attributes& attributes);
    // The object path of the aliased collection, or absent when the service answers "/".
    Outcome<std::optional<std::string>> readAlias(std::string_view alias);
    Outcome<bool> isLocked(const std::string& collection);
    // Unlocks one item or collection, completing a prompt if one is returned;
    // no access when it stays locked.
    Outcome<void> unlock(const std::string& path);

    // The secret of an item, decrypted.
    Outcome<SecureBytes> getSecret(const std::string& item);
    // The secret structure for the transfer session: value encrypted with a fresh IV.
    Outcome<VariantPtr> encodeSecret(std::string_view value, std::string_view contentType);
    Outcome<void> setSecret(const std::string& item, const VariantPtr& secret);
    Outcome<std::string> createItem(const std::string& collection, const std::string& label,
                                    const Attributes& attributes, const VariantPtr& secret);
    Outcome<void> deleteItem(const std::string& item);

private:
    Connection() = default;

    // OpenSession with our Diffie-Hellman public value; keeps the session's
    // path and key.
    Outcome<void> openSession();

    Outcome<VariantPtr> call(const char* destination, const std::string& path, const char* interface,
                             const char* method, GVariant* parameters, const char* replyType);
    // Runs the prompt at `path` and returns the result of its Completed signal.
    Outcome<VariantPtr> prompt(const std::string& path);

    ObjectPtr<GDBusConnection> bus_;
    std::string session_;
    std::optional<secret_session::TransferCipher> cipher_;
};

}  // namespace korvane::linux_backend::secret_dbus
