// The readers of the Secret Service's reply bodies, fed what a provider
// sends. The first byte picks the reader (its low three bits) and the form in
// which the rest reaches it (the next two):
//   0  a D-Bus message body, as a method return with the reader's signature
//      that GDBus parses: the value as the client receives it
//   1  a serialised GVariant of the reader's type, untrusted, as given
//   2  the same in its normal form
//   3  the normal form of a value of another reader's type (picked by the
//      top three bits), which every reader refuses
// Each reader gives a value or nullopt, every object path it gives is a
// valid one, it refuses a value of the right type only where its own rule
// says so, and it reads the same from a serialised value as from its normal
// form.

#include "fuzz_require.hpp"
#include "dbus/secret_lookup.hpp"
#include "linux/secret_dbus.hpp"

#include <gio/gio.h>

#include <array>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

using korvane::fuzz::require;

namespace {

using namespace korvane;
using namespace korvane::linux_backend::secret_dbus;
using dbus::ObjectPtr;
using dbus::VariantPtr;

using Bytes = std::vector<std::uint8_t>;
using Paths = std::vector<std::string>;

bool isObjectPath(const std::string& path) { return g_variant_is_object_path(path.c_str()) != FALSE; }

bool allObjectPaths(const Paths& paths) {
    for (const auto& path : paths)
        if (!isObjectPath(path)) return false;
    return true;
}

VariantPtr child(GVariant* value, std::size_t index) { return VariantPtr(g_variant_get_child_value(value, index)); }

std::string text(GVariant* value) { return g_variant_get_string(value, nullptr); }

Bytes bytes(std::span<const std::uint8_t> span) { return Bytes(span.begin(), span.end()); }

// Each check reads `body` with its reader and returns what it read in a form
// that can be compared; `ofType` says whether `body` has the reader's type.

auto openSession(GVariant* body, bool ofType) {
    auto read = replies::readOpenSession(body);
    std::optional<std::pair<Bytes, std::string>> result;
    if (!ofType) {
        require(!read);
        return result;
    }
    const VariantPtr output(child(body, 0));
    const VariantPtr inner(g_variant_get_variant(output.get()));
    const std::string session = text(child(body, 1).get());
    require(read.has_value() ==
            (g_variant_is_of_type(inner.get(), G_VARIANT_TYPE_BYTESTRING) && session != dbus::noObject));
    if (!read) return result;
    require(read->path == session && isObjectPath(read->path));
    result.emplace(std::move(read->publicValue), std::move(read->path));
    return result;
}

auto secret(GVariant* body, bool ofType) {
    const auto read = replies::readSecret(body);
    std::optional<std::tuple<std::string, Bytes, Bytes>> result;
    require(read.has_value() == ofType);
    if (!read) return result;
    require(isObjectPath(read->session));
    // The borrowed parameters and value are still readable here.
    result.emplace(read->session, bytes(read->iv), bytes(read->value));
    return result;
}

auto locked(GVariant* body, bool ofType) {
    const auto read = replies::readLocked(body);
    if (!ofType) {
        require(!read);
        return read;
    }
    const VariantPtr boxed(child(body, 0));
    const VariantPtr inner(g_variant_get_variant(boxed.get()));
    const bool boolean = g_variant_is_of_type(inner.get(), G_VARIANT_TYPE_BOOLEAN);
    require(read.has_value() == boolean);
    if (read) require(*read == (g_variant_get_boolean(inner.get()) != FALSE));
    return read;
}

auto unlock(GVariant* body, bool ofType) {
    auto read = replies::readUnlock(body);
    std::optional<std::pair<Paths, std::string>> result;
    require(read.has_value() == ofType);
    if (!read) return result;
    require(read->unlocked.size() == g_variant_n_children(child(body, 0).get()));
    require(allObjectPaths(read->unlocked) && isObjectPath(read->prompt));
    result.emplace(std::move(read->unlocked), std::move(read->prompt));
    return result;
}

auto completed(GVariant* body, bool ofType) {
    const auto read = replies::readCompleted(body);
    // The result printed from its normal form, so that results read from
    // different forms compare.
    std::optional<std::pair<bool, std::string>> result;
    require(read.has_value() == ofType);
    if (!read) return result;
    require(read->result != nullptr);
    const VariantPtr normal(g_variant_get_normal_form(read->result.get()));
    gchar* printed = g_variant_print(normal.get(), TRUE);
    result.emplace(read->dismissed, printed);
    g_free(printed);
    return result;
}

auto serviceSearch(GVariant* body, bool ofType) {
    auto read = dbus::readServiceSearch(body);
    std::optional<std::pair<Paths, Paths>> result;
    require(read.has_value() == ofType);
    if (!read) return result;
    require(read->unlocked.size() == g_variant_n_children(child(body, 0).get()));
    require(read->locked.size() == g_variant_n_children(child(body, 1).get()));
    require(allObjectPaths(read->unlocked) && allObjectPaths(read->locked));
    result.emplace(std::move(read->unlocked), std::move(read->locked));
    return result;
}

auto collectionSearch(GVariant* body, bool ofType) {
    const auto read = dbus::readCollectionSearch(body);
    require(read.has_value() == ofType);
    if (!read) return read;
    require(read->size() == g_variant_n_children(child(body, 0).get()));
    require(allObjectPaths(*read));
    return read;
}

auto aliasReply(GVariant* body, bool ofType) {
    const auto read = dbus::readAliasReply(body);
    require(read.has_value() == ofType);
    if (!read) return read;
    // "/" names no collection, any other path the collection.
    const std::string path = text(child(body, 0).get());
    if (path == dbus::noObject)
        require(!read->has_value());
    else
        require(read->has_value() && **read == path && isObjectPath(path));
    return read;
}

// The reply types, in the order of the readers above, and a value of each.
constexpr std::array<const char*, 8> types = {"(vo)", "((oayays))", "(v)", "(aoo)", "(bv)", "(aoao)", "(ao)", "(o)"};
constexpr std::array<const char*, types.size()> samples = {
    "(<true>, '/')",   "(('/', @ay [], @ay [], ''),)",
    "(<true>,)",       "(@ao [], '/')",
    "(false, <true>)", "(@ao [], @ao [])",
    "(@ao [],)",       "('/',)",
};

// A method return with a body of the reader's type, as GDBus writes it,
// without its body.
Bytes methodReturnHeader(std::size_t reader) {
    const ObjectPtr<GDBusMessage> message(g_dbus_message_new());
    g_dbus_message_set_message_type(message.get(), G_DBUS_MESSAGE_TYPE_METHOD_RETURN);
    g_dbus_message_set_byte_order(message.get(), G_DBUS_MESSAGE_BYTE_ORDER_LITTLE_ENDIAN);
    g_dbus_message_set_serial(message.get(), 2);
    g_dbus_message_set_reply_serial(message.get(), 1);
    const VariantPtr sample(g_variant_parse(G_VARIANT_TYPE(types[reader]), samples[reader], nullptr, nullptr, nullptr));
    require(sample != nullptr);
    g_dbus_message_set_body(message.get(), sample.get());
    gsize size = 0;
    guchar* blob = g_dbus_message_to_blob(message.get(), &size, G_DBUS_CAPABILITY_FLAGS_NONE, nullptr);
    require(blob != nullptr && size >= 16);
    const std::size_t bodySize = static_cast<std::size_t>(blob[4]) | static_cast<std::size_t>(blob[5]) << 8 |
                                 static_cast<std::size_t>(blob[6]) << 16 | static_cast<std::size_t>(blob[7]) << 24;
    Bytes header(blob, blob + (size - bodySize));
    g_free(blob);
    return header;
}

// What GDBus makes of a method return with `body` as its marshalled body;
// null when it refuses the message.
ObjectPtr<GDBusMessage> receivedReturn(std::size_t index, std::span<const std::uint8_t> body) {
    static std::array<Bytes, types.size()> headers;
    if (headers[index].empty()) headers[index] = methodReturnHeader(index);
    Bytes blob = headers[index];
    for (std::size_t i = 0; i < 4; ++i) blob[4 + i] = static_cast<std::uint8_t>(body.size() >> (8 * i));
    blob.insert(blob.end(), body.begin(), body.end());
    GError* error = nullptr;
    ObjectPtr<GDBusMessage> message(
        g_dbus_message_new_from_blob(blob.data(), blob.size(), G_DBUS_CAPABILITY_FLAGS_NONE, &error));
    if (error) g_error_free(error);
    return message;
}

// An untrusted serialised value of the type.
VariantPtr serialised(const GVariantType* type, std::span<const std::uint8_t> data) {
    GBytes* copy = g_bytes_new(data.data(), data.size());
    VariantPtr value(g_variant_ref_sink(g_variant_new_from_bytes(type, copy, FALSE)));
    g_bytes_unref(copy);
    return value;
}

template <typename Check>
void run(Check check, std::size_t reader, unsigned form, unsigned other, std::span<const std::uint8_t> rest) {
    const GVariantType* ownType = G_VARIANT_TYPE(types[reader]);
    switch (form) {
        case 0: {
            const auto message = receivedReturn(reader, rest);
            if (!message) return;
            GVariant* body = g_dbus_message_get_body(message.get());
            require(body != nullptr && g_variant_is_of_type(body, ownType));
            check(body, true);
            break;
        }
        case 1:
        case 2: {
            const VariantPtr raw = serialised(ownType, rest);
            const VariantPtr normal(g_variant_get_normal_form(raw.get()));
            const auto fromNormal = check(normal.get(), true);
            if (form == 1) require(check(raw.get(), true) == fromNormal);
            break;
        }
        default: {
            const std::size_t otherReader = (reader + 1 + other % (types.size() - 1)) % types.size();
            const VariantPtr raw = serialised(G_VARIANT_TYPE(types[otherReader]), rest);
            const VariantPtr normal(g_variant_get_normal_form(raw.get()));
            check(normal.get(), false);
            break;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::span<const std::uint8_t> rest(data + 1, size - 1);
    const std::size_t reader = data[0] & 7u;
    const unsigned form = (data[0] >> 3) & 3u;
    const unsigned other = data[0] >> 5;
    switch (reader) {
        case 0: run(openSession, reader, form, other, rest); break;
        case 1: run(secret, reader, form, other, rest); break;
        case 2: run(locked, reader, form, other, rest); break;
        case 3: run(unlock, reader, form, other, rest); break;
        case 4: run(completed, reader, form, other, rest); break;
        case 5: run(serviceSearch, reader, form, other, rest); break;
        case 6: run(collectionSearch, reader, form, other, rest); break;
        default: run(aliasReply, reader, form, other, rest); break;
    }
    return 0;
}
