// handleRequest end to end below the process: parse rules, version and
// operation checks, per-operation field order, and the backend discipline
// (at most one opener, only after every field check, always released).

#include "core/envelope.hpp"
#include "protocol/request.hpp"
#include "case_name.hpp"
#include "recording_backends.hpp"

#include <gtest/gtest.h>
#include <openssl/sha.h>

namespace korvane::testing {
namespace {

// The single reply for any request that cannot be read as a v1 protocol request, whatever the
// reason; its message never changes.
const std::string parseFailure =
    R"({"error":{"code":"BAD_REQUEST","message":"запрос не JSON протокола v1"},"ok":false,"v":1})";

// Builds the expected BAD_REQUEST line. The message is inserted raw, so it must be text that needs
// no JSON escaping.
std::string badRequest(const std::string& message) {
    return R"({"error":{"code":"BAD_REQUEST","message":")" + message + R"("},"ok":false,"v":1})";
}

// Runs one request through handleRequest, with recording backends that note opens, releases and
// calls in log, then serialises the reply. A serialisation failure fails the test and returns an
// empty string.
std::string replyLine(std::string_view input, BackendLog& log) {
    const auto backends = recordingBackends(log);
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
    auto envelope = buildReply(handleRequest(bytes, backends));
    auto line = serializeEnvelope(envelope.object);
    EXPECT_TRUE(line.has_value());
    return line ? std::string(line->data(), line->size()) : std::string();
}

// A valid point of P-256 (the generator) and 32-byte coordinates that are not on the curve.
const std::string genX = "axfR8uEsQkf4vOblY6RA8ncDfYEt6zOg9KE5RdiYwpY";
const std::string genY = "T-NC4v4af5uO5-tKfA-eFivOM1drMV7Oy7ZAaDe_UfU";
const std::string one32 = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAE";
// The field prime p of P-256: not a reduced coordinate.
const std::string prime = "_____wAAAAEAAAAAAAAAAAAAAAD_______________8";

// One unreadable input; what labels the case in failure output.
struct ParseCase {
    const char* what;
    std::string input;
};

class ParseRules : public ::testing::TestWithParam<ParseCase> {};

// Parsing fails before dispatch, so no case may open either backend.
TEST_P(ParseRules, UnreadableRequestGetsTheParseFailureAndOpensNothing) {
    BackendLog log;
    EXPECT_EQ(replyLine(GetParam().input, log), parseFailure) << GetParam().what;
    EXPECT_EQ(log.deviceOpens + log.storeOpens, 0);
}

// The cases set the parse rules. A request is exactly one JSON object, or an array of exactly
// eight, with only white space around it and no byte-order mark. v is an unsigned integer literal
// without fraction, exponent, sign or leading zero that fits in 64 bits. Keys are known, in exact
// case and appear once, even after a null. Field types are checked even for fields the operation
// ignores, texts must be valid UTF-8 without lone surrogates, and peer is an object with exactly x
// and y strings or an array of two strings.
INSTANTIATE_TEST_SUITE_P(
    Request, ParseRules,
    ::testing::Values(
        ParseCase{"empty", ""}, ParseCase{"blanks only", " \t\r\n"}, ParseCase{"null", "null"},
        ParseCase{"string", R"("status")"}, ParseCase{"number", "1"},
        ParseCase{"byte-order mark", "\xEF\xBB\xBF{\"v\":1,\"op\":\"status\"}"}, ParseCase{"empty object", "{}"},
        ParseCase{"missing op", R"({"v":1})"}, ParseCase{"missing v", R"({"op":"status"})"},
        ParseCase{"unknown key", R"({"v":1,"op":"status","accessible":"x"})"},
        ParseCase{"key differing in case", R"({"v":1,"op":"status","SignKey":"AQ"})"},
        ParseCase{"repeated key", R"({"v":1,"op":"status","op":"status"})"},
        ParseCase{"repeated key after null", R"({"v":1,"op":"status","name":null,"name":"a:agentToken"})"},
        ParseCase{"v 1.0", R"({"v":1.0,"op":"status"})"}, ParseCase{"v 1e0", R"({"v":1e0,"op":"status"})"},
        ParseCase{"v string", R"({"v":"1","op":"status"})"}, ParseCase{"v null", R"({"v":null,"op":"status"})"},
        ParseCase{"v negative", R"({"v":-1,"op":"status"})"}, ParseCase{"v minus zero", R"({"v":-0,"op":"status"})"},
        ParseCase{"v past 64 bits", R"({"v":18446744073709551616,"op":"status"})"},
        ParseCase{"v leading zero", R"({"v":01,"op":"status"})"}, ParseCase{"op null", R"({"v":1,"op":null})"},
        ParseCase{"op number", R"({"v":1,"op":5})"},
        ParseCase{"signKey number, status", R"({"v":1,"op":"status","signKey":5})"},
        ParseCase{"name boolean", R"({"v":1,"op":"status","name":true})"},
        ParseCase{"second value", R"({"v":1,"op":"status"}{})"},
        ParseCase{"trailing byte", R"({"v":1,"op":"status"} x)"},
        ParseCase{"trailing NUL", std::string(R"({"v":1,"op":"status"})") + '\0'},
        ParseCase{"comment", R"({"v":1,"op":"status"} // hi)"},
        ParseCase{"invalid UTF-8 in a text", "{\"v\":1,\"op\":\"st\xC3\x28tus\"}"},
        ParseCase{"lone surrogate escape", R"({"v":1,"op":"\ud800"})"},
        ParseCase{"open at the end", R"({"v":1,"op":"status")"},
        ParseCase{"array of seven", R"([1,"status",null,null,null,null,null])"},
        ParseCase{"array of nine", R"([1,"status",null,null,null,null,null,null,null])"},
        ParseCase{"array with trailing comma", R"([1,"status",null,null,null,null,null,null,])"},
        ParseCase{"peer extra member", R"({"v":1,"op":"status","peer":{"x":"AQ","y":"AQ","z":"AQ"}})"},
        ParseCase{"peer x twice", R"({"v":1,"op":"status","peer":{"x":"AQ","x":"AQ","y":"AQ"}})"},
        ParseCase{"peer without y", R"({"v":1,"op":"status","peer":{"x":"AQ"}})"},
        ParseCase{"peer x number", R"({"v":1,"op":"status","peer":{"x":1,"y":"AQ"}})"},
        ParseCase{"peer array of one", R"({"v":1,"op":"status","peer":["AQ"]})"},
        ParseCase{"peer array of three", R"({"v":1,"op":"status","peer":["AQ","AQ","AQ"]})"},
        ParseCase{"peer string", R"({"v":1,"op":"status","peer":"AQ"})"}),
    NamedByWhat{});

// Accepted forms include surrounding white space, any key order, escaped keys and texts, and
// fields the operation does not use, even malformed ones such as a signKey that is not base64. The
// positional array of eight, v and op followed by six more slots that may be null, is accepted
// too.
TEST(Request, ValidFormsAreServed) {
    const std::string status = R"({"available":true,"ok":true,"secretStore":"secret-service","v":1})";
    for (const std::string input : {
             R"({"v":1,"op":"status"})",
             " \r\n\t{ \"v\" : 1 , \"op\" : \"status\" } \n ",
             R"({"op":"status","v":1,"signKey":"not base64!","peer":null})",
             R"({"\u0076":1,"op":"st\u0061tus"})",  // keys and texts compared after unescaping
             R"([1,"status",null,null,null,null,null,null])",
             R"([1,"status","x","y","z",["a","b"],"n","v"])",
         }) {
        BackendLog log;
        EXPECT_EQ(replyLine(input, log), status) << input;
        // status answers by opening the device: a successful open reports available true, and the
        // opener is released afterwards.
        EXPECT_EQ(log.deviceOpens, 1);
        EXPECT_EQ(log.deviceReleases, 1);
    }
}

// A wrong version wins over an unknown operation. 0 and the 64-bit maximum still parse as
// versions; only a value past 64 bits makes the whole request unreadable.
TEST(Request, VersionIsCheckedBeforeTheOperation) {
    BackendLog log;
    EXPECT_EQ(replyLine(R"({"v":2,"op":"nope"})", log), badRequest("версия протокола 2 не поддерживается, нужна 1"));
    EXPECT_EQ(replyLine(R"({"v":18446744073709551615,"op":"status"})", log),
              badRequest("версия протокола 18446744073709551615 не поддерживается, нужна 1"));
    EXPECT_EQ(replyLine(R"({"v":0,"op":"status"})", log), badRequest("версия протокола 0 не поддерживается, нужна 1"));
    EXPECT_EQ(replyLine(R"({"v":1,"op":"nope"})", log), badRequest("неизвестная операция nope"));
    // Operation names match exactly, so a different case, a leading blank, empty text and a name
    // with an escaped NUL are all unknown.
    for (const char* op : {"Status", " status", "", "secretget", "sign\\u0000"}) {
        const std::string input = std::string(R"({"v":1,"op":")") + op + "\"}";
        const std::string shown = std::string(op) == "sign\\u0000" ? "sign\\u0000" : op;
        EXPECT_EQ(replyLine(input, log), badRequest("неизвестная операция " + shown)) << op;
    }
    // None of these requests opened either backend.
    EXPECT_EQ(log.deviceOpens + log.storeOpens, 0);
}

// The first failing check of each operation decides; no backend is opened
// for a request that fails a field rule.
struct FieldCase {
    const char* what;
    const char* input;
    const char* message;
};

class FieldOrder : public ::testing::TestWithParam<FieldCase> {};

// Every field failure must be decided from the request alone, before any opener runs.
TEST_P(FieldOrder, FirstFailingCheckDecidesBeforeAnyBackend) {
    BackendLog log;
    EXPECT_EQ(replyLine(GetParam().input, log), badRequest(GetParam().message)) << GetParam().input;
    EXPECT_EQ(log.deviceOpens + log.storeOpens, 0);
}

// Within an operation, fields are checked in a set order. Presence comes before format and signKey
// before encKey, so public with a short signKey and a bad encKey reports signKey. A null field
// counts as absent, empty and over-long texts share one message, and a peer array of two is
// checked for 32-byte coordinates. A secret name is checked before its value.
INSTANTIATE_TEST_SUITE_P(
    Operations, FieldOrder,
    ::testing::Values(
        FieldCase{"public without signKey", R"({"v":1,"op":"public","encKey":"AQ"})", "нет поля signKey"},
        FieldCase{"public without encKey", R"({"v":1,"op":"public","signKey":"AQ"})", "нет поля encKey"},
        FieldCase{"public signKey not base64url", R"({"v":1,"op":"public","signKey":"A","encKey":"!"})",
                  "signKey: не base64url"},
        FieldCase{"destroy empty encKey", R"({"v":1,"op":"destroy","signKey":"AQ","encKey":""})",
                  "encKey: пустое или длиннее 4096 символов"},
        FieldCase{"sign without signKey", R"({"v":1,"op":"sign","data":"AQ"})", "нет поля signKey"},
        FieldCase{"sign null signKey", R"({"v":1,"op":"sign","signKey":null,"data":"AQ"})", "нет поля signKey"},
        FieldCase{"sign without data", R"({"v":1,"op":"sign","signKey":"AQ"})", "нет поля data"},
        FieldCase{"sign padded data", R"({"v":1,"op":"sign","signKey":"AQ","data":"AQ=="})", "data: не base64url"},
        FieldCase{"ecdh without encKey", R"({"v":1,"op":"ecdh","peer":{"x":"AQ","y":"AQ"}})", "нет поля encKey"},
        FieldCase{"ecdh without peer", R"({"v":1,"op":"ecdh","encKey":"AQ"})", "нет поля peer"},
        FieldCase{"ecdh null peer", R"({"v":1,"op":"ecdh","encKey":"AQ","peer":null})", "нет поля peer"},
        FieldCase{"ecdh peer x not base64url", R"({"v":1,"op":"ecdh","encKey":"AQ","peer":{"x":"+","y":"AQ"}})",
                  "peer.x: не base64url"},
        FieldCase{"ecdh empty peer y", R"({"v":1,"op":"ecdh","encKey":"AQ","peer":{"x":"AQ","y":""}})",
                  "peer.y: пустое или длиннее 4096 символов"},
        FieldCase{"ecdh peer array of two short coordinates", R"({"v":1,"op":"ecdh","encKey":"AQ","peer":["AQ","AQ"]})",
                  "peer: координаты P-256 должны быть по 32 байта"},
        FieldCase{"secretGet without name", R"({"v":1,"op":"secretGet"})", "нет поля name"},
        FieldCase{"secretDelete name with capital stand", R"({"v":1,"op":"secretDelete","name":"Dev:agentToken"})",
                  "name: ожидается <стенд>:<agentToken|deviceSignKey|deviceEncKey>"},
        FieldCase{"secretSet name without kind", R"({"v":1,"op":"secretSet","name":"bad"})",
                  "name: ожидается <стенд>:<agentToken|deviceSignKey|deviceEncKey>"},
        FieldCase{"secretSet without value", R"({"v":1,"op":"secretSet","name":"dev:agentToken"})", "нет поля value"},
        FieldCase{"secretSet empty value", R"({"v":1,"op":"secretSet","name":"dev:agentToken","value":""})",
                  "value: пустое или длиннее 16384 байт"}),
    NamedByWhat{});

// Coordinates of the right length still fail unless the point lies on the curve with both values
// below the field prime; here a coordinate equal to the prime is rejected. The device is never
// opened.
TEST(Dispatch, PeerPointMustLieOnTheCurve) {
    BackendLog log;
    const std::string off = R"({"v":1,"op":"ecdh","encKey":"AQ","peer":{"x":")" + one32 + R"(","y":")" + one32 + "\"}}";
    EXPECT_EQ(replyLine(off, log), badRequest("peer: точка не на кривой P-256"));
    const std::string unreduced =
        R"({"v":1,"op":"ecdh","encKey":"AQ","peer":{"x":")" + prime + R"(","y":")" + genY + "\"}}";
    EXPECT_EQ(replyLine(unreduced, log), badRequest("peer: точка не на кривой P-256"));
    EXPECT_EQ(log.deviceOpens, 0);
}

// Each operation opens exactly one backend, the device for key operations and the store for
// secrets. It makes one call, which is recorded in log.calls, and releases what it opened; the
// expected replies are built from the recording backends' values.
TEST(Dispatch, EachOperationCallsItsBackendOnceAndReleasesIt) {
    struct Case {
        std::string input, reply, call;
        bool device;
    };
    const std::vector<Case> cases = {
        {R"({"v":1,"op":"generate"})",
         R"({"encKey":"BAU","encPublicKey":{"x":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA","y":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAE"},"ok":true,"publicKey":{"x":"_wAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA","y":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"},"signKey":"AQID","v":1})",
         "generate", true},
        {R"({"v":1,"op":"public","signKey":"AQ","encKey":"Ag"})",
         R"({"encPublicKey":{"x":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAI","y":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"},"ok":true,"publicKey":{"x":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAE","y":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"},"v":1})",
         "public", true},
        {R"({"v":1,"op":"sign","signKey":"AQ","data":"aGk"})",
         R"({"ok":true,"signature":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0-Pw","v":1})",
         "sign", true},
        {R"({"v":1,"op":"destroy","signKey":"AQ","encKey":"Ag"})", R"({"ok":true,"v":1})", "destroy", true},
        {R"({"v":1,"op":"secretGet","name":"dev:agentToken"})", R"({"ok":true,"v":1,"value":null})",
         "load dev:agentToken", false},
        {R"({"v":1,"op":"secretSet","name":"a:deviceEncKey","value":"x/y\n"})", R"({"ok":true,"v":1})",
         "store a:deviceEncKey=x/y\n", false},
        {R"({"v":1,"op":"secretDelete","name":"a:deviceSignKey"})", R"({"ok":true,"v":1})", "remove a:deviceSignKey",
         false},
    };
    for (const auto& c : cases) {
        BackendLog log;
        EXPECT_EQ(replyLine(c.input, log), c.reply) << c.input;
        // log.calls holds exactly one entry, which for store calls names the record and, for a
        // store, its value.
        EXPECT_EQ(log.calls, std::vector<std::string>{c.call});
        EXPECT_EQ(c.device ? log.deviceOpens : log.storeOpens, 1);
        EXPECT_EQ(c.device ? log.storeOpens : log.deviceOpens, 0);
        EXPECT_EQ(log.deviceReleases, log.deviceOpens);
        EXPECT_EQ(log.storeReleases, log.storeOpens);
    }
}

// The device receives the 32-byte SHA-256 of the decoded data, not the data itself, along with the
// decoded signKey blob.
TEST(Dispatch, SignHandsTheBackendTheSha256OfTheData) {
    BackendLog log;
    replyLine(R"({"v":1,"op":"sign","signKey":"AQI","data":"aGVsbG8"})", log);
    std::uint8_t expected[32];
    SHA256(reinterpret_cast<const std::uint8_t*>("hello"), 5, expected);
    EXPECT_EQ(log.lastBytes, SecureBytes(expected, expected + 32));
    EXPECT_EQ(log.lastBlob1, (SecureBytes{1, 2}));
}

// (The TPM backend itself refuses an all-zero secret: tpm_blob_test.)
TEST(Dispatch, EcdhPassesThePointAndRepliesWithTheSecret) {
    // Uses the array form of peer with the generator point, so the curve check passes and the
    // device is reached.
    const std::string request = R"({"v":1,"op":"ecdh","encKey":"AQ","peer":[")" + genX + R"(",")" + genY + "\"]}";
    BackendLog log;
    // The recording backend returns this secret, and the reply's z is its base64url text.
    log.sharedSecret.bytes[31] = 7;
    EXPECT_EQ(replyLine(request, log), R"({"ok":true,"v":1,"z":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAc"})");
    EXPECT_EQ(log.deviceReleases, 1);
    // The backend receives both coordinates joined, 32 bytes each.
    EXPECT_EQ(log.lastBytes.size(), 64u);
    EXPECT_EQ(log.lastBytes[0], 0x6b);
}

TEST(Dispatch, StoredValueComesBackAsText) {
    BackendLog log;
    // The stored value comes back as a JSON string: quotes and the newline are escaped, and
    // Cyrillic and slashes are kept as they are.
    log.storedValue = SecureString("строка/с \"кавычками\"\n");
    EXPECT_EQ(replyLine(R"({"v":1,"op":"secretGet","name":"dev:agentToken"})", log),
              R"({"ok":true,"v":1,"value":"строка/с \"кавычками\"\n"})");
}

// A backend error reaches the reply with its code and message unchanged, and the backend that was
// opened is still released exactly once.
TEST(Dispatch, BackendErrorsPassThroughAndBackendsAreReleased) {
    const HelperError corrupt{code::deviceKeyCorrupt, "ключ не загружается этим TPM: x"};
    const HelperError storeFailed{code::secretStoreFailed, "s"};
    for (const std::string input :
         {R"({"v":1,"op":"generate"})", R"({"v":1,"op":"public","signKey":"AQ","encKey":"AQ"})",
          R"({"v":1,"op":"sign","signKey":"AQ","data":"AQ"})",
          R"({"v":1,"op":"destroy","signKey":"AQ","encKey":"AQ"})"}) {
        BackendLog log;
        log.operationError = corrupt;
        EXPECT_EQ(
            replyLine(input, log),
            R"({"error":{"code":"DEVICE_KEY_CORRUPT","message":"ключ не загружается этим TPM: x"},"ok":false,"v":1})");
        EXPECT_EQ(log.deviceReleases, 1);
    }
    for (const std::string input : {R"({"v":1,"op":"secretGet","name":"a:agentToken"})",
                                    R"({"v":1,"op":"secretSet","name":"a:agentToken","value":"v"})",
                                    R"({"v":1,"op":"secretDelete","name":"a:agentToken"})"}) {
        BackendLog log;
        log.operationError = storeFailed;
        EXPECT_EQ(replyLine(input, log), R"({"error":{"code":"SECRET_STORE_FAILED","message":"s"},"ok":false,"v":1})");
        EXPECT_EQ(log.storeReleases, 1);
    }
}

// When the openers fail, status still succeeds with available false, while destroy and
// secretDelete report the opener's error. The log shows one device open per device request, one
// store open, and no backend call.
TEST(Dispatch, OpenerFailures) {
    BackendLog log;
    log.openDeviceError = HelperError{code::deviceKeyUnavailable, "TPM недоступен (device:/dev/tpmrm0): x"};
    log.openStoreError = HelperError{code::secretStoreUnavailable, "нет"};
    // A name field on status is accepted and ignored.
    EXPECT_EQ(replyLine(R"({"v":1,"op":"status","name":"ignored"})", log),
              R"({"available":false,"ok":true,"secretStore":"secret-service","v":1})");
    EXPECT_EQ(
        replyLine(R"({"v":1,"op":"destroy","signKey":"AQ","encKey":"AQ"})", log),
        R"({"error":{"code":"DEVICE_KEY_UNAVAILABLE","message":"TPM недоступен (device:/dev/tpmrm0): x"},"ok":false,"v":1})");
    EXPECT_EQ(replyLine(R"({"v":1,"op":"secretDelete","name":"a:agentToken"})", log),
              R"({"error":{"code":"SECRET_STORE_UNAVAILABLE","message":"нет"},"ok":false,"v":1})");
    EXPECT_EQ(log.deviceOpens, 2);
    EXPECT_EQ(log.storeOpens, 1);
    EXPECT_TRUE(log.calls.empty());
}

}  // namespace
}  // namespace korvane::testing
