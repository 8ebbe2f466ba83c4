// writeSecret's rounds (read, delete, add, the retry and the put-back) on an
// in-process fake of the keychain. The fake is a test double: it keeps the
// one item in memory and answers each keychain call with the next status of
// a table, so these tests need no platform and run wherever the logic
// builds, on macOS as well. The stand-in's process-level tests
// (keychain_test.cpp) cover the same rounds through korvane-se itself.

#include "Keychain.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace korvane::se {
namespace {

const std::string account = "dev:agentToken";

// Per kind of keychain call ("copy", "delete", "add"), the statuses its
// calls answer, in order. A 0, or a list that has run dry, lets the call act
// on the fake's item; any other status is answered without touching it.
using Statuses = std::map<std::string, std::vector<OSStatus>>;

class FakeKeychain final : public Platform {
public:
    FakeKeychain(std::optional<std::string> stored, Statuses statuses)
        : item(std::move(stored)), statuses_(std::move(statuses)) {}

    std::optional<std::string> item;  // the data of the account's item, when there is one
    std::vector<std::string> calls;   // "copy", "delete", "add <data>"
    std::vector<KeychainQuery> adds;  // the attributes of every add, in order

    bool secureEnclaveAvailable() override { return false; }
    PlatformResult<std::unique_ptr<AccessControl>> createAccessControl(ProtectionClass, AccessControlFlags) override {
        return noEnclave();
    }
    PlatformResult<std::unique_ptr<SigningKey>> createSigningKey(const KeyCreation&) override { return noEnclave(); }
    PlatformResult<std::unique_ptr<AgreementKey>> createAgreementKey(const KeyCreation&) override {
        return noEnclave();
    }
    PlatformResult<std::unique_ptr<SigningKey>> openSigningKey(ByteView) override { return noEnclave(); }
    PlatformResult<std::unique_ptr<AgreementKey>> openAgreementKey(ByteView) override { return noEnclave(); }
    PlatformResult<std::unique_ptr<AgreementPublicKey>> agreementPublicKey(std::span<const std::uint8_t, 65>) override {
        return noEnclave();
    }

    OSStatus setUserInteractionAllowed(bool) override { return status::success; }

    CopyMatchingResult itemCopyMatching(const KeychainQuery& query) override {
        calls.push_back("copy");
        expectAccount(query);
        if (const OSStatus answer = next("copy"); answer != status::success) return {answer, {}};
        if (!item) return {status::itemNotFound, {}};
        return {status::success, SecureBytes(item->begin(), item->end())};
    }

    OSStatus itemAdd(const KeychainQuery& attributes) override {
        expectAccount(attributes);
        const auto& data = std::get<SecureBytes>(attributes.at(sec::kSecValueData));
        std::string text(data.begin(), data.end());
        calls.push_back("add " + text);
        adds.push_back(attributes);
        if (const OSStatus answer = next("add"); answer != status::success) return answer;
        if (item) return status::duplicateItem;
        item = std::move(text);
        return status::success;
    }

    OSStatus itemDelete(const KeychainQuery& query) override {
        calls.push_back("delete");
        expectAccount(query);
        if (const OSStatus answer = next("delete"); answer != status::success) return answer;
        if (!item) return status::itemNotFound;
        item.reset();
        return status::success;
    }

    std::optional<std::string> copyErrorMessageString(OSStatus code) override {
        static const std::map<OSStatus, std::string> texts{
            {-34, "The disk is full."},
            {-61, "Write permissions error."},
            {-25308, "User interaction is not allowed."},
        };
        const auto it = texts.find(code);
        if (it == texts.end()) return std::nullopt;
        return it->second;
    }

    std::optional<std::vector<std::string>> entitlementStrings(std::string_view) override { return std::nullopt; }

private:
    static std::unexpected<PlatformError> noEnclave() { return std::unexpected(PlatformError{"no enclave here"}); }

    OSStatus next(const std::string& call) {
        const std::vector<OSStatus>& answers = statuses_[call];
        std::size_t& used = answered_[call];
        return used < answers.size() ? answers[used++] : status::success;
    }

    static void expectAccount(const KeychainQuery& query) {
        EXPECT_EQ(std::get<std::string>(query.at(sec::kSecAttrAccount)), account);
    }

    Statuses statuses_;
    std::map<std::string, std::size_t> answered_;
};

Result<void> write(FakeKeychain& keychain, std::string_view value, const SecretStore& store = {}) {
    const SecureBytes bytes(value.begin(), value.end());
    return writeSecret(keychain, account, bytes, store);
}

HelperError failed(std::string message) { return HelperError{code::secretStoreFailed, std::move(message)}; }

TEST(SeWriteSecret, RoundsOnAFakeKeychain) {
    const HelperError addRefused =
        failed("keychain: не удалось сохранить dev:agentToken: -61 Write permissions error.");
    const HelperError deleteRefused =
        failed("keychain: не удалось удалить dev:agentToken: -61 Write permissions error.");
    const HelperError raced = failed("keychain: dev:agentToken меняется одновременно другим процессом");
    struct Case {
        const char* what;
        std::optional<std::string> stored;  // the item's data before the write
        Statuses statuses;
        std::optional<HelperError> error;  // absent: the write succeeds
        std::vector<std::string> calls;
        std::optional<std::string> after;  // the item's data after the write
    };
    const std::vector<Case> cases{
        {"a first write", std::nullopt, {}, std::nullopt, {"copy", "delete", "add new"}, "new"},
        {"the item is read before it is replaced", "old", {}, std::nullopt, {"copy", "delete", "add new"}, "new"},
        {"the add fails: the previous item is put back",
         "old",
         {{"add", {-61}}},
         addRefused,
         {"copy", "delete", "add new", "add old"},
         "old"},
        {"the add fails with nothing stored before: nothing to put back",
         std::nullopt,
         {{"add", {-61}}},
         addRefused,
         {"copy", "delete", "add new"},
         std::nullopt},
        {"the delete fails: the item stays, nothing is added",
         "old",
         {{"delete", {-61}}},
         deleteRefused,
         {"copy", "delete"},
         "old"},
        {"an item whose data cannot be decoded is replaced",
         "old",
         {{"copy", {-26275}}},
         std::nullopt,
         {"copy", "delete", "add new"},
         "new"},
        {"an item the keychain refuses to read is replaced",
         "old",
         {{"copy", {-25308}}},
         std::nullopt,
         {"copy", "delete", "add new"},
         "new"},
        {"a duplicate between delete and add is retried once",
         "old",
         {{"add", {-25299}}},
         std::nullopt,
         {"copy", "delete", "add new", "delete", "add new"},
         "new"},
        {"a second duplicate is a concurrent change: the previous item is put back",
         "old",
         {{"add", {-25299, -25299}}},
         raced,
         {"copy", "delete", "add new", "delete", "add new", "add old"},
         "old"},
        {"the retried add fails: the previous item is put back",
         "old",
         {{"add", {-25299, -61}}},
         addRefused,
         {"copy", "delete", "add new", "delete", "add new", "add old"},
         "old"},
        {"the retried delete fails: the previous item is put back",
         "old",
         {{"delete", {0, -61}}, {"add", {-25299}}},
         deleteRefused,
         {"copy", "delete", "add new", "delete", "add old"},
         "old"},
        // The limits.
        {"the first read is refused: there is no copy, so nothing is put back",
         "old",
         {{"copy", {-25308}}, {"add", {-61}}},
         addRefused,
         {"copy", "delete", "add new"},
         std::nullopt},
        {"putting back fails too: the write's own error is reported",
         "old",
         {{"add", {-61, -34}}},
         addRefused,
         {"copy", "delete", "add new", "add old"},
         std::nullopt},
    };
    for (const Case& c : cases) {
        FakeKeychain keychain(c.stored, c.statuses);
        const Result<void> written = write(keychain, "new");
        if (c.error) {
            ASSERT_FALSE(written) << c.what;
            EXPECT_EQ(written.error(), *c.error) << c.what;
        } else {
            EXPECT_TRUE(written) << c.what << ": " << (written ? "" : written.error().message);
        }
        EXPECT_EQ(keychain.calls, c.calls) << c.what;
        EXPECT_EQ(keychain.item, c.after) << c.what;
    }
}

// The item put back is added as this write adds its own: same query, the
// previous data in place of the new.
TEST(SeWriteSecret, TheItemPutBackHasTheAttributesOfTheWrite) {
    for (const SecretStore& store : {SecretStore{}, SecretStore{"TEAM.local.veltra.korvane-cli"}}) {
        FakeKeychain keychain("old", {{"add", {-61}}});
        ASSERT_FALSE(write(keychain, "new", store));
        ASSERT_EQ(keychain.adds.size(), 2u);
        KeychainQuery written = keychain.adds[0];
        KeychainQuery putBack = keychain.adds[1];
        EXPECT_EQ(std::get<SecureBytes>(putBack.at(sec::kSecValueData)), SecureBytes({'o', 'l', 'd'}));
        written.erase(sec::kSecValueData);
        putBack.erase(sec::kSecValueData);
        EXPECT_EQ(putBack, written);
        EXPECT_EQ(putBack.contains(sec::kSecAttrAccessGroup), store.dataProtection());
    }
}

}  // namespace
}  // namespace korvane::se
