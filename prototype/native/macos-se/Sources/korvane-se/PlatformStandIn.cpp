// The Linux stand-in for the macOS platform: a development double, NOT a
// secret store. It lets korvane-se build and run on Linux.
//
// - Software enclave: P-256 keys made with libcrypto. A key's "data
//   representation" holds its private key sealed with AES-256-GCM under a
//   per-device secret, so a blob opens only where it was made, and a damaged
//   blob fails to open.
// - File keychain: one file per item, in the file keychain or in the
//   data-protection keychain under its access group.
// - Code signature: the entitlements are read from a JSON file.
//
// Everything lives in the directory named by KORVANE_SE_PLATFORM_DIR; only
// this file reads that variable. Without the directory there is no enclave
// and no keychain. A faults.json file in it makes chosen calls fail.

#include "Platform.hpp"
#include "StandInFiles.hpp"

#include "core/json.hpp"
#include "core/process_io.hpp"
#include "core/secrets.hpp"
#include "core/unique_fd.hpp"
#include "crypto/libcrypto_owners.hpp"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <expected>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

namespace korvane::se {
namespace {

// ---------------------------------------------------------------- helpers

using Fd = UniqueFd;

std::unexpected<PlatformError> platformError(std::string description) {
    return std::unexpected(PlatformError{"stand-in enclave: " + std::move(description)});
}

// Secret values go through SecureString, whose every released block is wiped.
template <typename Text = std::string>
Text hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    Text out;
    out.reserve(bytes.size() * 2);
    for (char signedByte : bytes) {
        const auto c = static_cast<unsigned char>(signedByte);
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

std::optional<SecureBytes> unhex(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    SecureBytes out;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int hi = nibble(text[i]);
        const int lo = nibble(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    }
    return out;
}

// The largest file a developer writes for the stand-in (entitlements.json,
// faults.json); far above any real one.
constexpr std::size_t maxSettingsFileBytes = std::size_t{1} << 20;

// Reads a whole regular file of at most `limit` bytes that is not a symbolic
// link; otherwise the error number. The open does not wait (a FIFO in the
// file's place is refused, not read), and a larger file is refused with EFBIG
// unread. Memory that runs out throws std::bad_alloc, as an allocation does.
std::expected<SecureBlock, int> readFile(const std::string& path, std::size_t limit = maxSettingsFileBytes) {
    Fd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
    if (!fd.valid()) return std::unexpected(errno);
    struct stat info {};
    if (fstat(fd.get(), &info) != 0) return std::unexpected(errno);
    if (!S_ISREG(info.st_mode)) return std::unexpected(EINVAL);
    if (static_cast<std::uintmax_t>(info.st_size) > limit) return std::unexpected(EFBIG);
    // One byte more than the file holds tells a file that grew after the
    // check apart; such a file is read again from its start, up to one byte
    // more than the limit.
    std::size_t cap = static_cast<std::size_t>(info.st_size) + 1;
    for (;;) {
        auto content = readAtMost(fd.get(), cap);
        if (!content) {
            if (content.error().outOfMemory) throw std::bad_alloc();
            return std::unexpected(content.error().errorNumber);
        }
        if (content->size() > limit) return std::unexpected(EFBIG);
        if (content->size() < cap) return std::move(*content);
        if (lseek(fd.get(), 0, SEEK_SET) != 0) return std::unexpected(errno);
        cap = limit + 1;
    }
}

// Publishes `content` under `path` as a new 0600 file, atomically: it is
// written to an unnamed file in the same directory and linked into place
// whole, so a reader never sees half a file, and a process killed on the way
// leaves no file behind. Fails with EEXIST when `path` exists.
int createFileExclusive(const std::string& path, std::string_view content) {
    const std::size_t slash = path.rfind('/');
    const std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    Fd fd(open(directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
    if (!fd.valid()) return errno;
    if (const int error = writeAll(fd.get(), content); error != 0) return error;
    if (fsync(fd.get()) != 0) return errno;
    // Linked through its /proc entry: linkat's AT_EMPTY_PATH would need a capability.
    const std::string unnamed = "/proc/self/fd/" + std::to_string(fd.get());
    if (linkat(AT_FDCWD, unnamed.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0) return errno;
    return 0;
}

int makePrivateDirectory(const std::string& path) {
    if (mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) return 0;
    return errno;
}

// ---------------------------------------------------------------- faults

// What faults.json asks for. Keys:
//   "secureEnclave": false          the enclave is not there
//   "accessControl", "createSigningKey", "createAgreementKey",
//   "signature", "keyAgreement":    text, or {"hex": bytes}; that call
//                                   fails with it as its description
//   "copy", "add", "delete":        lists of statuses, one per call in
//                                   order (0: the call runs normally)
struct Faults {
    bool enclaveAbsent = false;
    std::map<std::string, std::string, std::less<>> failures;
    std::map<std::string, std::deque<OSStatus>, std::less<>> statuses;

    std::optional<PlatformError> failure(std::string_view call) const {
        auto it = failures.find(call);
        if (it == failures.end()) return std::nullopt;
        return PlatformError{it->second};
    }
    OSStatus nextStatus(std::string_view call) {
        auto it = statuses.find(call);
        if (it == statuses.end() || it->second.empty()) return status::success;
        const OSStatus next = it->second.front();
        it->second.pop_front();
        return next;
    }
};

[[noreturn]] void standInSetupError(const std::string& what) {
    std::fprintf(stderr, "korvane-se stand-in: %s\n", what.c_str());
    std::_Exit(3);
}

Faults loadFaults(const std::string& directory) {
    Faults faults;
    auto content = readFile(directory + "/faults.json");
    if (!content) return faults;
    nlohmann::json document;
    try {
        document = nlohmann::json::parse(content->begin(), content->end());
        if (!document.is_object()) throw std::runtime_error("not an object");
        for (const auto& [key, value] : document.items()) {
            if (key == "secureEnclave") {
                faults.enclaveAbsent = !value.get<bool>();
            } else if (key == "copy" || key == "add" || key == "delete") {
                for (const auto& entry : value) faults.statuses[key].push_back(entry.get<OSStatus>());
            } else if (key == "accessControl" || key == "createSigningKey" || key == "createAgreementKey" ||
                       key == "signature" || key == "keyAgreement") {
                if (value.is_object()) {
                    // {"hex": "..."}: a description of raw bytes, which need not be UTF-8.
                    auto raw = unhex(value.at("hex").get<std::string>());
                    if (!raw) throw std::runtime_error("bad hex in " + key);
                    faults.failures[key] = std::string(raw->begin(), raw->end());
                } else {
                    faults.failures[key] = value.get<std::string>();
                }
            } else {
                throw std::runtime_error("unknown key " + key);
            }
        }
    } catch (const std::exception& error) {
        standInSetupError("faults.json: " + std::string(error.what()));
    }
    return faults;
}

// ---------------------------------------------------------------- enclave

// Blob layout: "KSE1", kind (1 signing, 2 key agreement), protection class
// (1 whenUnlocked, 2 afterFirstUnlock), access-control flags (4 bytes,
// big-endian), 12-byte nonce, the sealed DER private key, 16-byte tag.
// The first 10 bytes are authenticated with the key.
constexpr std::array<std::uint8_t, 4> blobMagic{'K', 'S', 'E', '1'};
constexpr std::size_t headerSize = 10;
constexpr std::size_t nonceSize = 12;
constexpr std::size_t tagSize = 16;
enum class KeyKind : std::uint8_t { signing = 1, agreement = 2 };

class StandInAccessControl final : public AccessControl {
public:
    StandInAccessControl(ProtectionClass protection, AccessControlFlags flags)
        : protection_(protection), flags_(static_cast<std::uint64_t>(flags)) {}
    ProtectionClass protection() const { return protection_; }
    std::uint64_t flags() const { return flags_; }

private:
    ProtectionClass protection_;
    std::uint64_t flags_;
};

class StandInPublicKey final : public AgreementPublicKey {
public:
    explicit StandInPublicKey(PkeyPtr key) : key_(std::move(key)) {}
    EVP_PKEY* get() const { return key_.get(); }

private:
    PkeyPtr key_;
};

PlatformResult<X963Point> encodedPublicKey(EVP_PKEY* key) {
    X963Point point;
    std::size_t length = 0;
    if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point.data(), point.size(), &length) !=
            1 ||
        length != point.size() || point.bytes[0] != 0x04) {
        return platformError("cannot read the public key");
    }
    return point;
}

bool isP256(EVP_PKEY* key) {
    char group[64] = {};
    std::size_t length = 0;
    return EVP_PKEY_get_base_id(key) == EVP_PKEY_EC &&
           EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &length) == 1 &&
           std::string_view(group, length) == SN_X9_62_prime256v1;
}

// The private key and its sealed blob, shared by both key kinds.
class EnclaveKey {
public:
    EnclaveKey(PkeyPtr key, SecureBytes blob, X963Point publicKey)
        : key_(std::move(key)), blob_(std::move(blob)), publicKey_(publicKey) {}
    EVP_PKEY* key() const { return key_.get(); }
    const SecureBytes& blob() const { return blob_; }
    const X963Point& publicKey() const { return publicKey_; }

private:
    PkeyPtr key_;
    SecureBytes blob_;
    X963Point publicKey_;
};

class StandInSigningKey final : public SigningKey {
public:
    StandInSigningKey(EnclaveKey key, std::optional<PlatformError> fault)
        : key_(std::move(key)), fault_(std::move(fault)) {}
    SecureBytes dataRepresentation() const override { return key_.blob(); }
    X963Point publicKeyX963() const override { return key_.publicKey(); }

    PlatformResult<Signature64> signature(ByteView message) const override {
        if (fault_) return std::unexpected(*fault_);
        MdCtxPtr context(EVP_MD_CTX_new());
        SecureBytes der(EVP_PKEY_get_size(key_.key()) > 0 ? static_cast<std::size_t>(EVP_PKEY_get_size(key_.key()))
                                                          : 0);
        std::size_t derLength = der.size();
        if (!context || EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key_.key()) != 1 ||
            EVP_DigestSign(context.get(), der.data(), &derLength, message.data(), message.size()) != 1) {
            return platformError("signing failed");
        }
        const unsigned char* cursor = der.data();
        EcdsaSigPtr parsed(d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(derLength)));
        Signature64 raw;
        if (!parsed || BN_bn2binpad(ECDSA_SIG_get0_r(parsed.get()), raw.data(), 32) != 32 ||
            BN_bn2binpad(ECDSA_SIG_get0_s(parsed.get()), raw.data() + 32, 32) != 32) {
            return platformError("signing gave an unreadable signature");
        }
        return raw;
    }

private:
    EnclaveKey key_;
    std::optional<PlatformError> fault_;
};

class StandInAgreementKey final : public AgreementKey {
public:
    StandInAgreementKey(EnclaveKey key, std::optional<PlatformError> fault)
        : key_(std::move(key)), fault_(std::move(fault)) {}
    SecureBytes dataRepresentation() const override { return key_.blob(); }
    X963Point publicKeyX963() const override { return key_.publicKey(); }

    PlatformResult<Secret32> sharedSecretFromKeyAgreement(const AgreementPublicKey& peer) const override {
        if (fault_) return std::unexpected(*fault_);
        const auto* peerKey = dynamic_cast<const StandInPublicKey*>(&peer);
        if (peerKey == nullptr) return platformError("foreign public key object");
        PkeyCtxPtr context(EVP_PKEY_CTX_new_from_pkey(nullptr, key_.key(), nullptr));
        Secret32 secret;
        std::size_t length = secret.size();
        if (!context || EVP_PKEY_derive_init(context.get()) != 1 ||
            EVP_PKEY_derive_set_peer(context.get(), peerKey->get()) != 1 ||
            EVP_PKEY_derive(context.get(), secret.data(), &length) != 1 || length != secret.size()) {
            return platformError("key agreement failed");
        }
        return secret;
    }

private:
    EnclaveKey key_;
    std::optional<PlatformError> fault_;
};

}  // namespace

// ---------------------------------------------------------------- stored files

std::optional<SecureBytes> readItemData(ByteView content, std::string_view service, std::string_view account) {
    try {
        Json item = Json::parse(content.begin(), content.end());
        const auto names = [&](const char* key) {
            return std::string_view(item.at(key).get_ref<const SecureString&>());
        };
        if (names("service") != service || names("account") != account) return std::nullopt;
        auto& text = item.at("data").get_ref<SecureString&>();
        auto bytes = unhex(std::string_view(text.data(), text.size()));
        wipe(text);
        return bytes;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::expected<std::optional<std::vector<std::string>>, std::string> readEntitlementStrings(ByteView content,
                                                                                           std::string_view name) {
    Json value;
    try {
        Json entitlements = Json::parse(content.begin(), content.end());
        const SecureString key(name);
        if (!entitlements.is_object() || !entitlements.contains(key)) return std::nullopt;
        value = entitlements.at(key);
    } catch (const std::exception& error) {
        return std::unexpected(std::string(error.what()));
    }
    // A value that is not a list of texts counts as no entitlement.
    if (!value.is_array()) return std::nullopt;
    std::vector<std::string> texts;
    for (const Json& entry : value) {
        if (!entry.is_string()) return std::nullopt;
        const auto& text = entry.get_ref<const SecureString&>();
        texts.emplace_back(text.data(), text.size());
    }
    return texts;
}

namespace {

// ---------------------------------------------------------------- platform

class StandInPlatform final : public Platform {
public:
    StandInPlatform() {
        const char* directory = std::getenv("KORVANE_SE_PLATFORM_DIR");
        struct stat info {};
        if (directory != nullptr && *directory != '\0' && stat(directory, &info) == 0 && S_ISDIR(info.st_mode)) {
            // The device secret and the items lie in the clear under this
            // directory: whoever else could write there could plant a known
            // device secret or redirect the items.
            if (info.st_uid != geteuid() || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
                standInSetupError("KORVANE_SE_PLATFORM_DIR must belong to this user and be writable by no one else");
            directory_ = directory;
            faults_ = loadFaults(*directory_);
        }
    }

    // -------------------------------------------------------- enclave

    bool secureEnclaveAvailable() override { return directory_.has_value() && !faults_.enclaveAbsent; }

    PlatformResult<std::unique_ptr<AccessControl>> createAccessControl(ProtectionClass protection,
                                                                       AccessControlFlags flags) override {
        if (auto fault = faults_.failure("accessControl")) return std::unexpected(*fault);
        return std::make_unique<StandInAccessControl>(protection, flags);
    }

    PlatformResult<std::unique_ptr<SigningKey>> createSigningKey(const KeyCreation& creation) override {
        if (auto fault = faults_.failure("createSigningKey")) return std::unexpected(*fault);
        auto key = createKey(KeyKind::signing, creation);
        if (!key) return std::unexpected(key.error());
        return std::make_unique<StandInSigningKey>(std::move(*key), faults_.failure("signature"));
    }

    PlatformResult<std::unique_ptr<AgreementKey>> createAgreementKey(const KeyCreation& creation) override {
        if (auto fault = faults_.failure("createAgreementKey")) return std::unexpected(*fault);
        auto key = createKey(KeyKind::agreement, creation);
        if (!key) return std::unexpected(key.error());
        return std::make_unique<StandInAgreementKey>(std::move(*key), faults_.failure("keyAgreement"));
    }

    PlatformResult<std::unique_ptr<SigningKey>> openSigningKey(ByteView data) override {
        auto key = openKey(KeyKind::signing, data);
        if (!key) return std::unexpected(key.error());
        return std::make_unique<StandInSigningKey>(std::move(*key), faults_.failure("signature"));
    }

    PlatformResult<std::unique_ptr<AgreementKey>> openAgreementKey(ByteView data) override {
        auto key = openKey(KeyKind::agreement, data);
        if (!key) return std::unexpected(key.error());
        return std::make_unique<StandInAgreementKey>(std::move(*key), faults_.failure("keyAgreement"));
    }

    PlatformResult<std::unique_ptr<AgreementPublicKey>> agreementPublicKey(
        std::span<const std::uint8_t, 65> x963) override {
        ParamBuildPtr builder(OSSL_PARAM_BLD_new());
        if (!builder ||
            OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, SN_X9_62_prime256v1, 0) != 1 ||
            OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, x963.data(), x963.size()) != 1) {
            return platformError("cannot build the public key");
        }
        ParamPtr params(OSSL_PARAM_BLD_to_param(builder.get()));
        PkeyCtxPtr context(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
        EVP_PKEY* raw = nullptr;
        if (!params || !context || EVP_PKEY_fromdata_init(context.get()) != 1 ||
            EVP_PKEY_fromdata(context.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
            return platformError("invalid public key");
        }
        PkeyPtr key(raw);
        // Decoding does not prove the point lies on the curve; this does.
        PkeyCtxPtr check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
        if (!check || EVP_PKEY_public_check(check.get()) != 1) return platformError("invalid public key");
        return std::make_unique<StandInPublicKey>(std::move(key));
    }

    // -------------------------------------------------------- keychain

    OSStatus setUserInteractionAllowed(bool allowed) override {
        trace(allowed ? "interaction on" : "interaction off");
        return status::success;
    }

    CopyMatchingResult itemCopyMatching(const KeychainQuery& query) override {
        auto location = itemPath(query, "copy");
        if (!location.path) return {location.status, std::nullopt};
        if (const OSStatus injected = faults_.nextStatus("copy"); injected != status::success)
            return {injected, std::nullopt};
        auto content = readFile(*location.path, maxItemFileBytes);
        if (!content)
            return {content.error() == ENOENT ? status::itemNotFound : fileStatus(content.error()), std::nullopt};
        auto data = readItemData(*content, *value<std::string>(query, sec::kSecAttrService),
                                 *value<std::string>(query, sec::kSecAttrAccount));
        if (!data) return {decodeError, std::nullopt};
        if (!flag(query, sec::kSecReturnData)) return {status::success, std::nullopt};
        return {status::success, std::move(*data)};
    }

    OSStatus itemAdd(const KeychainQuery& attributes) override {
        auto location = itemPath(attributes, "add");
        if (!location.path) return location.status;
        if (const OSStatus injected = faults_.nextStatus("add"); injected != status::success) return injected;
        const auto* data = value<SecureBytes>(attributes, sec::kSecValueData);
        if (data == nullptr) return paramError;

        Json item = Json::object();
        item["service"] = SecureString(*value<std::string>(attributes, sec::kSecAttrService));
        item["account"] = SecureString(*value<std::string>(attributes, sec::kSecAttrAccount));
        for (auto key : {sec::kSecAttrAccessGroup, sec::kSecAttrLabel})
            if (const auto* text = value<std::string>(attributes, key))
                item[SecureString(key.name)] = SecureString(*text);
        // A constant is recorded by its name.
        if (const auto* accessible = value<SecConstant>(attributes, sec::kSecAttrAccessible))
            item[SecureString(sec::kSecAttrAccessible.name)] = SecureString(accessible->name);
        if (const auto* synchronizable = value<bool>(attributes, sec::kSecAttrSynchronizable))
            item[SecureString(sec::kSecAttrSynchronizable.name)] = *synchronizable;
        item["data"] = hex<SecureString>(std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
        SecureString text = item.dump();
        // Nothing larger than a read takes is written.
        const int error = text.size() > maxItemFileBytes
                              ? EFBIG
                              : createFileExclusive(*location.path, std::string_view(text.data(), text.size()));
        wipe(text);
        wipe(item["data"].get_ref<SecureString&>());
        if (error == EEXIST) return status::duplicateItem;
        return error == 0 ? status::success : fileStatus(error);
    }

    OSStatus itemDelete(const KeychainQuery& query) override {
        auto location = itemPath(query, "delete");
        if (!location.path) return location.status;
        if (const OSStatus injected = faults_.nextStatus("delete"); injected != status::success) return injected;
        if (unlink(location.path->c_str()) == 0) return status::success;
        return errno == ENOENT ? status::itemNotFound : fileStatus(errno);
    }

    std::optional<std::string> copyErrorMessageString(OSStatus code) override {
        // The texts the system gives for the statuses this program meets.
        static const std::map<OSStatus, std::string_view> texts{
            {0, "No error."},
            {-34, "The disk is full."},
            {-36, "I/O error."},
            {-50, "One or more parameters passed to a function were not valid."},
            {-61, "Write permissions error."},
            {-25244, "Invalid attempt to change the owner of this item."},
            {-25291, "No keychain is available. You may need to restart your computer."},
            {-25293, "The user name or passphrase you entered is not correct."},
            {-25294, "The specified keychain could not be found."},
            {-25299, "The specified item already exists in the keychain."},
            {-25300, "The specified item could not be found in the keychain."},
            {-25307, "A default keychain could not be found."},
            {-25308, "User interaction is not allowed."},
            {-25315, "User interaction is required, but is currently not allowed."},
            {-26275, "Unable to decode the provided data."},
            {-34018, "A required entitlement isn't present."},
        };
        auto it = texts.find(code);
        if (it == texts.end()) return std::nullopt;
        return std::string(it->second);
    }

    // -------------------------------------------------------- code signature

    std::optional<std::vector<std::string>> entitlementStrings(std::string_view name) override {
        if (!directory_) return std::nullopt;
        auto content = readFile(*directory_ + "/entitlements.json");
        if (!content) return std::nullopt;
        auto texts = readEntitlementStrings(*content, name);
        if (!texts) standInSetupError("entitlements.json: " + texts.error());
        return std::move(*texts);
    }

private:
    static constexpr OSStatus diskFull = -34;  // errSecDiskFull
    static constexpr OSStatus ioError = -36;   // errSecIO
    static constexpr OSStatus paramError = -50;
    static constexpr OSStatus decodeError = -26275;
    static constexpr OSStatus missingEntitlement = -34018;
    static constexpr OSStatus unimplemented = -4;
    // The largest item file the stand-in writes, and so the largest it
    // reads: the hex of the largest secret value the program stores, with
    // room for the names and attributes beside it.
    static constexpr std::size_t maxItemFileBytes = 2 * maxSecretValue + 8192;

    template <typename T>
    static const T* value(const KeychainQuery& query, SecConstant key) {
        auto it = query.find(key);
        return it == query.end() ? nullptr : std::get_if<T>(&it->second);
    }
    // The keychain's status for a file operation that failed with `error`:
    // a full disk has its own.
    static OSStatus fileStatus(int error) { return error == ENOSPC ? diskFull : ioError; }
    static bool flag(const KeychainQuery& query, SecConstant key) {
        const bool* b = value<bool>(query, key);
        return b != nullptr && *b;
    }

    void trace(std::string_view line) {
        // Tests that want the order of keychain calls create calls.log.
        if (!directory_) return;
        const std::string path = *directory_ + "/calls.log";
        Fd fd(open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC));
        if (!fd.valid()) return;
        const std::string text = std::string(line) + "\n";
        (void)!write(fd.get(), text.data(), text.size());
    }

    struct ItemLocation {
        std::optional<std::string> path;
        OSStatus status = status::success;
    };

    // Where the item a query names lives: keychain/file/<item> or
    // keychain/data-protection/<group>/<item>, the group in hex and the item
    // by itemFileName.
    ItemLocation itemPath(const KeychainQuery& query, std::string_view call) {
        const auto* account = value<std::string>(query, sec::kSecAttrAccount);
        trace(std::string(call) + " " + (account != nullptr ? *account : std::string("?")));
        if (!directory_) return {std::nullopt, status::notAvailable};
        const auto* itemClass = value<SecConstant>(query, sec::kSecClass);
        if (itemClass == nullptr || *itemClass != sec::kSecClassGenericPassword) return {std::nullopt, unimplemented};
        const auto* service = value<std::string>(query, sec::kSecAttrService);
        if (service == nullptr || account == nullptr) return {std::nullopt, paramError};

        std::string directory = *directory_ + "/keychain";
        if (int error = makePrivateDirectory(directory); error != 0) return {std::nullopt, fileStatus(error)};
        if (flag(query, sec::kSecUseDataProtectionKeychain)) {
            const auto* group = value<std::string>(query, sec::kSecAttrAccessGroup);
            if (group == nullptr) return {std::nullopt, paramError};
            if (!entitled(*group)) return {std::nullopt, missingEntitlement};
            directory += "/data-protection";
            if (int error = makePrivateDirectory(directory); error != 0) return {std::nullopt, fileStatus(error)};
            directory += "/" + hex(*group);
        } else {
            directory += "/file";
        }
        if (int error = makePrivateDirectory(directory); error != 0) return {std::nullopt, fileStatus(error)};
        auto name = itemFileName(*service, *account);
        if (!name) return {std::nullopt, ioError};
        return {directory + "/" + *name, status::success};
    }

    // An item's file name: the SHA-256, in hex, of its service, a zero byte
    // and its account. It is as long for every name, so no name passes the
    // file system's limit on a file name's length; the item file keeps both
    // names, and a read checks them (readItemData).
    static std::optional<std::string> itemFileName(std::string_view service, std::string_view account) {
        std::string names(service);
        names.push_back('\0');
        names.append(account);
        std::array<unsigned char, 32> digest{};
        unsigned int length = 0;
        if (EVP_Digest(names.data(), names.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
            length != digest.size()) {
            return std::nullopt;
        }
        return hex(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
    }

    // The data-protection keychain serves only the process's own access groups.
    bool entitled(const std::string& group) {
        const std::optional<std::vector<std::string>> groups = entitlementStrings("keychain-access-groups");
        return groups && std::find(groups->begin(), groups->end(), group) != groups->end();
    }

    // -------------------------------------------------------- device secret

    // The per-device secret that seals every key blob; made on first use.
    using DeviceSecret = WipedArray<32>;
    PlatformResult<DeviceSecret> deviceSecret() {
        if (!directory_) return platformError("no Secure Enclave");
        const std::string path = *directory_ + "/device-secret";
        for (int attempt = 0; attempt < 2; ++attempt) {
            // Nothing longer than the secret is one.
            auto content = readFile(path, DeviceSecret::size());
            if (content || content.error() == EFBIG) {
                if (!content || content->size() != DeviceSecret::size())
                    return platformError("device secret is damaged");
                DeviceSecret secret;
                std::copy(content->begin(), content->end(), secret.data());
                return secret;
            }
            if (content.error() != ENOENT) return platformError("device secret cannot be read");
            DeviceSecret fresh;
            if (RAND_priv_bytes(fresh.data(), static_cast<int>(fresh.size())) != 1)
                return platformError("no randomness for the device secret");
            // Another process may create it at the same time; then its secret wins.
            const int error =
                createFileExclusive(path, std::string_view(reinterpret_cast<const char*>(fresh.data()), fresh.size()));
            if (error != 0 && error != EEXIST) return platformError("device secret cannot be stored");
        }
        return platformError("device secret cannot be read");
    }

    PlatformResult<EnclaveKey> createKey(KeyKind kind, const KeyCreation& creation) {
        // The software keys have one representation and no authentication
        // context; anything else is a request this double cannot honour.
        if (!creation.compactRepresentable || creation.withAuthenticationContext)
            return platformError("unsupported key-creation arguments");
        const auto* control = dynamic_cast<const StandInAccessControl*>(&creation.accessControl);
        if (control == nullptr) return platformError("foreign access-control object");
        PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", SN_X9_62_prime256v1));
        if (!key) return platformError("key generation failed");

        unsigned char* derRaw = nullptr;
        const int derLength = i2d_PrivateKey(key.get(), &derRaw);
        if (derLength <= 0) return platformError("key export failed");
        SecureBytes der(derRaw, derRaw + derLength);
        OPENSSL_clear_free(derRaw, static_cast<std::size_t>(derLength));

        std::array<std::uint8_t, headerSize> header{blobMagic[0], blobMagic[1], blobMagic[2], blobMagic[3]};
        header[4] = static_cast<std::uint8_t>(kind);
        header[5] = control->protection() == ProtectionClass::whenUnlockedThisDeviceOnly ? 1 : 2;
        const auto flags = static_cast<std::uint32_t>(control->flags());
        for (int i = 0; i < 4; ++i)
            header[static_cast<std::size_t>(6 + i)] = static_cast<std::uint8_t>(flags >> (24 - 8 * i));

        auto secret = deviceSecret();
        if (!secret) return std::unexpected(secret.error());
        SecureBytes blob(header.begin(), header.end());
        blob.resize(headerSize + nonceSize + der.size() + tagSize);
        std::uint8_t* nonce = blob.data() + headerSize;
        std::uint8_t* sealed = nonce + nonceSize;
        std::uint8_t* tag = sealed + der.size();
        if (RAND_bytes(nonce, static_cast<int>(nonceSize)) != 1) return platformError("no randomness for the nonce");

        CipherCtxPtr cipher(EVP_CIPHER_CTX_new());
        int written = 0;
        int finalWritten = 0;
        if (!cipher || EVP_EncryptInit_ex(cipher.get(), EVP_aes_256_gcm(), nullptr, secret->data(), nonce) != 1 ||
            EVP_EncryptUpdate(cipher.get(), nullptr, &written, header.data(), static_cast<int>(header.size())) != 1 ||
            EVP_EncryptUpdate(cipher.get(), sealed, &written, der.data(), static_cast<int>(der.size())) != 1 ||
            EVP_EncryptFinal_ex(cipher.get(), sealed + written, &finalWritten) != 1 ||
            EVP_CIPHER_CTX_ctrl(cipher.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(tagSize), tag) != 1) {
            return platformError("sealing the key failed");
        }
        auto publicKey = encodedPublicKey(key.get());
        if (!publicKey) return std::unexpected(publicKey.error());
        return EnclaveKey(std::move(key), std::move(blob), *publicKey);
    }

    PlatformResult<EnclaveKey> openKey(KeyKind kind, ByteView blob) {
        if (blob.size() <= headerSize + nonceSize + tagSize ||
            !std::equal(blobMagic.begin(), blobMagic.end(), blob.begin()) ||
            blob[4] != static_cast<std::uint8_t>(kind)) {
            return platformError("not a key of this kind");
        }
        auto secret = deviceSecret();
        if (!secret) return std::unexpected(secret.error());
        const std::uint8_t* nonce = blob.data() + headerSize;
        const std::uint8_t* sealed = nonce + nonceSize;
        const std::size_t sealedLength = blob.size() - headerSize - nonceSize - tagSize;
        std::array<std::uint8_t, tagSize> tag{};
        std::copy_n(sealed + sealedLength, tagSize, tag.begin());

        SecureBytes der(sealedLength);
        CipherCtxPtr cipher(EVP_CIPHER_CTX_new());
        int written = 0;
        int finalWritten = 0;
        if (!cipher || EVP_DecryptInit_ex(cipher.get(), EVP_aes_256_gcm(), nullptr, secret->data(), nonce) != 1 ||
            EVP_DecryptUpdate(cipher.get(), nullptr, &written, blob.data(), static_cast<int>(headerSize)) != 1 ||
            EVP_DecryptUpdate(cipher.get(), der.data(), &written, sealed, static_cast<int>(sealedLength)) != 1 ||
            EVP_CIPHER_CTX_ctrl(cipher.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tagSize), tag.data()) != 1 ||
            EVP_DecryptFinal_ex(cipher.get(), der.data() + written, &finalWritten) != 1) {
            return platformError("the key does not open on this device (authentication failed)");
        }
        const unsigned char* cursor = der.data();
        PkeyPtr key(d2i_PrivateKey(EVP_PKEY_EC, nullptr, &cursor, static_cast<long>(der.size())));
        if (!key || !isP256(key.get())) return platformError("the sealed key is not a P-256 key");
        auto publicKey = encodedPublicKey(key.get());
        if (!publicKey) return std::unexpected(publicKey.error());
        return EnclaveKey(std::move(key), SecureBytes(blob.begin(), blob.end()), *publicKey);
    }

    std::optional<std::string> directory_;
    Faults faults_;
};

}  // namespace

std::unique_ptr<Platform> makePlatform() { return std::make_unique<StandInPlatform>(); }

}  // namespace korvane::se
