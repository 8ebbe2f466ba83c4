// The request path of korvane-se: input limit, decoding, version,
// dispatch order and the reply line.

#include "se_harness.hpp"

#include "run_process.hpp"
#include "write_trace.hpp"

#include <sys/stat.h>
#include <unistd.h>

namespace se_test {
namespace {

// The one message every undecodable request gets, whatever is wrong with it; the parse test below
// compares each reply against it.
const std::string notJson = "запрос не JSON протокола v1";

// The size limit is checked on the raw bytes: trailing spaces keep the request valid JSON, so only
// its length decides. 65536 bytes are served; 65537 and 200000 are refused with the same message.
TEST_F(SeTest, InputOfExactly65536BytesIsServedAndOneByteMoreIsRefused) {
    std::string request = R"({"v":1,"op":"status"})";
    // The 21-byte request is padded with spaces after its closing brace up to the full size.
    request.resize(65536, ' ');
    Reply served = runHelper(request, dir_);
    EXPECT_TRUE(served.ok()) << served.out;

    for (std::size_t size : {std::size_t{65537}, std::size_t{200000}}) {
        std::string longer = R"({"v":1,"op":"status"})";
        longer.resize(size, ' ');
        Reply refused = runHelper(longer, dir_);
        EXPECT_EQ(refused.code(), "BAD_REQUEST");
        EXPECT_EQ(refused.message(), "запрос длиннее 65536 байт");
    }
}

// Each input must give BAD_REQUEST with the parse message. The inputs are empty or blank text,
// non-object JSON, a missing or non-integer v, a known field of the wrong type even where the op
// never reads it, trailing content, a repeated key, v written as 1.0 or 1e0, v just past the
// signed 64-bit range, and a string with invalid UTF-8.
TEST_F(SeTest, UndecodableRequestsGetTheParseMessage) {
    const std::vector<std::string> inputs{
        "",
        "   ",
        "not json",
        R"([1,"status"])",
        R"("status")",
        R"({"v":1})",
        R"({"op":"status"})",
        R"({"v":null,"op":"status"})",
        R"({"v":"1","op":"status"})",
        R"({"v":1,"op":"status","signKey":5})",  // mistyped even where unused
        R"({"v":1,"op":"status","peer":{"x":"AA"}})",
        R"({"v":1,"op":"status","peer":["AA","AA"]})",
        R"({"v":1,"op":"status","accessible":true})",
        R"({"v":1,"op":"status"} {})",
        R"({"v":1,"op":"status","op":"status"})",  // duplicate key
        R"({"v":1.0,"op":"status"})",
        R"({"v":1e0,"op":"status"})",
        R"({"v":9223372036854775808,"op":"status"})",
        "{\"v\":1,\"op\":\"st\xff\"}",
    };
    // The input is streamed into each failure so the failing case is named.
    for (const auto& input : inputs) {
        Reply r = runHelper(input, dir_);
        EXPECT_EQ(r.code(), "BAD_REQUEST") << input;
        EXPECT_EQ(r.message(), notJson) << input;
    }
}

// Unknown keys are skipped at the top level and inside peer. A null signKey is accepted here,
// where a numeric one was refused above.
TEST_F(SeTest, UnknownKeysInRequestAndPeerAreIgnored) {
    Reply status = call({{"v", 1}, {"op", "status"}, {"extra", {{"nested", {1, 2, nullptr}}}}, {"signKey", nullptr}});
    EXPECT_TRUE(status.ok()) << status.out;

    json keys = generate();
    json peer = keys["encPublicKey"];
    peer["z"] = {{"anything", true}};
    // ecdh uses the key blob and public key from generate, so the only unusual parts are the extra
    // z in peer and the extra more field.
    Reply ecdh = call({{"v", 1}, {"op", "ecdh"}, {"encKey", keys["encKey"]}, {"peer", peer}, {"more", 3.5}});
    EXPECT_TRUE(ecdh.ok()) << ecdh.out;
}

// The version is checked before the operation: v 0 with an unknown op still gets the version
// message. Op names match case-sensitively, and the name is echoed verbatim, even when empty or
// containing a slash.
TEST_F(SeTest, VersionAndOperationMessages) {
    struct Case {
        json request;
        std::string message;
    };
    const std::vector<Case> cases{
        {{{"v", 2}, {"op", "status"}}, "версия протокола 2 не поддерживается, нужна 1"},
        {{{"v", -1}, {"op", "status"}}, "версия протокола -1 не поддерживается, нужна 1"},
        {{{"v", 0}, {"op", "nonsense"}}, "версия протокола 0 не поддерживается, нужна 1"},
        {{{"v", 1}, {"op", "Status"}}, "неизвестная операция Status"},
        {{{"v", 1}, {"op", ""}}, "неизвестная операция "},
        {{{"v", 1}, {"op", "a/b"}}, "неизвестная операция a/b"},
    };
    for (const auto& c : cases) {
        Reply r = call(c.request);
        EXPECT_EQ(r.code(), "BAD_REQUEST") << c.request;
        EXPECT_EQ(r.message(), c.message) << c.request;
    }
}

// The whole line is compared: keys come out in alphabetical order (error, ok, v), and '/' in a
// message is written as "\/".
TEST_F(SeTest, SlashIsEscapedInTheReplyLine) {
    Reply r = call({{"v", 1}, {"op", "a/b"}});
    EXPECT_EQ(
        r.out,
        "{\"error\":{\"code\":\"BAD_REQUEST\",\"message\":\"неизвестная операция a\\/b\"},\"ok\":false,\"v\":1}\n");
}

// An injected access-control fault whose description holds invalid UTF-8 still yields one complete
// JSON line with SECURE_ENCLAVE_FAILED.
TEST_F(SeTest, PlatformTextThatIsNotUtf8StillGivesAFullReply) {
    // The description's stray lead byte becomes U+FFFD; the rest is kept.
    faults({{"accessControl", {{"hex", "c328e2"}}}});
    Reply r = call({{"v", 1}, {"op", "generate"}});
    EXPECT_EQ(
        r.out,
        "{\"error\":{\"code\":\"SECURE_ENCLAVE_FAILED\",\"message\":\"SecAccessControl: \xef\xbf\xbd(\xef\xbf\xbd\"},"
        "\"ok\":false,\"v\":1}\n");
}

TEST_F(SeTest, RequestsAnsweredWithoutThePlatformDoNotNeedItsDirectory) {
    // The stand-in refuses a state directory that others may write to, and
    // stops before anything is written; only requests that reach the
    // platform meet that refusal.
    ASSERT_EQ(chmod(dir_.c_str(), 0770), 0);
    EXPECT_EQ(call({{"v", 1}, {"op", "destroy"}}).out, "{\"ok\":true,\"v\":1}\n");
    EXPECT_EQ(call({{"v", 2}, {"op", "status"}}).message(), "версия протокола 2 не поддерживается, нужна 1");
    EXPECT_EQ(call({{"v", 1}, {"op", "Status"}}).message(), "неизвестная операция Status");
    korvane::testing::ProcessOptions options =
        korvane::testing::ProcessOptions::with(korvane::testing::StdinSpec::of(R"({"v":1,"op":"status"})"));
    options.env.push_back("KORVANE_SE_PLATFORM_DIR=" + dir_);
    EXPECT_EQ(korvane::testing::runProcess({KORVANE_SE_PATH}, options).exitCode, 3);
    // The 0700 mode is restored whatever the expectations above found, because EXPECT does not
    // stop the test.
    ASSERT_EQ(chmod(dir_.c_str(), 0700), 0);
}

TEST_F(SeTest, StandardStreamFailures) {
    using korvane::testing::ProcessOptions;
    using korvane::testing::StdinSpec;
    // Standard input that cannot be read.
    auto unreadable = korvane::testing::runProcess({KORVANE_SE_PATH}, ProcessOptions::with(StdinSpec::fromPath(dir_)));
    EXPECT_EQ(unreadable.exitCode, 1);
    EXPECT_EQ(json::parse(unreadable.out)["error"]["message"], "stdin: Is a directory (os error 21)");
    // A reader that has gone away does not change the exit status.
    for (const auto& [request, status] : {std::pair{R"({"v":1,"op":"status"})", 0}, std::pair{"[]", 1}}) {
        ProcessOptions options = ProcessOptions::with(StdinSpec::of(request));
        options.closeStdout = true;
        EXPECT_EQ(korvane::testing::runProcess({KORVANE_SE_PATH}, options).exitCode, status) << request;
    }
}

TEST_F(SeTest, StatusReportsEnclaveAndKeychain) {
    // With the platform present, the enclave is reported available and the store is the file
    // keychain. Without the platform, only available changes.
    EXPECT_EQ(call({{"v", 1}, {"op", "status"}}).out,
              "{\"available\":true,\"ok\":true,\"secretStore\":\"keychain-file\",\"v\":1}\n");
    EXPECT_EQ(callWithoutPlatform({{"v", 1}, {"op", "status"}}).out,
              "{\"available\":false,\"ok\":true,\"secretStore\":\"keychain-file\",\"v\":1}\n");

    // A keychain-access-groups entitlement switches the reported store to the data-protection
    // keychain, independently of the enclave fault.
    faults({{"secureEnclave", false}});
    entitlements({{"keychain-access-groups", {"TEAM1.local.veltra.korvane-cli"}}});
    Reply r = call({{"v", 1}, {"op", "status"}});
    EXPECT_EQ(r.body["available"], false);
    EXPECT_EQ(r.body["secretStore"], "keychain-data-protection");
}

// destroy succeeds without the platform and with malformed key fields. After a destroy on real
// blobs, public still returns the same publicKey, so the blobs remain usable.
TEST_F(SeTest, DestroyAlwaysSucceedsAndLeavesBlobsUsable) {
    EXPECT_EQ(callWithoutPlatform({{"v", 1}, {"op", "destroy"}}).out, "{\"ok\":true,\"v\":1}\n");
    EXPECT_EQ(call({{"v", 1}, {"op", "destroy"}, {"signKey", "!!"}, {"encKey", ""}}).out, "{\"ok\":true,\"v\":1}\n");

    json keys = generate();
    EXPECT_TRUE(call({{"v", 1}, {"op", "destroy"}, {"signKey", keys["signKey"]}, {"encKey", keys["encKey"]}}).ok());
    Reply after = call({{"v", 1}, {"op", "public"}, {"signKey", keys["signKey"]}, {"encKey", keys["encKey"]}});
    EXPECT_EQ(after.body["publicKey"], keys["publicKey"]);
}

// Without an enclave, every case gets DEVICE_KEY_UNAVAILABLE whatever its fields; an empty
// messageStart matches any message. With an enclave, signKey is decoded and opened before encKey
// is looked for: "AAAA" gives DEVICE_KEY_CORRUPT while encKey is still missing. A null peer counts
// as missing.
TEST_F(SeTest, EnclaveIsCheckedFirstThenEachFieldJustBeforeUse) {
    json keys = generate();
    const std::string unavailable = "DEVICE_KEY_UNAVAILABLE";
    struct Case {
        bool enclave;
        json request;
        std::string code;
        std::string messageStart;
    };
    const std::vector<Case> cases{
        // Without an enclave nothing else is looked at.
        {false, {{"op", "sign"}}, unavailable, "Secure Enclave на этой машине недоступен"},
        {false, {{"op", "generate"}, {"accessible", "bogus"}}, unavailable, ""},
        {false, {{"op", "public"}}, unavailable, ""},
        {false, {{"op", "ecdh"}, {"peer", {{"x", "!"}, {"y", "!"}}}}, unavailable, ""},
        // Fields in their order of use.
        {true, {{"op", "sign"}, {"data", "AA"}}, "BAD_REQUEST", "нет поля signKey"},
        {true, {{"op", "sign"}, {"signKey", keys["signKey"]}}, "BAD_REQUEST", "нет поля data"},
        {true, {{"op", "sign"}, {"signKey", keys["signKey"]}, {"data", "*"}}, "BAD_REQUEST", "data: не base64url"},
        {true,
         {{"op", "public"}, {"signKey", "AAAA"}},
         "DEVICE_KEY_CORRUPT",
         "ключ подписи не открывается этим Secure Enclave: "},
        {true, {{"op", "public"}, {"signKey", "*"}}, "BAD_REQUEST", "signKey: не base64url"},
        {true, {{"op", "public"}, {"signKey", keys["signKey"]}}, "BAD_REQUEST", "нет поля encKey"},
        {true,
         {{"op", "public"}, {"signKey", keys["signKey"]}, {"encKey", "a b"}},
         "BAD_REQUEST",
         "encKey: не base64url"},
        {true, {{"op", "ecdh"}, {"peer", keys["encPublicKey"]}}, "BAD_REQUEST", "нет поля encKey"},
        {true,
         {{"op", "ecdh"}, {"encKey", ""}, {"peer", keys["encPublicKey"]}},
         "DEVICE_KEY_CORRUPT",
         "ключ key agreement не открывается этим Secure Enclave: "},
        {true, {{"op", "ecdh"}, {"encKey", keys["encKey"]}, {"peer", nullptr}}, "BAD_REQUEST", "нет поля peer"},
    };
    for (const auto& c : cases) {
        json request = c.request;
        // Each case gets v 1 here, so the version check never decides the outcome.
        request["v"] = 1;
        // The enclave flag picks a run with or without the platform.
        Reply r = c.enclave ? call(request) : callWithoutPlatform(request);
        EXPECT_EQ(r.code(), c.code) << request;
        EXPECT_TRUE(r.message().starts_with(c.messageStart)) << r.message();
    }
}

// The JSON text and the line feed after it are two write calls on standard
// output, whatever the reply.
TEST_F(SeTest, TheLineFeedIsAWriteOfItsOwn) {
    // The requests cover a plain success, a keychain success, an error reply and a parse failure,
    // so every reply path is traced.
    const std::vector<std::string> requests{
        R"({"v":1,"op":"status"})",                            // a success reply
        R"({"v":1,"op":"secretGet","name":"dev:agentToken"})",  // a success reply from the keychain
        R"({"v":2,"op":"status"})",                            // an error reply
        "nope",                                                // the parse failure
    };
    for (const std::string& request : requests) {
        SCOPED_TRACE(request);
        korvane::testing::ProcessOptions options =
            korvane::testing::ProcessOptions::with(korvane::testing::StdinSpec::of(request));
        options.env.push_back("KORVANE_SE_PLATFORM_DIR=" + dir_);
        const korvane::testing::TracedRun traced =
            korvane::testing::runTracingWrites({KORVANE_SE_PATH}, options, STDOUT_FILENO);
        const std::string& out = traced.process.out;
        ASSERT_GE(out.size(), 2u) << traced.process.err;
        // The only line feed is the output's last byte.
        EXPECT_EQ(out.find('\n'), out.size() - 1);
        // Exactly two write calls: the JSON text first, then the line feed alone.
        ASSERT_EQ(traced.writes.size(), 2u);
        // The first write's result must equal the whole output minus the line feed; a short or
        // split write would fail here.
        EXPECT_EQ(traced.writes[0].result, static_cast<long long>(out.size() - 1));
        EXPECT_EQ(traced.writes[1].result, 1);  // the line feed, the last byte of the output
    }
}

}  // namespace
}  // namespace se_test
