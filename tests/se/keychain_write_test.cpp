// The keychain store on an in-process fake of the keychain: writeSecret's
// rounds (read, delete, add, the retry and the put-back), what a read
// returns, every dictionary handed to the keychain against the item's
// attribute table, and interaction switched off before every keychain call.
// The fake is a test double: it keeps the one item in memory, records every
// call with its dictionary, and answers each keychain call with the next
// status of a table, so these tests need no platform and run wherever the
// logic builds, on macOS as well. The stand-in's process-level tests
// (keychain_test.cpp) cover the same rounds through korvane-se itself.

#include "Keychain.hpp"
#include "fake_keychain.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace korvane::se {
namespace {

using fake::account;
using fake::FakeKeychain;
using fake::Statuses;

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
        {"the first delete finds nothing, the retried one removes another process's item: nothing to put back",
         "old",
         {{"delete", {-25300}}, {"add", {-25299, -61}}},
         addRefused,
         {"copy", "delete", "add new", "delete", "add new"},
         std::nullopt},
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

// A dictionary as text, its keys in order: kSecAttrAccount="dev:agentToken", kSecReturnData=true, ...
std::string describe(const KeychainQuery& query) {
    std::string text;
    for (const auto& [key, value] : query) {
        if (!text.empty()) text += ", ";
        text += std::string(key.name) + "=";
        if (const bool* flag = std::get_if<bool>(&value)) text += *flag ? "true" : "false";
        if (const SecConstant* constant = std::get_if<SecConstant>(&value)) text += constant->name;
        if (const std::string* literal = std::get_if<std::string>(&value)) text += '"' + *literal + '"';
        if (const SecureBytes* data = std::get_if<SecureBytes>(&value))
            text += "data \"" + std::string(data->begin(), data->end()) + '"';
    }
    return text;
}

const std::string accessGroup = "TEAM.local.veltra.korvane-cli";

// The item's attribute table: every query names the generic-password item
// of the service and the account, in the data-protection keychain with its
// access group; a read asks for the data of one item and for no dialog; an
// add carries the data and the label, and in the data-protection keychain
// only, the protection class and no synchronisation (the file keychain
// keeps its own defaults).
KeychainQuery itemTable(const std::string& call, const SecretStore& store, std::string_view data = {}) {
    KeychainQuery query{
        {sec::kSecClass, sec::kSecClassGenericPassword},
        {sec::kSecAttrService, std::string("local.veltra.korvane-cli")},
        {sec::kSecAttrAccount, account},
    };
    if (store.dataProtection()) {
        query.emplace(sec::kSecUseDataProtectionKeychain, true);
        query.emplace(sec::kSecAttrAccessGroup, accessGroup);
    }
    if (call == "copy") {
        query.emplace(sec::kSecReturnData, true);
        query.emplace(sec::kSecMatchLimit, sec::kSecMatchLimitOne);
        query.emplace(sec::kSecUseAuthenticationUI, sec::kSecUseAuthenticationUIFail);
    }
    if (call == "add") {
        query.emplace(sec::kSecValueData, SecureBytes(data.begin(), data.end()));
        query.emplace(sec::kSecAttrLabel, std::string("korvane-cli: dev:agentToken"));
        if (store.dataProtection()) {
            query.emplace(sec::kSecAttrAccessible, sec::kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly);
            query.emplace(sec::kSecAttrSynchronizable, false);
        }
    }
    return query;
}

// Every dictionary of a read and of a write through all its steps (read,
// delete, add, the retry after a duplicate, the put-back) follows the item table.
TEST(SeKeychainQueries, EveryDictionaryFollowsTheItemTable) {
    for (const SecretStore& store : {SecretStore{}, SecretStore{accessGroup}}) {
        SCOPED_TRACE(store.dataProtection() ? "data-protection keychain" : "file keychain");
        FakeKeychain keychain("old", {{"add", {-25299, -61}}});
        ASSERT_TRUE(readSecret(keychain, account, store));
        ASSERT_FALSE(write(keychain, "new", store));
        const std::vector<std::pair<std::string, KeychainQuery>> expected{
            {"copy", itemTable("copy", store)},          // readSecret
            {"copy", itemTable("copy", store)},          // the write's copy of the item
            {"delete", itemTable("delete", store)},      // round one
            {"add", itemTable("add", store, "new")},     // a duplicate
            {"delete", itemTable("delete", store)},      // round two
            {"add", itemTable("add", store, "new")},     // refused
            {"add", itemTable("add", store, "old")},     // the previous item put back
        };
        ASSERT_EQ(keychain.queries.size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(keychain.queries[i].first, expected[i].first) << "call " << i;
            EXPECT_EQ(describe(keychain.queries[i].second), describe(expected[i].second)) << "call " << i;
        }
        // secretDelete deletes with the base query.
        EXPECT_EQ(describe(baseQuery(account, store)), describe(itemTable("delete", store)));
    }
}

// User interaction is switched off at the start of a read, at the start of
// a write and again at the start of each of its rounds, so that no keychain
// call can show a dialog.
TEST(SeKeychainInteraction, SwitchedOffBeforeEveryKeychainCall) {
    const std::string off = "interaction off";
    struct Case {
        const char* what;
        Statuses statuses;
        bool write;  // else a read
        std::vector<std::string> sequence;
    };
    const std::vector<Case> cases{
        {"a read", {}, false, {off, "copy"}},
        {"a write", {}, true, {off, off, "copy", off, "delete", "add"}},
        {"a write retried after a duplicate",
         {{"add", {-25299}}},
         true,
         {off, off, "copy", off, "delete", "add", off, "delete", "add"}},
    };
    for (const Case& c : cases) {
        FakeKeychain keychain("old", c.statuses);
        if (c.write)
            EXPECT_TRUE(write(keychain, "new")) << c.what;
        else
            EXPECT_TRUE(readSecret(keychain, account, SecretStore{})) << c.what;
        EXPECT_EQ(keychain.sequence, c.sequence) << c.what;
    }
}

TEST(SeReadSecret, WhatAReadReturns) {
    struct Case {
        const char* what;
        std::optional<std::string> stored;
        Statuses statuses;
        bool withoutData;  // the successful copy answers without data
        Result<std::optional<SecureString>> read;
    };
    const std::vector<Case> cases{
        {"no item: absent", std::nullopt, {}, false, std::optional<SecureString>{}},
        {"an item: its text", "text", {}, false, std::optional<SecureString>("text")},
        {"an item with empty data: the empty text", "", {}, false, std::optional<SecureString>("")},
        {"success without data: the empty text, not absent", "text", {}, true, std::optional<SecureString>("")},
        {"a refused read",
         "text",
         {{"copy", {-25308}}},
         false,
         std::unexpected(HelperError{
             code::secretStoreUnavailable,
             "keychain недоступен (-25308 User interaction is not allowed.): войдите в систему на этом Mac"})},
        {"data that is not UTF-8",
         "\xff",
         {},
         false,
         std::unexpected(
             HelperError{code::secretStoreFailed,
                         "dev:agentToken в keychain — не текст UTF-8: перезапишите его, korvane-cli auth login"})},
    };
    for (const Case& c : cases) {
        FakeKeychain keychain(c.stored, c.statuses);
        keychain.answerWithoutData = c.withoutData;
        const auto read = readSecret(keychain, account, SecretStore{});
        ASSERT_EQ(read.has_value(), c.read.has_value()) << c.what;
        if (read)
            EXPECT_EQ(*read, *c.read) << c.what;
        else
            EXPECT_EQ(read.error(), c.read.error()) << c.what;
    }
}

}  // namespace
}  // namespace korvane::se
