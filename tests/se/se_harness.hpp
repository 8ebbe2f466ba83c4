#pragma once

// Runs the built korvane-se against the Linux platform stand-in (a
// development double of the Secure Enclave and the keychain) in a private
// state directory per test.

#include "byte_text.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace se_test {

using nlohmann::json;

struct Reply {
    std::string out;  // everything written to standard output
    std::string err;
    int status = -1;
    json body;  // the parsed reply line

    bool ok() const { return body.value("ok", false); }
    std::string code() const { return body.at("error").at("code").get<std::string>(); }
    std::string message() const { return body.at("error").at("message").get<std::string>(); }
};

// Runs the program once; with `stateDir` empty the stand-in has no state directory.
Reply runHelper(const std::string& input, const std::string& stateDir);

using korvane::testing::decode;
using korvane::testing::encode;
using korvane::testing::hexOf;

class SeTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // A request with the stand-in's state in `dir_` (or `dir`).
    Reply call(const json& request) { return runHelper(request.dump(), dir_); }
    Reply callIn(const std::string& dir, const json& request) { return runHelper(request.dump(), dir); }
    Reply callWithoutPlatform(const json& request) { return runHelper(request.dump(), ""); }

    std::string newStateDir();
    void writeFile(const std::string& name, const std::string& content) const;
    std::string readFile(const std::filesystem::path& path) const;
    void faults(const json& content) const { writeFile("faults.json", content.dump()); }
    void entitlements(const json& content) const { writeFile("entitlements.json", content.dump()); }

    // Where the stand-in keeps the item of `account` (in the data-protection
    // keychain when `group` is given).
    std::filesystem::path itemPath(const std::string& account, const std::optional<std::string>& group = {}) const;
    void plantItem(const std::string& account, const std::string& data) const;

    json generate(const json& extra = json::object());

    std::string dir_;
    std::vector<std::string> dirs_;
};

inline constexpr const char* service = "local.veltra.korvane-cli";

}  // namespace se_test
