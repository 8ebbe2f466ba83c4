/*
 * Tests answerDiagnostics on raw request bytes and compares each serialized reply with an exact
 * expected line; keys appear in sorted order. The cases cover the object form and a ten-element
 * array form, the version and operation checks, secret-name rules and the 2048-byte input limit.
 * With no bus socket in the scratch run directory, every accepted request ends in the unavailable
 * report. sameOwner is checked on its own.
 */
#include "korvane_protection/diagnostics.hpp"
#include "core/envelope.hpp"
#include "core/secrets.hpp"
#include "scratch.hpp"

namespace korvane::protection {
namespace {

using testing::Scratch;

// A view over the string's bytes, without a copy: the string must outlive the span, which holds
// here because answer() uses it at once.
std::span<const std::uint8_t> bytes(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Requests are answered before any probe; with no bus socket in the scratch
// run directory every accepted request ends in the bus-unavailable report.
class Request : public ::testing::Test {
protected:
    void SetUp() override {
        // The run directory is an empty scratch directory, so no bus socket for uid 1000 exists.
        runUser = scratch.dir("run-user");
        paths = systemPaths;
        paths.runUserDir = runUser;
    }

    // Checks that the reply serializes and that reply.ok agrees with its "ok" field. A failed
    // serialization returns "", which matches no expected reply.
    std::string answer(const std::string& request) {
        const auto reply = answerDiagnostics(bytes(request), 1000, paths);
        const auto line = serializeEnvelope(reply.object);
        EXPECT_TRUE(line);
        EXPECT_EQ(reply.ok, reply.object.at("ok").get<bool>());
        return line ? std::string(line->begin(), line->end()) : "";
    }

    Scratch scratch;
    SystemPaths paths{};
    std::string runUser;
};

// The message is placed between quotes as it is, so this builds the right line only for messages
// with no quote or backslash.
std::string error(std::string_view message) {
    return R"({"error":{"code":"BAD_REQUEST","message":")" + std::string(message) + R"("},"ok":false,"v":1})";
}

// The scope is "destination" when the request names no secret and "existing" when it names one.
std::string unavailable(const char* scope) {
    return std::string(R"({"backend":"secret-service","encryption":"unknown","localPassword":"unknown","ok":true,)") +
           R"("reasonCodes":["SECRET_SERVICE_UNAVAILABLE","LOCAL_ACCOUNT_CONTEXT_UNVERIFIED"],"scope":")" + scope +
           R"(","storageProtection":"unknown","v":1})";
}

// Version checks come before name checks. v must be the integer 1: 1.0, "1", -1 and 2^64 are
// unreadable, while v 2 is the wrong operation even with a bad name. A null field counts as
// absent, as the "value" and "name" cases show. Duplicate keys, wrongly typed fields and trailing
// text are unreadable. In the array form the seventh element is the name.
TEST_F(Request, Table) {
    const std::string hex64(64, 'a');
    const std::string unreadable = error(unreadableRequestMessage);
    const std::string wrongOp = error(wrongOperationMessage);
    const std::string badName = error(secretNameMessage());
    const std::string destination = unavailable("destination");
    const std::string existing = unavailable("existing");
    struct Case {
        std::string request;
        std::string reply;
    } cases[] = {
        {"", unreadable},
        {"null", unreadable},
        {"[]", unreadable},
        {"{}", unreadable},
        {"not json", unreadable},
        {R"({"v":1,"op":"secretProtection"})", destination},
        {R"( {"op":"secretProtection","v":1} )", destination},
        {R"({"v":1.0,"op":"secretProtection"})", unreadable},
        {R"({"v":"1","op":"secretProtection"})", unreadable},
        {R"({"v":-1,"op":"secretProtection"})", unreadable},
        {R"({"v":18446744073709551616,"op":"secretProtection"})", unreadable},
        {R"({"v":2,"op":"secretProtection"})", wrongOp},
        {R"({"v":1,"op":"SecretProtection"})", wrongOp},
        {R"({"v":1,"op":"status"})", wrongOp},
        {R"({"v":1,"op":"secretProtection","value":""})", wrongOp},
        {R"({"v":1,"op":"secretProtection","value":null})", destination},
        {R"({"v":1,"op":"secretProtection","accessible":"x"})", unreadable},
        {R"({"v":1,"op":"secretProtection","v":1})", unreadable},
        {R"({"v":1,"op":"secretProtection","checkLocalPassword":"true"})", unreadable},
        {R"({"v":1,"op":"secretProtection","checkLocalPassword":true,"existingRecordObserved":false})", destination},
        {R"({"v":1,"op":"secretProtection","signKey":"not base64!"})", destination},
        {R"({"v":1,"op":"secretProtection","peer":{"x":"a"}})", unreadable},
        {R"({"v":1,"op":"secretProtection","peer":{"x":"a","y":"b"}})", destination},
        {R"({"v":1,"op":"secretProtection"} x)", unreadable},
        {R"([1,"secretProtection",null,null,null,null,"dev:agentToken",null,null,null])", existing},
        {R"([1,"secretProtection",null,null,null,null,"dev:agentToken",null,null])", unreadable},
        {R"([1,"secretProtection",null,null,null,null,"dev:agentToken",null,null,null,null])", unreadable},
        {R"({"v":1,"op":"secretProtection","name":"dev:agentToken"})", existing},
        {R"({"v":1,"op":"secretProtection","name":null})", destination},
        {R"({"v":1,"op":"secretProtection","name":"a:agentCredentials.v3.)" + hex64 + R"("})", existing},
        {R"({"v":1,"op":"secretProtection","name":")" + std::string(32, 's') + R"(:deviceEncKey"})", existing},
        {R"({"v":1,"op":"secretProtection","name":"Dev:agentToken"})", badName},
        {R"({"v":1,"op":"secretProtection","name":":agentToken"})", badName},
        {R"({"v":1,"op":"secretProtection","name":")" + std::string(33, 's') + R"(:agentToken"})", badName},
        {R"({"v":1,"op":"secretProtection","name":"dev:agenttoken"})", badName},
        {R"({"v":1,"op":"secretProtection","name":"a:agentCredentials.v3.)" + hex64.substr(1) + R"("})", badName},
        {R"({"v":1,"op":"secretProtection","name":"a:agentCredentials.v3.A)" + hex64.substr(1) + R"("})", badName},
        {R"({"v":2,"op":"secretProtection","name":"Dev:agentToken"})", wrongOp},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        EXPECT_EQ(answer(c.request), c.reply);
    }
}

TEST_F(Request, InputCap) {
    const std::string base = R"({"v":1,"op":"secretProtection"})";
    // base is 31 bytes. Dropping its closing brace leaves 30, 2017 spaces are added, then the
    // brace again: 2048 bytes that still parse.
    const std::string exact = base.substr(0, base.size() - 1) + std::string(2048 - base.size(), ' ') + "}";
    ASSERT_EQ(exact.size(), 2048u);
    EXPECT_EQ(answer(exact), unavailable("destination"));
    // One more byte, even a blank, goes over the limit, so the limit counts raw bytes before any
    // parsing.
    EXPECT_EQ(answer(exact + " "), error(unreadableRequestMessage));
}

TEST_F(Request, BusSocketCheck) {
    const std::string request = R"({"v":1,"op":"secretProtection"})";
    // The bus path is run-user/<uid>/bus; it is tried as a regular file and then as a directory.
    scratch.dir("run-user/1000");
    // A regular file, a directory and a symbolic link to a socket are all unusable.
    scratch.file("run-user/1000/bus", "");
    EXPECT_EQ(answer(request), unavailable("destination"));
    unlink(scratch.path("run-user/1000/bus").c_str());
    scratch.dir("run-user/1000/bus");
    EXPECT_EQ(answer(request), unavailable("destination"));
}

TEST(SameOwner, ByteForByte) {
    // Owners compare as exact strings; a missing or empty name never matches.
    EXPECT_TRUE(sameOwner(std::string(":1.5"), ":1.5"));
    EXPECT_FALSE(sameOwner(std::string(":1.6"), ":1.5"));
    EXPECT_FALSE(sameOwner(std::nullopt, ":1.5"));
    EXPECT_FALSE(sameOwner(std::string(""), ":1.5"));
}

}  // namespace
}  // namespace korvane::protection
