/*
 * Carries out the client side of the Secret Service transfer session with libcrypto.
 * KeyExchange::start builds the group through groupKey, generates a key pair in it and exports our
 * public value padded to primeLength. finish turns the service's public value into a key of the
 * same group, derives the zero-padded shared value and runs HKDF-SHA256 over it to a keyLength key
 * that TransferCipher holds. encrypt and decrypt then use that key for AES-128-CBC with PKCS#7
 * padding, and every failure comes back as serviceFailed with a short description.
 */
#include "linux/secret_session.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/dh.h>
#include <openssl/err.h>
#include <openssl/kdf.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>

#include <climits>
#include <string>

namespace korvane::linux_backend::secret_session {

namespace {

// libcrypto's own error queue says nothing the reply could use; it is cleared
// so that nothing of this session is left in it.
std::unexpected<StoreFailure> failed(std::string description) {
    ERR_clear_error();
    return std::unexpected(StoreFailure{StoreFailureKind::serviceFailed, std::move(description)});
}

// The group (RFC 2409's 1024-bit prime, generator 2), with the public value
// when one is given.
StoreResult<PkeyPtr> groupKey(const BIGNUM* publicValue) {
    // BN_get_rfc2409_prime_1024 allocates a new BIGNUM when given nullptr; the owning pointers
    // free prime, generator and builder on every return path.
    BnPtr prime(BN_get_rfc2409_prime_1024(nullptr));
    BnPtr generator(BN_new());
    ParamBuildPtr build(OSSL_PARAM_BLD_new());
    // One chained check: the first allocation or push that fails short-circuits into the same
    // failure. The public value is pushed only when given, so the result is either the bare group
    // or a peer key.
    if (!prime || !generator || !build || BN_set_word(generator.get(), 2) != 1 ||
        OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_FFC_P, prime.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_FFC_G, generator.get()) != 1 ||
        (publicValue && OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_PUB_KEY, publicValue) != 1)) {
        return failed("cannot set up the Diffie-Hellman group");
    }
    ParamPtr params(OSSL_PARAM_BLD_to_param(build.get()));
    PkeyCtxPtr context(EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr));
    EVP_PKEY* key = nullptr;
    // With EVP_PKEY_KEY_PARAMETERS the key holds only p and g and serves as the template for key
    // generation; with EVP_PKEY_PUBLIC_KEY it is the peer key used for derivation.
    if (!params || !context || EVP_PKEY_fromdata_init(context.get()) != 1 ||
        EVP_PKEY_fromdata(context.get(), &key, publicValue ? EVP_PKEY_PUBLIC_KEY : EVP_PKEY_KEY_PARAMETERS,
                          params.get()) != 1) {
        // The group parameters are the same in both cases, so a failure with a public value is
        // reported as the service's value.
        return failed(publicValue ? "the secret service sent an unusable public value"
                                  : "cannot set up the Diffie-Hellman group");
    }
    // key stays null on every failure path above and is owned by the PkeyPtr from here on.
    return PkeyPtr(key);
}

}  // namespace

StoreResult<KeyExchange> KeyExchange::start() {
    auto group = groupKey(nullptr);
    if (!group) return std::unexpected(group.error());
    // Generation starts from the parameter-only key, so the new pair lies in the RFC 2409 group.
    PkeyCtxPtr context(EVP_PKEY_CTX_new_from_pkey(nullptr, group->get(), nullptr));
    EVP_PKEY* generated = nullptr;
    if (!context || EVP_PKEY_keygen_init(context.get()) != 1 || EVP_PKEY_generate(context.get(), &generated) != 1)
        return failed("cannot generate the Diffie-Hellman key pair");
    PkeyPtr key(generated);
    BIGNUM* rawPublic = nullptr;
    // EVP_PKEY_get_bn_param allocates a new BIGNUM, which publicNumber then frees.
    if (EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, &rawPublic) != 1)
        return failed("cannot read our Diffie-Hellman public value");
    BnPtr publicNumber(rawPublic);
    // BN_bn2binpad left-pads with zeros to exactly primeLength bytes and returns that length, or
    // -1 if the number does not fit; e.g. a public value with 127 significant bytes gets one
    // leading zero byte.
    std::vector<std::uint8_t> publicValue(primeLength);
    if (BN_bn2binpad(publicNumber.get(), publicValue.data(), static_cast<int>(publicValue.size())) !=
        static_cast<int>(primeLength)) {
        return failed("cannot encode our Diffie-Hellman public value");
    }
    return KeyExchange(std::move(key), std::move(publicValue));
}

StoreResult<TransferCipher> KeyExchange::finish(std::span<const std::uint8_t> peerPublic) const {
    // Empty values and values longer than the prime are refused before parsing; e.g. 127 bytes
    // passes, since a value sent without its leading zero byte is shorter than 128.
    if (peerPublic.empty() || peerPublic.size() > primeLength)
        return failed("the secret service sent a public value of " + std::to_string(peerPublic.size()) + " bytes");
    BnPtr peerNumber(BN_bin2bn(peerPublic.data(), static_cast<int>(peerPublic.size()), nullptr));
    if (!peerNumber) return failed("cannot read the secret service's public value");
    // The peer key is built in the same group as ours, which EVP_PKEY_derive_set_peer_ex requires.
    auto peer = groupKey(peerNumber.get());
    if (!peer) return std::unexpected(peer.error());

    // The shared value keeps its leading zero bytes: the Secret Service API
    // feeds HKDF the full prime length, as the service does.
    PkeyCtxPtr derive(EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr));
    // Padding is switched on before deriving; without it, a shared value whose top byte is zero
    // (about one in 256) would come out 127 bytes long and give a different HKDF key than the
    // service's.
    if (!derive || EVP_PKEY_derive_init(derive.get()) != 1 || EVP_PKEY_CTX_set_dh_pad(derive.get(), 1) != 1)
        return failed("cannot set up the Diffie-Hellman derivation");
    // The last argument 1 makes libcrypto validate the peer key against the group, so values such
    // as 1 or p-1 are refused here.
    if (EVP_PKEY_derive_set_peer_ex(derive.get(), peer->get(), 1) != 1)
        return failed("the secret service sent a public value outside the group");
    SecureBytes shared(primeLength);
    std::size_t sharedLength = shared.size();
    // The length check confirms that the padding took effect: anything but 128 bytes fails.
    if (EVP_PKEY_derive(derive.get(), shared.data(), &sharedLength) != 1 || sharedLength != primeLength)
        return failed("cannot derive the Diffie-Hellman shared value");

    // If the fetch fails, kdfContext stays null and the check after deriving reports it.
    KdfPtr kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
    KdfCtxPtr kdfContext(kdf ? EVP_KDF_CTX_new(kdf.get()) : nullptr);
    // The digest name lives in a writable array because OSSL_PARAM_construct_utf8_string takes a
    // non-const char*; length 0 lets libcrypto measure it. No salt or info parameter is set.
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, shared.data(), shared.size()),
        OSSL_PARAM_construct_end(),
    };
    // HKDF fills exactly keyLength bytes, and TransferCipher keeps its own copy of them.
    WipedArray<keyLength> key;
    if (!kdfContext || EVP_KDF_derive(kdfContext.get(), key.data(), key.size(), params) != 1)
        return failed("cannot derive the transfer key");
    return TransferCipher(key);
}

StoreResult<EncryptedSecret> TransferCipher::encrypt(std::string_view plain) const {
    // The bound keeps both plain.size() and the buffer size (one block more) within int, which
    // EVP_EncryptUpdate takes as lengths.
    if (plain.size() > static_cast<std::size_t>(INT_MAX) - ivLength) return failed("the secret is too long to send");
    EncryptedSecret out;
    // A fresh IV is drawn on every call, so encrypting the same value twice gives different
    // ciphertexts.
    out.iv.resize(ivLength);
    if (RAND_bytes(out.iv.data(), static_cast<int>(out.iv.size())) != 1)
        return failed("cannot draw a random initialisation vector");
    CipherCtxPtr context(EVP_CIPHER_CTX_new());
    // PKCS#7 adds 1 to 16 bytes, so one extra block of room suffices; e.g. 20 bytes of text give
    // 32 bytes of ciphertext, and 16 bytes give 32 as well.
    out.ciphertext.resize(plain.size() + ivLength);
    int written = 0;
    int last = 0;
    // An empty plaintext skips the update; Final then writes one full 16-byte padding block at
    // offset 0.
    if (!context || EVP_EncryptInit_ex2(context.get(), EVP_aes_128_cbc(), key_.data(), out.iv.data(), nullptr) != 1 ||
        (!plain.empty() && EVP_EncryptUpdate(context.get(), out.ciphertext.data(), &written,
                                             reinterpret_cast<const unsigned char*>(plain.data()),
                                             static_cast<int>(plain.size())) != 1) ||
        EVP_EncryptFinal_ex(context.get(), out.ciphertext.data() + written, &last) != 1) {
        return failed("cannot encrypt the secret for the transfer session");
    }
    // The buffer is trimmed to what update and final wrote together.
    out.ciphertext.resize(static_cast<std::size_t>(written) + static_cast<std::size_t>(last));
    return out;
}

StoreResult<SecureBytes> TransferCipher::decrypt(std::span<const std::uint8_t> iv,
                                                 std::span<const std::uint8_t> ciphertext) const {
    if (iv.size() != ivLength) return failed("an initialisation vector of " + std::to_string(iv.size()) + " bytes");
    // Only non-empty whole 16-byte blocks are decrypted; e.g. 48 bytes passes, while 40 fails
    // before libcrypto is called.
    if (ciphertext.empty() || ciphertext.size() % 16 != 0 ||
        ciphertext.size() > static_cast<std::size_t>(INT_MAX) - ivLength) {
        return failed(std::to_string(ciphertext.size()) + " bytes, not whole AES blocks");
    }
    CipherCtxPtr context(EVP_CIPHER_CTX_new());
    // EVP_DecryptUpdate may write up to the input length plus one block, hence the extra room;
    // padding removal then shortens the result.
    SecureBytes plain(ciphertext.size() + ivLength);
    int written = 0;
    int last = 0;
    if (!context || EVP_DecryptInit_ex2(context.get(), EVP_aes_128_cbc(), key_.data(), iv.data(), nullptr) != 1 ||
        EVP_DecryptUpdate(context.get(), plain.data(), &written, ciphertext.data(),
                          static_cast<int>(ciphertext.size())) != 1 ||
        EVP_DecryptFinal_ex(context.get(), plain.data() + written, &last) != 1) {
        // Final's padding check is where a wrong key surfaces, so one message names both causes.
        return failed("wrong key or padding");
    }
    plain.resize(static_cast<std::size_t>(written) + static_cast<std::size_t>(last));
    return plain;
}

}  // namespace korvane::linux_backend::secret_session
