/*
 * Turns one request into a reply body. handleRequest reads the record with requestRules, picks a
 * handler from the version and the op text, and runs it; a record that cannot be read yields one
 * fixed error. Each handler decodes and checks every field it needs before opening a backend, so a
 * malformed field never opens the TPM or the secret store. It then makes a single backend call
 * through withOpenedBackend and turns the result into a JSON body, with blobs, signatures and
 * secrets as base64url and points through pointToJson.
 */
#include "protocol/request.hpp"

#include "core/b64url.hpp"
#include "core/key_protocol.hpp"
#include "core/record_reader.hpp"
#include "protocol/fields.hpp"

#include <openssl/sha.h>

#include <functional>
#include <type_traits>

namespace korvane {
namespace {

// Requests are read without a signed version, may use the positional form, and may hold no key
// outside requestFieldRules.
constexpr ReaderRules requestRules{requestFieldRules, /*signedVersion=*/false, /*positionalForm=*/true,
                                   /*rejectUnknownKeys=*/true};

using Op = Result<Json> (*)(const Record&, const Backends&);

// Opens a backend, makes one call on it and releases it before the call's
// result is looked at, so the TPM context is finalised (or the store let
// go) on every path before handleRequest returns.
template <typename Backend, typename Call>
auto withOpenedBackend(const std::function<Result<std::unique_ptr<Backend>>()>& open, Call&& call)
    -> std::invoke_result_t<Call, Backend&> {
    auto backend = open();
    // An opening failure becomes the operation's error, and the call never runs.
    if (!backend) return std::unexpected(backend.error());
    auto result = std::forward<Call>(call)(**backend);
    backend->reset();
    return result;
}

// Never fails: an opening failure only makes available false, and secretStore is the storeKind
// string of these Backends.
Result<Json> opStatus(const Record&, const Backends& backends) {
    // The opened backend is released at once; an opening error is not shown.
    const bool available = backends.openDeviceKeys().has_value();
    Json body = Json::object();
    body["available"] = available;
    body["secretStore"] = SecureString(backends.storeKind);
    return body;
}

// Both keys come from one backend call. The blobs go out base64url-encoded, in the form signKey
// and encKey expect when they come back.
Result<Json> opGenerate(const Record&, const Backends& backends) {
    auto generated =
        withOpenedBackend(backends.openDeviceKeys, [](DeviceKeyBackend& keys) { return keys.generateDeviceKeys(); });
    if (!generated) return std::unexpected(generated.error());
    Json body = Json::object();
    body["signKey"] = encodeB64url(generated->signKey);
    body["encKey"] = encodeB64url(generated->encKey);
    body["publicKey"] = pointToJson(generated->publicKey.span());
    body["encPublicKey"] = pointToJson(generated->encPublicKey.span());
    return body;
}

// Both key fields are decoded before the backend opens. The reply's points come from the blobs
// themselves, signing key first.
Result<Json> opPublic(const Record& request, const Backends& backends) {
    auto signKey = requireKeyField(request.text(field::signKey), "signKey");
    if (!signKey) return std::unexpected(signKey.error());
    auto encKey = requireKeyField(request.text(field::encKey), "encKey");
    if (!encKey) return std::unexpected(encKey.error());
    auto points = withOpenedBackend(backends.openDeviceKeys,
                                    [&](DeviceKeyBackend& keys) { return keys.readPublicKeys(*signKey, *encKey); });
    if (!points) return std::unexpected(points.error());
    Json body = Json::object();
    body["publicKey"] = pointToJson(points->publicKey.span());
    body["encPublicKey"] = pointToJson(points->encPublicKey.span());
    return body;
}

Result<Json> opSign(const Record& request, const Backends& backends) {
    auto signKey = requireKeyField(request.text(field::signKey), "signKey");
    if (!signKey) return std::unexpected(signKey.error());
    auto data = requireKeyField(request.text(field::data), "data");
    if (!data) return std::unexpected(data.error());
    Digest32 digest;
    // The TPM signs the SHA-256 of the decoded data, so 3 bytes 01 02 03 and a full 4096-character
    // field alike become a 32-byte digest.
    SHA256(data->data(), data->size(), digest.data());
    auto signature = withOpenedBackend(
        backends.openDeviceKeys, [&](DeviceKeyBackend& keys) { return keys.signDigest(*signKey, digest.span()); });
    if (!signature) return std::unexpected(signature.error());
    Json body = Json::object();
    // The 64-byte R || S goes out as one base64url string.
    body["signature"] = encodeB64url(signature->span());
    return body;
}

Result<Json> opEcdh(const Record& request, const Backends& backends) {
    auto encKey = requireKeyField(request.text(field::encKey), "encKey");
    if (!encKey) return std::unexpected(encKey.error());
    auto peerText = requirePeer(request.point(field::peer));
    if (!peerText) return std::unexpected(peerText.error());
    // The peer must decode to 32-byte coordinates forming a P-256 point before the backend is
    // opened.
    auto peer = parsePeerPoint(**peerText);
    if (!peer) return std::unexpected(peer.error());
    auto secret = withOpenedBackend(backends.openDeviceKeys, [&](DeviceKeyBackend& keys) {
        return keys.computeSharedSecret(*encKey, peer->span());
    });
    if (!secret) return std::unexpected(secret.error());
    Json body = Json::object();
    // z is the 32-byte shared X coordinate; an all-zero one never gets here.
    body["z"] = encodeB64url(secret->span());
    return body;
}

Result<Json> opDestroy(const Record& request, const Backends& backends) {
    auto signKey = requireKeyField(request.text(field::signKey), "signKey");
    if (!signKey) return std::unexpected(signKey.error());
    auto encKey = requireKeyField(request.text(field::encKey), "encKey");
    if (!encKey) return std::unexpected(encKey.error());
    auto destroyed = withOpenedBackend(
        backends.openDeviceKeys, [&](DeviceKeyBackend& keys) { return keys.destroyDeviceKeys(*signKey, *encKey); });
    if (!destroyed) return std::unexpected(destroyed.error());
    return Json::object();
}

Result<Json> opSecretGet(const Record& request, const Backends& backends) {
    auto name = checkSecretName(request.text(field::name));
    if (!name) return std::unexpected(name.error());
    auto value =
        withOpenedBackend(backends.openSecretStorage, [&](SecretStorage& store) { return store.loadSecret(*name); });
    if (!value) return std::unexpected(value.error());
    return secretValueBody(std::move(*value));
}

Result<Json> opSecretSet(const Record& request, const Backends& backends) {
    auto name = checkSecretName(request.text(field::name));
    if (!name) return std::unexpected(name.error());
    // The name and the value are both checked before the store opens.
    auto value = checkSecretValue(request.text(field::value));
    if (!value) return std::unexpected(value.error());
    auto stored = withOpenedBackend(backends.openSecretStorage,
                                    [&](SecretStorage& store) { return store.storeSecret(*name, *value); });
    if (!stored) return std::unexpected(stored.error());
    return Json::object();
}

Result<Json> opSecretDelete(const Record& request, const Backends& backends) {
    auto name = checkSecretName(request.text(field::name));
    if (!name) return std::unexpected(name.error());
    auto removed =
        withOpenedBackend(backends.openSecretStorage, [&](SecretStorage& store) { return store.removeSecret(*name); });
    if (!removed) return std::unexpected(removed.error());
    return Json::object();
}

// In the order of OperationHandlers.
constexpr OperationHandlers<Op> operations{opStatus,  opGenerate,  opPublic,    opSign,        opEcdh,
                                           opDestroy, opSecretGet, opSecretSet, opSecretDelete};

}  // namespace

// Any failure of readRecord, whatever its cause, becomes the single unreadableRequest error.
Result<Json> handleRequest(std::span<const std::uint8_t> input, const Backends& backends) {
    const auto request = readRecord(input, requestRules);
    if (!request) return unreadableRequest();
    // op and v are dereferenced directly, so a record accepted under requestRules is taken to hold
    // both.
    const SecureString& op = *request->text(field::op);
    // A selection failure is returned as it is, before any handler or backend runs.
    auto operation = selectOperation(operations, *request->unsignedVersion(field::v), {op.data(), op.size()});
    if (!operation) return std::unexpected(operation.error());
    return (*operation)(*request, backends);
}

}  // namespace korvane
