#pragma once

// The logic's side of the adapter contract (Platform.hpp): every call the
// logic makes into the platform goes through GuardedPlatform, which answers
// an exception that escapes the adapter with that call's own failure. The
// step that made the call then handles it as it handles any failure of the
// call, so a throwing adapter gets the reply of a failing one.

#include "Platform.hpp"

#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::se {

// The failure of an exception that left an adapter: its what() is the
// description.
PlatformError escapedError(const std::exception& error);

// Forwards every call to `adapter`. An exception (other than
// std::bad_alloc, which passes) becomes:
// - the PlatformError of a call that answers PlatformResult;
// - errSecInternalComponent from a keychain call that answers a status;
// - the absent answer of copyErrorMessageString and entitlementStrings;
// - false from secureEnclaveAvailable.
// Key objects are handed out as the adapter made them: what their calls
// throw reaches the request path's catch (SECURE_ENCLAVE_FAILED).
class GuardedPlatform final : public Platform {
public:
    explicit GuardedPlatform(Platform& adapter) : adapter_(adapter) {}

    bool secureEnclaveAvailable() override;
    PlatformResult<std::unique_ptr<AccessControl>> createAccessControl(ProtectionClass protection,
                                                                       AccessControlFlags flags) override;
    PlatformResult<std::unique_ptr<SigningKey>> createSigningKey(const KeyCreation& creation) override;
    PlatformResult<std::unique_ptr<AgreementKey>> createAgreementKey(const KeyCreation& creation) override;
    PlatformResult<std::unique_ptr<SigningKey>> openSigningKey(ByteView dataRepresentation) override;
    PlatformResult<std::unique_ptr<AgreementKey>> openAgreementKey(ByteView dataRepresentation) override;
    PlatformResult<std::unique_ptr<AgreementPublicKey>> agreementPublicKey(
        std::span<const std::uint8_t, 65> x963) override;

    OSStatus setUserInteractionAllowed(bool allowed) override;
    CopyMatchingResult itemCopyMatching(const KeychainQuery& query) override;
    OSStatus itemAdd(const KeychainQuery& attributes) override;
    OSStatus itemDelete(const KeychainQuery& query) override;
    std::optional<std::string> copyErrorMessageString(OSStatus status) override;

    std::optional<std::vector<std::string>> entitlementStrings(std::string_view name) override;

private:
    Platform& adapter_;
};

}  // namespace korvane::se
