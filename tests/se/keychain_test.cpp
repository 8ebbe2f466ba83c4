// Secrets of korvane-se in the stand-in keychain (a development double with
// status injection), read back from its files.

#include "se_harness.hpp"

#include "run_process.hpp"

#include <fcntl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>

// runKilledAtSystemCall reads the test's own environment here and copies it into the traced child,
// minus the two variables it sets itself.
extern char** environ;

namespace se_test {
namespace {

const std::string account = "dev:agentToken";
// Every refused name gets this one message, whether the op is secretGet, secretSet or
// secretDelete.
const std::string nameMessage = "name: ожидается <стенд>:<agentToken|deviceEncKey|deviceSignKey>";

// Builders of the three secret requests. Each is a version-1 request that names the op and the
// item.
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
    // Nothing is stored yet, so each accepted name reads back as a null value. The entries mark
    // the edges of the rule: a 32-byte stand, and a credential suffix of exactly 64 lowercase hex
    // digits.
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
    // Each refused name sits just past an edge of the accepted list. It may have a 33-byte stand,
    // a 63- or 65-digit suffix, an uppercase hex digit, or a trailing newline. It may have an
    // uppercase or non-ASCII stand, wrong case in the item name, or a missing part.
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
        // Each refused name is tried with all three ops, so the same rule and the same message are
        // shown to hold for every op.
        for (const json& request : {get(name), set(name, "x"), del(name)}) {
            Reply r = call(request);
            EXPECT_EQ(r.code(), "BAD_REQUEST") << name;
            EXPECT_EQ(r.message(), nameMessage) << name;
        }
    }
    // A request with no name field gets its own message, which differs from nameMessage.
    Reply missing = call({{"v", 1}, {"op", "secretGet"}});
    EXPECT_EQ(missing.message(), "нет поля name");
    // The name is checked before the value.
    Reply nameFirst = call({{"v", 1}, {"op", "secretSet"}, {"name", "bad"}});
    EXPECT_EQ(nameFirst.message(), nameMessage);
}

TEST_F(SeTest, TheLongestNamesStoreReadAndDelete) {
    // The longest stand, a colon and a credential name: 117 bytes, with the
    // largest value, in both keychains.
    const std::string longest = std::string(32, 'z') + ":agentCredentials.v3." + std::string(64, 'f');
    // The 117 bytes are 32 stand bytes, 1 colon, the 20-byte "agentCredentials.v3." prefix and 64
    // hex digits.
    ASSERT_EQ(longest.size(), 117u);
    // 16384 bytes is the largest value that SecretValueRule accepts.
    const std::string value(16384, 'v');
    // The first round uses no access group and so the file keychain. The second sets an
    // entitlement that names a group. entitlements() is set before each round's calls.
    for (const std::optional<std::string>& group :
         {std::optional<std::string>(), std::optional<std::string>("TEAM.local.veltra.korvane-cli")}) {
        entitlements(group ? json{{"keychain-access-groups", {*group}}} : json::object());
        EXPECT_EQ(call(set(longest, value)).out, "{\"ok\":true,\"v\":1}\n");
        EXPECT_EQ(storedItem(itemPath(longest, group))["account"], longest);
        EXPECT_EQ(call(get(longest)).body["value"], value);
        // A second set over an existing item must replace it rather than fail as a duplicate.
        EXPECT_EQ(call(set(longest, "second")).out, "{\"ok\":true,\"v\":1}\n");
        EXPECT_EQ(call(get(longest)).body["value"], "second");
        EXPECT_EQ(call(del(longest)).out, "{\"ok\":true,\"v\":1}\n");
        EXPECT_FALSE(std::filesystem::exists(itemPath(longest, group)));
        EXPECT_EQ(call(get(longest)).out, "{\"ok\":true,\"v\":1,\"value\":null}\n");
    }
}

TEST_F(SeTest, AnItemFileIsReadOnlyForTheNamesItHolds) {
    // The file name is a digest of the service and the account; a file under
    // it that holds other names is not this item.
    const std::string undecodable =
        "keychain: не удалось прочитать dev:agentToken: -26275 Unable to decode the provided data.";
    // Each planted item is wrong in one way: another account, another service, or no service at
    // all. Each must read as undecodable data for account, never as its value.
    for (const json& item : {json{{"service", service}, {"account", "dev:deviceSignKey"}, {"data", hexOf("x")}},
                             json{{"service", "other.service"}, {"account", account}, {"data", hexOf("x")}},
                             json{{"account", account}, {"data", hexOf("x")}}}) {
        // The file goes at account's own path, so only its content differs from a real item.
        std::filesystem::create_directories(itemPath(account).parent_path());
        std::ofstream(itemPath(account)) << item.dump();
        EXPECT_EQ(call(get(account)).message(), undecodable) << item;
    }
}

TEST_F(SeTest, SecretValueRule) {
    Reply missing = call({{"v", 1}, {"op", "secretSet"}, {"name", account}});
    EXPECT_EQ(missing.message(), "нет поля value");
    // One message covers both an empty value and one over 16384 bytes.
    const std::string tooLong = "value: пустое или длиннее 16384 байт";
    EXPECT_EQ(call(set(account, "")).message(), tooLong);
    EXPECT_EQ(call(set(account, std::string(16385, 'v'))).message(), tooLong);
    std::string cyrillic;
    // "я" is two bytes in UTF-8, so 8193 of them make 16386 bytes and are refused. Resizing to
    // 16384 keeps exactly 8192 whole letters, which are accepted, so the limit counts bytes, not
    // characters.
    for (int i = 0; i < 8193; ++i) cyrillic += "я";
    EXPECT_EQ(call(set(account, cyrillic)).message(), tooLong);
    cyrillic.resize(16384);
    EXPECT_TRUE(call(set(account, cyrillic)).ok());
    EXPECT_TRUE(call(set(account, std::string(16384, 'v'))).ok());
    EXPECT_EQ(call(get(account)).body["value"], std::string(16384, 'v'));
}

TEST_F(SeTest, SecretRoundTripInTheFileKeychain) {
    // The value holds a slash, a newline, Cyrillic text, quotes and a backslash, so every kind of
    // escaping in the reply's JSON is used.
    const std::string value = "tok/en\nс кириллицей \"и\" \\";
    EXPECT_EQ(call(set(account, value)).out, "{\"ok\":true,\"v\":1}\n");
    Reply read = call(get(account));
    EXPECT_EQ(read.body["value"], value);
    // The raw reply writes "/" as "\/" and the newline as "\n". That is why this check is on out
    // rather than on the parsed body.
    EXPECT_NE(read.out.find("tok\\/en\\n"), std::string::npos) << read.out;

    json item = storedItem(itemPath(account));
    EXPECT_EQ(item["kSecAttrLabel"], "korvane-cli: dev:agentToken");
    EXPECT_EQ(item["account"], account);
    // The file keychain stores neither the accessibility nor the synchronizable attribute.
    // DataProtectionKeychainIsChosenByTheEntitlement checks that both are present when a group
    // applies.
    EXPECT_FALSE(item.contains("kSecAttrAccessible"));
    EXPECT_FALSE(item.contains("kSecAttrSynchronizable"));

    EXPECT_TRUE(call(set(account, "second")).ok());
    EXPECT_EQ(call(get(account)).body["value"], "second");
    // Another name with the same stand is a separate item and reads as null.
    EXPECT_EQ(call(get("dev:deviceSignKey")).body["value"], nullptr);

    EXPECT_EQ(call(del(account)).out, "{\"ok\":true,\"v\":1}\n");
    EXPECT_FALSE(std::filesystem::exists(itemPath(account)));
    EXPECT_EQ(call(get(account)).out, "{\"ok\":true,\"v\":1,\"value\":null}\n");
    // Deleting an item that is already gone still answers ok.
    EXPECT_TRUE(call(del(account)).ok());
}

TEST_F(SeTest, DataProtectionKeychainIsChosenByTheEntitlement) {
    struct Case {
        json entitlements;
        std::optional<std::string> group;
    };
    // Only the last case yields a group, from an array entry of the form
    // "<prefix>.local.veltra.korvane-cli". The fallback to the file keychain comes from a plain
    // string instead of an array, an array holding a non-string, or entries without the prefix.
    // When two entries match, the first one is taken.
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
        // The status op reports which store is chosen, and it must agree with where the write
        // below lands.
        EXPECT_EQ(call({{"v", 1}, {"op", "status"}}).body["secretStore"],
                  c.group ? "keychain-data-protection" : "keychain-file")
            << c.entitlements;
        ASSERT_TRUE(call(set(account, "v")).ok()) << c.entitlements;
        EXPECT_TRUE(std::filesystem::exists(itemPath(account, c.group))) << c.entitlements;
        if (c.group) {
            json item = storedItem(itemPath(account, c.group));
            EXPECT_EQ(item["kSecAttrAccessGroup"], *c.group);
            // When a group applies, the item is bound to this device, is usable after the first
            // unlock, and is not synchronized.
            EXPECT_EQ(item["kSecAttrAccessible"], "kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly");
            EXPECT_EQ(item["kSecAttrSynchronizable"], false);
            EXPECT_EQ(call(get(account)).body["value"], "v");
        }
        ASSERT_TRUE(call(del(account)).ok());
        EXPECT_FALSE(std::filesystem::exists(itemPath(account, c.group)));
    }
}

TEST_F(SeTest, StoredDataThatIsEmptyOrNotText) {
    // Empty stored data reads as an empty string, which is distinct from the null given for no
    // item.
    plantItem(account, "");
    EXPECT_EQ(call(get(account)).out, "{\"ok\":true,\"v\":1,\"value\":\"\"}\n");

    // None of these byte strings is valid UTF-8. Each one is refused with the same message, which
    // asks the user to overwrite the item.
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
    // faults() gives, per kind of keychain call, the statuses that call answers in turn. Statuses
    // meaning the keychain cannot be reached become SECRET_STORE_UNAVAILABLE. -25293 and -25244
    // become SECRET_FOREIGN_ITEM, and every other status becomes SECRET_STORE_FAILED with its
    // text.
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
    // Without root the test skips rather than fails.
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
    using korvane::testing::ProcessOptions;
    using korvane::testing::StdinSpec;
    // unshare -m gives sh its own mount namespace, and making / private keeps the tmpfs from
    // showing outside it. A 64 KiB tmpfs goes over the state directory ($1), the keychain
    // directories are made, and /dev/zero fills the rest. [ -s ] makes sure the filler took space
    // before exec runs korvane-se, which is $0.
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
    // Even on a full disk the error reply goes to stdout, stderr stays empty, and the exit code is
    // 1.
    EXPECT_EQ(full.out,
              "{\"error\":{\"code\":\"SECRET_STORE_FAILED\",\"message\":\"keychain: не удалось сохранить "
              "dev:agentToken: -34 The disk is full.\"},\"ok\":false,\"v\":1}\n");
    EXPECT_EQ(full.err, "");
    EXPECT_EQ(full.exitCode, 1);
}

TEST_F(SeTest, DuplicateBetweenDeleteAndAddIsRetriedOnce) {
    // With one duplicate answered, the write deletes and adds once more and succeeds. With two in
    // a row it fails with the concurrent-change message, so the retry happens at most once.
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
    // A write copies the old item first, then deletes it and adds the new one. When the add fails,
    // the copy is added back with its label, so the old value survives.
    faults({{"add", {-61}}});
    Reply r = call(set(account, "new value"));
    EXPECT_EQ(r.code(), "SECRET_STORE_FAILED");
    EXPECT_EQ(r.message(), "keychain: не удалось сохранить dev:agentToken: -61 Write permissions error.");
    faults(json::object());
    EXPECT_EQ(call(get(account)).body["value"], "device key blob");
    EXPECT_EQ(storedItem(itemPath(account))["kSecAttrLabel"], "korvane-cli: dev:agentToken");

    // With nothing stored before, a failed add leaves nothing behind.
    faults({{"add", {-61}}});
    // With nothing stored before, there is no copy to put back.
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
    // In the second case the delete's first status is 0, so the first delete acts and the retried
    // delete fails. Every case starts from a stored "old" value with faults cleared, and "old"
    // must read back after the failed write.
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
    // The service and account are right, so only the data makes this item unreadable.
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
    // With one duplicate injected, a set makes the copy, then a delete and an add, then after the
    // duplicate one more delete and add. Interaction is switched off before each of these groups.
    EXPECT_EQ(trace(set(account, "v")), (V{"interaction off", "interaction off", "copy dev:agentToken",
                                           "interaction off", "delete dev:agentToken", "add dev:agentToken",
                                           "interaction off", "delete dev:agentToken", "add dev:agentToken"}));
}

TEST_F(SeTest, StandInStateIsPrivate) {
    // generate() makes the device secret and the set makes the item, so all four paths below
    // exist.
    generate();
    ASSERT_TRUE(call(set(account, "v")).ok());
    const std::filesystem::path root(dir_);
    for (const auto& path : {root / "keychain", root / "keychain/file"}) {
        struct stat info {};
        ASSERT_EQ(stat(path.c_str(), &info), 0) << path;
        // The 07777 mask includes the setuid, setgid and sticky bits, so those must be clear too.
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
    // A group-writable, an other-writable, and a world-writable sticky directory are each refused.
    // Each refusal writes nothing to stdout, names the variable on stderr, and creates nothing in
    // the directory.
    for (mode_t mode : {mode_t{0770}, mode_t{0707}, mode_t{01777}}) {
        ASSERT_EQ(chmod(dir_.c_str(), mode), 0);
        auto refused = runIn();
        EXPECT_NE(refused.exitCode, 0) << std::oct << mode;
        EXPECT_TRUE(refused.out.empty()) << refused.out;
        EXPECT_NE(refused.err.find("KORVANE_SE_PLATFORM_DIR"), std::string::npos) << refused.err;
        EXPECT_TRUE(std::filesystem::is_empty(root)) << std::oct << mode;
    }
    ASSERT_EQ(chmod(dir_.c_str(), 0700), 0);
    // Only root can chown to another user's id. The owner is set back to root so the last run sees
    // the directory as its own.
    if (geteuid() == 0) {
        // A directory of another user.
        ASSERT_EQ(chown(dir_.c_str(), 65534, 65534), 0);
        EXPECT_NE(runIn().exitCode, 0);
        EXPECT_TRUE(std::filesystem::is_empty(root));
        ASSERT_EQ(chown(dir_.c_str(), 0, 0), 0);
    }
    // Once the mode and owner are restored the same request succeeds, so the refusals came from
    // them alone.
    EXPECT_EQ(runIn().exitCode, 0);
}

// A FIFO or a huge (sparse) file in the place of a stand-in file: the run
// neither waits on the FIFO nor reads the huge file, and answers as for a
// file it cannot read. (runHelper's time-out is the bound on the wait.)
TEST_F(SeTest, AFifoOrAHugeFileInPlaceOfAStandInFileGetsAReply) {
    // The reply's JSON writes "/" as "\/", which is why the string holds "\\/".
    const std::string unreadableItem =
        "{\"error\":{\"code\":\"SECRET_STORE_FAILED\",\"message\":\"keychain: не удалось прочитать dev:agentToken: "
        "-36 I\\/O error.\"},\"ok\":false,\"v\":1}\n";
    auto enclaveFailure = [](const std::string& text) {
        return "{\"error\":{\"code\":\"SECURE_ENCLAVE_FAILED\",\"message\":\"stand-in enclave: " + text +
               "\"},\"ok\":false,\"v\":1}\n";
    };
    const std::string fileKeychain = "{\"available\":true,\"ok\":true,\"secretStore\":\"keychain-file\",\"v\":1}\n";
    struct Case {
        std::filesystem::path path;
        bool fifo;
        json request;
        std::string reply;
    };
    const std::filesystem::path root(dir_);
    // For the item file and the device secret, both a FIFO and a 3 GiB sparse file give a read
    // error. An unusable entitlements.json counts as no entitlement, so the file keychain is
    // chosen.
    const std::vector<Case> cases{
        {itemPath(account), true, get(account), unreadableItem},
        {itemPath(account), false, get(account), unreadableItem},
        {root / "device-secret", true, {{"v", 1}, {"op", "generate"}}, enclaveFailure("device secret cannot be read")},
        {root / "device-secret", false, {{"v", 1}, {"op", "generate"}}, enclaveFailure("device secret is damaged")},
        {root / "entitlements.json", true, {{"v", 1}, {"op", "status"}}, fileKeychain},
        {root / "entitlements.json", false, {{"v", 1}, {"op", "status"}}, fileKeychain},
    };
    for (const auto& c : cases) {
        std::filesystem::create_directories(c.path.parent_path());
        if (c.fifo) {
            ASSERT_EQ(mkfifo(c.path.c_str(), 0600), 0) << c.path;
        } else {
            std::ofstream(c.path).close();
            // resize_file extends the empty file to 3 << 30 bytes, which is 3 GiB, without writing
            // any data.
            std::filesystem::resize_file(c.path, std::uintmax_t{3} << 30);
        }
        EXPECT_EQ(call(c.request).out, c.reply) << c.path << (c.fifo ? " (FIFO)" : " (3 GiB)");
        // Removing the planted file leaves the path free for the next case.
        std::filesystem::remove(c.path);
    }
}

// Runs korvane-se on `input` with its state in `stateDir` under ptrace, and
// kills it with SIGKILL as it enters its `killAt`-th system call after the
// first read of its request (counted from 1; 0 lets it run to its end); the
// killed call does not run. Returns how many system calls it entered after
// that read. A kill at each of them stands for a kill at any moment: between
// two system calls a process changes no file.
int runKilledAtSystemCall(const std::string& input, const std::string& stateDir, int killAt) {
    // KORVANE_SE_PLATFORM_DIR and ASAN_OPTIONS are left out of the copy, so the child gets exactly
    // one of each, set below.
    std::vector<std::string> envStore;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry(*e);
        if (!entry.starts_with("KORVANE_SE_PLATFORM_DIR=") && !entry.starts_with("ASAN_OPTIONS="))
            envStore.push_back(entry);
    }
    envStore.push_back("KORVANE_SE_PLATFORM_DIR=" + stateDir);
    // LeakSanitizer's check at exit cannot run under a tracer.
    envStore.push_back("ASAN_OPTIONS=detect_leaks=0");
    // envp and argv point into envStore and program, and both stay alive until execve in the
    // child.
    std::vector<char*> envp;
    for (auto& entry : envStore) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string program = KORVANE_SE_PATH;
    char* argv[] = {program.data(), nullptr};

    int in[2];
    // The whole request goes into the pipe and its write end is closed before fork, so the child
    // reads the request and then end of file. O_CLOEXEC does not cover the dup2 copy on fd 0, so
    // stdin survives exec.
    if (pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    if (write(in[1], input.data(), input.size()) != static_cast<ssize_t>(input.size()))
        throw std::runtime_error("write");
    close(in[1]);
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        if (dup2(in[0], 0) < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0) _exit(127);
        // PTRACE_TRACEME and the SIGSTOP make the child stop before execve. The parent can then
        // set its options before korvane-se makes any system call.
        if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(126);
        raise(SIGSTOP);
        execve(argv[0], argv, envp.data());
        _exit(127);
    }
    close(in[0]);
    if (pid < 0) throw std::runtime_error("fork");

    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) throw std::runtime_error("no traced child");
    // TRACESYSGOOD marks system call stops as SIGTRAP|0x80, and TRACEEXEC turns the exec into an
    // event stop. EXITKILL kills the child if the tracer dies.
    ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL);
    bool requestRead = false;
    int entered = 0;
    int pending = 0;  // a signal of the program's own, passed on
    for (;;) {
        // Each PTRACE_SYSCALL resumes the child until the next system call entry or exit,
        // delivering any pending signal.
        ptrace(PTRACE_SYSCALL, pid, nullptr, pending);
        pending = 0;
        if (waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) break;
        // A plain SIGTRAP, such as the exec event, is swallowed. Any other signal is passed on at
        // the next resume.
        if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
            if (WSTOPSIG(status) != SIGTRAP) pending = WSTOPSIG(status);
            continue;
        }
        __ptrace_syscall_info info{};
        // Exit stops are skipped, so each system call is counted once, at its entry.
        if (ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info) <= 0 || info.op != PTRACE_SYSCALL_INFO_ENTRY)
            continue;
        // Counting starts only after the first read from fd 0. Start-up calls are not counted, and
        // the read itself is not counted either.
        if (!requestRead) {
            requestRead = info.entry.nr == SYS_read && info.entry.args[0] == 0;
            continue;
        }
        // With killAt 0 the count never matches, so the loop runs until the child exits and
        // entered is the total. The kill lands at an entry stop, so that call never runs.
        if (++entered == killAt) {
            kill(pid, SIGKILL);
            // waitpid is repeated until the child has exited or died of the signal, which also
            // reaps it.
            while (waitpid(pid, &status, 0) == pid && !WIFEXITED(status) && !WIFSIGNALED(status)) {
            }
            break;
        }
    }
    return entered;
}

TEST_F(SeTest, AWriteKilledAtAnyPointLeavesNoOtherFile) {
    // No file but the item (or the device secret) ever holds what is written:
    // a write killed anywhere leaves only what it completed, whole.
    const std::string value = "killed write";
    struct Case {
        json request;
        std::function<std::filesystem::path()> written;  // the one file the request may leave
        std::function<void()> whole;                     // what that file holds when it is there
    };
    const std::vector<Case> cases{
        {set(account, value), [&] { return itemPath(account); },
         [&] {
             if (!std::filesystem::exists(itemPath(account))) return;
             EXPECT_EQ(call(get(account)).out, "{\"ok\":true,\"v\":1,\"value\":\"" + value + "\"}\n");
         }},
        {{{"v", 1}, {"op", "generate"}},
         [&] { return std::filesystem::path(dir_) / "device-secret"; },
         [&] {
             const auto path = std::filesystem::path(dir_) / "device-secret";
             if (!std::filesystem::exists(path)) return;
             EXPECT_EQ(std::filesystem::file_size(path), 32u);
         }},
    };
    for (const auto& c : cases) {
        // A first run without a kill counts the calls after the read. Requiring more than five
        // shows that counting worked.
        const int calls = runKilledAtSystemCall(c.request.dump(), newStateDir(), 0);
        ASSERT_GT(calls, 5) << c.request;
        for (int killAt = 1; killAt <= calls; ++killAt) {
            SCOPED_TRACE(c.request.dump() + " killed at system call " + std::to_string(killAt));
            // dir_ is replaced so that the call() inside whole() reads the state the killed run
            // left.
            dir_ = newStateDir();
            runKilledAtSystemCall(c.request.dump(), dir_, killAt);
            // Every file left anywhere under the directory must be the one that written() names. A
            // leftover temporary file or a second copy fails here.
            for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_)) {
                if (entry.is_directory()) continue;
                EXPECT_EQ(entry.path(), c.written());
            }
            // When the written file exists, it must be whole: the item reads back the full value,
            // and the device secret holds 32 bytes.
            c.whole();
        }
    }
}

}  // namespace
}  // namespace se_test
