// korvane-se: serves one request of the command-line client per process,
// with device keys in the Secure Enclave and secrets in the keychain. The
// process entry is in Program.cpp.

#include "Keychain.hpp"
#include "Platform.hpp"
#include "Service.hpp"

#include "protocol/b64url.hpp"
#include "protocol/envelope.hpp"
#include "protocol/fields.hpp"
#include "protocol/helper_error.hpp"
#include "protocol/json.hpp"
#include "protocol/process_io.hpp"
#include "protocol/record_reader.hpp"

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <exception>
#include <string>
#include <unistd.h>

namespace korvane::se {
namespace {

constexpr std::int64_t protocolVersion = 1;
constexpr std::size_t maxInputBytes = 65536;

// The request record, in declaration order.
enum Field : std::size_t { fV, fOp, fSignKey, fEncKey, fData, fPeer, fAccessible, fName, fValue };

constexpr std::array<FieldRule, 9> requestFields{{
    {"v", FieldType::Version, true},
    {"op", FieldType::Text, true},
    {"signKey", FieldType::Text, false},
    {"encKey", FieldType::Text, false},
    {"data", FieldType::Text, false},
    {"peer", FieldType::Point, false},
    {"accessible", FieldType::Text, false},
    {"name", FieldType::Text, false},
    {"value", FieldType::Text, false},
}};

// An object only; unknown keys, in the request and in `peer`, are skipped.
constexpr ReaderRules requestRules{requestFields, /*signedVersion=*/true, /*positionalForm=*/false,
                                   /*rejectUnknownKeys=*/false};

std::string_view view(const SecureString& text) { return {text.data(), text.size()}; }

}  // namespace

Result<SecureBytes> fromB64url(std::string_view text, std::string_view field) {
    auto notB64 = [&] { return fail(code::badRequest, fillTemplate("{}: не base64url", {field})); };
    SecureString standard(text.begin(), text.end());
    for (char& c : standard) {
        if (c == '-') c = '+';
        if (c == '_') c = '/';
    }
    standard.append((4 - standard.size() % 4) % 4, '=');
    if (standard.size() > static_cast<std::size_t>(INT32_MAX)) return notB64();

    // The decoder below skips blanks and does not check where padding
    // stands, so the form is checked here first: alphabet characters, then
    // at most two "=" at the very end.
    std::size_t padding = 0;
    for (std::size_t i = 0; i < standard.size(); ++i) {
        const char c = standard[i];
        if (c == '=') {
            ++padding;
            continue;
        }
        const bool inAlphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '+' || c == '/';
        if (!inAlphabet || padding > 0) return notB64();
    }
    if (padding > 2) return notB64();

    SecureBytes bytes(standard.size() / 4 * 3);
    const int decoded = EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(standard.data()),
                                        static_cast<int>(standard.size()));
    wipe(standard);
    if (decoded < 0) return notB64();
    // The decoder writes the padded group's filler bytes too; drop them.
    bytes.resize(static_cast<std::size_t>(decoded) - padding);
    return bytes;
}

namespace {

HelperError enclaveFailure(const PlatformError& error) { return HelperError{code::secureEnclaveFailed, error.description}; }

Json publicPoint(const X963Point& x963) {
    // X9.63: a format byte, then X and Y, 32 bytes each.
    Json point = Json::object();
    point["x"] = encodeB64url(std::span<const std::uint8_t>(x963.data() + 1, 32));
    point["y"] = encodeB64url(std::span<const std::uint8_t>(x963.data() + 33, 32));
    return point;
}

Result<void> requireSecureEnclave(Platform& platform) {
    if (!platform.secureEnclaveAvailable()) {
        return fail(code::deviceKeyUnavailable, "Secure Enclave на этой машине недоступен");
    }
    return {};
}

Result<std::string_view> requireText(const Record& request, Field field, std::string_view key) {
    const SecureString* text = request.text(field);
    if (text == nullptr) return fail(code::badRequest, fillTemplate("нет поля {}", {key}));
    return view(*text);
}

Result<std::unique_ptr<AccessControl>> accessControl(Platform& platform, const SecureString* accessible) {
    const std::string_view requested = accessible != nullptr ? view(*accessible) : "afterFirstUnlock";
    ProtectionClass protection;
    if (requested == "whenUnlocked") {
        protection = ProtectionClass::whenUnlockedThisDeviceOnly;
    } else if (requested == "afterFirstUnlock") {
        protection = ProtectionClass::afterFirstUnlockThisDeviceOnly;
    } else {
        return fail(code::badRequest, "accessible: ожидается whenUnlocked или afterFirstUnlock");
    }
    auto access = platform.createAccessControl(protection, accessControlPrivateKeyUsage);
    if (!access) return fail(code::secureEnclaveFailed, "SecAccessControl: " + access.error().description);
    return std::move(*access);
}

Result<std::unique_ptr<SigningKey>> signingKey(Platform& platform, std::string_view text) {
    auto blob = fromB64url(text, "signKey");
    if (!blob) return std::unexpected(blob.error());
    auto key = platform.openSigningKey(*blob);
    if (!key) {
        return fail(code::deviceKeyCorrupt,
                    "ключ подписи не открывается этим Secure Enclave: " + key.error().description);
    }
    return std::move(*key);
}

Result<std::unique_ptr<AgreementKey>> agreementKey(Platform& platform, std::string_view text) {
    auto blob = fromB64url(text, "encKey");
    if (!blob) return std::unexpected(blob.error());
    auto key = platform.openAgreementKey(*blob);
    if (!key) {
        return fail(code::deviceKeyCorrupt,
                    "ключ key agreement не открывается этим Secure Enclave: " + key.error().description);
    }
    return std::move(*key);
}

// ---------------------------------------------------------------- operations

Result<Json> opStatus(Platform& platform, const Record&) {
    Json body = Json::object();
    body["available"] = platform.secureEnclaveAvailable();
    body["secretStore"] = SecretStore::current(platform).dataProtection() ? "keychain-data-protection" : "keychain-file";
    return body;
}

Result<Json> opGenerate(Platform& platform, const Record& request) {
    if (auto present = requireSecureEnclave(platform); !present) return std::unexpected(present.error());
    auto access = accessControl(platform, request.text(fAccessible));
    if (!access) return std::unexpected(access.error());
    auto signing = platform.createSigningKey(**access);
    if (!signing) return std::unexpected(enclaveFailure(signing.error()));
    auto agreement = platform.createAgreementKey(**access);
    if (!agreement) return std::unexpected(enclaveFailure(agreement.error()));

    Json body = Json::object();
    body["signKey"] = encodeB64url((*signing)->dataRepresentation());
    body["encKey"] = encodeB64url((*agreement)->dataRepresentation());
    body["publicKey"] = publicPoint((*signing)->publicKeyX963());
    body["encPublicKey"] = publicPoint((*agreement)->publicKeyX963());
    return body;
}

Result<Json> opPublic(Platform& platform, const Record& request) {
    if (auto present = requireSecureEnclave(platform); !present) return std::unexpected(present.error());
    auto signText = requireText(request, fSignKey, "signKey");
    if (!signText) return std::unexpected(signText.error());
    auto signing = signingKey(platform, *signText);
    if (!signing) return std::unexpected(signing.error());
    auto encText = requireText(request, fEncKey, "encKey");
    if (!encText) return std::unexpected(encText.error());
    auto agreement = agreementKey(platform, *encText);
    if (!agreement) return std::unexpected(agreement.error());

    Json body = Json::object();
    body["publicKey"] = publicPoint((*signing)->publicKeyX963());
    body["encPublicKey"] = publicPoint((*agreement)->publicKeyX963());
    return body;
}

Result<Json> opSign(Platform& platform, const Record& request) {
    if (auto present = requireSecureEnclave(platform); !present) return std::unexpected(present.error());
    auto signText = requireText(request, fSignKey, "signKey");
    if (!signText) return std::unexpected(signText.error());
    auto signing = signingKey(platform, *signText);
    if (!signing) return std::unexpected(signing.error());
    auto dataText = requireText(request, fData, "data");
    if (!dataText) return std::unexpected(dataText.error());
    auto data = fromB64url(*dataText, "data");
    if (!data) return std::unexpected(data.error());
    auto signature = (*signing)->signature(*data);
    if (!signature) return std::unexpected(enclaveFailure(signature.error()));

    Json body = Json::object();
    body["signature"] = encodeB64url(signature->span());
    return body;
}

Result<Json> opEcdh(Platform& platform, const Record& request) {
    if (auto present = requireSecureEnclave(platform); !present) return std::unexpected(present.error());
    auto encText = requireText(request, fEncKey, "encKey");
    if (!encText) return std::unexpected(encText.error());
    auto agreement = agreementKey(platform, *encText);
    if (!agreement) return std::unexpected(agreement.error());
    const PointText* peer = request.point(fPeer);
    if (peer == nullptr) return fail(code::badRequest, "нет поля peer");
    auto x = fromB64url(view(peer->x), "peer.x");
    if (!x) return std::unexpected(x.error());
    auto y = fromB64url(view(peer->y), "peer.y");
    if (!y) return std::unexpected(y.error());
    if (x->size() != 32 || y->size() != 32) {
        return fail(code::badRequest, "peer: координаты P-256 должны быть по 32 байта");
    }
    WipedArray<65> x963;
    x963.bytes[0] = 0x04;
    std::copy(x->begin(), x->end(), x963.data() + 1);
    std::copy(y->begin(), y->end(), x963.data() + 33);
    auto peerKey = platform.agreementPublicKey(x963.span());
    if (!peerKey) return fail(code::badRequest, "peer: точка не на кривой P-256");
    auto shared = (*agreement)->sharedSecretFromKeyAgreement(**peerKey);
    if (!shared) return std::unexpected(enclaveFailure(shared.error()));

    Json body = Json::object();
    body["z"] = encodeB64url(shared->span());
    return body;
}

Result<Json> opDestroy(Platform&, const Record&) {
    // The client's blob is the only copy of a device key: nothing to delete.
    return Json::object();
}

Result<Json> opSecretGet(Platform& platform, const Record& request) {
    auto account = secretAccount(request.text(fName));
    if (!account) return std::unexpected(account.error());
    const SecretStore store = SecretStore::current(platform);
    auto secret = readSecret(platform, *account, store);
    if (!secret) return std::unexpected(secret.error());
    return secretValueBody(std::move(*secret));
}

Result<Json> opSecretSet(Platform& platform, const Record& request) {
    auto account = secretAccount(request.text(fName));
    if (!account) return std::unexpected(account.error());
    auto bytes = secretValue(request.text(fValue));
    if (!bytes) return std::unexpected(bytes.error());
    const SecretStore store = SecretStore::current(platform);
    if (auto written = writeSecret(platform, *account, *bytes, store); !written) {
        return std::unexpected(written.error());
    }
    return Json::object();
}

Result<Json> opSecretDelete(Platform& platform, const Record& request) {
    auto account = secretAccount(request.text(fName));
    if (!account) return std::unexpected(account.error());
    const SecretStore store = SecretStore::current(platform);
    platform.setUserInteractionAllowed(false);
    const OSStatus deleted = platform.itemDelete(baseQuery(*account, store));
    if (deleted != status::success && deleted != status::itemNotFound) {
        return std::unexpected(keychainError(platform, deleted, "удалить", *account));
    }
    return Json::object();
}

using Operation = Result<Json> (*)(Platform&, const Record&);

struct NamedOperation {
    std::string_view name;
    Operation run;
};

constexpr std::array<NamedOperation, 9> operations{{
    {"status", opStatus},
    {"generate", opGenerate},
    {"public", opPublic},
    {"sign", opSign},
    {"ecdh", opEcdh},
    {"destroy", opDestroy},
    {"secretGet", opSecretGet},
    {"secretSet", opSecretSet},
    {"secretDelete", opSecretDelete},
}};

}  // namespace

Result<Json> handle(Platform& platform, const Record& request) {
    const std::int64_t version = request.signedVersion(fV).value_or(0);
    if (version != protocolVersion) {
        return fail(code::badRequest, fillTemplate("версия протокола {} не поддерживается, нужна {}",
                                                   {std::to_string(version), std::to_string(protocolVersion)}));
    }
    const std::string_view op = view(*request.text(fOp));
    for (const auto& operation : operations) {
        if (operation.name == op) return operation.run(platform, request);
    }
    return fail(code::badRequest, fillTemplate("неизвестная операция {}", {op}));
}

Result<Record> readRequest(std::span<const std::uint8_t> input) {
    if (input.size() > maxInputBytes) {
        return fail(code::badRequest, fillTemplate("запрос длиннее {} байт", {std::to_string(maxInputBytes)}));
    }
    std::optional<Record> request = readRecord(input, requestRules);
    if (!request) {
        return fail(code::badRequest,
                    fillTemplate("запрос не JSON протокола v{}", {std::to_string(protocolVersion)}));
    }
    return std::move(*request);
}

namespace {

Result<Json> serve(std::span<const std::uint8_t> input) {
    const Result<Record> request = readRequest(input);
    if (!request) return std::unexpected(request.error());
    const std::unique_ptr<Platform> platform = makePlatform();
    return handle(*platform, *request);
}

}  // namespace

std::optional<SecureString> replyText(Json body, bool ok) {
    body["v"] = protocolVersion;
    body["ok"] = ok;
    return serializeEnvelope(body, SlashEscaping::Backslash);
}

int reply(Json body, bool ok) {
    std::optional<SecureString> text = replyText(std::move(body), ok);
    const std::string_view fallback = R"({"ok":false})";
    const std::string_view line = text ? view(*text) : fallback;
    // The JSON text and the line feed are two writes; a failed write changes nothing.
    (void)writeAll(STDOUT_FILENO, line);
    (void)writeAll(STDOUT_FILENO, "\n");
    if (text) wipe(*text);
    return ok ? 0 : 1;
}

Json errorBody(const HelperError& error) {
    Json detail = Json::object();
    detail["code"] = SecureString(error.code);
    detail["message"] = SecureString(error.message);
    Json body = Json::object();
    body["error"] = std::move(detail);
    return body;
}

int run() {
    Result<Json> outcome = [&]() -> Result<Json> {
        // One byte more than the limit tells an over-long request apart.
        auto input = readAtMost(STDIN_FILENO, maxInputBytes + 1);
        if (!input) return fail(code::badRequest, "stdin: " + osErrorText(input.error()));
        return serve(*input);
    }();
    if (outcome) return reply(std::move(*outcome), true);
    return reply(errorBody(outcome.error()), false);
}

}  // namespace korvane::se
