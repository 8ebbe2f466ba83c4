// korvane-se's request path: decoding, dispatch, the Secure Enclave
// operations and the reply. Portable C++ on the core; the platform is
// reached only through `Platform`.

#include "Service.hpp"

#include "Keychain.hpp"

#include "core/b64url.hpp"
#include "core/envelope.hpp"
#include "core/helper_error.hpp"
#include "core/key_protocol.hpp"
#include "core/process_io.hpp"
#include "core/record_reader.hpp"
#include "core/request_record.hpp"
#include "core/secrets.hpp"
#include "core/utf8.hpp"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <new>
#include <string>
#include <unistd.h>

namespace korvane::se {

// The factory is only stored here; nothing is made until the first get.
PlatformSource::PlatformSource(PlatformFactory factory) : factory_(std::move(factory)) {}
PlatformSource::~PlatformSource() = default;

// The first call runs the factory once and builds the GuardedPlatform over the result; later calls
// return the same wrapper, so every operation of a run shares one platform. platform_ is declared
// before guarded_, so the wrapper is destroyed before the platform it refers to.
Platform& PlatformSource::get() {
    if (!platform_) {
        platform_ = factory_();
        guarded_.emplace(*platform_);
    }
    return *guarded_;
}

namespace {

// The key helpers' record with korvane-se's own field, read by `generate` only.
constexpr auto requestFields = extendRequestFields({{"accessible", FieldType::Text, false}});
// Resolved at compile time from the extended field list; a name absent from requestFields would
// fail the build.
constexpr std::size_t fieldAccessible = fieldIndex(requestFields, "accessible");

// An object only; unknown keys, in the request and in `peer`, are skipped.
constexpr ReaderRules requestRules{requestFields, /*signedVersion=*/true, /*positionalForm=*/false,
                                   /*rejectUnknownKeys=*/false};

// A borrowed view: it is valid only while the record that owns the SecureString lives.
std::string_view view(const SecureString& text) { return {text.data(), text.size()}; }

// A platform's description, made safe for a reply.
std::string describe(const PlatformError& error) { return toValidUtf8(error.description); }

}  // namespace

// Decoding is always lenient, so '+', '/' and padding pass too; any failure is reported as
// notBase64url naming `field`.
Result<SecureBytes> fromB64url(std::string_view text, std::string_view field) {
    auto bytes = decodeB64url(text, B64urlReading::lenient);
    if (!bytes) return notBase64url(field);
    return std::move(*bytes);
}

namespace {

// The description goes through toValidUtf8, so a platform message with bad bytes cannot break the
// JSON reply.
HelperError enclaveFailure(const PlatformError& error) {
    return HelperError{code::secureEnclaveFailed, describe(error)};
}

// X9.63: a format byte, then X and Y, 32 bytes each.
Json publicPoint(const X963Point& x963) { return pointToJson(x963.span().subspan<1, 64>()); }

// Checked before any key is made or opened, so a machine without an enclave answers
// deviceKeyUnavailable rather than a platform failure.
Result<void> requireSecureEnclave(Platform& platform) {
    if (!platform.secureEnclaveAvailable())
        return fail(code::deviceKeyUnavailable, "Secure Enclave на этой машине недоступен");
    return {};
}

// A null pointer means the record lacks the field; the reply names `key`, not the index.
Result<std::string_view> requireText(const Record& request, std::size_t field, std::string_view key) {
    const SecureString* text = request.text(field);
    if (text == nullptr) return missingField(key);
    return view(*text);
}

Result<std::unique_ptr<AccessControl>> accessControl(Platform& platform, const SecureString* accessible) {
    // An absent field defaults to afterFirstUnlock; any other text than the two names, the empty
    // one included, is badRequest.
    const std::string_view requested = accessible != nullptr ? view(*accessible) : "afterFirstUnlock";
    // Left unset on purpose: each branch below either assigns it or returns.
    ProtectionClass protection;
    if (requested == "whenUnlocked")
        protection = ProtectionClass::whenUnlockedThisDeviceOnly;
    else if (requested == "afterFirstUnlock")
        protection = ProtectionClass::afterFirstUnlockThisDeviceOnly;
    else
        return fail(code::badRequest, "accessible: ожидается whenUnlocked или afterFirstUnlock");
    // Both protection classes are this-device-only, and the control always carries
    // privateKeyUsage; a refusal becomes secureEnclaveFailed.
    auto access = platform.createAccessControl(protection, AccessControlFlags::privateKeyUsage);
    if (!access) return fail(code::secureEnclaveFailed, "SecAccessControl: " + describe(access.error()));
    return std::move(*access);
}

// A device key from its request field: the field must be there and be
// base64url, and the enclave must open the blob.
template <typename Key>
Result<std::unique_ptr<Key>> deviceKey(const Record& request, std::size_t field, std::string_view key,
                                       PlatformResult<std::unique_ptr<Key>> (Platform::*open)(ByteView),
                                       Platform& platform, std::string_view notOpened) {
    // The order fixes which error wins: a missing field, then bad base64url, and only then a blob
    // that the enclave will not open.
    auto text = requireText(request, field, key);
    if (!text) return std::unexpected(text.error());
    auto blob = fromB64url(*text, key);
    if (!blob) return std::unexpected(blob.error());
    auto opened = (platform.*open)(*blob);
    // Only an opening failure is deviceKeyCorrupt; the prefix says which key failed before the
    // platform's own text.
    if (!opened) return fail(code::deviceKeyCorrupt, std::string(notOpened) + describe(opened.error()));
    return std::move(*opened);
}

// Binds the signKey field, its name and the platform's signing opener.
Result<std::unique_ptr<SigningKey>> signingKey(Platform& platform, const Record& request) {
    return deviceKey(request, field::signKey, "signKey", &Platform::openSigningKey, platform,
                     "ключ подписи не открывается этим Secure Enclave: ");
}

// The same for the encKey field and the agreement opener.
Result<std::unique_ptr<AgreementKey>> agreementKey(Platform& platform, const Record& request) {
    return deviceKey(request, field::encKey, "encKey", &Platform::openAgreementKey, platform,
                     "ключ key agreement не открывается этим Secure Enclave: ");
}

// ---------------------------------------------------------------- operations

Result<Json> opStatus(PlatformSource& source, const Record&) {
    // This operation never requires the enclave; it reports availability as a boolean, so it
    // answers on machines without one.
    Platform& platform = source.get();
    Json body = Json::object();
    body["available"] = platform.secureEnclaveAvailable();
    body["secretStore"] =
        SecretStore::current(platform).dataProtection() ? "keychain-data-protection" : "keychain-file";
    return body;
}

// The reply carries both key blobs for the client to keep and both public points.
Result<Json> opGenerate(PlatformSource& source, const Record& request) {
    Platform& platform = source.get();
    if (auto present = requireSecureEnclave(platform); !present) return std::unexpected(present.error());
    auto access = accessControl(platform, request.text(fieldAccessible));
    if (!access) return std::unexpected(access.error());
    // One access control, built from the request's accessible field, serves both keys.
    const KeyCreation creation{
        .accessControl = **access, .compactRepresentable = true, .withAuthenticationContext = false};
    // The signing key is made first; if the agreement key then fails, the whole request fails and
    // no blob is returned.
    auto signing = platform.createSigningKey(creation);
    if (!signing) return std::unexpected(enclaveFailure(signing.error()));
    auto agreement = platform.createAgreementKey(creation);
    if (!agreement) return std::unexpected(enclaveFailure(agreement.error()));

    Json body = Json::object();
    body["signKey"] = encodeB64url((*signing)->dataRepresentation());
    body["encKey"] = encodeB64url((*agreement)->dataRepresentation());
    body["publicKey"] = publicPoint((*signing)->publicKeyX963());
    body["encPublicKey"] = publicPoint((*agreement)->publicKeyX963());
    return body;
}

// Opens both blobs only to read their public points, so a blob this enclave rejects fails here
// too.
Result<Json> opPublic(PlatformSource& source, const Record& request) {
    Platform& platform = source.get();
    if (auto present = requireSecureEnclave(platform); !present) return std::unexpected(present.error());
    auto signing = signingKey(platform, request);
    if (!signing) return std::unexpected(signing.error());
    auto agreement = agreementKey(platform, request);
    if (!agreement) return std::unexpected(agreement.error());

    Json body = Json::object();
    body["publicKey"] = publicPoint((*signing)->publicKeyX963());
    body["encPublicKey"] = publicPoint((*agreement)->publicKeyX963());
    return body;
}

// The key is opened before `data` is read, so a bad key is reported ahead of a missing or
// malformed data field.
Result<Json> opSign(PlatformSource& source, const Record& request) {
    Platform& platform = source.get();
    if (auto present = requireSecureEnclave(platform); !present) return std::unexpected(present.error());
    auto signing = signingKey(platform, request);
    if (!signing) return std::unexpected(signing.error());
    auto dataText = requireText(request, field::data, "data");
    if (!dataText) return std::unexpected(dataText.error());
    auto data = fromB64url(*dataText, "data");
    if (!data) return std::unexpected(data.error());
    auto signature = (*signing)->signature(*data);
    if (!signature) return std::unexpected(enclaveFailure(signature.error()));

    Json body = Json::object();
    body["signature"] = encodeB64url(signature->span());
    return body;
}

// `peer` is an object with x and y texts; both are decoded and passed to peerCoordinates, whose
// failure is returned unchanged.
Result<Json> opEcdh(PlatformSource& source, const Record& request) {
    Platform& platform = source.get();
    if (auto present = requireSecureEnclave(platform); !present) return std::unexpected(present.error());
    auto agreement = agreementKey(platform, request);
    if (!agreement) return std::unexpected(agreement.error());
    const PointText* peer = request.point(field::peer);
    if (peer == nullptr) return missingField("peer");
    auto x = fromB64url(view(peer->x), "peer.x");
    if (!x) return std::unexpected(x.error());
    auto y = fromB64url(view(peer->y), "peer.y");
    if (!y) return std::unexpected(y.error());
    auto point = peerCoordinates(*x, *y);
    if (!point) return std::unexpected(point.error());
    // 65 bytes is the X9.63 uncompressed form: 0x04, then X and Y of 32 bytes each, filled from
    // the coordinates below; the buffer is a WipedArray.
    WipedArray<65> x963;
    x963.bytes[0] = 0x04;
    std::ranges::copy(point->span(), x963.data() + 1);
    auto peerKey = platform.agreementPublicKey(x963.span());
    // Any refusal of the peer point becomes peerNotOnCurve, and the platform's description is
    // dropped.
    if (!peerKey) return peerNotOnCurve();
    auto shared = (*agreement)->sharedSecretFromKeyAgreement(**peerKey);
    if (!shared) return std::unexpected(enclaveFailure(shared.error()));

    Json body = Json::object();
    // `z` is the raw shared secret, sent base64url without padding.
    body["z"] = encodeB64url(shared->span());
    return body;
}

// Never calls source.get, so the platform is never made for a destroy.
Result<Json> opDestroy(PlatformSource&, const Record&) {
    // The client's blob is the only copy of a device key: nothing to delete.
    return Json::object();
}

// The name is validated before the store is chosen or the keychain is read.
Result<Json> opSecretGet(PlatformSource& source, const Record& request) {
    Platform& platform = source.get();
    auto account = secretAccount(request.text(field::name));
    if (!account) return std::unexpected(account.error());
    const SecretStore store = SecretStore::current(platform);
    auto secret = readSecret(platform, *account, store);
    if (!secret) return std::unexpected(secret.error());
    return secretValueBody(std::move(*secret));
}

// Both name and value are validated before the platform is asked which store is current.
Result<Json> opSecretSet(PlatformSource& source, const Record& request) {
    Platform& platform = source.get();
    auto account = secretAccount(request.text(field::name));
    if (!account) return std::unexpected(account.error());
    auto bytes = secretValue(request.text(field::value));
    if (!bytes) return std::unexpected(bytes.error());
    const SecretStore store = SecretStore::current(platform);
    if (auto written = writeSecret(platform, *account, *bytes, store); !written)
        return std::unexpected(written.error());
    return Json::object();
}

Result<Json> opSecretDelete(PlatformSource& source, const Record& request) {
    Platform& platform = source.get();
    auto account = secretAccount(request.text(field::name));
    if (!account) return std::unexpected(account.error());
    const SecretStore store = SecretStore::current(platform);
    // Interaction is turned off before the delete is issued.
    platform.setUserInteractionAllowed(false);
    const OSStatus deleted = platform.itemDelete(baseQuery(*account, store));
    // itemNotFound counts as success, so deleting a missing secret and repeating a delete both
    // answer an empty object.
    if (deleted != status::success && deleted != status::itemNotFound)
        return std::unexpected(keychainError(platform, deleted, "удалить", *account));
    return Json::object();
}

using Operation = Result<Json> (*)(PlatformSource&, const Record&);

// In the order of OperationHandlers.
constexpr OperationHandlers<Operation> operations{opStatus,  opGenerate,  opPublic,    opSign,        opEcdh,
                                                  opDestroy, opSecretGet, opSecretSet, opSecretDelete};

// The version and the operation are checked before anything reaches the
// platform; `destroy` never reaches it.
Result<Json> handle(PlatformSource& platform, const Record& request) {
    // A record without a signed version passes 0, which selectOperation judges like any other
    // version.
    auto operation =
        selectOperation(operations, request.signedVersion(field::v).value_or(0), view(*request.text(field::op)));
    if (!operation) return std::unexpected(operation.error());
    // Only the chosen operation decides whether the platform is made.
    return (*operation)(platform, request);
}

}  // namespace

// The size check comes before any parsing. std::bad_alloc is rethrown for the prepared reply;
// every other exception becomes secureEnclaveFailed through escapedError.
Result<Json> serve(std::span<const std::uint8_t> input, PlatformSource& platform) {
    if (input.size() > maxInputBytes)
        return fail(code::badRequest, fillTemplate("запрос длиннее {} байт", {std::to_string(maxInputBytes)}));
    try {
        const std::optional<Record> request = readRecord(input, requestRules);
        // Input that readRecord cannot turn into a record of requestRules gets the generic
        // unreadable-request error.
        if (!request) return unreadableRequest();
        return handle(platform, *request);
    } catch (const std::bad_alloc&) {
        throw;  // answered at the edge, without allocating
    } catch (const std::exception& error) {
        // Anything that is neither a checked failure nor a decoding error.
        return std::unexpected(enclaveFailure(escapedError(error)));
    }
}

// The exit status comes only from the envelope's ok flag: 0 for success, 1 for an error.
int writeReply(int fd, Result<Json> outcome) {
    const ReplyEnvelope envelope = buildReply(std::move(outcome));
    // A failed write, and the fallback text, change nothing in the exit status.
    (void)writeReplyLine(fd, envelope.object, replyStyle);
    return envelope.ok ? 0 : 1;
}

int serveProcess(const PlatformFactory& makePlatform) {
    // Memory that runs out gets outOfMemoryReply; an exception that leaves
    // the reply's own writing ends with the fixed line.
    return withFallbackReply(STDOUT_FILENO, replyStyle, [&] {
        // One byte more than the limit tells an over-long request apart.
        auto input = readAtMost(STDIN_FILENO, maxInputBytes + 1);
        // Running out of memory while reading is answered with the prepared line, with no further
        // allocation.
        if (!input && input.error().outOfMemory) return answerOutOfMemory(STDOUT_FILENO, replyStyle);
        // Any other read failure is badRequest with the OS error text.
        if (!input)
            return writeReply(STDOUT_FILENO,
                              fail(code::badRequest, "stdin: " + osErrorText(input.error().errorNumber)));
        // serve answers every other exception of the request itself.
        PlatformSource platform(makePlatform);
        return writeReply(STDOUT_FILENO, serve(*input, platform));
    });
}

}  // namespace korvane::se
