/*
 * Talks to the Secret Service over the session bus. open connects to the address in
 * DBUS_SESSION_BUS_ADDRESS and at once runs openSession, which agrees on an encrypted transfer
 * session and stores its path in session_ and its cipher in cipher_. getSecret and encodeSecret
 * use those two, so they follow a successful open. Each method sends its request through call and
 * checks the body with a parser from replies, which gives std::nullopt for a body of the wrong
 * type. Unlock, CreateItem and Delete may answer with a prompt path, which prompt follows until
 * its Completed signal.
 */
#include "linux/secret_dbus.hpp"

#include "dbus/secret_service_names.hpp"

#include <algorithm>
#include <cstdlib>

namespace korvane::linux_backend::secret_dbus {

namespace {

using namespace korvane::dbus;  // the bus layer and the Secret Service names

// Every bus failure becomes a serviceFailed store failure that keeps the bus layer's description.
StoreFailure serviceFailure(BusFailure failure) {
    return StoreFailure{StoreFailureKind::serviceFailed, std::move(failure.description)};
}

StoreFailure unreadable(std::string_view what) {
    return StoreFailure{StoreFailureKind::serviceFailed,
                        "the secret service answered " + std::string(what) + " with an unreadable reply"};
}

// The span points into the variant's own data and is valid only while that variant lives.
std::span<const std::uint8_t> bytesOf(GVariant* bytes) {
    gsize length = 0;
    const auto* data = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(bytes, &length, 1));
    return {data, length};
}

// `finished` ends the wait loop. `completed` is set only by a Completed signal, and `completion`
// stays empty when that signal was malformed.
struct PromptWait {
    bool finished = false;
    bool completed = false;
    std::optional<replies::PromptCompletion> completion;
};

// Whether the wait for a prompt is over: the signal came, the service left
// the bus, or the connection itself closed.
bool promptWaitOver(const PromptWait& wait, const BusConnection& bus) {
    return wait.finished || g_dbus_connection_is_closed(bus.get());
}

void onPromptCompleted(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                       gpointer data) {
    auto* wait = static_cast<PromptWait*>(data);
    // Only the first Completed signal counts, and so does a departure that came first: later
    // signals change nothing.
    if (wait->finished) return;
    wait->finished = true;
    wait->completed = true;
    wait->completion = replies::readCompleted(parameters);
}

// Sets `finished` without `completed`, which prompt reports as the service leaving the bus.
void onServiceVanished(GDBusConnection*, const gchar*, gpointer data) {
    auto* wait = static_cast<PromptWait*>(data);
    wait->finished = true;
}

}  // namespace

namespace replies {

std::optional<OpenedSession> readOpenSession(GVariant* body) {
    // The "&o" below borrows the path string from `body`, while the "v" gives a new reference that
    // `output` takes over.
    if (body == nullptr || !g_variant_is_of_type(body, G_VARIANT_TYPE("(vo)"))) return std::nullopt;
    GVariant* rawOutput = nullptr;
    const gchar* sessionPath = nullptr;
    g_variant_get(body, "(v&o)", &rawOutput, &sessionPath);
    const VariantPtr output(rawOutput);
    // The inner value must be a byte string, and a session path equal to noObject is refused.
    if (!g_variant_is_of_type(output.get(), G_VARIANT_TYPE_BYTESTRING) || std::string_view(sessionPath) == noObject)
        return std::nullopt;
    const auto theirs = bytesOf(output.get());
    // The public value is copied out, because `output` and its data go away when this function
    // returns.
    return OpenedSession{std::vector<std::uint8_t>(theirs.begin(), theirs.end()), sessionPath};
}

std::optional<ReceivedSecret> readSecret(GVariant* body) {
    // The exact type check makes child indexes 0 to 2 present with the expected types; the fourth
    // member, the content type, is not read.
    if (body == nullptr || !g_variant_is_of_type(body, G_VARIANT_TYPE("((oayays))"))) return std::nullopt;
    const VariantPtr secret(g_variant_get_child_value(body, 0));
    const VariantPtr session(g_variant_get_child_value(secret.get(), 0));
    const VariantPtr parameters(g_variant_get_child_value(secret.get(), 1));
    const VariantPtr value(g_variant_get_child_value(secret.get(), 2));
    // The children of a serialised value point into its data, which the body
    // keeps alive.
    return ReceivedSecret{g_variant_get_string(session.get(), nullptr), bytesOf(parameters.get()),
                          bytesOf(value.get())};
}

std::optional<bool> readLocked(GVariant* body) {
    if (body == nullptr || !g_variant_is_of_type(body, G_VARIANT_TYPE("(v)"))) return std::nullopt;
    // The Get reply wraps the property in a variant, so the value is unwrapped twice before its
    // type is checked.
    const VariantPtr boxed(g_variant_get_child_value(body, 0));
    const VariantPtr value(g_variant_get_variant(boxed.get()));
    if (!g_variant_is_of_type(value.get(), G_VARIANT_TYPE_BOOLEAN)) return std::nullopt;
    return g_variant_get_boolean(value.get()) != FALSE;
}

std::optional<UnlockReply> readUnlock(GVariant* body) {
    if (body == nullptr || !g_variant_is_of_type(body, G_VARIANT_TYPE("(aoo)"))) return std::nullopt;
    const VariantPtr unlockedNow(g_variant_get_child_value(body, 0));
    const VariantPtr promptPath(g_variant_get_child_value(body, 1));
    auto unlocked = readObjectPaths(unlockedNow.get());
    // A list that readObjectPaths cannot read rejects the whole reply.
    if (!unlocked) return std::nullopt;
    return UnlockReply{std::move(*unlocked), g_variant_get_string(promptPath.get(), nullptr)};
}

std::optional<PromptCompletion> readCompleted(GVariant* parameters) {
    if (parameters == nullptr || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(bv)"))) return std::nullopt;
    gboolean dismissed = FALSE;
    GVariant* result = nullptr;
    // `result` comes back as a new reference, which VariantPtr owns from here on.
    g_variant_get(parameters, "(bv)", &dismissed, &result);
    return PromptCompletion{dismissed != FALSE, VariantPtr(result)};
}

}  // namespace replies

StoreResult<std::unique_ptr<SecretService>> SecretService::open() {
    // GLib output is silenced before the first bus connection is made.
    silenceGlibOutput();
    // The address that requireSessionBus wrote into the environment.
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address == nullptr || *address == '\0')
        return std::unexpected(StoreFailure{StoreFailureKind::serviceFailed, "no session bus address is set"});
    // Any failure below leaves no service behind, so a returned SecretService always has an open
    // transfer session.
    auto bus = BusConnection::open(address);
    if (!bus) return std::unexpected(serviceFailure(bus.error()));
    std::unique_ptr<SecretService> service(new SecretService(std::move(*bus)));
    if (auto opened = service->openSession(); !opened) return std::unexpected(opened.error());
    return service;
}

SecretService::~SecretService() = default;

StoreResult<VariantPtr> SecretService::call(std::string_view path, const char* interface, const char* method,
                                            GVariant* body, std::string_view expectedBody) {
    // Every bus failure becomes a serviceFailed StoreFailure; `expectedBody` is passed on
    // unchanged.
    auto reply = search_.call(path, interface, method, body, expectedBody);
    if (!reply) return std::unexpected(serviceFailure(reply.error()));
    return std::move(*reply);
}

StoreResult<void> SecretService::openSession() {
    // gnome-keyring learns who a new caller is by asking the bus for its
    // process ID when the caller's first message arrives, and aborts when an
    // OpenSession is handled before that answer is in. One read of a property
    // first: its answer reaches us only after the bus has answered the
    // service, so by the time OpenSession arrives the caller is known.
    auto collections =
        call(servicePath, propertiesInterface, "Get", g_variant_new("(ss)", serviceInterface, "Collections"), "v");
    if (!collections) return std::unexpected(collections.error());

    // The one algorithm offered; a service that refuses it gets no second
    // request, so no secret can ever cross the bus in the clear.
    auto exchange = secret_session::KeyExchange::start();
    if (!exchange) return std::unexpected(exchange.error());
    // `ours` refers into `exchange`, which lives until this method returns.
    const std::vector<std::uint8_t>& ours = exchange->publicValue();
    const std::string algorithm(secret_session::transferAlgorithm);
    GVariant* input = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, ours.data(), ours.size(), 1);
    auto reply =
        call(servicePath, serviceInterface, "OpenSession", g_variant_new("(sv)", algorithm.c_str(), input), "vo");
    if (!reply) {
        return std::unexpected(StoreFailure{StoreFailureKind::serviceFailed,
                                            "the secret service did not accept the encrypted transfer session " +
                                                algorithm + ": " + reply.error().description});
    }
    // The "vo" check in call does not look inside the variant; readOpenSession also requires it to
    // hold bytes and the path to differ from noObject.
    auto opened = replies::readOpenSession(reply->get());
    if (!opened) {
        return std::unexpected(StoreFailure{StoreFailureKind::serviceFailed,
                                            "the secret service answered the transfer session with no public value"});
    }
    // session_ and cipher_ are set only after the cipher is derived, so a failed exchange leaves
    // both unset.
    auto cipher = exchange->finish(opened->publicValue);
    if (!cipher) return std::unexpected(cipher.error());
    session_ = std::move(opened->path);
    cipher_.emplace(std::move(*cipher));
    return {};
}

StoreResult<bool> SecretService::isLocked(const std::string& collection) {
    // Reads the collection's Locked property through the standard Properties interface.
    auto reply =
        call(collection, propertiesInterface, "Get", g_variant_new("(ss)", collectionInterface, "Locked"), "v");
    if (!reply) return std::unexpected(reply.error());
    const auto locked = replies::readLocked(reply->get());
    if (!locked)
        return std::unexpected(StoreFailure{StoreFailureKind::serviceFailed, "the Locked property is not a boolean"});
    return *locked;
}

StoreResult<void> SecretService::unlock(const std::string& path) {
    const gchar* objects[] = {path.c_str(), nullptr};
    // The reply lists the objects unlocked at once and a prompt path, which is noObject when no
    // prompt is needed.
    auto reply = call(servicePath, serviceInterface, "Unlock", g_variant_new("(^ao)", objects), "aoo");
    if (!reply) return std::unexpected(reply.error());
    auto answer = replies::readUnlock(reply->get());
    if (!answer) return std::unexpected(unreadable("Unlock"));
    std::vector<std::string> unlocked = std::move(answer->unlocked);
    if (answer->prompt != noObject) {
        auto result = prompt(answer->prompt);
        if (!result) return std::unexpected(result.error());
        // A prompt result that is not a list of object paths adds nothing, and the membership test
        // below decides.
        if (auto more = readObjectPaths(result->get())) unlocked.insert(unlocked.end(), more->begin(), more->end());
    }
    // For example, a locked collection with an empty first list and a prompt the user accepts
    // succeeds only if the prompt result names that same path; otherwise the caller gets noAccess.
    if (std::find(unlocked.begin(), unlocked.end(), path) == unlocked.end())
        return std::unexpected(StoreFailure{StoreFailureKind::noAccess, path + " is locked and was not unlocked"});
    return {};
}

StoreResult<VariantPtr> SecretService::prompt(const std::string& path) {
    // The Completed signal must come from the process that owns the service
    // now; if that process leaves the bus, or the connection closes, the
    // wait ends.
    auto owner = queryNameOwner(bus_, secretsBusName, SignatureRule::exact);
    if (!owner) return std::unexpected(serviceFailure(owner.error()));

    PromptWait wait;
    {
        // The context that the connection was made in: GDBus announces the
        // connection's closing there, and the name watch passes it on as the
        // service leaving.
        MainContextGuard context(bus_.context());
        // The subscription and the name watch both exist before Prompt is called, so a Completed
        // signal or a departure right after the call is not missed. Both end with this block,
        // before `wait` is read.
        const SignalSubscription completion(bus_, owner->c_str(), promptInterface, "Completed", path.c_str(),
                                            onPromptCompleted, &wait);
        const NameWatch service(bus_, owner->c_str(), onServiceVanished, &wait);
        // Prompt is called with an empty string as its only argument, and its reply must be empty.
        auto prompted = callMethod(bus_, {owner->c_str(), path, promptInterface, "Prompt"}, g_variant_new("(s)", ""),
                                   "", SignatureRule::exact);
        if (!prompted) return std::unexpected(serviceFailure(prompted.error()));
        while (!promptWaitOver(wait, bus_)) g_main_context_iteration(context.get(), TRUE);
    }
    // A closed connection is reported ahead of a departed service, because closing also ends the
    // wait without a Completed signal.
    if (!wait.completed && g_dbus_connection_is_closed(bus_.get())) {
        return std::unexpected(StoreFailure{StoreFailureKind::serviceFailed,
                                            "the connection to the session bus closed before the prompt completed"});
    }
    if (!wait.completed) {
        return std::unexpected(StoreFailure{StoreFailureKind::serviceFailed,
                                            "the secret service left the bus before the prompt completed"});
    }
    if (!wait.completion) {
        return std::unexpected(
            StoreFailure{StoreFailureKind::serviceFailed, "the prompt completed with a malformed signal"});
    }
    // A dismissed prompt is a refusal of access, not a service failure.
    if (wait.completion->dismissed)
        return std::unexpected(StoreFailure{StoreFailureKind::noAccess, "the prompt was dismissed"});
    // The result variant is returned unchecked; callers test its type themselves.
    return std::move(wait.completion->result);
}

StoreResult<SecureBytes> SecretService::getSecret(const std::string& item) {
    // GetSecret takes our transfer session, so the reply is encrypted with our cipher.
    auto reply = call(item, itemInterface, "GetSecret", g_variant_new("(o)", session_.c_str()), "(oayays)");
    if (!reply) return std::unexpected(reply.error());
    const auto secret = replies::readSecret(reply->get());
    if (!secret) return std::unexpected(unreadable("GetSecret"));
    // A secret sent in any other session could not be decrypted with our cipher, so it is refused
    // before decrypting.
    if (session_ != secret->session) {
        return std::unexpected(StoreFailure{StoreFailureKind::serviceFailed,
                                            "the secret for " + item + " arrived in another transfer session"});
    }
    // The parameters member serves as the IV. `secret` refers into `reply`, which lives until this
    // method returns.
    auto plain = cipher_->decrypt(secret->iv, secret->value);
    if (!plain) {
        return std::unexpected(
            StoreFailure{StoreFailureKind::serviceFailed,
                         "cannot decrypt the secret received for " + item + ": " + plain.error().description});
    }
    return std::move(*plain);
}

StoreResult<VariantPtr> SecretService::encodeSecret(std::string_view value, std::string_view contentType) {
    auto encrypted = cipher_->encrypt(value);
    if (!encrypted) return std::unexpected(encrypted.error());
    const std::string type(contentType);
    GVariant* iv = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, encrypted->iv.data(), encrypted->iv.size(), 1);
    GVariant* bytes =
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, encrypted->ciphertext.data(), encrypted->ciphertext.size(), 1);
    // The struct matches the "(oayays)" layout that GetSecret returns. Sinking the floating
    // reference lets one VariantPtr own it, so it can be handed to setSecret or createItem.
    return VariantPtr(g_variant_ref_sink(g_variant_new("(o@ay@ays)", session_.c_str(), iv, bytes, type.c_str())));
}

StoreResult<void> SecretService::setSecret(const std::string& item, const VariantPtr& secret) {
    // The encoded secret is embedded whole, and the reply must be empty.
    auto reply = call(item, itemInterface, "SetSecret", g_variant_new("(@(oayays))", secret.get()), "");
    if (!reply) return std::unexpected(reply.error());
    return {};
}

StoreResult<std::string> SecretService::createItem(const std::string& collection, const std::string& label,
                                                   const Attributes& attributes, const VariantPtr& secret) {
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    // The properties carry the label and the attributes under their Secret Service property names.
    g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Item.Label",
                          g_variant_new_string(label.c_str()));
    g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Item.Attributes", attributesVariant(attributes));
    // TRUE asks the service to replace an item with matching attributes.
    auto reply = call(collection, collectionInterface, "CreateItem",
                      g_variant_new("(a{sv}@(oayays)b)", &properties, secret.get(), TRUE), "oo");
    if (!reply) return std::unexpected(reply.error());
    const gchar* itemPath = nullptr;
    const gchar* promptPath = nullptr;
    g_variant_get(reply->get(), "(&o&o)", &itemPath, &promptPath);
    // The item path is copied out of the reply before a prompt runs.
    std::string created = itemPath;
    // A prompt is completed whenever one is returned, even next to an item path.
    if (std::string_view(promptPath) != noObject) {
        auto result = prompt(promptPath);
        if (!result) return std::unexpected(result.error());
        if (result->get() && g_variant_is_of_type(result->get(), G_VARIANT_TYPE_OBJECT_PATH)) {
            const std::string_view fromPrompt = g_variant_get_string(result->get(), nullptr);
            // A prompt that yields an object path other than noObject names the item; for example,
            // a reply of noObject plus a prompt takes its path from the prompt.
            if (fromPrompt != noObject) created = fromPrompt;
        }
    }
    if (created == noObject)
        return std::unexpected(StoreFailure{StoreFailureKind::serviceFailed, "the secret service created no item"});
    return created;
}

StoreResult<void> SecretService::deleteItem(const std::string& item) {
    // Delete takes no arguments and answers with a prompt path alone.
    auto reply = call(item, itemInterface, "Delete", nullptr, "o");
    if (!reply) return std::unexpected(reply.error());
    const gchar* promptPath = nullptr;
    g_variant_get(reply->get(), "(&o)", &promptPath);
    if (std::string_view(promptPath) != noObject) {
        auto result = prompt(promptPath);
        // The prompt's result is not looked at: completing it without dismissal is enough.
        if (!result) return std::unexpected(result.error());
    }
    return {};
}

}  // namespace korvane::linux_backend::secret_dbus
