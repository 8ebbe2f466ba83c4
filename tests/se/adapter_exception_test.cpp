// An adapter of the platform that throws, which the adapter contract
// forbids (Platform.hpp): each call of the platform and of its key objects
// throws in turn, and the request gets the reply that a failure of that
// call gets (GuardedPlatform), as the step that made the call answers it.
// An allocation failure is not mapped: it leaves serve for the
// out-of-memory reply. The platform is the in-process fake keychain with a
// working fake enclave, so this runs wherever the logic builds.

#include "Service.hpp"
#include "fake_keychain.hpp"

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace korvane::se {
namespace {

using fake::account;

// Throws from the call named `call` ("platform.<function>", or
// "signing.<function>" and "agreement.<function>" for the key objects).
struct Thrower {
    // Compared exactly with the name each fake method passes; a name no fake uses, such as "none",
    // never throws.
    std::string call;
    // Chooses std::bad_alloc over std::runtime_error, whose text "adapter threw" is what the
    // mapped replies quote.
    bool outOfMemory = false;

    // Called first in every fake method, so the throw comes before the method returns anything or
    // reaches the fake keychain.
    void at(std::string_view here) const {
        if (here != call) return;
        if (outOfMemory) throw std::bad_alloc();
        throw std::runtime_error("adapter threw");
    }
};

// Prefix byte 0x04 followed by fill in every other byte; the signing key uses fill 1 and the
// agreement key fill 2, so their points differ.
X963Point fakePoint(std::uint8_t fill) {
    X963Point point;
    point.bytes[0] = 0x04;
    for (std::size_t i = 1; i < point.size(); ++i) point.bytes[i] = fill;
    return point;
}

// Returns fixed blob bytes and an all-zero signature; each method can throw through the thrower
// copy handed over by the platform that made the key.
class FakeSigningKey final : public SigningKey {
public:
    explicit FakeSigningKey(Thrower thrower) : thrower_(std::move(thrower)) {}
    SecureBytes dataRepresentation() const override {
        thrower_.at("signing.dataRepresentation");
        return SecureBytes{1, 2, 3};
    }
    X963Point publicKeyX963() const override {
        thrower_.at("signing.publicKeyX963");
        return fakePoint(1);
    }
    PlatformResult<Signature64> signature(ByteView) const override {
        thrower_.at("signing.signature");
        return Signature64{};
    }

private:
    Thrower thrower_;
};

// Same pattern as the signing key, with different blob bytes and fill, and an all-zero shared
// secret.
class FakeAgreementKey final : public AgreementKey {
public:
    explicit FakeAgreementKey(Thrower thrower) : thrower_(std::move(thrower)) {}
    SecureBytes dataRepresentation() const override {
        thrower_.at("agreement.dataRepresentation");
        return SecureBytes{4, 5, 6};
    }
    X963Point publicKeyX963() const override {
        thrower_.at("agreement.publicKeyX963");
        return fakePoint(2);
    }
    PlatformResult<Secret32> sharedSecretFromKeyAgreement(const AgreementPublicKey&) const override {
        thrower_.at("agreement.sharedSecretFromKeyAgreement");
        return Secret32{};
    }

private:
    Thrower thrower_;
};

// The fake keychain, holding "s3cret" for the account, entitled to a
// data-protection access group, with an enclave that works.
class ThrowingPlatform final : public fake::FakeKeychain {
public:
    // Seeds the fake keychain with the secret s3cret and the given statuses; every key object this
    // platform creates or opens receives a copy of the thrower, so key-object calls can throw too.
    ThrowingPlatform(Thrower thrower, fake::Statuses statuses)
        : FakeKeychain("s3cret", std::move(statuses)), thrower_(std::move(thrower)) {}

    // Reports an enclave whenever it does not throw.
    bool secureEnclaveAvailable() override {
        thrower_.at("platform.secureEnclaveAvailable");
        return true;
    }
    PlatformResult<std::unique_ptr<AccessControl>> createAccessControl(ProtectionClass, AccessControlFlags) override {
        thrower_.at("platform.createAccessControl");
        return std::make_unique<AccessControl>();
    }
    PlatformResult<std::unique_ptr<SigningKey>> createSigningKey(const KeyCreation&) override {
        thrower_.at("platform.createSigningKey");
        return std::make_unique<FakeSigningKey>(thrower_);
    }
    PlatformResult<std::unique_ptr<AgreementKey>> createAgreementKey(const KeyCreation&) override {
        thrower_.at("platform.createAgreementKey");
        return std::make_unique<FakeAgreementKey>(thrower_);
    }
    PlatformResult<std::unique_ptr<SigningKey>> openSigningKey(ByteView) override {
        thrower_.at("platform.openSigningKey");
        return std::make_unique<FakeSigningKey>(thrower_);
    }
    PlatformResult<std::unique_ptr<AgreementKey>> openAgreementKey(ByteView) override {
        thrower_.at("platform.openAgreementKey");
        return std::make_unique<FakeAgreementKey>(thrower_);
    }
    PlatformResult<std::unique_ptr<AgreementPublicKey>> agreementPublicKey(std::span<const std::uint8_t, 65>) override {
        thrower_.at("platform.agreementPublicKey");
        return std::make_unique<AgreementPublicKey>();
    }

    // Keychain calls throw first and otherwise defer to the fake keychain, so without a throw they
    // behave like the base class and honour the configured statuses.
    OSStatus setUserInteractionAllowed(bool allowed) override {
        thrower_.at("platform.setUserInteractionAllowed");
        return FakeKeychain::setUserInteractionAllowed(allowed);
    }
    CopyMatchingResult itemCopyMatching(const KeychainQuery& query) override {
        thrower_.at("platform.itemCopyMatching");
        return FakeKeychain::itemCopyMatching(query);
    }
    OSStatus itemAdd(const KeychainQuery& attributes) override {
        thrower_.at("platform.itemAdd");
        return FakeKeychain::itemAdd(attributes);
    }
    OSStatus itemDelete(const KeychainQuery& query) override {
        thrower_.at("platform.itemDelete");
        return FakeKeychain::itemDelete(query);
    }
    std::optional<std::string> copyErrorMessageString(OSStatus code) override {
        thrower_.at("platform.copyErrorMessageString");
        return FakeKeychain::copyErrorMessageString(code);
    }
    // Without a throw reports one access-group entitlement; the table shows that this gives status
    // the data-protection store, while a throw here gives keychain-file.
    std::optional<std::vector<std::string>> entitlementStrings(std::string_view) override {
        thrower_.at("platform.entitlementStrings");
        return std::vector<std::string>{"TEAM.local.veltra.korvane-cli"};
    }

private:
    Thrower thrower_;
};

// Each call builds a fresh PlatformSource whose factory makes a new ThrowingPlatform, so no
// keychain state carries from one case to the next; the request text reaches serve as raw bytes.
Result<Json> serveOn(const Thrower& thrower, std::string_view request, const fake::Statuses& statuses = {}) {
    PlatformSource source([&] { return std::make_unique<ThrowingPlatform>(thrower, statuses); });
    return serve(std::span(reinterpret_cast<const std::uint8_t*>(request.data()), request.size()), source);
}

const std::string coordinate(43, 'A');  // 32 zero bytes
const std::string statusRequest = R"({"v":1,"op":"status"})";
const std::string generateRequest = R"({"v":1,"op":"generate"})";
const std::string publicRequest = R"({"v":1,"op":"public","signKey":"AQID","encKey":"BAUG"})";
// Empty data, so signing has no payload to decode.
const std::string signRequest = R"({"v":1,"op":"sign","signKey":"AQID","data":""})";
const std::string ecdhRequest =
    R"({"v":1,"op":"ecdh","encKey":"BAUG","peer":{"x":")" + coordinate + R"(","y":")" + coordinate + R"("}})";
const std::string secretGetRequest = R"({"v":1,"op":"secretGet","name":")" + account + R"("})";
const std::string secretSetRequest = R"({"v":1,"op":"secretSet","name":")" + account + R"(","value":"new"})";
const std::string secretDeleteRequest = R"({"v":1,"op":"secretDelete","name":")" + account + R"("})";

// The two error shapes most cases expect: the failure code with the message that the failing step
// produced.
HelperError enclaveFailed(std::string message) { return HelperError{code::secureEnclaveFailed, std::move(message)}; }
HelperError storeFailed(std::string message) { return HelperError{code::secretStoreFailed, std::move(message)}; }

TEST(SeAdapterException, EachCallThatThrowsGetsTheReplyOfItsFailure) {
    struct Case {
        std::string call;
        std::string request;
        std::variant<HelperError, std::string> reply;  // the error, or the body's JSON text
        // Statuses for the fake keychain; only the copyErrorMessageString case sets one, making
        // the read fail so that a status text has to be looked up.
        fake::Statuses statuses = {};
    };
    const std::vector<Case> cases{
        // The availability test answers "not available".
        {"platform.secureEnclaveAvailable", statusRequest,
         R"({"available":false,"secretStore":"keychain-data-protection"})"},
        {"platform.secureEnclaveAvailable", signRequest,
         HelperError{code::deviceKeyUnavailable, "Secure Enclave на этой машине недоступен"}},
        {"platform.createAccessControl", generateRequest, enclaveFailed("SecAccessControl: adapter threw")},
        {"platform.createSigningKey", generateRequest, enclaveFailed("adapter threw")},
        {"platform.createAgreementKey", generateRequest, enclaveFailed("adapter threw")},
        // Opening a key blob that throws is a blob this enclave does not open.
        {"platform.openSigningKey", signRequest,
         HelperError{code::deviceKeyCorrupt, "ключ подписи не открывается этим Secure Enclave: adapter threw"}},
        {"platform.openSigningKey", publicRequest,
         HelperError{code::deviceKeyCorrupt, "ключ подписи не открывается этим Secure Enclave: adapter threw"}},
        {"platform.openAgreementKey", publicRequest,
         HelperError{code::deviceKeyCorrupt, "ключ key agreement не открывается этим Secure Enclave: adapter threw"}},
        {"platform.openAgreementKey", ecdhRequest,
         HelperError{code::deviceKeyCorrupt, "ключ key agreement не открывается этим Secure Enclave: adapter threw"}},
        // A peer key the platform does not build is a point off the curve.
        {"platform.agreementPublicKey", ecdhRequest, HelperError{code::badRequest, "peer: точка не на кривой P-256"}},
        {"signing.signature", signRequest, enclaveFailed("adapter threw")},
        {"agreement.sharedSecretFromKeyAgreement", ecdhRequest, enclaveFailed("adapter threw")},
        {"signing.dataRepresentation", generateRequest, enclaveFailed("adapter threw")},
        {"agreement.dataRepresentation", generateRequest, enclaveFailed("adapter threw")},
        {"signing.publicKeyX963", publicRequest, enclaveFailed("adapter threw")},
        {"agreement.publicKeyX963", publicRequest, enclaveFailed("adapter threw")},
        // The interaction switch's answer is not examined; neither is its exception.
        {"platform.setUserInteractionAllowed", secretGetRequest, R"({"value":"s3cret"})"},
        {"platform.setUserInteractionAllowed", secretDeleteRequest, "{}"},
        // A keychain call answers errSecInternalComponent.
        {"platform.itemCopyMatching", secretGetRequest,
         storeFailed("keychain: не удалось прочитать dev:agentToken: -2070 An internal component failed.")},
        {"platform.itemAdd", secretSetRequest,
         storeFailed("keychain: не удалось сохранить dev:agentToken: -2070 An internal component failed.")},
        {"platform.itemDelete", secretSetRequest,
         storeFailed("keychain: не удалось удалить dev:agentToken: -2070 An internal component failed.")},
        {"platform.itemDelete", secretDeleteRequest,
         storeFailed("keychain: не удалось удалить dev:agentToken: -2070 An internal component failed.")},
        // No status text: the empty text.
        {"platform.copyErrorMessageString",
         secretGetRequest,
         HelperError{code::secretStoreUnavailable, "keychain недоступен (-25308 ): войдите в систему на этом Mac"},
         {{"copy", {status::interactionNotAllowed}}}},
        // No entitlement: the file keychain.
        {"platform.entitlementStrings", statusRequest, R"({"available":true,"secretStore":"keychain-file"})"},
    };
    // Every case runs twice, first with a thrower that never fires and then with one aimed at the
    // case's call.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call + " in " + c.request);
        // Without the throw the request succeeds, so the reply below is the throw's.
        const Result<Json> unharmed = serveOn(Thrower{"none"}, c.request, c.statuses);
        // A case with statuses fails even without a throw, so only the others are required to
        // succeed unharmed.
        EXPECT_TRUE(!c.statuses.empty() || unharmed.has_value());
        const Result<Json> outcome = serveOn(Thrower{c.call}, c.request, c.statuses);
        // The variant chooses the check: an expected error must match code and message, an
        // expected text must equal the dumped reply body.
        if (const auto* error = std::get_if<HelperError>(&c.reply)) {
            ASSERT_FALSE(outcome.has_value());
            EXPECT_EQ(outcome.error(), *error);
        } else {
            ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
            // The dump is converted to std::string so it compares with the case's text character
            // for character, member order and spacing included.
            const auto text = outcome->dump();
            EXPECT_EQ(std::string(text.begin(), text.end()), std::get<std::string>(c.reply));
        }
    }
}

// Here the thrower raises std::bad_alloc, which must pass out of serve unmapped; it is tried at a
// platform call, a key-object call and a keychain call.
TEST(SeAdapterException, AnAllocationFailureIsNotMapped) {
    for (const std::string call : {"platform.openSigningKey", "signing.signature", "platform.itemCopyMatching"}) {
        // itemCopyMatching is reached only through a secret read, while the other two calls lie on
        // the sign path.
        const std::string& request = call == "platform.itemCopyMatching" ? secretGetRequest : signRequest;
        SCOPED_TRACE(call);
        // The result is discarded with void because only the exception is checked.
        EXPECT_THROW((void)serveOn(Thrower{call, /*outOfMemory=*/true}, request), std::bad_alloc);
    }
}

}  // namespace
}  // namespace korvane::se
