// Secrets of korvane-se in the stand-in keychain (a development double with
// status injection), read back from its files.

#include "se_harness.hpp"

#include "run_process.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace se_test {
namespace {

const std::string account = "dev:agentToken";
const std::string nameMessage = "name: ожидается <стенд>:<agentToken|deviceEncKey|deviceSignKey>";

json get(const std::string& name) { return {{"v", 1}, {"op", "secretGet"}, {"name", name}}; }
json set(const std::string& name, const std::string& value) {
    return {{"v", 1}, {"op", "secretSet"}, {"name", name}, {"value", value}};
}
json del(const std::string& name) { return {{"v", 1}, {"op", "secretDelete"}, {"name", name}}; }

json storedItem(const std::filesystem::path& path) {
    std::ifstream in(path);
    return json::parse(in, nullptr, false);
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

TEST_F(SeTest, SecretNameRule) {
    const std::string hex64(64, 'a');
    const std::vector<std::string> accepted{
        "dev:agentToken",
        "a:deviceSignKey",
        "0-9:deviceEncKey",
        std::string(32, 'z') + ":agentToken",
        "a:agentCredentials.v3." + hex64,
        "a:agentCredentials.v3.0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
    };
    for (const auto& name : accepted) {
        Reply r = call(get(name));
        EXPECT_EQ(r.out, "{\"ok\":true,\"v\":1,\"value\":null}\n") << name;
    }
    const std::vector<std::string> refused{
        "dev:agentToken:x",
        "devagentToken",
        ":agentToken",
        std::string(33, 'z') + ":agentToken",
        "Dev:agentToken",
        "dév:agentToken",
        "dev:agenttoken",
        "dev:",
        "",
        "a:agentCredentials.v3." + std::string(63, 'a'),
        "a:agentCredentials.v3." + std::string(65, 'a'),
        "a:agentCredentials.v3." + std::string(63, 'a') + "A",
        "a:agentCredentials.v3." + hex64 + "\n",
        "a:agentCredentialsXv3." + hex64,
    };
    for (const auto& name : refused) {
        for (const json& request : {get(name), set(name, "x"), del(name)}) {
            Reply r = call(request);
            EXPECT_EQ(r.code(), "BAD_REQUEST") << name;
            EXPECT_EQ(r.message(), nameMessage) << name;
        }
    }
    Reply missing = call({{"v", 1}, {"op", "secretGet"}});
    EXPECT_EQ(missing.message(), "нет поля name");
    // The name is checked before the value.
    Reply nameFirst = call({{"v", 1}, {"op", "secretSet"}, {"name", "bad"}});
    EXPECT_EQ(nameFirst.message(), nameMessage);
}

TEST_F(SeTest, SecretValueRule) {
    Reply missing = call({{"v", 1}, {"op", "secretSet"}, {"name", account}});
    EXPECT_EQ(missing.message(), "нет поля value");
    const std::string tooLong = "value: пустое или длиннее 16384 байт";
    EXPECT_EQ(call(set(account, "")).message(), tooLong);
    EXPECT_EQ(call(set(account, std::string(16385, 'v'))).message(), tooLong);
    std::string cyrillic;
    for (int i = 0; i < 8193; ++i) cyrillic += "я";
    EXPECT_EQ(call(set(account, cyrillic)).message(), tooLong);
    cyrillic.resize(16384);
    EXPECT_TRUE(call(set(account, cyrillic)).ok());
    EXPECT_TRUE(call(set(account, std::string(16384, 'v'))).ok());
    EXPECT_EQ(call(get(account)).body["value"], std::string(16384, 'v'));
}

TEST_F(SeTest, SecretRoundTripInTheFileKeychain) {
    const std::string value = "tok/en\nс кириллицей \"и\" \\";
    EXPECT_EQ(call(set(account, value)).out, "{\"ok\":true,\"v\":1}\n");
    Reply read = call(get(account));
    EXPECT_EQ(read.body["value"], value);
    EXPECT_NE(read.out.find("tok\\/en\\n"), std::string::npos) << read.out;

    json item = storedItem(itemPath(account));
    EXPECT_EQ(item["kSecAttrLabel"], "korvane-cli: dev:agentToken");
    EXPECT_EQ(item["account"], account);
    EXPECT_FALSE(item.contains("kSecAttrAccessible"));
    EXPECT_FALSE(item.contains("kSecAttrSynchronizable"));

    EXPECT_TRUE(call(set(account, "second")).ok());
    EXPECT_EQ(call(get(account)).body["value"], "second");
    EXPECT_EQ(call(get("dev:deviceSignKey")).body["value"], nullptr);

    EXPECT_EQ(call(del(account)).out, "{\"ok\":true,\"v\":1}\n");
    EXPECT_FALSE(std::filesystem::exists(itemPath(account)));
    EXPECT_EQ(call(get(account)).out, "{\"ok\":true,\"v\":1,\"value\":null}\n");
    EXPECT_TRUE(call(del(account)).ok());
}

TEST_F(SeTest, DataProtectionKeychainIsChosenByTheEntitlement) {
    struct Case {
        json entitlements;
        std::optional<std::string> group;
    };
    const std::vector<Case> cases{
        {json::object(), std::nullopt},
        {{{"keychain-access-groups", "TEAM.local.veltra.korvane-cli"}}, std::nullopt},
        {{{"keychain-access-groups", {"TEAM.local.veltra.korvane-cli", 7}}}, std::nullopt},
        {{{"keychain-access-groups", {"local.veltra.korvane-cli", "TEAM.other"}}}, std::nullopt},
        {{{"keychain-access-groups", {"TEAM.other", "A.local.veltra.korvane-cli", "B.local.veltra.korvane-cli"}}},
         "A.local.veltra.korvane-cli"},
    };
    for (const auto& c : cases) {
        entitlements(c.entitlements);
        EXPECT_EQ(call({{"v", 1}, {"op", "status"}}).body["secretStore"],
                  c.group ? "keychain-data-protection" : "keychain-file")
            << c.entitlements;
        ASSERT_TRUE(call(set(account, "v")).ok()) << c.entitlements;
        EXPECT_TRUE(std::filesystem::exists(itemPath(account, c.group))) << c.entitlements;
        if (c.group) {
            json item = storedItem(itemPath(account, c.group));
            EXPECT_EQ(item["kSecAttrAccessGroup"], *c.group);
            EXPECT_EQ(item["kSecAttrAccessible"], "kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly");
            EXPECT_EQ(item["kSecAttrSynchronizable"], false);
            EXPECT_EQ(call(get(account)).body["value"], "v");
        }
        ASSERT_TRUE(call(del(account)).ok());
        EXPECT_FALSE(std::filesystem::exists(itemPath(account, c.group)));
    }
}

TEST_F(SeTest, StoredDataThatIsEmptyOrNotText) {
    plantItem(account, "");
    EXPECT_EQ(call(get(account)).out, "{\"ok\":true,\"v\":1,\"value\":\"\"}\n");

    for (const std::string& data : {std::string("\xff\xfe"), std::string("ab\xc3"), std::string("\xed\xa0\x80")}) {
        plantItem(account, data);
        Reply r = call(get(account));
        EXPECT_EQ(r.code(), "SECRET_STORE_FAILED");
        EXPECT_EQ(r.message(), "dev:agentToken в keychain — не текст UTF-8: перезапишите его, korvane-cli auth login");
    }
}

TEST_F(SeTest, KeychainStatusesBecomeTheirErrors) {
    const std::string foreign =
        "dev:agentToken в keychain создан другой сборкой хелпера или испорчен другой программой. Удалите его: "
        "security delete-generic-password -s local.veltra.korvane-cli -a dev:agentToken";
    struct Case {
        json faults;
        json request;
        std::string code;
        std::string message;
    };
    const std::vector<Case> cases{
        {{{"copy", {-25308}}},
         get(account),
         "SECRET_STORE_UNAVAILABLE",
         "keychain недоступен (-25308 User interaction is not allowed.): войдите в систему на этом Mac"},
        {{{"delete", {-25315}}},
         del(account),
         "SECRET_STORE_UNAVAILABLE",
         "keychain недоступен (-25315 User interaction is required, but is currently not allowed.): войдите в "
         "систему на этом Mac"},
        {{{"add", {-25307}}},
         set(account, "v"),
         "SECRET_STORE_UNAVAILABLE",
         "keychain недоступен (-25307 A default keychain could not be found.): войдите в систему на этом Mac"},
        {{{"copy", {-25294}}},
         get(account),
         "SECRET_STORE_UNAVAILABLE",
         "keychain недоступен (-25294 The specified keychain could not be found.): войдите в систему на этом Mac"},
        {{{"copy", {-25293}}}, get(account), "SECRET_FOREIGN_ITEM", foreign},
        {{{"delete", {-25244}}}, del(account), "SECRET_FOREIGN_ITEM", foreign},
        {{{"delete", {-61}}},
         set(account, "v"),
         "SECRET_STORE_FAILED",
         "keychain: не удалось удалить dev:agentToken: -61 Write permissions error."},
        {{{"add", {-34}}},
         set(account, "v"),
         "SECRET_STORE_FAILED",
         "keychain: не удалось сохранить dev:agentToken: -34 The disk is full."},
        {{{"copy", {-12345}}},
         get(account),
         "SECRET_STORE_FAILED",
         "keychain: не удалось прочитать dev:agentToken: -12345 "},
    };
    for (const auto& c : cases) {
        faults(c.faults);
        Reply r = call(c.request);
        EXPECT_EQ(r.code(), c.code) << c.faults;
        EXPECT_EQ(r.message(), c.message) << c.faults;
    }
    Reply none = callWithoutPlatform(get(account));
    EXPECT_EQ(none.code(), "SECRET_STORE_UNAVAILABLE");
    EXPECT_EQ(
        none.message(),
        "keychain недоступен (-25291 No keychain is available. You may need to restart your computer.): войдите в "
        "систему на этом Mac");
}

// A full disk under the keychain gives errSecDiskFull. The stand-in's state
// directory is a full tmpfs in a private mount namespace (needs root).
TEST_F(SeTest, AFullDiskGivesTheDiskFullStatus) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
    using korvane::testing::ProcessOptions;
    using korvane::testing::StdinSpec;
    const std::vector<std::string> onFullDisk{
        "/usr/bin/unshare",
        "-m",
        "/bin/sh",
        "-c",
        "mount --make-rprivate / && mount -t tmpfs -o size=64k,mode=0700 tmpfs \"$1\" && "
        "mkdir -m 0700 \"$1/keychain\" \"$1/keychain/file\" && "
        "{ cat /dev/zero >\"$1/filler\" 2>/dev/null; [ -s \"$1/filler\" ]; } && exec \"$0\"",
        KORVANE_SE_PATH,
        dir_};
    ProcessOptions options = ProcessOptions::with(StdinSpec::of(set(account, "v").dump()));
    options.env.push_back("KORVANE_SE_PLATFORM_DIR=" + dir_);
    const auto full = korvane::testing::runProcess(onFullDisk, options);
    EXPECT_EQ(full.out,
              "{\"error\":{\"code\":\"SECRET_STORE_FAILED\",\"message\":\"keychain: не удалось сохранить "
              "dev:agentToken: -34 The disk is full.\"},\"ok\":false,\"v\":1}\n");
    EXPECT_EQ(full.err, "");
    EXPECT_EQ(full.exitCode, 1);
}

TEST_F(SeTest, DuplicateBetweenDeleteAndAddIsRetriedOnce) {
    faults({{"add", {-25299}}});
    EXPECT_TRUE(call(set(account, "after retry")).ok());
    faults(json::object());
    EXPECT_EQ(call(get(account)).body["value"], "after retry");

    faults({{"add", {-25299, -25299}}});
    Reply r = call(set(account, "lost race"));
    EXPECT_EQ(r.code(), "SECRET_STORE_FAILED");
    EXPECT_EQ(r.message(), "keychain: dev:agentToken меняется одновременно другим процессом");
}

TEST_F(SeTest, FailedAddPutsThePreviousSecretBack) {
    ASSERT_TRUE(call(set(account, "device key blob")).ok());
    faults({{"add", {-61}}});
    Reply r = call(set(account, "new value"));
    EXPECT_EQ(r.code(), "SECRET_STORE_FAILED");
    EXPECT_EQ(r.message(), "keychain: не удалось сохранить dev:agentToken: -61 Write permissions error.");
    faults(json::object());
    EXPECT_EQ(call(get(account)).body["value"], "device key blob");
    EXPECT_EQ(storedItem(itemPath(account))["kSecAttrLabel"], "korvane-cli: dev:agentToken");

    // With nothing stored before, a failed add leaves nothing behind.
    faults({{"add", {-61}}});
    EXPECT_FALSE(call(set("dev:deviceEncKey", "x")).ok());
    EXPECT_FALSE(std::filesystem::exists(itemPath("dev:deviceEncKey")));

    // A write whose first read fails goes on without a copy and replaces the item.
    faults({{"copy", {-25308}}});
    EXPECT_TRUE(call(set(account, "new value")).ok());
    faults(json::object());
    EXPECT_EQ(call(get(account)).body["value"], "new value");
}

TEST_F(SeTest, FailureInTheSecondRoundAlsoPutsThePreviousSecretBack) {
    struct Case {
        json faults;
        std::string message;
    };
    const std::vector<Case> cases{
        // A duplicate, then the retried add fails.
        {{{"add", {-25299, -61}}}, "keychain: не удалось сохранить dev:agentToken: -61 Write permissions error."},
        // A duplicate, then the retried delete fails.
        {{{"add", {-25299}}, {"delete", {0, -61}}},
         "keychain: не удалось удалить dev:agentToken: -61 Write permissions error."},
        // Two duplicates in a row.
        {{{"add", {-25299, -25299}}}, "keychain: dev:agentToken меняется одновременно другим процессом"},
    };
    for (const auto& c : cases) {
        faults(json::object());
        ASSERT_TRUE(call(set(account, "old")).ok());
        faults(c.faults);
        Reply r = call(set(account, "new"));
        EXPECT_EQ(r.message(), c.message) << c.faults;
        faults(json::object());
        EXPECT_EQ(call(get(account)).body["value"], "old") << c.faults;
    }
}

TEST_F(SeTest, AnItemThatCannotBeReadIsReplacedByAWrite) {
    // Data the keychain cannot decode (the stand-in answers -26275) blocks a read, not a write.
    const auto path = itemPath(account);
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << R"({"service":"local.veltra.korvane-cli","account":"dev:agentToken","data":"zz"})";
    EXPECT_EQ(call(get(account)).message(),
              "keychain: не удалось прочитать dev:agentToken: -26275 Unable to decode the provided data.");
    EXPECT_TRUE(call(set(account, "fresh")).ok());
    EXPECT_EQ(call(get(account)).body["value"], "fresh");
}

TEST_F(SeTest, InteractionIsSwitchedOffBeforeEveryKeychainCall) {
    auto trace = [&](const json& request) {
        writeFile("calls.log", "");
        call(request);
        return lines(readFile(std::filesystem::path(dir_) / "calls.log"));
    };
    using V = std::vector<std::string>;
    EXPECT_EQ(trace(get(account)), (V{"interaction off", "copy dev:agentToken"}));
    EXPECT_EQ(trace(del(account)), (V{"interaction off", "delete dev:agentToken"}));
    faults({{"add", {-25299}}});
    EXPECT_EQ(trace(set(account, "v")), (V{"interaction off", "interaction off", "copy dev:agentToken",
                                           "interaction off", "delete dev:agentToken", "add dev:agentToken",
                                           "interaction off", "delete dev:agentToken", "add dev:agentToken"}));
}

TEST_F(SeTest, StandInStateIsPrivate) {
    generate();
    ASSERT_TRUE(call(set(account, "v")).ok());
    const std::filesystem::path root(dir_);
    for (const auto& path : {root / "keychain", root / "keychain/file"}) {
        struct stat info {};
        ASSERT_EQ(stat(path.c_str(), &info), 0) << path;
        EXPECT_EQ(info.st_mode & 07777, 0700u) << path;
    }
    for (const auto& path : {root / "device-secret", itemPath(account)}) {
        struct stat info {};
        ASSERT_EQ(stat(path.c_str(), &info), 0) << path;
        EXPECT_EQ(info.st_mode & 07777, 0600u) << path;
    }
}

TEST_F(SeTest, StandInRefusesAStateDirectoryOthersCouldWriteTo) {
    using korvane::testing::ProcessOptions;
    using korvane::testing::StdinSpec;
    const std::filesystem::path root(dir_);
    auto runIn = [&] {
        ProcessOptions options = ProcessOptions::with(StdinSpec::of(set(account, "v").dump()));
        options.env.push_back("KORVANE_SE_PLATFORM_DIR=" + dir_);
        return korvane::testing::runProcess({KORVANE_SE_PATH}, options);
    };
    for (mode_t mode : {mode_t{0770}, mode_t{0707}, mode_t{01777}}) {
        ASSERT_EQ(chmod(dir_.c_str(), mode), 0);
        auto refused = runIn();
        EXPECT_NE(refused.exitCode, 0) << std::oct << mode;
        EXPECT_TRUE(refused.out.empty()) << refused.out;
        EXPECT_NE(refused.err.find("KORVANE_SE_PLATFORM_DIR"), std::string::npos) << refused.err;
        EXPECT_TRUE(std::filesystem::is_empty(root)) << std::oct << mode;
    }
    ASSERT_EQ(chmod(dir_.c_str(), 0700), 0);
    if (geteuid() == 0) {
        // A directory of another user.
        ASSERT_EQ(chown(dir_.c_str(), 65534, 65534), 0);
        EXPECT_NE(runIn().exitCode, 0);
        EXPECT_TRUE(std::filesystem::is_empty(root));
        ASSERT_EQ(chown(dir_.c_str(), 0, 0), 0);
    }
    EXPECT_EQ(runIn().exitCode, 0);
}

}  // namespace
}  // namespace se_test
