// The parts of the TPM backend that need no TPM: the key-blob reader and
// writer, the public-area model, the fixed templates, the sorting of load
// failures, the conversion of TPM outputs into reply values (with the
// refusal of an all-zero shared secret) and the range check of the
// command/response buffer wipe.
//
// Short signature components and short shared secrets are checked here on the
// conversion itself: every response that carries them is authenticated by a
// salted session, so not even the test TCTI can rewrite them in flight.

#include "linux/tpm_device_keys.hpp"

#include <gtest/gtest.h>
#include <tss2/tss2_mu.h>
#include <tss2/tss2_rc.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace korvane::linux_backend {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::string hex(const std::uint8_t* data, std::size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < size; ++i) {
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 0xF]);
    }
    return out;
}

std::string marshalled(const TPMT_PUBLIC& area) {
    std::uint8_t buffer[sizeof(TPMT_PUBLIC)];
    std::size_t offset = 0;
    EXPECT_EQ(Tss2_MU_TPMT_PUBLIC_Marshal(&area, buffer, sizeof buffer, &offset), TSS2_RC_SUCCESS);
    return hex(buffer, offset);
}

// A signing key's public area as a TPM returns it.
TPMT_PUBLIC signingArea() {
    TPMT_PUBLIC area = deviceKeyTemplate(DeviceKeyKind::signing).value().value;
    area.unique.ecc.x.size = 32;
    area.unique.ecc.y.size = 32;
    for (std::uint8_t i = 0; i < 32; ++i) {
        area.unique.ecc.x.buffer[i] = static_cast<std::uint8_t>(i + 1);
        area.unique.ecc.y.buffer[i] = static_cast<std::uint8_t>(0x80 + i);
    }
    return area;
}

Bytes blobOf(std::size_t n, const TPMT_PUBLIC& area, Bytes trailer = {}) {
    TPM2B_PRIVATE privatePart{};
    privatePart.size = static_cast<UINT16>(n);
    std::memset(privatePart.buffer, 0x5A, n);
    auto written = writeKeyBlob(privatePart, area);
    EXPECT_TRUE(written.has_value());
    Bytes blob(written->begin(), written->end());
    blob.insert(blob.end(), trailer.begin(), trailer.end());
    return blob;
}

// The primary and device-key templates decide which blobs open: a changed
// byte would orphan every key that clients hold.
TEST(TpmTemplates, MarshalExactlyAsFixed) {
    EXPECT_EQ(marshalled(srkTemplate().value().value), "0023000b00030472000000060080004300100003001000000000");
    EXPECT_EQ(marshalled(deviceKeyTemplate(DeviceKeyKind::signing).value().value),
              "0023000b00040072000000100018000b0003001000000000");
    EXPECT_EQ(marshalled(deviceKeyTemplate(DeviceKeyKind::keyAgreement).value().value),
              "0023000b00020072000000100019000b0003001000000000");
}

TEST(TpmKeyBlob, WrittenBlobReadsBack) {
    const TPMT_PUBLIC area = signingArea();
    const Bytes blob = blobOf(126, area);
    // The checks below fix the blob layout. It starts with version byte 0x01, then the private
    // length as two big-endian bytes (126 gives 0x00 then 126), then the private bytes, then the
    // marshalled public area. The total is 3 + 126 + the marshalled length, which is half the hex
    // length.
    EXPECT_EQ(blob[0], 0x01);
    EXPECT_EQ(blob[1], 0x00);
    EXPECT_EQ(blob[2], 126);
    EXPECT_EQ(blob.size(), 3 + 126 + marshalled(area).size() / 2);

    // A written blob must parse back to the same private bytes and to a public area whose
    // marshalled form is identical, so the writer and reader agree on every field.
    auto parsed = parseKeyBlob(blob);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->privatePart, SecureBytes(126, 0x5A));
    EXPECT_EQ(marshalled(parsed->publicArea.value), marshalled(area));
}

TEST(TpmKeyBlob, ReaderChecks) {
    const TPMT_PUBLIC area = signingArea();
    const Bytes good = blobOf(126, area);
    // Each case built this way copies the valid blob and changes one thing. A refusal can then
    // come only from that change.
    auto with = [&](std::function<void(Bytes&)> change) {
        Bytes b = good;
        change(b);
        return b;
    };
    // Returns a change that overwrites bytes 1 and 2 with n in big-endian order and leaves the
    // rest of the blob alone. For example, 1551 writes 0x06 then 0x0F.
    auto lengthField = [](std::size_t n) {
        return [n](Bytes& b) {
            b[1] = static_cast<std::uint8_t>(n >> 8);
            b[2] = static_cast<std::uint8_t>(n);
        };
    };
    // The blob really holds 1550 private bytes followed by a public area. Its claimed length is
    // then one byte more, so plenty of bytes follow the header and the refusal tests the length
    // limit rather than a short blob.
    Bytes big1551 = blobOf(1550, area);  // then claim one byte more
    lengthField(1551)(big1551);
    // The refused cases cover a header cut short, both wrong versions, a length that leaves no
    // room for the public area, and a length that overruns the blob. The accepted cases are the
    // lengths 0 and 1550 and bytes after a complete public area, which the reader ignores.
    const struct {
        const char* name;
        Bytes blob;
        bool accepted;
    } cases[] = {
        {"empty", {}, false},
        {"one byte", {0x01}, false},
        {"two bytes", {0x01, 0x00}, false},
        {"version 0", with([](Bytes& b) { b[0] = 0x00; }), false},
        {"version 2", with([](Bytes& b) { b[0] = 0x02; }), false},
        {"length claims what remains", with(lengthField(good.size() - 3)), false},
        {"length beyond the blob", with(lengthField(good.size())), false},
        {"length 1551", big1551, false},
        {"public area cut short", Bytes(good.begin(), good.end() - 10), false},
        {"length 1550", blobOf(1550, area), true},
        {"length 0", blobOf(0, area), true},
        {"trailing bytes", blobOf(126, area, {0xFF, 0x00, 0x01}), true},
    };
    // Every refused blob must yield the same corrupt-key error, whichever check failed.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = parseKeyBlob(c.blob);
        EXPECT_EQ(parsed.has_value(), c.accepted);
        // An accepted blob has no error to compare, so the loop moves on.
        if (parsed) continue;
        EXPECT_EQ(parsed.error(), (HelperError{code::deviceKeyCorrupt, "блоб ключа TPM повреждён"}));
    }
}

// The model accepts any area built from defined values, not only the templates. The RSA and
// keyed-hash areas below pass even though no template produces them.
TEST(TpmPublicArea, ModelAcceptsOnlyDefinedValues) {
    EXPECT_TRUE(isAcceptedPublicArea(signingArea()));
    EXPECT_TRUE(isAcceptedPublicArea(srkTemplate().value().value));

    TPMT_PUBLIC rsa{};
    rsa.type = TPM2_ALG_RSA;
    rsa.nameAlg = TPM2_ALG_SHA384;
    rsa.objectAttributes = 0x00060072;
    rsa.parameters.rsaDetail.symmetric.algorithm = TPM2_ALG_NULL;
    rsa.parameters.rsaDetail.scheme.scheme = TPM2_ALG_NULL;
    rsa.parameters.rsaDetail.keyBits = 2048;
    EXPECT_TRUE(isAcceptedPublicArea(rsa));
    TPMT_PUBLIC hmac{};
    hmac.type = TPM2_ALG_KEYEDHASH;
    hmac.nameAlg = TPM2_ALG_SHA256;
    hmac.parameters.keyedHashDetail.scheme.scheme = TPM2_ALG_HMAC;
    hmac.parameters.keyedHashDetail.scheme.details.hmac.hashAlg = TPM2_ALG_SHA256;
    EXPECT_TRUE(isAcceptedPublicArea(hmac));

    // Each fault changes a single field of an otherwise valid signing area. Refusing it shows that
    // field alone is checked against the defined values.
    const struct {
        const char* name;
        std::function<void(TPMT_PUBLIC&)> change;
    } faults[] = {
        {"unknown type", [](TPMT_PUBLIC& a) { a.type = 0x0099; }},
        {"unknown name algorithm", [](TPMT_PUBLIC& a) { a.nameAlg = 0x0099; }},
        {"reserved attribute bit", [](TPMT_PUBLIC& a) { a.objectAttributes |= 0x00000001; }},
        {"reserved high attribute bit", [](TPMT_PUBLIC& a) { a.objectAttributes |= 0x00100000; }},
        {"policy of another size than the name hash", [](TPMT_PUBLIC& a) { a.authPolicy.size = 20; }},
        {"unknown curve", [](TPMT_PUBLIC& a) { a.parameters.eccDetail.curveID = 0x0099; }},
        {"unknown scheme", [](TPMT_PUBLIC& a) { a.parameters.eccDetail.scheme.scheme = 0x0099; }},
        {"signing scheme without hash",
         [](TPMT_PUBLIC& a) { a.parameters.eccDetail.scheme.details.anySig.hashAlg = TPM2_ALG_NULL; }},
        {"unknown key derivation", [](TPMT_PUBLIC& a) { a.parameters.eccDetail.kdf.scheme = 0x0099; }},
        {"AES with 100-bit keys",
         [](TPMT_PUBLIC& a) {
             a.parameters.eccDetail.symmetric.algorithm = TPM2_ALG_AES;
             a.parameters.eccDetail.symmetric.keyBits.aes = 100;
             a.parameters.eccDetail.symmetric.mode.aes = TPM2_ALG_CFB;
         }},
        {"AES in an unknown mode",
         [](TPMT_PUBLIC& a) {
             a.parameters.eccDetail.symmetric.algorithm = TPM2_ALG_AES;
             a.parameters.eccDetail.symmetric.keyBits.aes = 128;
             a.parameters.eccDetail.symmetric.mode.aes = 0x0099;
         }},
        {"coordinate over the TPM2B limit", [](TPMT_PUBLIC& a) { a.unique.ecc.x.size = 129; }},
    };
    // Every fault starts from a fresh signing area, so faults never add up.
    for (const auto& f : faults) {
        SCOPED_TRACE(f.name);
        TPMT_PUBLIC area = signingArea();
        f.change(area);
        EXPECT_FALSE(isAcceptedPublicArea(area));
    }
    // The same RSA area that passed with 2048 bits is refused with 1000. Key size is checked for
    // RSA as well as the algorithms.
    rsa.parameters.rsaDetail.keyBits = 1000;
    EXPECT_FALSE(isAcceptedPublicArea(rsa));
}

// publicPoint pads each coordinate on the left to 32 bytes and writes X then Y. With x cut to 31
// bytes, its values 1..31 move to bytes 1..31 and byte 0 becomes zero. Y's first byte 0x80 still
// lands at offset 32.
TEST(TpmPublicArea, PointOfAnEccKeyOnly) {
    TPMT_PUBLIC area = signingArea();
    area.unique.ecc.x.size = 31;  // a coordinate with a leading zero byte dropped
    auto point = publicPoint(area);
    ASSERT_TRUE(point.has_value());
    EXPECT_EQ(point->bytes[0], 0x00);
    EXPECT_EQ(point->bytes[1], 0x01);
    EXPECT_EQ(point->bytes[32], 0x80);

    // With y at 33 bytes on an ECC area, the error is a TPM failure. Once the type is RSA, with y
    // still 33 bytes, the error is a corrupt blob, so the type is checked before the coordinate
    // lengths.
    area.unique.ecc.y.size = 33;
    EXPECT_EQ(publicPoint(area).error(), (HelperError{code::tpmFailed, "значение длиной 33 байт вместо 32"}));
    area.type = TPM2_ALG_RSA;
    EXPECT_EQ(publicPoint(area).error(), (HelperError{code::deviceKeyCorrupt, "в блобе не ключ ECC"}));
}

// classifyLoadError turns six response classes into a corrupt-key error and everything else into a
// TPM failure, appending the decoded response text either way. The cases show that parameter,
// handle and session numbers and the layer byte are ignored. A warning or vendor bit makes the
// code a different one.
TEST(TpmLoadErrors, SixClassesMeanTheTpmRefusesTheKey) {
    const struct {
        TSS2_RC rc;
        bool corrupt;
    } cases[] = {
        {0x155, true},                  // TPM_RC_SENSITIVE
        {0x081, true},                  // TPM_RC_ASYMMETRIC
        {0x0C5, true},                  // TPM_RC_HIERARCHY, parameter bits ignored
        {0x095, true},                  // TPM_RC_SIZE
        {0x29C, true},                  // TPM_RC_KEY, parameter 2
        {0x9DF, true},                  // TPM_RC_INTEGRITY, session bits ignored
        {0x000B01DF, true},             // TPM_RC_INTEGRITY through another layer
        {0x955, false},                 // warning bit: not TPM_RC_SENSITIVE
        {0x555, false},                 // vendor bit: not TPM_RC_SENSITIVE
        {0x98E, false},                 // TPM_RC_AUTH_FAIL
        {0x902, false},                 // TPM_RC_OBJECT_MEMORY
        {0x18B, false},                 // TPM_RC_HANDLE
        {0x0007000A, false},            // an ESAPI layer error
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rc);
        // The expected text is built with the same decoder, so the test pins the class and the
        // prefix, not the decoder's wording.
        const HelperError error = classifyLoadError(TpmError::fromRc(c.rc));
        const std::string text = Tss2_RC_Decode(c.rc);
        if (c.corrupt)
            EXPECT_EQ(error, (HelperError{code::deviceKeyCorrupt, "ключ не загружается этим TPM: " + text}));
        else
            EXPECT_EQ(error, (HelperError{code::tpmFailed, "загрузка ключа: " + text}));
    }
    // A local failure carries no TPM response code and is classed as a TPM failure, not as a
    // corrupt key.
    EXPECT_EQ(classifyLoadError(TpmError::fromLocal(LocalFailure::InvalidTpmValue)),
              (HelperError{code::tpmFailed, "загрузка ключа: invalid value returned by the TPM"}));
}

// Fills r with 0x11 and s with 0x22, so the hex of the converted signature shows where each
// component landed and how much padding came before it.
TPMT_SIGNATURE ecdsa(std::size_t rSize, std::size_t sSize) {
    TPMT_SIGNATURE sig{};
    sig.sigAlg = TPM2_ALG_ECDSA;
    sig.signature.ecdsa.hash = TPM2_ALG_SHA256;
    sig.signature.ecdsa.signatureR.size = static_cast<UINT16>(rSize);
    sig.signature.ecdsa.signatureS.size = static_cast<UINT16>(sSize);
    std::memset(sig.signature.ecdsa.signatureR.buffer, 0x11, rSize);
    std::memset(sig.signature.ecdsa.signatureS.buffer, 0x22, sSize);
    return sig;
}

// signatureValue writes r then s, each padded on the left to 32 bytes.
TEST(TpmOutputs, SignatureIsLeftFilledToSixtyFourBytes) {
    auto full = signatureValue(ecdsa(32, 32));
    ASSERT_TRUE(full.has_value());
    EXPECT_EQ(hex(full->data(), 64), std::string(64, '1') + std::string(64, '2'));

    auto shortR = signatureValue(ecdsa(30, 31));
    ASSERT_TRUE(shortR.has_value());
    // For example, a 30-byte r becomes two zero bytes and 30 bytes of 0x11. A 31-byte s becomes
    // one zero byte and 31 bytes of 0x22.
    EXPECT_EQ(hex(shortR->data(), 64), "0000" + std::string(60, '1') + "00" + std::string(62, '2'));

    EXPECT_EQ(signatureValue(ecdsa(34, 33)).error(),
              (HelperError{code::tpmFailed, "значение длиной 34 байт вместо 32"}));  // r is examined first
    // An oversized s is refused on its own when r is fine.
    EXPECT_EQ(signatureValue(ecdsa(32, 33)).error(),
              (HelperError{code::tpmFailed, "значение длиной 33 байт вместо 32"}));
    // The algorithm is refused even though both components have valid sizes.
    TPMT_SIGNATURE rsa = ecdsa(32, 32);
    rsa.sigAlg = TPM2_ALG_RSASSA;
    EXPECT_EQ(signatureValue(rsa).error(), (HelperError{code::tpmFailed, "TPM вернул подпись не ECDSA"}));
}

// z is the ECDH output's x, left-filled to 32 bytes; the reader itself
// refuses an all-zero z, so no caller can pass one on.
TEST(TpmOutputs, SharedSecretIsTheLeftFilledNonZeroX) {
    const HelperError zero{code::tpmFailed, "нулевой общий секрет"};
    struct Case {
        const char* what;
        std::vector<std::uint8_t> x;
        Result<std::string> z;  // hex of the 32 bytes
    };
    // A 20-byte x of 0x33 gets 12 zero bytes in front, which is 24 hex zeros. A single nonzero
    // byte, first or last, makes the secret nonzero. Zero inputs of any length up to 32, including
    // none, are refused as zero. Inputs over 32 bytes are refused for their length, even when all
    // zero.
    const std::vector<Case> cases{
        {"20 bytes", std::vector<std::uint8_t>(20, 0x33), std::string(24, '0') + std::string(40, '3')},
        {"32 bytes, only the last one set",
         [] {
             std::vector<std::uint8_t> x(32, 0);
             x[31] = 1;
             return x;
         }(),
         std::string(62, '0') + "01"},
        {"one byte set in front of zero bytes", {0x80, 0, 0}, std::string(58, '0') + "800000"},
        {"32 zero bytes", std::vector<std::uint8_t>(32, 0), std::unexpected(zero)},
        {"7 zero bytes", std::vector<std::uint8_t>(7, 0), std::unexpected(zero)},
        {"no bytes", {}, std::unexpected(zero)},
        {"33 bytes", std::vector<std::uint8_t>(33, 0x44),
         std::unexpected(HelperError{code::tpmFailed, "значение длиной 33 байт вместо 32"})},
        {"33 zero bytes: the length is examined first", std::vector<std::uint8_t>(33, 0),
         std::unexpected(HelperError{code::tpmFailed, "значение длиной 33 байт вместо 32"})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TPM2B_ECC_POINT point{};
        // Only x is filled from the case; y gets a constant so the result can depend on x alone.
        point.point.x.size = static_cast<UINT16>(c.x.size());
        std::ranges::copy(c.x, point.point.x.buffer);
        point.point.y.size = 32;
        std::memset(point.point.y.buffer, 0x55, 32);  // y plays no part
        const Result<Secret32> z = sharedSecretValue(point);
        // Each case holds either the expected hex or the expected error, and the branch compares
        // whichever one is present.
        if (c.z) {
            ASSERT_TRUE(z.has_value()) << z.error().message;
            EXPECT_EQ(hex(z->data(), 32), *c.z);
        } else {
            ASSERT_FALSE(z.has_value());
            EXPECT_EQ(z.error(), c.z.error());
        }
    }
}

// The teardown zeroes the last TPM2_MAX_COMMAND_SIZE bytes of the system-API
// context only when the pointer that the system API handed out lies inside
// them; with any other layout nothing of the context is touched.
TEST(TpmCommandBuffer, WipedOnlyWhenTheHandedOutPointerLiesInside) {
    // The model context is `front` bytes of fields followed by one buffer of TPM2_MAX_COMMAND_SIZE
    // bytes, so the buffer is exactly the context's last TPM2_MAX_COMMAND_SIZE bytes.
    constexpr std::size_t front = 80;  // the fields before the buffer (tpm2-tss 3.2.1 on x86-64)
    constexpr std::size_t contextSize = front + TPM2_MAX_COMMAND_SIZE;
    // The offsets sit on both edges of the buffer and beyond the context. First and last byte
    // count as inside; the byte before and one past the end do not.
    const struct {
        const char* where;
        std::size_t offset;  // from the start of the context
        bool inside;
    } cases[] = {
        {"first byte of the buffer", front, true},
        {"response parameters", front + 10, true},
        {"last byte of the buffer", contextSize - 1, true},
        {"last byte before the buffer", front - 1, false},
        {"start of the context", 0, false},
        {"one past the end of the context", contextSize, false},
        {"a block further on", contextSize + TPM2_MAX_COMMAND_SIZE, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.where);
        // The context, followed by memory that is not part of it.
        Bytes memory(2 * contextSize + TPM2_MAX_COMMAND_SIZE, 0xA5);
        // The span covers only the first contextSize bytes. The rest of `memory` carries the same
        // 0xA5 fill, so any write past the context fails the comparison below.
        const std::span<std::uint8_t> context(memory.data(), contextSize);
        const std::uint8_t* handedOut = memory.data() + c.offset;
        // The check and the wipe must agree. The wipe returns whether it zeroed anything.
        EXPECT_EQ(liesInCommandBuffer(context, handedOut), c.inside);
        EXPECT_EQ(wipeCommandBuffer(context, handedOut), c.inside);
        Bytes expected(memory.size(), 0xA5);
        // Only the buffer bytes from `front` on may become zero. Every other byte, inside the
        // context or after it, must still be 0xA5.
        if (c.inside) std::fill_n(expected.begin() + front, TPM2_MAX_COMMAND_SIZE, 0x00);
        EXPECT_EQ(memory, expected);
    }

    // A null handed-out pointer never leads to a wipe.
    Bytes memory(contextSize, 0xA5);
    EXPECT_FALSE(wipeCommandBuffer(memory, nullptr));
    // A context too small to hold the buffer at all.
    const std::span<std::uint8_t> small(memory.data(), TPM2_MAX_COMMAND_SIZE - 1);
    // A context shorter than TPM2_MAX_COMMAND_SIZE has no room for the buffer, so nothing is wiped
    // even with the pointer at its start. The comparison after it confirms that neither call wrote
    // anything.
    EXPECT_FALSE(wipeCommandBuffer(small, memory.data()));
    EXPECT_EQ(memory, Bytes(contextSize, 0xA5));
}

TEST(TpmOutputs, CoordinatePaddingAndTooLongValues) {
    // padCoordinate pads on the left to 32 bytes. An empty value becomes 32 zero bytes, and {1, 2,
    // 3} ends up in bytes 29 to 31.
    const auto zero = padCoordinate({});
    ASSERT_TRUE(zero);
    EXPECT_TRUE(std::ranges::all_of(zero->bytes, [](auto b) { return b == 0; }));
    const SecureBytes three{1, 2, 3};
    const auto padded = padCoordinate(three);
    EXPECT_EQ(padded->bytes[29], 1);
    EXPECT_EQ(padded->bytes[31], 3);
    // Anything over 32 bytes is refused, and the message carries the actual length.
    EXPECT_EQ(padCoordinate(SecureBytes(33, 1)).error(),
              (HelperError{code::tpmFailed, "значение длиной 33 байт вместо 32"}));
    // X is reported first when both are too long.
    EXPECT_EQ(padCoordinates(SecureBytes(34, 1), SecureBytes(35, 1)).error().message,
              "значение длиной 34 байт вместо 32");
    // Y's length is checked only once X has passed.
    EXPECT_EQ(padCoordinates(SecureBytes(32, 1), SecureBytes(35, 1)).error().message,
              "значение длиной 35 байт вместо 32");
}

TEST(TpmOutputs, AllZeroSharedSecretIsRefused) {
    // The test relies on a default-constructed Secret32 being all zero.
    Secret32 secret;
    EXPECT_EQ(checkNonZeroSharedSecret(secret).error(), (HelperError{code::tpmFailed, "нулевой общий секрет"}));
    // A single nonzero byte anywhere, here at index 17, is enough for the secret to pass.
    secret.bytes[17] = 1;
    EXPECT_TRUE(checkNonZeroSharedSecret(secret).has_value());
}

}  // namespace
}  // namespace korvane::linux_backend
