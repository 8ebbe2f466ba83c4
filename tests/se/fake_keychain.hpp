#pragma once

// An in-process fake of the keychain, a test double of korvane-se's
// platform: it keeps the one item of `account` in memory, records every
// call with its dictionary, and answers each keychain call with the next
// status of a table. Its enclave is absent. It needs no platform, so the
// tests on it run wherever the logic builds, on macOS as well.

#include "Platform.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace korvane::se::fake {

inline const std::string account = "dev:agentToken";

// Per kind of keychain call ("copy", "delete", "add"), the statuses its
// calls answer, in order. A 0, or a list that has run dry, lets the call act
// on the fake's item; any other status is answered without touching it.
using Statuses = std::map<std::string, std::vector<OSStatus>>;

class FakeKeychain : public Platform {
public:
    FakeKeychain(std::optional<std::string> stored, Statuses statuses)
        : item(std::move(stored)), statuses_(std::move(statuses)) {}

    std::optional<std::string> item;  // the data of the account's item, when there is one
    std::vector<std::string> calls;   // "copy", "delete", "add <data>"
    std::vector<KeychainQuery> adds;  // the attributes of every add, in order
    // Every keychain call and every switch of user interaction, in order:
    // "interaction off", "interaction on", "copy", "delete", "add".
    std::vector<std::string> sequence;
    // Every dictionary handed to the keychain, with its call ("copy", "delete", "add").
    std::vector<std::pair<std::string, KeychainQuery>> queries;
    // A successful copy answers without any data, as SecItemCopyMatching may.
    bool answerWithoutData = false;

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

    OSStatus setUserInteractionAllowed(bool allowed) override {
        sequence.push_back(allowed ? "interaction on" : "interaction off");
        return status::success;
    }

    CopyMatchingResult itemCopyMatching(const KeychainQuery& query) override {
        calls.push_back("copy");
        record("copy", query);
        if (const OSStatus answer = next("copy"); answer != status::success) return {answer, {}};
        if (!item) return {status::itemNotFound, {}};
        if (answerWithoutData) return {status::success, std::nullopt};
        return {status::success, SecureBytes(item->begin(), item->end())};
    }

    OSStatus itemAdd(const KeychainQuery& attributes) override {
        record("add", attributes);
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
        record("delete", query);
        if (const OSStatus answer = next("delete"); answer != status::success) return answer;
        if (!item) return status::itemNotFound;
        item.reset();
        return status::success;
    }

    std::optional<std::string> copyErrorMessageString(OSStatus code) override {
        static const std::map<OSStatus, std::string> texts{
            {-34, "The disk is full."},
            {-61, "Write permissions error."},
            {-2070, "An internal component failed."},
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

    void record(const std::string& call, const KeychainQuery& query) {
        EXPECT_EQ(std::get<std::string>(query.at(sec::kSecAttrAccount)), account);
        sequence.push_back(call);
        queries.emplace_back(call, query);
    }

    Statuses statuses_;
    std::map<std::string, std::size_t> answered_;
};

}  // namespace korvane::se::fake
