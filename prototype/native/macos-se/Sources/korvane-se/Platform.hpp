#pragma once

// The operating-system services korvane-se stands on: the Secure Enclave
// (CryptoKit), the keychain and the process's code signature (Security).
// The program logic reaches them only through `Platform`; this build links
// the Linux stand-in (PlatformStandIn.cpp), a development double. A macOS
// adapter implements every function with the call named in its comment and
// nothing else: the arguments below are all the calls need. CryptoKit is a
// Swift API, so under the adapter's C++ classes the enclave calls go through
// a small Swift layer of C-callable functions (@_cdecl); Security and
// CoreFoundation are C APIs that C++ calls directly.
//
// The adapter's contract:
// - Errors are values. A call that fails answers its failure: a
//   PlatformError (with the printed description above), an OSStatus, or the
//   absent value its comment names. No adapter function throws, and a Swift
//   error never crosses the C boundary: the Swift layer catches it and hands
//   its description back.
// - An allocation failure is the one exception that may leave an adapter:
//   std::bad_alloc is answered like one in the logic, with the out-of-memory
//   reply.
// - Any other exception (a std::exception) that escapes an adapter anyway is
//   a fault of the adapter; the logic maps it where it calls the adapter
//   (GuardedPlatform.hpp) into the failure of that call, with the
//   exception's what() as the description, and the step that made the call
//   answers it as it answers that call's failure: opening a key blob gives
//   DEVICE_KEY_CORRUPT, an access-control object SECURE_ENCLAVE_FAILED
//   "SecAccessControl: ...", the peer's public key "peer: точка не на кривой
//   P-256", a keychain call the status errSecInternalComponent (its keychain
//   error), the entitlement the file keychain, a status text the empty text,
//   the availability test "not available". An exception from a key object's
//   own calls, or from makePlatform, gives SECURE_ENCLAVE_FAILED with its
//   description, as any other error does.
// - Destructors do not throw.

#include "core/secure.hpp"

#include <compare>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace korvane::se {

using ByteView = std::span<const std::uint8_t>;

// A failure reported by the platform, with the platform's printed
// description of the error: for a Swift error the text of
// `String(describing: error)`, for a CFError the text of `CFCopyDescription`
// (its printed form, with domain and code), never `localizedDescription`,
// which drops both and depends on the user's language. The text may be in
// any encoding; the program makes it valid UTF-8 before a reply carries it.
struct PlatformError {
    std::string description;
};

template <typename T>
using PlatformResult = std::expected<T, PlatformError>;

// ---------------------------------------------------------------- enclave

// The protection class a new device key is given: the Security constants
// kSecAttrAccessibleWhenUnlockedThisDeviceOnly and
// kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly.
enum class ProtectionClass {
    whenUnlockedThisDeviceOnly,
    afterFirstUnlockThisDeviceOnly,
};

// SecAccessControlCreateFlags, as the Security framework numbers them. Keys
// are created with `privateKeyUsage` (kSecAccessControlPrivateKeyUsage) and
// no other flag.
enum class AccessControlFlags : std::uint64_t {
    privateKeyUsage = 0x40000000,
};

// A SecAccessControlRef, handed back to key creation unchanged.
class AccessControl {
public:
    virtual ~AccessControl() = default;
};

// The arguments of the CryptoKit constructors
// SecureEnclave.P256.Signing.PrivateKey(compactRepresentable:accessControl:authenticationContext:)
// and SecureEnclave.P256.KeyAgreement.PrivateKey(compactRepresentable:accessControl:authenticationContext:).
// The program always passes compactRepresentable true and no
// authenticationContext (nil); the fields say so, so an adapter copies them
// instead of assuming them.
struct KeyCreation {
    const AccessControl& accessControl;
    bool compactRepresentable = true;
    bool withAuthenticationContext = false;  // false: authenticationContext nil
};

// The uncompressed X9.63 form of a P-256 public key: 0x04, X, Y
// (`publicKey.x963Representation`).
using X963Point = WipedArray<65>;

// SecureEnclave.P256.Signing.PrivateKey.
class SigningKey {
public:
    virtual ~SigningKey() = default;
    // `dataRepresentation`: the opaque blob that only this device's enclave can open again.
    virtual SecureBytes dataRepresentation() const = 0;
    // `publicKey.x963Representation`.
    virtual X963Point publicKeyX963() const = 0;
    // `signature(for:)` over the whole message (CryptoKit hashes it with
    // SHA-256), then `rawRepresentation` of the ECDSA signature: r then s.
    virtual PlatformResult<Signature64> signature(ByteView message) const = 0;
};

// P256.KeyAgreement.PublicKey: a peer's public key for key agreement.
class AgreementPublicKey {
public:
    virtual ~AgreementPublicKey() = default;
};

// SecureEnclave.P256.KeyAgreement.PrivateKey.
class AgreementKey {
public:
    virtual ~AgreementKey() = default;
    // `dataRepresentation`.
    virtual SecureBytes dataRepresentation() const = 0;
    // `publicKey.x963Representation`.
    virtual X963Point publicKeyX963() const = 0;
    // `sharedSecretFromKeyAgreement(with:)`, then the SharedSecret's raw
    // bytes: the x-coordinate of the shared point, unhashed.
    virtual PlatformResult<Secret32> sharedSecretFromKeyAgreement(const AgreementPublicKey& peer) const = 0;
};

// ---------------------------------------------------------------- keychain

using OSStatus = std::int32_t;

namespace status {
inline constexpr OSStatus success = 0;                 // errSecSuccess
inline constexpr OSStatus notAvailable = -25291;       // errSecNotAvailable
inline constexpr OSStatus authFailed = -25293;         // errSecAuthFailed
inline constexpr OSStatus noSuchKeychain = -25294;     // errSecNoSuchKeychain
inline constexpr OSStatus duplicateItem = -25299;      // errSecDuplicateItem
inline constexpr OSStatus itemNotFound = -25300;       // errSecItemNotFound
inline constexpr OSStatus noDefaultKeychain = -25307;  // errSecNoDefaultKeychain
inline constexpr OSStatus interactionNotAllowed = -25308;  // errSecInteractionNotAllowed
inline constexpr OSStatus interactionRequired = -25315;    // errSecInteractionRequired
inline constexpr OSStatus invalidOwnerEdit = -25244;       // errSecInvalidOwnerEdit
inline constexpr OSStatus internalComponent = -2070;       // errSecInternalComponent
}  // namespace status

// One of the Security framework's CFStringRef constants, named as the
// framework names it (for example kSecAttrService). Every key of a keychain
// query is one; as a value it stands for the constant itself, never for the
// text of its name. An adapter maps the name to the constant.
struct SecConstant {
    std::string_view name;
    friend auto operator<=>(const SecConstant&, const SecConstant&) = default;
};

namespace sec {
// Keys.
inline constexpr SecConstant kSecClass{"kSecClass"};
inline constexpr SecConstant kSecAttrService{"kSecAttrService"};
inline constexpr SecConstant kSecAttrAccount{"kSecAttrAccount"};
inline constexpr SecConstant kSecAttrLabel{"kSecAttrLabel"};
inline constexpr SecConstant kSecAttrAccessGroup{"kSecAttrAccessGroup"};
inline constexpr SecConstant kSecAttrAccessible{"kSecAttrAccessible"};
inline constexpr SecConstant kSecAttrSynchronizable{"kSecAttrSynchronizable"};
inline constexpr SecConstant kSecUseDataProtectionKeychain{"kSecUseDataProtectionKeychain"};
inline constexpr SecConstant kSecValueData{"kSecValueData"};
inline constexpr SecConstant kSecReturnData{"kSecReturnData"};
inline constexpr SecConstant kSecMatchLimit{"kSecMatchLimit"};
inline constexpr SecConstant kSecUseAuthenticationUI{"kSecUseAuthenticationUI"};
// Constant values.
inline constexpr SecConstant kSecClassGenericPassword{"kSecClassGenericPassword"};
inline constexpr SecConstant kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly{
    "kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly"};
inline constexpr SecConstant kSecMatchLimitOne{"kSecMatchLimitOne"};
inline constexpr SecConstant kSecUseAuthenticationUIFail{"kSecUseAuthenticationUIFail"};
}  // namespace sec

// The values a query holds: a CFBoolean, a Security constant, a literal text
// (CFString: the service, the account, the label, the access group) or data
// (CFData: the secret's bytes).
using KeychainValue = std::variant<bool, SecConstant, std::string, SecureBytes>;
// A CFDictionary of a keychain call.
using KeychainQuery = std::map<SecConstant, KeychainValue, std::less<>>;

struct CopyMatchingResult {
    OSStatus status = status::success;
    // The returned CFData; absent when nothing came back or it is not data.
    std::optional<SecureBytes> data;
};

// ---------------------------------------------------------------- platform

class Platform {
public:
    virtual ~Platform() = default;

    // -- Secure Enclave (CryptoKit, and Security for the access control)

    // SecureEnclave.isAvailable.
    virtual bool secureEnclaveAvailable() = 0;
    // SecAccessControlCreateWithFlags(kCFAllocatorDefault, protection, flags, &error);
    // a failure carries the printed form of `error` (or of its absence).
    virtual PlatformResult<std::unique_ptr<AccessControl>> createAccessControl(ProtectionClass protection,
                                                                               AccessControlFlags flags) = 0;
    // SecureEnclave.P256.Signing.PrivateKey(compactRepresentable:accessControl:authenticationContext:).
    virtual PlatformResult<std::unique_ptr<SigningKey>> createSigningKey(const KeyCreation& creation) = 0;
    // SecureEnclave.P256.KeyAgreement.PrivateKey(compactRepresentable:accessControl:authenticationContext:).
    virtual PlatformResult<std::unique_ptr<AgreementKey>> createAgreementKey(const KeyCreation& creation) = 0;
    // SecureEnclave.P256.Signing.PrivateKey(dataRepresentation:authenticationContext: nil).
    virtual PlatformResult<std::unique_ptr<SigningKey>> openSigningKey(ByteView dataRepresentation) = 0;
    // SecureEnclave.P256.KeyAgreement.PrivateKey(dataRepresentation:authenticationContext: nil).
    virtual PlatformResult<std::unique_ptr<AgreementKey>> openAgreementKey(ByteView dataRepresentation) = 0;
    // P256.KeyAgreement.PublicKey(x963Representation:); refused when the
    // point is not on the curve.
    virtual PlatformResult<std::unique_ptr<AgreementPublicKey>> agreementPublicKey(
        std::span<const std::uint8_t, 65> x963) = 0;

    // -- Keychain (Security)

    // SecKeychainSetUserInteractionAllowed.
    virtual OSStatus setUserInteractionAllowed(bool allowed) = 0;
    // SecItemCopyMatching(query, &result).
    virtual CopyMatchingResult itemCopyMatching(const KeychainQuery& query) = 0;
    // SecItemAdd(attributes, NULL).
    virtual OSStatus itemAdd(const KeychainQuery& attributes) = 0;
    // SecItemDelete(query).
    virtual OSStatus itemDelete(const KeychainQuery& query) = 0;
    // SecCopyErrorMessageString(status, NULL): the system's text for a
    // status, when it has one.
    virtual std::optional<std::string> copyErrorMessageString(OSStatus status) = 0;

    // -- Code signature (Security)

    // SecTaskCopyValueForEntitlement(SecTaskCreateFromSelf(NULL), name, NULL):
    // the entitlement's value when it is a list (CFArray) of texts
    // (CFString), in its order; absent when there is no task, no such
    // entitlement, or its value is anything else.
    virtual std::optional<std::vector<std::string>> entitlementStrings(std::string_view name) = 0;
};

// Makes the platform of this build. Called at most once per run, and only
// when a request needs the platform.
using PlatformFactory = std::function<std::unique_ptr<Platform>()>;

// The platform of this build.
std::unique_ptr<Platform> makePlatform();

}  // namespace korvane::se
