#pragma once

// The Secret Service client of the secret store, spoken over the programs'
// bus layer (dbus/bus.hpp): one connection to the session bus, the encrypted
// transfer session "dh-ietf1024-sha256-aes128-cbc-pkcs7"
// (secret_session.hpp), the lookup of dbus/secret_lookup.hpp and the calls
// of org.freedesktop.Secret.Service, .Collection, .Item and .Prompt on the
// bus name "org.freedesktop.secrets". A prompt's own Prompt call goes to the
// unique name that owns the service, so that its Completed signal can be
// matched to that sender. Setting up the connection and every call wait at
// most busTimeoutMs; only a prompt waits for the user without a limit (until
// it completes or its service leaves the bus).

#include "dbus/bus.hpp"
#include "dbus/secret_lookup.hpp"
#include "linux/secret_session.hpp"
#include "linux/store_failure.hpp"
#include "core/secure.hpp"

#include <gio/gio.h>

#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::linux_backend::secret_dbus {

using dbus::Attributes;
using dbus::VariantPtr;

// Readers of the reply bodies that only the secret store receives. Each
// takes the value as the bus delivered it and returns nullopt when it does
// not have the promised form.
namespace replies {

// OpenSession: the service's public value and the session's object path.
struct OpenedSession {
    std::vector<std::uint8_t> publicValue;
    std::string path;
};
std::optional<OpenedSession> readOpenSession(GVariant* body);  // (vo)

// GetSecret: the secret structure (session, parameters, value, content type).
struct ReceivedSecret {
    std::string session;
    std::span<const std::uint8_t> iv;     // borrowed from the body
    std::span<const std::uint8_t> value;  // borrowed from the body
};
std::optional<ReceivedSecret> readSecret(GVariant* body);  // ((oayays))

// The Locked property as Properties.Get returns it.
std::optional<bool> readLocked(GVariant* body);  // (v) holding b

// Unlock: the objects unlocked now and the prompt object ("/" for none).
struct UnlockReply {
    std::vector<std::string> unlocked;
    std::string prompt;
};
std::optional<UnlockReply> readUnlock(GVariant* body);  // (aoo)

// The Completed signal of a prompt: dismissed, and the result.
struct PromptCompletion {
    bool dismissed = false;
    VariantPtr result;
};
std::optional<PromptCompletion> readCompleted(GVariant* parameters);  // (bv)

}  // namespace replies

// A client of the Secret Service: one connection to the session bus with its
// own encrypted transfer session; destroying it closes the connection.
class SecretService {
public:
    // Connects to the address in DBUS_SESSION_BUS_ADDRESS and opens the
    // transfer session with org.freedesktop.secrets, offering only the
    // "dh-ietf1024-sha256-aes128-cbc-pkcs7" algorithm.
    static StoreResult<std::unique_ptr<SecretService>> open();

    SecretService(const SecretService&) = delete;
    SecretService& operator=(const SecretService&) = delete;
    ~SecretService();

    // The search calls and the lookup rule, on "org.freedesktop.secrets".
    const dbus::SecretSearch& search() const noexcept { return search_; }

    StoreResult<bool> isLocked(const std::string& collection);
    // Unlocks one item or collection, completing a prompt if one is returned;
    // no access when it stays locked.
    StoreResult<void> unlock(const std::string& path);

    // The secret of an item, decrypted.
    StoreResult<SecureBytes> getSecret(const std::string& item);
    // The secret structure for the transfer session: value encrypted with a fresh IV.
    StoreResult<VariantPtr> encodeSecret(std::string_view value, std::string_view contentType);
    StoreResult<void> setSecret(const std::string& item, const VariantPtr& secret);
    StoreResult<std::string> createItem(const std::string& collection, const std::string& label,
                                        const Attributes& attributes, const VariantPtr& secret);
    StoreResult<void> deleteItem(const std::string& item);

private:
    explicit SecretService(dbus::BusConnection bus)
        : bus_(std::move(bus)), search_(bus_, dbus::secretsBusName, dbus::SignatureRule::exact) {}

    // OpenSession with our Diffie-Hellman public value; keeps the session's
    // path and key.
    StoreResult<void> openSession();

    StoreResult<VariantPtr> call(std::string_view path, const char* interface, const char* method, GVariant* body,
                                 std::string_view expectedBody);
    // Runs the prompt at `path` and returns the result of its Completed signal.
    StoreResult<VariantPtr> prompt(const std::string& path);

    dbus::BusConnection bus_;
    dbus::SecretSearch search_;
    std::string session_;
    std::optional<secret_session::TransferCipher> cipher_;
};

}  // namespace korvane::linux_backend::secret_dbus
