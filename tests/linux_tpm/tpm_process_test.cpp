// korvane-tpm as the client runs it, against a real swtpm. The program's
// "device" TCTI is the test TCTI (test_tcti/test_tcti.c): it forwards every
// command to swtpm, logs it, and injects the failures a real TPM does not
// produce on demand (a failing FlushContext, a rewritten Load response code).
// After every test nothing of the run may be left in the TPM.

#include "byte_text.hpp"
#include "run_process.hpp"
#include "swtpm_harness.hpp"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <tss2/tss2_mu.h>
#include <tss2/tss2_rc.h>

#include <unistd.h>

#include <memory>
#include <set>

namespace korvane::testing {
namespace {

using nlohmann::json;
using Bytes = std::vector<std::uint8_t>;

// Joins the x and y members of a JSON point into one buffer, x first and then y, which for P-256
// gives 64 bytes. This is the form that publicKey takes and that the unique field of a public area
// is compared in.
Bytes pointBytes(const json& point) {
    Bytes xy = decode(point.at("x"));
    const Bytes y = decode(point.at("y"));
    xy.insert(xy.end(), y.begin(), y.end());
    return xy;
}

// The inverse of pointBytes. The first 32 bytes of xy become x and the rest become y, so a 64-byte
// P-256 point splits into two 32-byte halves. xy must hold at least 32 bytes.
json pointJson(const Bytes& xy) {
    return json{{"x", encode(Bytes(xy.begin(), xy.begin() + 32))}, {"y", encode(Bytes(xy.begin() + 32, xy.end()))}};
}

// The version and op are set after the caller's fields are copied, so they overwrite any "v" or
// "op" the fields already carry.
std::string request(const std::string& op, json fields = json::object()) {
    fields["v"] = 1;
    fields["op"] = op;
    return fields.dump();
}

// n is the length of the private part and m the number of bytes the public area took when
// unmarshalled. area is the decoded public template.
struct ParsedBlob {
    std::size_t n = 0;
    std::size_t m = 0;
    TPMT_PUBLIC area{};
};

// Reads the blob as this layout: byte 0 is the version (1), bytes 1-2 hold n big-endian, then come
// n private bytes, then a marshalled TPMT_PUBLIC. For example, header bytes 01 00 7E give n = 126,
// so the public area starts at offset 129.
ParsedBlob parseBlob(const Bytes& blob) {
    ParsedBlob parsed;
    // EXPECT rather than ASSERT: a short blob records a failure but parsing goes on, and at() then
    // throws when fewer than three bytes exist.
    EXPECT_GE(blob.size(), 3u);
    EXPECT_EQ(blob.at(0), 0x01);
    parsed.n = static_cast<std::size_t>(blob.at(1)) << 8 | blob.at(2);
    std::size_t offset = 0;
    EXPECT_EQ(
        Tss2_MU_TPMT_PUBLIC_Unmarshal(blob.data() + 3 + parsed.n, blob.size() - 3 - parsed.n, &offset, &parsed.area),
        TSS2_RC_SUCCESS);
    // offset now counts the bytes the unmarshaller consumed. A blob with nothing after its public
    // area therefore has size 3 + n + m.
    parsed.m = offset;
    return parsed;
}

// --- OpenSSL, the independent side -------------------------------------------

using Pkey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;

// Builds an OpenSSL public key from a 64-byte x,y pair, with the 0x04 prefix of an uncompressed
// point. OpenSSL rejects a point that is not on P-256 and the function then throws, so
// EXPECT_NO_THROW(publicKey(xy)) checks that the point is valid.
Pkey publicKey(const Bytes& xy) {
    Bytes encoded{0x04};
    encoded.insert(encoded.end(), xy.begin(), xy.end());
    char group[] = "prime256v1";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, encoded.data(), encoded.size()),
        OSSL_PARAM_construct_end(),
    };
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr), EVP_PKEY_CTX_free);
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_fromdata_init(ctx.get()) != 1 || EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params) != 1)
        throw std::runtime_error("not a P-256 point");
    return Pkey(key, EVP_PKEY_free);
}

// rs is the raw signature, 32 bytes of r followed by 32 bytes of s. OpenSSL's verifier expects
// DER, so the pair is wrapped in an ECDSA_SIG and encoded first. The data is hashed with SHA-256
// inside the verification, so callers pass the message itself, not its digest.
bool verifies(const Bytes& xy, const Bytes& data, const Bytes& rs) {
    Pkey key = publicKey(xy);
    ECDSA_SIG* sig = ECDSA_SIG_new();
    // ECDSA_SIG_set0 takes ownership of both BIGNUMs, and ECDSA_SIG_free releases them together
    // with the signature.
    ECDSA_SIG_set0(sig, BN_bin2bn(rs.data(), 32, nullptr), BN_bin2bn(rs.data() + 32, 32, nullptr));
    unsigned char* der = nullptr;
    const int derLength = i2d_ECDSA_SIG(sig, &der);
    ECDSA_SIG_free(sig);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    const bool ok = EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
                    EVP_DigestVerify(md.get(), der, static_cast<std::size_t>(derLength), data.data(), data.size()) == 1;
    OPENSSL_free(der);
    return ok;
}

// Computes OpenSSL's side of the key agreement: its own private key combined with the TPM key's
// public point. The first derive call only reports the secret's length and the second one fills it
// in.
Bytes softwareEcdh(EVP_PKEY* own, const Bytes& peerXy) {
    Pkey peer = publicKey(peerXy);
    PkeyCtx ctx(EVP_PKEY_CTX_new(own, nullptr), EVP_PKEY_CTX_free);
    std::size_t length = 0;
    if (EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
        EVP_PKEY_derive(ctx.get(), nullptr, &length) != 1)
        throw std::runtime_error("derive");
    Bytes z(length);
    if (EVP_PKEY_derive(ctx.get(), z.data(), &length) != 1) throw std::runtime_error("derive");
    return z;
}

// Reads the 65-byte uncompressed encoding and drops the leading 0x04, leaving the x,y form that
// pointJson and the requests use.
Bytes softwarePoint(EVP_PKEY* key) {
    Bytes encoded(65);
    std::size_t length = 0;
    EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, encoded.data(), encoded.size(), &length);
    EXPECT_EQ(length, 65u);
    return Bytes(encoded.begin() + 1, encoded.end());
}

// --- the log of TPM commands --------------------------------------------------

const std::vector<std::string> generateSequence{
    "StartAuthSession", "CreatePrimary",    "FlushContext", "StartAuthSession", "Create",
    "FlushContext",     "StartAuthSession", "Create",       "FlushContext",     "FlushContext"};
// Each authorised command runs in its own session: StartAuthSession, then the command, then a
// FlushContext of that session. The two flushes that follow the last Sign free the loaded key and
// then the primary, so a sign makes five FlushContext commands in all.
const std::vector<std::string> signSequence{
    "StartAuthSession", "CreatePrimary", "FlushContext", "StartAuthSession", "Load",        "FlushContext",
    "StartAuthSession", "Sign",          "FlushContext", "FlushContext",     "FlushContext"};
// Same shape as signSequence, with ECDH_ZGen in place of Sign.
const std::vector<std::string> ecdhSequence{
    "StartAuthSession", "CreatePrimary", "FlushContext", "StartAuthSession", "Load",        "FlushContext",
    "StartAuthSession", "ECDH_ZGen",     "FlushContext", "FlushContext",     "FlushContext"};
// The load is refused: the session and then the primary are flushed.
const std::vector<std::string> loadRefusedSequence{
    "StartAuthSession", "CreatePrimary", "FlushContext", "StartAuthSession", "Load", "FlushContext", "FlushContext"};
// The load cycle runs once per blob, and the first blob's key and primary are both flushed before
// the second CreatePrimary. The first eight commands are therefore one complete round, and tests
// that stop after the first blob compare against that prefix.
const std::vector<std::string> publicSequence{
    "StartAuthSession", "CreatePrimary",    "FlushContext", "StartAuthSession", "Load",
    "FlushContext",     "FlushContext",     "FlushContext", "StartAuthSession", "CreatePrimary",
    "FlushContext",     "StartAuthSession", "Load",         "FlushContext",     "FlushContext",
    "FlushContext"};

// Every command that takes authorisation carries exactly one session, with
// decrypt and encrypt set. Sign is the exception on the wire: its response
// has no parameter that can be encrypted, so tpm2-tss drops the encrypt bit
// the program asked for (a TPM refuses it there). The session of CreatePrimary is unsalted (there is
// no key yet); every later session is salted with the primary of the moment.
void expectSessionsAsDesigned(const std::vector<std::string>& log) {
    static const std::set<std::string> authorised{"CreatePrimary", "Create", "Load", "Sign", "ECDH_ZGen"};
    std::string primary;
    for (const std::string& line : log) {
        // The command name is the first word of a log line. Lines starting with "init" record how
        // the TCTI was set up and are not TPM commands.
        const std::string name = line.substr(0, line.find(' '));
        if (name == "init") continue;
        SCOPED_TRACE(line);
        if (authorised.contains(name)) {
            EXPECT_EQ(logField(line, "sessions"), "1");
            const unsigned attrs = static_cast<unsigned>(std::stoul(logField(line, "attrs"), nullptr, 16));
            // The mask keeps the two session attribute bits this check is about. Sign must show
            // only 0x20 because tpm2-tss drops its encrypt bit.
            EXPECT_EQ(attrs & 0x60u, name == "Sign" ? 0x20u : 0x60u);
        } else {
            EXPECT_EQ(logField(line, "sessions"), "0");
        }
        // primary holds the handle of the primary currently loaded, and is "" before the first
        // CreatePrimary. The first session must therefore be unsalted, and every later one must
        // name that handle as its tpmKey.
        if (name == "StartAuthSession") {
            if (primary.empty()) {
                EXPECT_EQ(logField(line, "tpmKey"), "40000007");  // TPM_RH_NULL: unsalted
                EXPECT_EQ(logField(line, "salt"), "0");
            } else {
                EXPECT_EQ(logField(line, "tpmKey"), primary);
                EXPECT_EQ(logField(line, "salt"), "68");  // an encrypted ECC point
            }
        }
        if (name == "CreatePrimary") primary = logField(line, "out");
        // Only a flush that succeeded ends the primary. After a failed flush, primary stays set,
        // and any later session is still expected to be salted with it.
        if (name == "FlushContext" && logField(line, "handle") == primary && logField(line, "rc") == "0x0")
            primary.clear();
    }
}

// One swtpm serves the whole suite. TearDown demands that no handle from any run of a test stays
// in it, including the generate run that keys() may make inside that test.
class TpmProcessTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { tpm_ = new Swtpm(); }
    static void TearDownTestSuite() {
        delete tpm_;
        tpm_ = nullptr;
    }
    void TearDown() override { EXPECT_EQ(tpm_->leftovers(), std::vector<std::uint32_t>{}) << "left in the TPM"; }

    // Starts the program once per call, with a request built from op and fields. faults tell the
    // test TCTI which FlushContext or command response to fail.
    static TpmRun run(const std::string& op, json fields = json::object(), const Faults& faults = {}) {
        return runKorvaneTpm(*tpm_, request(op, std::move(fields)), faults);
    }

    // Fresh device keys of this TPM (generated once per test process).
    static const json& keys() {
        // A function-local static: the first test that calls keys() pays for one generate run, and
        // every later test reuses its blobs and points. A failed generate is recorded once and its
        // reply is then reused as it is.
        static const json generated = [] {
            TpmRun r = run("generate");
            EXPECT_EQ(r.exitCode, 0) << r.out;
            return r.reply;
        }();
        return generated;
    }

    // "AA" encodes the single byte 0x00. The tests that verify signatures made with these fields
    // do so over {0x00}.
    static json signFields() { return {{"signKey", keys()["signKey"]}, {"data", "AA"}}; }

    static Swtpm* tpm_;
};

Swtpm* TpmProcessTest::tpm_ = nullptr;

// Checks the error shape: exit code 1, "ok" false, the given code, and a message that starts with
// messagePrefix. ASSERT_TRUE returns only from this helper, so the calling test goes on after a
// reply that is not an object.
void expectError(const TpmRun& r, std::string_view code, std::string_view messagePrefix) {
    EXPECT_EQ(r.exitCode, 1) << r.out;
    ASSERT_TRUE(r.reply.is_object()) << r.out << r.err;
    EXPECT_EQ(r.reply["ok"], false);
    EXPECT_EQ(r.reply["error"]["code"], code) << r.out;
    const std::string message = r.reply["error"]["message"].get<std::string>();
    EXPECT_EQ(message.substr(0, messagePrefix.size()), messagePrefix) << message;
}

TEST_F(TpmProcessTest, GenerateWritesVersionOneBlobsOfTheTwoTemplates) {
    const TpmRun first = run("generate");
    ASSERT_EQ(first.exitCode, 0) << first.out << first.err;
    EXPECT_EQ(first.err, "");
    EXPECT_EQ(commandNames(first.log), generateSequence);
    expectSessionsAsDesigned(first.log);
    // The first log line shows that the program set up its device TCTI with /dev/tpmrm0, which the
    // test TCTI stands in for.
    EXPECT_EQ(first.log.front(), "init conf=/dev/tpmrm0");

    struct Expected {
        const char* blob;
        const char* point;
        TPMA_OBJECT attributes;
        TPM2_ALG_ID scheme;
    };
    // One entry per key template: the blob member, its point member, and the object attributes and
    // scheme the public area must carry.
    for (const Expected& e : {Expected{"signKey", "publicKey", 0x00040072, TPM2_ALG_ECDSA},
                              Expected{"encKey", "encPublicKey", 0x00020072, TPM2_ALG_ECDH}}) {
        SCOPED_TRACE(e.blob);
        const Bytes blob = decode(first.reply[e.blob]);
        const ParsedBlob parsed = parseBlob(blob);
        // Equality here means the generated blob ends exactly at the end of its public area.
        EXPECT_EQ(blob.size(), 3 + parsed.n + parsed.m);
        EXPECT_GT(parsed.n, 0u);
        EXPECT_EQ(parsed.area.type, TPM2_ALG_ECC);
        EXPECT_EQ(parsed.area.nameAlg, TPM2_ALG_SHA256);
        EXPECT_EQ(parsed.area.objectAttributes, e.attributes);
        EXPECT_EQ(parsed.area.parameters.eccDetail.scheme.scheme, e.scheme);
        EXPECT_EQ(parsed.area.parameters.eccDetail.scheme.details.anySig.hashAlg, TPM2_ALG_SHA256);
        EXPECT_EQ(parsed.area.parameters.eccDetail.curveID, TPM2_ECC_NIST_P256);
        EXPECT_EQ(parsed.area.parameters.eccDetail.symmetric.algorithm, TPM2_ALG_NULL);
        EXPECT_EQ(parsed.area.parameters.eccDetail.kdf.scheme, TPM2_ALG_NULL);
        EXPECT_EQ(parsed.area.authPolicy.size, 0);
        const TPMS_ECC_POINT& unique = parsed.area.unique.ecc;
        // Rebuilds x,y from the unique field of the public area. It must equal the point the reply
        // reports and be a valid P-256 point.
        Bytes xy(unique.x.buffer, unique.x.buffer + unique.x.size);
        xy.insert(xy.end(), unique.y.buffer, unique.y.buffer + unique.y.size);
        EXPECT_EQ(pointBytes(first.reply[e.point]), xy);
        EXPECT_NO_THROW(publicKey(xy));
    }

    // A second generate must yield different blobs and points in all four members. Within one run,
    // the two keys must also differ.
    const TpmRun second = run("generate");
    ASSERT_EQ(second.exitCode, 0);
    for (const char* member : {"signKey", "encKey", "publicKey", "encPublicKey"})
        EXPECT_NE(first.reply[member], second.reply[member]) << member;
    EXPECT_NE(first.reply["publicKey"], first.reply["encPublicKey"]);
}

TEST_F(TpmProcessTest, SignatureVerifiesAgainstThePublicKey) {
    // Two payloads, five bytes and 3000 bytes of 0xA5, go through the same command sequence.
    for (const Bytes& data : {Bytes{'h', 'e', 'l', 'l', 'o'}, Bytes(3000, 0xA5)}) {
        const TpmRun r = run("sign", {{"signKey", keys()["signKey"]}, {"data", encode(data)}});
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_EQ(r.err, "");
        const Bytes signature = decode(r.reply["signature"]);
        ASSERT_EQ(signature.size(), 64u);
        EXPECT_TRUE(verifies(pointBytes(keys()["publicKey"]), data, signature));
        // The key-agreement point must reject the same signature, which ties the pass above to the
        // signing key alone.
        EXPECT_FALSE(verifies(pointBytes(keys()["encPublicKey"]), data, signature));
        EXPECT_EQ(commandNames(r.log), signSequence);
        expectSessionsAsDesigned(r.log);
    }
}

TEST_F(TpmProcessTest, EcdhAgreesWithOpenSsl) {
    // A fresh software P-256 key per run serves as the peer. Its private half lets OpenSSL compute
    // Z independently.
    Pkey software(EVP_EC_gen("P-256"), EVP_PKEY_free);
    const Bytes peer = softwarePoint(software.get());
    const TpmRun r = run("ecdh", {{"encKey", keys()["encKey"]}, {"peer", pointJson(peer)}});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    const Bytes z = decode(r.reply["z"]);
    ASSERT_EQ(z.size(), 32u);
    // Z must match what OpenSSL derives from its own private key and the TPM key's public point.
    EXPECT_EQ(z, softwareEcdh(software.get(), pointBytes(keys()["encPublicKey"])));
    EXPECT_EQ(commandNames(r.log), ecdhSequence);
    expectSessionsAsDesigned(r.log);
}

// What the salted sessions protect never crosses to the TPM in the clear:
// not the digest that is signed, not the peer point, not the shared secret.
// (That the session key itself is secret shows in the salt of each session.)
TEST_F(TpmProcessTest, SecretParametersTravelEncrypted) {
    const Bytes data{'p', 'a', 'y', 'l', 'o', 'a', 'd'};
    Bytes digest(32);
    EVP_Digest(data.data(), data.size(), digest.data(), nullptr, EVP_sha256(), nullptr);
    // This variable makes the test TCTI add hex dumps of each command and response to its log
    // lines. They are read back through the cmd and rsp fields.
    const std::vector<std::string> dump{"KORVANE_TEST_TCTI_DUMP=1"};
    const TpmRun sign =
        runKorvaneTpm(*tpm_, request("sign", {{"signKey", keys()["signKey"]}, {"data", encode(data)}}), {}, dump);
    ASSERT_EQ(sign.exitCode, 0) << sign.out;

    Pkey software(EVP_EC_gen("P-256"), EVP_PKEY_free);
    const Bytes peer = softwarePoint(software.get());
    const TpmRun ecdh =
        runKorvaneTpm(*tpm_, request("ecdh", {{"encKey", keys()["encKey"]}, {"peer", pointJson(peer)}}), {}, dump);
    ASSERT_EQ(ecdh.exitCode, 0) << ecdh.out;
    const Bytes z = decode(ecdh.reply["z"]);

    auto traffic = [](const TpmRun& r) {
        std::string all;
        // All command and response hex of one run is joined into one string, so each search below
        // covers the whole conversation.
        for (const std::string& line : r.log) all += logField(line, "cmd") + " " + logField(line, "rsp") + "\n";
        return all;
    };
    const std::string signTraffic = traffic(sign);
    const std::string ecdhTraffic = traffic(ecdh);
    // The dump is there: the key's public area (Load's second parameter) travels in the clear.
    const Bytes publicPoint = pointBytes(keys()["publicKey"]);
    // ASSERT that a value known to travel in the clear is present. Without the dump, every "not
    // found" check below would pass on empty text.
    ASSERT_NE(signTraffic.find(hexOf(Bytes(publicPoint.begin(), publicPoint.begin() + 32))), std::string::npos);
    // digest is the SHA-256 of the payload, the value the signature covers. Its hex must be absent
    // from the sign traffic.
    EXPECT_EQ(signTraffic.find(hexOf(digest)), std::string::npos);
    // The peer's x and y are searched separately, and Z is searched too, in both commands and
    // responses.
    EXPECT_EQ(ecdhTraffic.find(hexOf(Bytes(peer.begin(), peer.begin() + 32))), std::string::npos);
    EXPECT_EQ(ecdhTraffic.find(hexOf(Bytes(peer.begin() + 32, peer.end()))), std::string::npos);
    EXPECT_EQ(ecdhTraffic.find(hexOf(z)), std::string::npos);
}

TEST_F(TpmProcessTest, PublicReturnsTheBlobsOwnPointsInTheGivenOrder) {
    const TpmRun r = run("public", {{"signKey", keys()["signKey"]}, {"encKey", keys()["encKey"]}});
    ASSERT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(r.reply["publicKey"], keys()["publicKey"]);
    EXPECT_EQ(r.reply["encPublicKey"], keys()["encPublicKey"]);
    EXPECT_EQ(commandNames(r.log), publicSequence);
    expectSessionsAsDesigned(r.log);

    // Swapping the blobs swaps the returned points. The reply follows the field each blob was sent
    // in, not the type of key inside it.
    const TpmRun swapped = run("public", {{"signKey", keys()["encKey"]}, {"encKey", keys()["signKey"]}});
    ASSERT_EQ(swapped.exitCode, 0) << swapped.out;
    EXPECT_EQ(swapped.reply["publicKey"], keys()["encPublicKey"]);
    EXPECT_EQ(swapped.reply["encPublicKey"], keys()["publicKey"]);
}

// This TPM loads the key, but it is no ECC key: it and its primary are
// flushed, and the second blob is never looked at.
TEST_F(TpmProcessTest, PublicRefusesALoadableKeyThatIsNotEcc) {
    // A keyed-hash HMAC template with the same attribute value as the signing key. It yields a
    // blob that this TPM loads but that holds no ECC key.
    TPMT_PUBLIC hmac{};
    hmac.type = TPM2_ALG_KEYEDHASH;
    hmac.nameAlg = TPM2_ALG_SHA256;
    hmac.objectAttributes = 0x00040072;
    hmac.parameters.keyedHashDetail.scheme.scheme = TPM2_ALG_HMAC;
    hmac.parameters.keyedHashDetail.scheme.details.hmac.hashAlg = TPM2_ALG_SHA256;
    const TpmRun r = run("public", {{"signKey", encode(tpm_->keyBlob(hmac))}, {"encKey", keys()["encKey"]}});
    expectError(r, "DEVICE_KEY_CORRUPT", "в блобе не ключ ECC");
    EXPECT_EQ(r.reply["error"]["message"], "в блобе не ключ ECC");
    // Eight commands: the first blob is loaded, found not to be ECC, and its key and primary are
    // flushed. encKey is never loaded.
    EXPECT_EQ(commandNames(r.log), std::vector<std::string>(publicSequence.begin(), publicSequence.begin() + 8));
    EXPECT_EQ(r.err, "");
}

TEST_F(TpmProcessTest, StatusAndDestroySendNoCommand) {
    const TpmRun status = run("status");
    // Status reports availability without sending any TPM command.
    EXPECT_EQ(status.out, "{\"available\":true,\"ok\":true,\"secretStore\":\"secret-service\",\"v\":1}\n");
    EXPECT_EQ(commandNames(status.log), std::vector<std::string>{});

    // Destroy accepts blobs that could not be parsed and still sends nothing to the TPM.
    const TpmRun destroy = run("destroy", {{"signKey", encode({1, 2, 3})}, {"encKey", encode({0})}});
    EXPECT_EQ(destroy.out, "{\"ok\":true,\"v\":1}\n");
    EXPECT_EQ(destroy.exitCode, 0);
    EXPECT_EQ(commandNames(destroy.log), std::vector<std::string>{});
}

// Overwrites header bytes 1-2 with n, big-endian, and leaves the rest of the blob as it was. For
// example, n = 1551 = 0x060F gives 0x06 and 0x0F.
Bytes withLength(Bytes blob, std::size_t n) {
    blob[1] = static_cast<std::uint8_t>(n >> 8);
    blob[2] = static_cast<std::uint8_t>(n);
    return blob;
}

TEST_F(TpmProcessTest, MalformedBlobsAreRefusedBeforeAnyTpmCommand) {
    const Bytes good = decode(keys()["signKey"]);
    // The number of bytes after the three-byte header. Claiming all of them as the private part
    // leaves none for the public area.
    const std::size_t remaining = good.size() - 3;
    Bytes version0 = good, version2 = good;
    version0[0] = 0x00;
    version2[0] = 0x02;
    // A header, 1551 claimed private bytes and 200 more. The claimed length fits inside this blob,
    // so the blob's size is not what gets it refused.
    Bytes oversized(3 + 1551 + 200, 0);
    oversized[0] = 0x01;
    const struct {
        const char* name;
        Bytes blob;
    } cases[] = {
        {"one byte", {0x01}},
        {"two bytes", {0x01, 0x00}},
        {"version 0", version0},
        {"version 2", version2},
        {"length claims what remains", withLength(good, remaining)},
        {"length 1551", withLength(oversized, 1551)},
    };
    // Every malformed blob is refused with the corrupt-key code before any command, so the log
    // stays empty.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TpmRun sign = run("sign", {{"signKey", encode(c.blob)}, {"data", "AA"}});
        expectError(sign, "DEVICE_KEY_CORRUPT", "блоб ключа TPM повреждён");
        EXPECT_EQ(commandNames(sign.log), std::vector<std::string>{});
    }
    // A corrupt first blob stops the public request before anything reaches the TPM.
    const TpmRun corruptFirst = run("public", {{"signKey", encode({0x01, 0x00})}, {"encKey", keys()["encKey"]}});
    expectError(corruptFirst, "DEVICE_KEY_CORRUPT", "блоб ключа TPM повреждён");
    EXPECT_EQ(commandNames(corruptFirst.log), std::vector<std::string>{});
    // A corrupt key-agreement blob is read only after the signing key was loaded and flushed.
    const TpmRun pub = run("public", {{"signKey", keys()["signKey"]}, {"encKey", encode({0x01, 0x00})}});
    expectError(pub, "DEVICE_KEY_CORRUPT", "блоб ключа TPM повреждён");
    // Exactly the first blob's full round of eight commands runs before the second blob is read
    // and refused.
    EXPECT_EQ(commandNames(pub.log), std::vector<std::string>(publicSequence.begin(), publicSequence.begin() + 8));
}

TEST_F(TpmProcessTest, TrailingBytesAfterThePublicAreaAreIgnored) {
    Bytes blob = decode(keys()["signKey"]);
    // Four extra bytes after the public area, which the blob reader must ignore.
    blob.insert(blob.end(), {0xDE, 0xAD, 0xBE, 0xEF});
    const TpmRun r = run("sign", {{"signKey", encode(blob)}, {"data", "AA"}});
    ASSERT_EQ(r.exitCode, 0) << r.out;
    // The padded blob still signs, and the signature checks against the original public key.
    EXPECT_TRUE(verifies(pointBytes(keys()["publicKey"]), {0x00}, decode(r.reply["signature"])));
}

TEST_F(TpmProcessTest, KeysThisTpmCannotOpenAreCorrupt) {
    Bytes altered = decode(keys()["signKey"]);
    // Flips one bit at offset 43 of the generated blob, which is 40 bytes into its private part.
    altered[3 + 40] ^= 0x01;  // inside the encrypted sensitive area
    const Bytes good = decode(keys()["signKey"]);
    // Header with n = 0, followed by the good blob's public area copied from offset 3 + n.
    Bytes empty{0x01, 0x00, 0x00};  // n = 0, then the public area
    empty.insert(empty.end(), good.begin() + 3 + static_cast<std::ptrdiff_t>(parseBlob(good).n), good.end());
    std::string foreign;
    {
        // The inner scope destroys the second swtpm once its own leftovers have been checked.
        Swtpm other;  // another TPM, another owner seed
        const TpmRun made = runKorvaneTpm(other, request("generate"));
        ASSERT_EQ(made.exitCode, 0) << made.out;
        foreign = made.reply["signKey"].get<std::string>();
        EXPECT_EQ(other.leftovers(), std::vector<std::uint32_t>{});
    }
    // An empty private part passes the reader; the TPM refuses it at Load.
    for (const std::string& blob : {encode(altered), foreign, encode(empty)}) {
        const TpmRun r = run("sign", {{"signKey", blob}, {"data", "AA"}});
        expectError(r, "DEVICE_KEY_CORRUPT", "ключ не загружается этим TPM: ");
        EXPECT_EQ(commandNames(r.log), loadRefusedSequence);
    }
}

TEST_F(TpmProcessTest, SigningWithTheKeyAgreementKeyFailsInTheSignStep) {
    const TpmRun r = run("sign", {{"signKey", keys()["encKey"]}, {"data", "AA"}});
    // encKey carries the ECDH scheme, so the TPM refuses Sign. The error then carries the prefix
    // of the signing step.
    expectError(r, "TPM_FAILED", "подпись: ");
    EXPECT_EQ(r.err, "");
}

// The test TCTI answers a failing FlushContext with TPM_RC_HANDLE for parameter 1.
std::string flushWarning() { return std::string("korvane-tpm: flush_context: ") + Tss2_RC_Decode(0x18B) + "\n"; }

TEST_F(TpmProcessTest, FailedFinalFlushWarnsOncePerHandleAndTheResultStands) {
    Pkey software(EVP_EC_gen("P-256"), EVP_PKEY_free);
    const json ecdhFields{{"encKey", keys()["encKey"]}, {"peer", pointJson(softwarePoint(software.get()))}};
    const json bothKeys{{"signKey", keys()["signKey"]}, {"encKey", keys()["encKey"]}};
    const struct {
        const char* op;
        json fields;
        const char* failFlush;  // numbers of the FlushContext commands that fail
        long warnings;
        const char* member;
        long flushes;  // FlushContext commands of the operation without faults
    } cases[] = {
        {"sign", signFields(), "5", 1, "signature", 5},         // the primary
        {"sign", signFields(), "4,5", 2, "signature", 5},       // the key, then the primary
        {"ecdh", ecdhFields, "5", 1, "z", 5},                   // the primary
        {"generate", json::object(), "4", 1, "signKey", 4},     // the primary
        // The first blob's primary, then the second blob's key and primary. (swtpm
        // holds three objects at most and has no resource manager to swap them
        // out, so the first blob's key must not stay loaded as well.)
        {"public", bothKeys, "4,7,8", 3, "encPublicKey", 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.op) + " failing flush " + c.failFlush);
        // failFlush counts FlushContext commands from 1 in log order. For sign, #1-#3 are session
        // flushes and #4 and #5 are the key and primary flushes.
        const TpmRun r = run(c.op, c.fields, {.failFlush = c.failFlush, .failCommand = ""});
        EXPECT_EQ(r.exitCode, 0) << r.out;
        EXPECT_EQ(r.reply["ok"], true);
        EXPECT_TRUE(r.reply.contains(c.member)) << r.out;
        std::string expected;
        for (int i = 0; i < c.warnings; ++i) expected += flushWarning();
        EXPECT_EQ(r.err, expected);
        // The teardown flushes each handle once more, silently.
        const auto names = commandNames(r.log);
        // Each failed handle is flushed once more at teardown. For sign with "4,5" that is 5 + 2 =
        // 7 FlushContext commands.
        EXPECT_EQ(std::count(names.begin(), names.end(), "FlushContext"), c.flushes + c.warnings);
        // Checked inside the loop, so each case starts from an empty TPM rather than relying only
        // on TearDown.
        EXPECT_EQ(tpm_->leftovers(), std::vector<std::uint32_t>{});
        // Only a signature can be verified here. For the other operations, the member's presence
        // is the check.
        if (c.op != std::string("sign")) continue;
        EXPECT_TRUE(verifies(pointBytes(keys()["publicKey"]), {0x00}, decode(r.reply["signature"])));
    }
}

TEST_F(TpmProcessTest, FailedSessionFlushFailsItsStepAndTheTeardownCleansUpSilently) {
    Pkey software(EVP_EC_gen("P-256"), EVP_PKEY_free);
    const json ecdhFields{{"encKey", keys()["encKey"]}, {"peer", pointJson(softwarePoint(software.get()))}};
    const struct {
        const char* op;
        json fields;
        const char* failFlush;
        const char* code;
        const char* prefix;
    } cases[] = {
        {"sign", signFields(), "1", "TPM_FAILED", "TPM: "},               // session of CreatePrimary
        {"sign", signFields(), "2", "TPM_FAILED", "загрузка ключа: "},    // session of Load
        {"sign", signFields(), "3", "TPM_FAILED", "подпись: "},           // session of Sign
        {"ecdh", ecdhFields, "3", "TPM_FAILED", "ECDH: "},                // session of ECDH_ZGen
        {"generate", json::object(), "2", "TPM_FAILED", "TPM: "},         // session of the first Create
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.op) + " failing flush " + c.failFlush);
        // A failed session flush fails the step it belongs to, with that step's prefix. There is
        // no stderr warning, and teardown still leaves nothing behind.
        const TpmRun r = run(c.op, c.fields, {.failFlush = c.failFlush, .failCommand = ""});
        expectError(r, c.code, c.prefix);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(tpm_->leftovers(), std::vector<std::uint32_t>{});
    }
}

TEST_F(TpmProcessTest, LoadFailuresAreSortedIntoCorruptKeysAndTpmFailures) {
    const struct {
        const char* rc;
        const char* code;
        const char* prefix;
    } cases[] = {
        {"0x1df", "DEVICE_KEY_CORRUPT", "ключ не загружается этим TPM: "},  // TPM_RC_INTEGRITY, parameter 1
        {"0x2df", "DEVICE_KEY_CORRUPT", "ключ не загружается этим TPM: "},  // TPM_RC_INTEGRITY, parameter 2
        {"0x155", "DEVICE_KEY_CORRUPT", "ключ не загружается этим TPM: "},  // TPM_RC_SENSITIVE
        {"0x1c5", "DEVICE_KEY_CORRUPT", "ключ не загружается этим TPM: "},  // TPM_RC_HIERARCHY, parameter 1
        {"0x98e", "TPM_FAILED", "загрузка ключа: "},                       // TPM_RC_AUTH_FAIL, session 1
        {"0x902", "TPM_FAILED", "загрузка ключа: "},                       // TPM_RC_OBJECT_MEMORY
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rc);
        // failCommand rewrites Load's response code. Whatever the code, the log follows
        // loadRefusedSequence.
        const TpmRun r = run("sign", signFields(), {.failFlush = "", .failCommand = std::string("Load:") + c.rc});
        expectError(r, c.code, c.prefix);
        const std::string message = r.reply["error"]["message"].get<std::string>();
        // After the prefix, the message is exactly Tss2_RC_Decode of the injected response code.
        EXPECT_EQ(message.substr(std::string(c.prefix).size()),
                  Tss2_RC_Decode(static_cast<TSS2_RC>(std::stoul(c.rc, nullptr, 16))));
        EXPECT_EQ(commandNames(r.log), loadRefusedSequence);
        EXPECT_EQ(r.err, "");
    }
    // The primary's flush after a refused load fails as well: one warning, the load's error stands.
    const TpmRun r = run("sign", signFields(), {.failFlush = "3", .failCommand = "Load:0x1df"});
    expectError(r, "DEVICE_KEY_CORRUPT", "ключ не загружается этим TPM: ");
    EXPECT_EQ(r.err, flushWarning());
}

// A TPM whose owner hierarchy has an authorisation value cannot re-create the
// primary: every key operation fails, while the TPM is still there.
TEST(TpmOwnerAuthorisation, KeyOperationsFailWhileStatusStaysAvailable) {
    // A private swtpm: setting an owner authorisation value on the suite's shared TPM would break
    // every other test.
    Swtpm tpm;
    const TpmRun made = runKorvaneTpm(tpm, request("generate"));
    ASSERT_EQ(made.exitCode, 0) << made.out;
    // Set after generate, so the blobs were made while the owner hierarchy needed no authorisation
    // value.
    tpm.setOwnerAuth("owner-password");

    Pkey software(EVP_EC_gen("P-256"), EVP_PKEY_free);
    const json keys = made.reply;
    const std::string requests[] = {
        request("generate"),
        request("public", {{"signKey", keys["signKey"]}, {"encKey", keys["encKey"]}}),
        request("sign", {{"signKey", keys["signKey"]}, {"data", "AA"}}),
        request("ecdh", {{"encKey", keys["encKey"]}, {"peer", pointJson(softwarePoint(software.get()))}}),
    };
    for (const std::string& text : requests) {
        SCOPED_TRACE(text.substr(0, 40));
        const TpmRun r = runKorvaneTpm(tpm, text);
        // Every operation fails at its first step with the "TPM: " prefix.
        expectError(r, "TPM_FAILED", "TPM: ");
        // TPM_RC_BAD_AUTH for session 1: the empty value does not match (no DA for the owner).
        EXPECT_EQ(r.reply["error"]["message"], std::string("TPM: ") + Tss2_RC_Decode(0x9A2));
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(tpm.leftovers(), std::vector<std::uint32_t>{});
    }
    // Status still reports the TPM as available, because it sends no command.
    const TpmRun status = runKorvaneTpm(tpm, request("status"));
    EXPECT_EQ(status.out, "{\"available\":true,\"ok\":true,\"secretStore\":\"secret-service\",\"v\":1}\n");
}

// Without /dev/tpmrm0 the real device TCTI cannot open the TPM. Variables that
// other TPM programs read to pick a device point at a live swtpm here: the
// program must not follow them.
TEST(TpmUnavailable, NoDeviceMeansUnavailableWhateverTheEnvironmentSays) {
    // A private mount namespace needs root, so without root the test is skipped, not failed.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
    Swtpm decoy;
    const std::string tcti = "swtpm:path=" + decoy.socketPath();
    ProcessOptions options;
    // Every variable listed points at the decoy, including the test TCTI's own. TSS2_LOG is at
    // full trace, yet stderr must still stay empty.
    options.env = {"TPM2TOOLS_TCTI=" + tcti,
                   "TCTI=" + tcti,
                   "TSS2_TCTI=" + tcti,
                   "TPM2_PKCS11_TCTI=" + tcti,
                   "KORVANE_TEST_TCTI_SWTPM=" + decoy.socketPath(),
                   "TSS2_LOG=all+trace"};
    // unshare -m starts a new mount namespace. tmpfs over /dev hides /dev/tpmrm0, /dev/null is
    // recreated, and exec "$0" runs the binary, which sh -c assigns to $0.
    const std::vector<std::string> inNamespace{
        "/usr/bin/unshare",
        "-m",
        "/bin/sh",
        "-c",
        "mount --make-rprivate / && mount -t tmpfs tmpfs /dev && mknod -m 666 /dev/null c 1 3 && exec \"$0\"",
        KORVANE_TPM_BINARY};

    options.input = StdinSpec::of(request("status"));
    const ProcessResult status = runProcess(inNamespace, options);
    // Without the device, status still answers ok with exit code 0, but reports the TPM as
    // unavailable.
    EXPECT_EQ(status.out, "{\"available\":false,\"ok\":true,\"secretStore\":\"secret-service\",\"v\":1}\n");
    EXPECT_EQ(status.err, "");
    EXPECT_EQ(status.exitCode, 0);

    options.input = StdinSpec::of(request("sign", {{"signKey", "AQAA"}, {"data", "AA"}}));
    const ProcessResult sign = runProcess(inNamespace, options);
    const json reply = json::parse(sign.out);
    EXPECT_EQ(reply["error"]["code"], "DEVICE_KEY_UNAVAILABLE");
    const std::string message = reply["error"]["message"].get<std::string>();
    // rfind at position 0 tests that the message starts with the prefix.
    EXPECT_EQ(message.rfind("TPM недоступен (device:/dev/tpmrm0): ", 0), 0u) << message;
    EXPECT_EQ(sign.err, "");
    EXPECT_EQ(sign.exitCode, 1);
    // Nothing may be left in the decoy, so the program did not follow the variables to it.
    EXPECT_EQ(decoy.leftovers(), std::vector<std::uint32_t>{});
}

}  // namespace
}  // namespace korvane::testing
