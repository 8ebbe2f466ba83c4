#pragma once

// The Secret Service client of the secret store: libsecret over GIO's
// session-bus connection. libsecret negotiates the encrypted transfer session,
// searches, reads the alias and encrypts and decrypts secrets; the calls that
// may answer with a prompt (Unlock, CreateItem, Delete), the prompts
// themselves, GetSecret and SetSecret go over GDBus directly, so that a
// dismissed prompt is seen as a failure and not as success.

#define SECRET_API_SUBJECT_TO_CHANGE 1
#include <libsecret/secret.h>

#include "dbus/glib_support.hpp"
#include "linux/secret_store.hpp"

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

// Secret values live in libsecret's wiped memory until they are released.
struct SecretValueUnref {
    void operator()(SecretValue* value) const noexcept {
        if (value) secret_value_unref(value);
    }
};
using SecretValuePtr = std::unique_ptr<SecretValue, SecretValueUnref>;

template <typename T>
using Outcome = std::expected<T, StoreFailure>;

using Attributes = std::vector<std::pair<std::string, std::string>>;

struct SearchResult {
    std::vector<std::string> unlocked;
    std::vector<std::string> locked;
};

// One service proxy on the session bus with its own encrypted transfer
// session; destroying it releases both (the bus connection itself is shared
// within the process and ends with it).
class Connection {
public:
    // Connects to the address in DBUS_SESSION_BUS_ADDRESS and opens the
    // transfer session with org.freedesktop.secrets; fails unless the service
    // accepted the "dh-ietf1024-sha256-aes128-cbc-pkcs7" algorithm.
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

    // The secret of an item, decrypted (libsecret's wiped memory).
    Outcome<SecretValuePtr> getSecret(const std::string& item);
    // The secret structure for the transfer session: value encrypted with a fresh IV.
    Outcome<VariantPtr> encodeSecret(std::string_view value, std::string_view contentType);
    Outcome<void> setSecret(const std::string& item, const VariantPtr& secret);
    Outcome<std::string> createItem(const std::string& collection, const std::string& label,
                                    const Attributes& attributes, const VariantPtr& secret);
    Outcome<void> deleteItem(const std::string& item);

private:
    Connection() = default;

    Outcome<VariantPtr> call(const char* destination, const std::string& path, const char* interface,
                             const char* method, GVariant* parameters, const char* replyType);
    // Runs the prompt at `path` and returns the result of its Completed signal.
    Outcome<VariantPtr> prompt(const std::string& path);

    ObjectPtr<GDBusConnection> bus_;
    ObjectPtr<SecretService> service_;
};

}  // namespace korvane::linux_backend::secret_dbus
