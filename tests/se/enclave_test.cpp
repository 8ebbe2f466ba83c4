// Device keys of korvane-se on the stand-in enclave, checked against
// libcrypto from the outside.

#include "se_harness.hpp"

#include "crypto/libcrypto_owners.hpp"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

#include <memory>

namespace se_test {
namespace {

using Bytes = std::vector<std::uint8_t>;

using korvane::EcdsaSigPtr;
using korvane::MdCtxPtr;
using korvane::ParamBuildPtr;
using korvane::ParamPtr;
using korvane::PkeyCtxPtr;
using korvane::PkeyPtr;

// A P-256 public key from a reply's point; null when it is not on the curve.
PkeyPtr publicKeyFromPoint(const json& point) {
    // decode is expected to turn each base64url coordinate into raw bytes.
    Bytes x = decode(point.at("x").get<std::string>());
    Bytes y = decode(point.at("y").get<std::string>());
    // EXPECT rather than ASSERT: a wrong size is reported and the build below then fails,
    // returning null.
    EXPECT_EQ(x.size(), 32u);
    EXPECT_EQ(y.size(), 32u);
    // Uncompressed encoding 0x04, X, Y, which is 65 bytes when both coordinates have 32.
    Bytes encoded{0x04};
    encoded.insert(encoded.end(), x.begin(), x.end());
    encoded.insert(encoded.end(), y.begin(), y.end());
    ParamBuildPtr builder(OSSL_PARAM_BLD_new());
    // The group name and the encoded point are the only parameters EVP_PKEY_fromdata needs for a
    // P-256 public key.
    OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, SN_X9_62_prime256v1, 0);
    OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, encoded.data(), encoded.size());
    ParamPtr params(OSSL_PARAM_BLD_to_param(builder.get()));
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* key = nullptr;
    // Either step failing means libcrypto refused the point, and the function returns null.
    if (EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
        return nullptr;
    }
    // Ownership is taken before the curve check, so the early return below still frees the key.
    PkeyPtr owned(key);
    PkeyCtxPtr check(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    // EVP_PKEY_public_check confirms that the point lies on the curve; a point that fails it
    // yields null.
    if (EVP_PKEY_public_check(check.get()) != 1) return nullptr;
    return owned;
}

bool verifies(const json& point, const Bytes& message, const std::string& signature) {
    PkeyPtr key = publicKeyFromPoint(point);
    Bytes raw = decode(signature);
    // The reply carries r and s as 32 bytes each, 64 in total; anything else, or a rejected point,
    // counts as not verifying.
    if (!key || raw.size() != 64) return false;
    EcdsaSigPtr sig(ECDSA_SIG_new());
    // The first 32 bytes become r and the next 32 become s; ECDSA_SIG_set0 hands both numbers to
    // sig, which frees them.
    ECDSA_SIG_set0(sig.get(), BN_bin2bn(raw.data(), 32, nullptr), BN_bin2bn(raw.data() + 32, 32, nullptr));
    unsigned char* der = nullptr;
    // EVP_DigestVerify expects a DER-encoded signature, so the raw pair is re-encoded first.
    const int derLength = i2d_ECDSA_SIG(sig.get(), &der);
    MdCtxPtr md(EVP_MD_CTX_new());
    // EVP_DigestVerify hashes message with SHA-256 itself, so success shows the helper signed the
    // SHA-256 digest of the data.
    const bool ok =
        EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
        EVP_DigestVerify(md.get(), der, static_cast<std::size_t>(derLength), message.data(), message.size()) == 1;
    // i2d_ECDSA_SIG allocated der, so it is freed here after verification.
    OPENSSL_free(der);
    return ok;
}

json pointOf(EVP_PKEY* key) {
    unsigned char encoded[65];
    std::size_t length = 0;
    EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, encoded, sizeof encoded, &length);
    // Drops the leading 0x04 of the 65-byte encoding and splits the remaining 64 bytes into x and
    // y.
    return {{"x", encode(Bytes(encoded + 1, encoded + 33))}, {"y", encode(Bytes(encoded + 33, encoded + 65))}};
}

std::string standardBase64(const Bytes& bytes) {
    // Four characters for every three bytes, rounded up, plus one for the NUL EVP_EncodeBlock
    // writes; for 1000 bytes, 4 × 334 + 1 = 1337.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
    // The returned count excludes the NUL, so the resize drops it.
    out.resize(static_cast<std::size_t>(n));
    return out;
}

json request(const std::string& op, const json& fields) {
    json r{{"v", 1}, {"op", op}};
    // update overwrites matching keys, so fields could replace v or op.
    r.update(fields);
    return r;
}

TEST_F(SeTest, GenerateGivesOpenableBlobsAndPointsOnTheCurve) {
    json keys = generate();
    for (const char* point : {"publicKey", "encPublicKey"}) {
        // 43 characters is unpadded base64url of 32 bytes: 32 × 4 / 3 = 42.67, rounded up.
        EXPECT_EQ(keys[point]["x"].get<std::string>().size(), 43u);
        EXPECT_EQ(keys[point]["y"].get<std::string>().size(), 43u);
        EXPECT_TRUE(publicKeyFromPoint(keys[point])) << point;
    }
    EXPECT_NE(keys["publicKey"], keys["encPublicKey"]);
    Reply pub = call(request("public", {{"signKey", keys["signKey"]}, {"encKey", keys["encKey"]}}));
    // The expected object is dumped the same way as the reply, so its keys appear in the same
    // order; the reply must end with exactly one newline.
    EXPECT_EQ(pub.out,
              json({{"encPublicKey", keys["encPublicKey"]}, {"ok", true}, {"publicKey", keys["publicKey"]}, {"v", 1}})
                      .dump() +
                  "\n");
}

TEST_F(SeTest, AccessibleChoosesTheProtectionClassRecordedInTheBlob) {
    // Stand-in blob: "KSE1", kind, protection class (1 whenUnlocked,
    // 2 afterFirstUnlock), the access-control flags big-endian.
    struct Case {
        std::optional<json> accessible;  // absent when empty
        std::uint8_t protection;
    };
    // Absent, null and afterFirstUnlock all give class 2; only whenUnlocked gives class 1.
    for (const auto& c : {Case{std::nullopt, 2}, Case{json(nullptr), 2}, Case{json("afterFirstUnlock"), 2},
                          Case{json("whenUnlocked"), 1}}) {
        json extra = json::object();
        if (c.accessible) extra["accessible"] = *c.accessible;
        json keys = generate(extra);
        for (const char* blob : {"signKey", "encKey"}) {
            Bytes bytes = decode(keys[blob].get<std::string>());
            ASSERT_GT(bytes.size(), 10u);
            // Byte 5 follows the four magic bytes and the kind byte in the layout above.
            EXPECT_EQ(bytes[5], c.protection) << extra;
            // The flag bytes 6 to 9 are identical in every case, so accessible changes only the
            // protection class.
            EXPECT_EQ(Bytes(bytes.begin() + 6, bytes.begin() + 10), (Bytes{0x40, 0, 0, 0}));
        }
    }
    // Matching is case-sensitive and the empty text is refused, all with the same message.
    for (const char* bad : {"WhenUnlocked", "", "always"}) {
        Reply r = call(request("generate", {{"accessible", bad}}));
        EXPECT_EQ(r.code(), "BAD_REQUEST");
        EXPECT_EQ(r.message(), "accessible: ожидается whenUnlocked или afterFirstUnlock");
    }
}

TEST_F(SeTest, SignaturesVerifyOverSha256OfData) {
    json keys = generate();
    const std::vector<Bytes> messages{{}, {0x00}, Bytes(3000, 0xfb), {'h', 'e', 'l', 'l', 'o'}};
    for (const auto& message : messages) {
        Reply r = call(request("sign", {{"signKey", keys["signKey"]}, {"data", encode(message)}}));
        ASSERT_TRUE(r.ok()) << r.out;
        // 86 characters is unpadded base64url of 64 bytes: 64 × 4 / 3 = 85.33, rounded up.
        EXPECT_EQ(r.body["signature"].get<std::string>().size(), 86u);
        EXPECT_TRUE(verifies(keys["publicKey"], message, r.body["signature"])) << message.size();
    }
    // The standard alphabet with padding, and URL-safe text with padding, are accepted too.
    const Bytes message(1000, 0xff);  // encodes with "/" and needs padding
    for (const std::string& data : {standardBase64(message), encode(message) + "=="}) {
        Reply r = call(request("sign", {{"signKey", keys["signKey"]}, {"data", data}}));
        ASSERT_TRUE(r.ok()) << r.out;
        EXPECT_TRUE(verifies(keys["publicKey"], message, r.body["signature"]));
    }
    // Refused in turn: a length no encoding has, padding in the middle, excess padding, a newline
    // and a space.
    for (const char* data : {"A", "AQ=A", "AQ===", "AQ\n", "QUJD RA"}) {
        Reply r = call(request("sign", {{"signKey", keys["signKey"]}, {"data", data}}));
        EXPECT_EQ(r.message(), "data: не base64url") << data;
    }
}

TEST_F(SeTest, KeyAgreementMatchesBothSidesAndLibcrypto) {
    json alice = generate();
    json bob = generate();
    Reply ab = call(request("ecdh", {{"encKey", alice["encKey"]}, {"peer", bob["encPublicKey"]}}));
    Reply ba = call(request("ecdh", {{"encKey", bob["encKey"]}, {"peer", alice["encPublicKey"]}}));
    ASSERT_TRUE(ab.ok()) << ab.out;
    EXPECT_EQ(ab.body["z"].get<std::string>().size(), 43u);
    // Each side combines its own private key with the other's public point, and both must reach
    // the same z.
    EXPECT_EQ(ab.body["z"], ba.body["z"]);

    // Against a key held by the test: z is the raw x-coordinate of the shared point.
    PkeyPtr mine(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", SN_X9_62_prime256v1));
    Reply r = call(request("ecdh", {{"encKey", alice["encKey"]}, {"peer", pointOf(mine.get())}}));
    ASSERT_TRUE(r.ok()) << r.out;
    PkeyPtr theirs = publicKeyFromPoint(alice["encPublicKey"]);
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, mine.get(), nullptr));
    Bytes z(32);
    std::size_t length = z.size();
    ASSERT_EQ(EVP_PKEY_derive_init(ctx.get()), 1);
    ASSERT_EQ(EVP_PKEY_derive_set_peer(ctx.get(), theirs.get()), 1);
    ASSERT_EQ(EVP_PKEY_derive(ctx.get(), z.data(), &length), 1);
    // z must equal the 32 bytes libcrypto derives from the test's key and alice's public point.
    EXPECT_EQ(r.body["z"], encode(z));
}

TEST_F(SeTest, PeerChecksInTheirOrder) {
    json keys = generate();
    const std::string good = keys["encPublicKey"]["x"];
    const std::string one32 = encode([] {
        Bytes b(32, 0);
        b[31] = 1;
        return b;
    }());
    // The field prime of P-256: X = p is not a reduced coordinate.
    const std::string p =
        encode(Bytes{0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x01, 0,    0,    0,    0,    0,    0,    0,    0,
                     0,    0,    0,    0,    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff});
    const std::string thirtyThree = encode(Bytes(33, 1));
    const std::string coordinates = "peer: координаты P-256 должны быть по 32 байта";
    const std::string offCurve = "peer: точка не на кривой P-256";
    struct Case {
        std::string x, y, message;
    };
    // Order shown by the table: x is decoded before y, both decodings come before the length
    // check, and the length check comes before the curve check.
    const std::vector<Case> cases{
        {"ab$", good, "peer.x: не base64url"},
        {thirtyThree, "ab$", "peer.y: не base64url"},
        {thirtyThree, good, coordinates},
        {good, encode(Bytes(31, 1)), coordinates},
        {"", good, coordinates},
        {one32, one32, offCurve},
        {p, keys["encPublicKey"]["y"], offCurve},
    };
    for (const auto& c : cases) {
        Reply r = call(request("ecdh", {{"encKey", keys["encKey"]}, {"peer", {{"x", c.x}, {"y", c.y}}}}));
        EXPECT_EQ(r.code(), "BAD_REQUEST") << c.x << " " << c.y;
        EXPECT_EQ(r.message(), c.message) << c.x << " " << c.y;
    }
}

TEST_F(SeTest, BlobsOpenOnlyOnTheirOwnDeviceAndUndamaged) {
    json keys = generate();
    // A second state directory plays another device, which must refuse blobs from the first.
    const std::string otherDevice = newStateDir();
    Reply foreignSign = callIn(otherDevice, request("sign", {{"signKey", keys["signKey"]}, {"data", "AA"}}));
    EXPECT_EQ(foreignSign.code(), "DEVICE_KEY_CORRUPT");
    EXPECT_TRUE(foreignSign.message().starts_with("ключ подписи не открывается этим Secure Enclave: "))
        << foreignSign.out;
    Reply foreignEnc = callIn(otherDevice, request("ecdh", {{"encKey", keys["encKey"]}, {"peer", keys["publicKey"]}}));
    EXPECT_EQ(foreignEnc.code(), "DEVICE_KEY_CORRUPT");
    EXPECT_TRUE(foreignEnc.message().starts_with("ключ key agreement не открывается этим Secure Enclave: "));

    Bytes damaged = decode(keys["signKey"]);
    // Flipping one bit in the middle of the blob must make it fail to open.
    damaged[damaged.size() / 2] ^= 0x01;
    Bytes relabelled = decode(keys["signKey"]);
    // Changing only the class byte must break the blob, so the class cannot be relabelled after
    // sealing.
    relabelled[5] = 1;  // the protection class is sealed with the key
    // The empty blob is refused with the same code.
    for (const auto& blob : {damaged, relabelled, Bytes{}}) {
        Reply r = call(request("sign", {{"signKey", encode(blob)}, {"data", "AA"}}));
        EXPECT_EQ(r.code(), "DEVICE_KEY_CORRUPT") << r.out;
    }
    // A key-agreement blob is not a signing key.
    Reply swapped = call(request("public", {{"signKey", keys["encKey"]}, {"encKey", keys["encKey"]}}));
    EXPECT_EQ(swapped.code(), "DEVICE_KEY_CORRUPT");
}

TEST_F(SeTest, PlatformFailuresBecomeSecureEnclaveFailed) {
    json keys = generate();
    struct Case {
        std::string fault;
        json request;
        std::string message;
    };
    const std::vector<Case> cases{
        {"accessControl", request("generate", json::object()), "SecAccessControl: no access control"},
        {"createSigningKey", request("generate", json::object()), "no access control"},
        {"createAgreementKey", request("generate", json::object()), "no access control"},
        {"signature", request("sign", {{"signKey", keys["signKey"]}, {"data", "AA"}}), "no access control"},
        {"keyAgreement", request("ecdh", {{"encKey", keys["encKey"]}, {"peer", keys["publicKey"]}}),
         "no access control"},
    };
    for (const auto& c : cases) {
        // Each case arms one named fault with the message that the reply must then carry.
        faults({{c.fault, "no access control"}});
        Reply r = call(c.request);
        EXPECT_EQ(r.code(), "SECURE_ENCLAVE_FAILED") << c.fault;
        // Only the access-control failure gets a SecAccessControl prefix; the other steps pass the
        // platform message through bare.
        EXPECT_EQ(r.message(), c.message) << c.fault;
    }
}

}  // namespace
}  // namespace se_test
