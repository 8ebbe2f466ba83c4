// Field rules and value encodings: base64url, names, values, the peer point and the point's JSON form.

#include "core/b64url.hpp"
#include "core/envelope.hpp"
#include "protocol/fields.hpp"

#include <gtest/gtest.h>

namespace korvane {
namespace {

// Each int is cast to a byte, so only its low 8 bits are kept.
SecureBytes bytesOf(std::initializer_list<int> v) {
    SecureBytes b;
    for (int x : v) b.push_back(static_cast<std::uint8_t>(x));
    return b;
}

TEST(B64url, DecodesOnlyTheCanonicalUnpaddedUrlSafeForm) {
    EXPECT_EQ(decodeB64url("AQ"), bytesOf({0x01}));
    EXPECT_EQ(decodeB64url("AQI"), bytesOf({0x01, 0x02}));
    EXPECT_EQ(decodeB64url("AQID"), bytesOf({0x01, 0x02, 0x03}));
    // '-' is 62 and '_' is 63. "-_8" is the bit groups 111110 111111 111100, which give 0xfb 0xff
    // with two zero bits left over.
    EXPECT_EQ(decodeB64url("-_8"), bytesOf({0xfb, 0xff}));
    EXPECT_EQ(decodeB64url(""), SecureBytes{});
    // "AR" and "AQJ" leave non-zero bits after the last whole byte; in "AQJ" the leftover bits are
    // 01. Lengths of 1 or 5 characters cannot hold a whole byte. Padding, the '+' and '/'
    // alphabet, whitespace, non-ASCII bytes and DEL are all refused.
    for (const char* bad :
         {"AR", "AQJ", "AQ=", "AQ==", "A", "AQIDB", "+w", "/w", "AQ\n", " AQ", "A Q", "AQ\t", "\xd0\x90Q", "AQ\x7f"}) {
        EXPECT_FALSE(decodeB64url(bad).has_value()) << bad;
    }
}

TEST(B64url, EncodesWithoutPaddingAndRoundTrips) {
    EXPECT_EQ(encodeB64url(bytesOf({})), "");
    EXPECT_EQ(encodeB64url(bytesOf({0xfb, 0xff})), "-_8");
    // 32 bytes are 256 bits, which need 43 six-bit characters. 64 bytes are 512 bits, which need
    // 86.
    EXPECT_EQ(encodeB64url(SecureBytes(32, 0)).size(), 43u);
    EXPECT_EQ(encodeB64url(SecureBytes(64, 0)).size(), 86u);
    SecureBytes all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<std::uint8_t>(i));
    // Prefix lengths are 0, 37, 74 and so on up to 222. Their remainders mod 3 cycle through 0, 1
    // and 2, so every tail length is round-tripped.
    for (std::size_t n = 0; n <= all.size(); n += 37) {
        const SecureBytes part(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n));
        const auto text = encodeB64url(part);
        EXPECT_EQ(decodeB64url(std::string_view(text.data(), text.size())), part);
    }
}

TEST(KeyField, LengthIsCountedInBytesAndCheckedBeforeTheAlphabet) {
    const auto message = [](const Result<SecureBytes>& r) { return r ? std::string("ok") : r.error().message; };
    // 4096 bytes is the largest accepted size. One more byte, or an empty string, gives the same
    // length error.
    const SecureString max(4096, 'A'), over(4097, 'A'), empty;
    EXPECT_EQ(message(requireKeyField(&max, "signKey")), "ok");
    EXPECT_EQ(message(requireKeyField(&over, "signKey")), "signKey: пустое или длиннее 4096 символов");
    EXPECT_EQ(message(requireKeyField(&empty, "signKey")), "signKey: пустое или длиннее 4096 символов");
    EXPECT_EQ(message(requireKeyField(nullptr, "encKey")), "нет поля encKey");
    SecureString cyrillic;
    // Each 'ж' is two bytes in UTF-8, so 2049 of them are 4098 bytes. That is rejected even though
    // there are only 2049 characters.
    for (int i = 0; i < 2049; ++i) cyrillic += "ж";  // 4098 bytes
    EXPECT_EQ(message(requireKeyField(&cyrillic, "data")), "data: пустое или длиннее 4096 символов");
    const SecureString withNewline("AQ\n");
    // The newline keeps the string within the length limit, so the alphabet rule rejects it.
    EXPECT_EQ(message(requireKeyField(&withNewline, "data")), "data: не base64url");
}

TEST(SecretName, Rule) {
    const std::string hex64(64, 'a');
    struct Case {
        std::string name;
        bool ok;
    };
    // Accepted names are a prefix of 1 to 32 lowercase letters, digits or hyphens, then a colon,
    // then one of three fixed names. Alternatively, the colon is followed by agentCredentials.v3.
    // and exactly 64 lowercase hex digits.
    const std::vector<Case> cases = {
        {"dev:agentToken", true},
        {"dev:deviceSignKey", true},
        {"dev:deviceEncKey", true},
        {"a:agentCredentials.v3." + hex64, true},
        {"a:agentCredentials.v3.0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", true},
        {std::string(32, 'z') + ":agentToken", true},
        {"a-0:agentToken", true},
        {std::string(33, 'z') + ":agentToken", false},
        {":agentToken", false},
        {"Dev:agentToken", false},
        {"dev:agenttoken", false},
        {"dev:agentToken:", false},
        {"dev:agentToken:x", false},
        {"devagentToken", false},
        {"dev: agentToken", false},
        {"dev:agentToken ", false},
        {"a:agentCredentials.v3." + std::string(63, 'a'), false},
        {"a:agentCredentials.v3." + std::string(65, 'a'), false},
        {"a:agentCredentials.v3." + std::string(63, 'a') + "A", false},
        {"a:agentCredentials.v3." + std::string(63, 'a') + "g", false},
        {"a:agentCredentials.v4." + hex64, false},
        {"a_b:agentToken", false},
        {"", false},
    };
    for (const auto& c : cases) {
        const SecureString name(c.name);
        const auto checked = checkSecretName(&name);
        EXPECT_EQ(checked.has_value(), c.ok) << c.name;
        if (checked) {
            EXPECT_EQ(*checked, c.name);
        } else {
            // Every rejected name gets the same bad-request error, whichever part of the rule
            // failed.
            EXPECT_EQ(
                checked.error(),
                (HelperError{code::badRequest, "name: ожидается <стенд>:<agentToken|deviceSignKey|deviceEncKey>"}));
        }
    }
    // A missing field, passed as a null pointer, gets its own message instead of the rule message.
    EXPECT_EQ(checkSecretName(nullptr).error().message, "нет поля name");
}

TEST(SecretValue, LimitsInBytes) {
    const auto ok = [](const SecureString& v) { return checkSecretValue(&v).has_value(); };
    // The limit is 16384 bytes. Each 'я' is two bytes, so 8192 of them fit, and one more gives
    // 16386 bytes, which is rejected.
    EXPECT_TRUE(ok(SecureString(16384, 'x')));
    EXPECT_FALSE(ok(SecureString(16385, 'x')));
    EXPECT_FALSE(ok(SecureString()));
    SecureString cyrillic;
    for (int i = 0; i < 8192; ++i) cyrillic += "я";
    EXPECT_TRUE(ok(cyrillic));
    cyrillic += "я";
    EXPECT_FALSE(ok(cyrillic));
    const SecureString lines("a\nb\r\n\"c\"");
    // Newlines, carriage returns and quotes are kept unchanged; only the size is checked.
    EXPECT_EQ(*checkSecretValue(&lines), "a\nb\r\n\"c\"");
    EXPECT_EQ(checkSecretValue(nullptr).error().message, "нет поля value");
    const SecureString none;
    EXPECT_EQ(checkSecretValue(&none).error().message, "value: пустое или длиннее 16384 байт");
}

TEST(Peer, CoordinateChecksInOrder) {
    const auto message = [](const char* x, const char* y) {
        const auto r = parsePeerPoint(PointText{SecureString(x), SecureString(y)});
        return r ? std::string("ok") : r.error().message;
    };
    const char* gx = "axfR8uEsQkf4vOblY6RA8ncDfYEt6zOg9KE5RdiYwpY";
    const char* gy = "T-NC4v4af5uO5-tKfA-eFivOM1drMV7Oy7ZAaDe_UfU";
    // Each 43-character coordinate decodes to exactly 32 bytes, and together they form a point
    // that is accepted.
    EXPECT_EQ(message(gx, gy), "ok");
    // When both coordinates are bad, x is reported, so x is checked first.
    EXPECT_EQ(message("!", "!"), "peer.x: не base64url");
    EXPECT_EQ(message("AQ", "!"), "peer.y: не base64url");
    // The empty x is caught by the length rule before any decoding.
    EXPECT_EQ(message("", gy), "peer.x: пустое или длиннее 4096 символов");
    // 31 and 33 bytes.
    EXPECT_EQ(message("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", gy),
              "peer: координаты P-256 должны быть по 32 байта");
    // 44 characters decode to 33 bytes, and the earlier 42 decode to 31. Size is checked after
    // decoding, with one message for both coordinates.
    EXPECT_EQ(message(gx, "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"),
              "peer: координаты P-256 должны быть по 32 байта");
    // Changing the last character alters only the low bits of y. The result is still a well-formed
    // 32 bytes, but the point is no longer on the curve.
    EXPECT_EQ(message(gx, "T-NC4v4af5uO5-tKfA-eFivOM1drMV7Oy7ZAaDe_UfQ"), "peer: точка не на кривой P-256");
    // X = p with a Y that would fit X = 0 modulo p is still refused.
    EXPECT_EQ(message("_____wAAAAEAAAAAAAAAAAAAAAD_______________8", gy), "peer: точка не на кривой P-256");
    // bytes holds x and then y, 64 bytes in all. Index 0 is the first byte of x and index 63 is
    // the last byte of y.
    const auto r = parsePeerPoint(PointText{SecureString(gx), SecureString(gy)});
    EXPECT_EQ(r->bytes[0], 0x6b);
    EXPECT_EQ(r->bytes[63], 0xf5);
}

TEST(Coordinates, PointToJsonOfZeros) {
    // Point64{} is 64 zero bytes, and each 32-byte half encodes to 43 'A' characters.
    const auto text = serializeEnvelope(pointToJson(Point64{}.span()));
    EXPECT_EQ(std::string(text->data(), text->size()),
              R"({"x":")" + std::string(43, 'A') + R"(","y":")" + std::string(43, 'A') + "\"}");
}

}  // namespace
}  // namespace korvane
