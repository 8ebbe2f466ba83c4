#pragma once

// The operating-system services korvane-se stands on: the Secure Enclave
// (CryptoKit), the keychain and the process's code signature (Security).
// The program logic reaches them only through `Platform`; this build links
// the Linux stand-in (PlatformStandIn.cpp), a development double.

#include "protocol/json.hpp"
#include "protocol/secure.hpp"

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace korvane::se {

using ByteView = std::span<const std::uint8_t>;

// A failure reported by the platform, with its own printed description.
struct PlatformError {
    std::string description;
};

template <typename T>
using PlatformResult = std::expected<T, PlatformError>;

// ---------------------------------------------------------------- enclave

// The protection classes a new device key can be given.
enum class ProtectionClass {
    whenUnlockedThisDeviceOnly,
    afterFirstUnlockThisDeviceOnly,
};

// The access-control flag that restricts a key to private-key operations.
inline constexpr std::uint64_t accessControlPrivateKeyUsage = 0x40000000;

// An access-control object, handed back to key creation unchanged.
class AccessControl {
public:
    virtual ~AccessControl() = default;
};

// The uncompressed X9.63 form of a P-256 public key: 0x04, X, Y.
using X963Point = WipedArray<65>;

class SigningKey {
public:
    virtual ~SigningKey() = default;
    // The opaque blob that only this device's enclave can open again.
    virtual SecureBytes dataRepresentation() const = 0;
    virtual X963Point publicKeyX963() const = 0;
    // ECDSA P-256 over SHA-256 of the whole message: r then s.
    virtual PlatformResult<Signature64> signature(ByteView message) const = 0;
};

// A peer's P-256 public key for key agreement.
class AgreementPublicKey {
public:
    virtual ~AgreementPublicKey() = default;
};

class AgreementKey {
public:
    virtual ~AgreementKey() = default;
    virtual SecureBytes dataRepresentation() const = 0;
    virtual X963Point publicKeyX963() const = 0;
    // The x-coordinate of the shared point, unhashed.
    virtual PlatformResult<Secret32> sharedSecretFromKeyAgreement(const AgreementPublicKey& peer) const = 0;
};

// ---------------------------------------------------------------- keychain

using OSStatus = std::int32_t;

namespace status {
inline constexpr OSStatus success = 0;
inline constexpr OSStatus notAvailable = -25291;
inline constexpr OSStatus authFailed = -25293;
inline constexpr OSStatus noSuchKeychain = -25294;
inline constexpr OSStatus duplicateItem = -25299;
inline constexpr OSStatus itemNotFound = -25300;
inline constexpr OSStatus noDefaultKeychain = -25307;
inline constexpr OSStatus interactionNotAllowed = -25308;
inline constexpr OSStatus interactionRequired = -25315;
inline constexpr OSStatus invalidOwnerEdit = -25244;
}  // namespace status

// Item attribute keys and constant values, named as the Security framework
// names them.
namespace sec {
inline constexpr std::string_view kClass = "kSecClass";
inline constexpr std::string_view kClassGenericPassword = "kSecClassGenericPassword";
inline constexpr std::string_view kAttrService = "kSecAttrService";
inline constexpr std::string_view kAttrAccount = "kSecAttrAccount";
inline constexpr std::string_view kUseDataProtectionKeychain = "kSecUseDataProtectionKeychain";
inline constexpr std::string_view kAttrAccessGroup = "kSecAttrAccessGroup";
inline constexpr std::string_view kValueData = "kSecValueData";
inline constexpr std::string_view kAttrLabel = "kSecAttrLabel";
inline constexpr std::string_view kAttrAccessible = "kSecAttrAccessible";
inline constexpr std::string_view kAttrAccessibleAfterFirstUnlockThisDeviceOnly =
    "kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly";
inline constexpr std::string_view kAttrSynchronizable = "kSecAttrSynchronizable";
inline constexpr std::string_view kReturnData = "kSecReturnData";
inline constexpr std::string_view kMatchLimit = "kSecMatchLimit";
inline constexpr std::string_view kMatchLimitOne = "kSecMatchLimitOne";
inline constexpr std::string_view kUseAuthenticationUI = "kSecUseAuthenticationUI";
inline constexpr std::string_view kUseAuthenticationUIFail = "kSecUseAuthenticationUIFail";
}  // namespace sec

using KeychainValue = std::variant<bool, std::string, SecureBytes>;
using KeychainQuery = std::map<std::string, KeychainValue, std::less<>>;

struct CopyMatchingResult {
    OSStatus status = status::success;
    // The returned data; absent when nothing came back or it is not bytes.
    std::optional<SecureBytes> data;
};

// ---------------------------------------------------------------- platform

class Platform {
public:
    virtual ~Platform() = default;

    // Secure Enclave (CryptoKit and SecAccessControl).
    virtual bool secureEnclaveAvailable() = 0;
    virtual PlatformResult<std::unique_ptr<AccessControl>> createAccessControl(ProtectionClass protection,
                                                                               std::uint64_t flags) = 0;
    virtual PlatformResult<std::unique_ptr<SigningKey>> createSigningKey(const AccessControl& access) = 0;
    virtual PlatformResult<std::unique_ptr<AgreementKey>> createAgreementKey(const AccessControl& access) = 0;
    virtual PlatformResult<std::unique_ptr<SigningKey>> openSigningKey(ByteView dataRepresentation) = 0;
    virtual PlatformResult<std::unique_ptr<AgreementKey>> openAgreementKey(ByteView dataRepresentation) = 0;
    // A P-256 public key from its X9.63 form; refused when the point is not on the curve.
    virtual PlatformResult<std::unique_ptr<AgreementPublicKey>> agreementPublicKey(
        std::span<const std::uint8_t, 65> x963) = 0;

    // Keychain (Security).
    virtual OSStatus setUserInteractionAllowed(bool allowed) = 0;
    virtual CopyMatchingResult itemCopyMatching(const KeychainQuery& query) = 0;
    virtual OSStatus itemAdd(const KeychainQuery& attributes) = 0;
    virtual OSStatus itemDelete(const KeychainQuery& query) = 0;
    // The system's text for a status, when it has one.
    virtual std::optional<std::string> copyErrorMessageString(OSStatus status) = 0;

    // The running process's code-signing entitlement of that name, as a
    // property-list value; absent when the process has no such entitlement
    // or its signature cannot be read.
    virtual std::optional<Json> codeSigningEntitlement(std::string_view name) = 0;
};

// The platform of this build.
std::unique_ptr<Platform> makePlatform();

}  // namespace korvane::se
