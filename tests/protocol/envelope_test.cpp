// The reply envelope and its serialisation, the form every program writes.

#include "core/envelope.hpp"

#include <gtest/gtest.h>

namespace korvane {
namespace {

// Serialises the object and records a test failure if serialisation refuses. On refusal it returns
// an empty string, so the caller's comparison still fails with a readable difference instead of
// dereferencing an empty result.
std::string line(const Json& object, SlashEscaping slash = SlashEscaping::Plain) {
    const auto text = serializeEnvelope(object, slash);
    EXPECT_TRUE(text.has_value());
    return text ? std::string(text->data(), text->size()) : std::string();
}

TEST(Envelope, EscapesExactlyTheQuoteTheBackslashAndControlCharacters) {
    std::string all;
    for (int c = 0; c < 0x20; ++c) all.push_back(static_cast<char>(c));
    all +=
        "\"\\/\x7f"
        "ё€😀";
    Json object = Json::object();
    object["s"] = SecureString(all);
    EXPECT_EQ(line(object),
              "{\"s\":\"\\u0000\\u0001\\u0002\\u0003\\u0004\\u0005\\u0006\\u0007\\b\\t\\n\\u000b\\f\\r\\u000e\\u000f"
              "\\u0010\\u0011\\u0012\\u0013\\u0014\\u0015\\u0016\\u0017\\u0018\\u0019\\u001a\\u001b\\u001c\\u001d"
              "\\u001e\\u001f\\\"\\\\/\x7f"
              "ё€😀\"}");
    // With Backslash escaping, the input backslash and slash come out as an escaped backslash
    // followed by an escaped slash.
    EXPECT_NE(line(object, SlashEscaping::Backslash).find(R"(\\\/)"), std::string::npos);
}

TEST(Envelope, SlashEscapingForTheMacHelper) {
    Json object = Json::object();
    object["a/b"] = SecureString("c/d\\/");
    EXPECT_EQ(line(object), R"({"a/b":"c/d\\/"})");
    // Escaping reaches keys as well as values. In "c/d\\/" the backslash keeps its usual escape,
    // and only each slash gains a backslash.
    EXPECT_EQ(line(object, SlashEscaping::Backslash), R"({"a\/b":"c\/d\\\/"})");
}

TEST(Envelope, KeysInByteOrderAtEveryLevel) {
    Json inner = Json::object();
    inner["y"] = 1;
    inner["x"] = 2;
    inner["Z"] = 3;
    Json object = Json::object();
    object["value"] = inner;
    object["v"] = 1;
    object["ok"] = true;
    object["encPublicKey"] = nullptr;
    object["encKey"] = "k";
    // Key order is by raw bytes. 'Z' (0x5a) comes before 'x'. "encKey" comes before "encPublicKey"
    // because 'K' is less than 'P'. "v" comes before its extension "value". The key starting 0xd0
    // comes after every ASCII key.
    object["\xd0\xb0"] = 0;  // non-ASCII after ASCII
    EXPECT_EQ(line(object),
              "{\"encKey\":\"k\",\"encPublicKey\":null,\"ok\":true,\"v\":1,\"value\":{\"Z\":3,\"x\":2,\"y\":1},"
              "\"\xd0\xb0\":0}");
}

TEST(Envelope, InvalidUtf8CannotBeSerialised) {
    Json object = Json::object();
    object["s"] = SecureString("\xff");
    // Byte 0xff can never occur in UTF-8, so the serialiser returns an empty result rather than
    // text.
    EXPECT_FALSE(serializeEnvelope(object).has_value());
}

TEST(Envelope, BuildReplyShapes) {
    Json body = Json::object();
    body["signature"] = "AA";
    // The body's fields are merged with ok and v, and byte order places signature between them.
    EXPECT_EQ(line(buildReply(body).object), R"({"ok":true,"signature":"AA","v":1})");
    EXPECT_TRUE(buildReply(Json::object()).ok);
    EXPECT_EQ(line(buildReply(Json::object()).object), R"({"ok":true,"v":1})");
    EXPECT_EQ(line(buildReply(Json(5)).object), R"({"ok":true,"v":1})");  // objectOrEmpty
    // An error reply carries ok false and an error object holding the code name and the message as
    // raw UTF-8.
    const auto error = buildReply(fail(code::tpmFailed, "подпись: x"));
    EXPECT_FALSE(error.ok);
    EXPECT_EQ(line(error.object), R"({"error":{"code":"TPM_FAILED","message":"подпись: x"},"ok":false,"v":1})");
}

}  // namespace
}  // namespace korvane
