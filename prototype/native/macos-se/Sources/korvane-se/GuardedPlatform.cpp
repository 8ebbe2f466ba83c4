/*
 * Each method forwards one Platform call to the adapter through guarded(). guarded() runs the call
 * and, when a std::exception escapes it, returns the failure value of that call's return type,
 * which the Failure specializations choose. std::bad_alloc is rethrown unchanged. The adapter is
 * held by reference, so it must outlive this wrapper.
 */
#include "GuardedPlatform.hpp"

#include <new>
#include <type_traits>
#include <utility>

namespace korvane::se {

// The description is the exception's what() text, so a std::runtime_error("x") becomes
// PlatformError{"x"}.
PlatformError escapedError(const std::exception& error) { return PlatformError{error.what()}; }

namespace {

// What a call that answers `Answer` gives when it fails.
template <typename Answer>
struct Failure;

// Only PlatformResult answers keep the description, as their unexpected error; every other answer
// type drops it.
template <typename T>
struct Failure<PlatformResult<T>> {
    static PlatformResult<T> of(PlatformError error) { return std::unexpected(std::move(error)); }
};

template <>
struct Failure<OSStatus> {
    // A keychain status call answers errSecInternalComponent (-2070), which keychainError reports
    // through its default branch as a failed keychain step.
    static OSStatus of(const PlatformError&) { return status::internalComponent; }
};

template <>
struct Failure<CopyMatchingResult> {
    // The status carries the failure; no data comes back.
    static CopyMatchingResult of(const PlatformError&) { return {status::internalComponent, std::nullopt}; }
};

template <typename T>
struct Failure<std::optional<T>> {
    // This serves copyErrorMessageString and entitlementStrings: the absent answer.
    static std::optional<T> of(const PlatformError&) { return std::nullopt; }
};

template <>
struct Failure<bool> {
    static bool of(const PlatformError&) { return false; }
};

// The answer type comes from the call; an answer type with no Failure specialization does not
// compile, because the primary template is only declared.
template <typename Call>
std::invoke_result_t<Call> guarded(Call&& call) {
    using Answer = std::invoke_result_t<Call>;
    try {
        return std::forward<Call>(call)();
    } catch (const std::bad_alloc&) {
        // This handler must come before std::exception, from which std::bad_alloc derives.
        throw;  // answered at the edge, without allocating
    } catch (const std::exception& error) {
        // Exceptions not derived from std::exception are not caught and pass through.
        return Failure<Answer>::of(escapedError(error));
    }
}

}  // namespace

bool GuardedPlatform::secureEnclaveAvailable() {
    // The lambda captures by reference, but guarded() calls it at once, so no reference outlives
    // the call.
    return guarded([&] { return adapter_.secureEnclaveAvailable(); });
}

PlatformResult<std::unique_ptr<AccessControl>> GuardedPlatform::createAccessControl(ProtectionClass protection,
                                                                                    AccessControlFlags flags) {
    return guarded([&] { return adapter_.createAccessControl(protection, flags); });
}

PlatformResult<std::unique_ptr<SigningKey>> GuardedPlatform::createSigningKey(const KeyCreation& creation) {
    return guarded([&] { return adapter_.createSigningKey(creation); });
}

PlatformResult<std::unique_ptr<AgreementKey>> GuardedPlatform::createAgreementKey(const KeyCreation& creation) {
    return guarded([&] { return adapter_.createAgreementKey(creation); });
}

PlatformResult<std::unique_ptr<SigningKey>> GuardedPlatform::openSigningKey(ByteView dataRepresentation) {
    return guarded([&] { return adapter_.openSigningKey(dataRepresentation); });
}

PlatformResult<std::unique_ptr<AgreementKey>> GuardedPlatform::openAgreementKey(ByteView dataRepresentation) {
    return guarded([&] { return adapter_.openAgreementKey(dataRepresentation); });
}

PlatformResult<std::unique_ptr<AgreementPublicKey>> GuardedPlatform::agreementPublicKey(
    std::span<const std::uint8_t, 65> x963) {
    return guarded([&] { return adapter_.agreementPublicKey(x963); });
}

OSStatus GuardedPlatform::setUserInteractionAllowed(bool allowed) {
    return guarded([&] { return adapter_.setUserInteractionAllowed(allowed); });
}

CopyMatchingResult GuardedPlatform::itemCopyMatching(const KeychainQuery& query) {
    return guarded([&] { return adapter_.itemCopyMatching(query); });
}

OSStatus GuardedPlatform::itemAdd(const KeychainQuery& attributes) {
    return guarded([&] { return adapter_.itemAdd(attributes); });
}

OSStatus GuardedPlatform::itemDelete(const KeychainQuery& query) {
    return guarded([&] { return adapter_.itemDelete(query); });
}

std::optional<std::string> GuardedPlatform::copyErrorMessageString(OSStatus status) {
    return guarded([&] { return adapter_.copyErrorMessageString(status); });
}

std::optional<std::vector<std::string>> GuardedPlatform::entitlementStrings(std::string_view name) {
    return guarded([&] { return adapter_.entitlementStrings(name); });
}

}  // namespace korvane::se
