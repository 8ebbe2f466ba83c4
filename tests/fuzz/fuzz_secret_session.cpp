// The transfer session of the Secret Service client, fed what a provider
// sends. The first byte picks the part, the rest is the provider's bytes:
//   0  its Diffie-Hellman public value: finish gives a cipher exactly when
//      the value is a number from 2 to p-2 (p the group's prime), whatever
//      its length up to the prime's; leading zero bytes change nothing, and
//      the cipher decrypts what it encrypted
//   1  a returned secret under a fixed key: the second byte is the IV's
//      length, then the IV, then the ciphertext. Decryption succeeds exactly
//      when the IV has 16 bytes, the ciphertext is whole blocks and its
//      PKCS#7 padding is sound, and then gives the blocks' plain text without
//      the padding; that text encrypted afresh decrypts to itself
//   2  a secret sent over a session set up by two key exchanges: one side's
//      cipher encrypts it, the other side's decrypts it back
// Every failure is a failure of the secret service.

#include "fuzz_require.hpp"
#include "linux/secret_session.hpp"

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

using korvane::fuzz::require;

namespace {

using namespace korvane;
using namespace korvane::linux_backend;
using namespace korvane::linux_backend::secret_session;

using Bytes = std::span<const std::uint8_t>;

struct BnFree {
    void operator()(BIGNUM* number) const noexcept { BN_free(number); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* context) const noexcept { EVP_CIPHER_CTX_free(context); }
};

constexpr std::string_view fixedText = "a secret of the transfer session";

template <typename T>
T value(StoreResult<T> outcome) {
    require(outcome.has_value());
    return std::move(*outcome);
}

WipedArray<keyLength> fixedKey() {
    WipedArray<keyLength> key;
    for (std::size_t i = 0; i < key.size(); ++i) key.data()[i] = static_cast<std::uint8_t>(i * 17 + 3);
    return key;
}

// Two key exchanges that set up one session between them, and a cipher with
// a fixed key; made once per run, since every part only reads them.
struct Sessions {
    KeyExchange ours = value(KeyExchange::start());
    KeyExchange theirs = value(KeyExchange::start());
    TransferCipher oursToTheirs = value(ours.finish(theirs.publicValue()));
    TransferCipher theirsToOurs = value(theirs.finish(ours.publicValue()));
    TransferCipher fixed{fixedKey()};
};

const Sessions& sessions() {
    static const Sessions made;
    return made;
}

template <typename T>
void requireServiceFailure(const StoreResult<T>& outcome) {
    require(!outcome && outcome.error().kind == StoreFailureKind::serviceFailed);
}

bool sameBytes(Bytes a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), reinterpret_cast<const std::uint8_t*>(b.data()));
}

// What `to` decrypts of `plain` encrypted by `from`.
void requireRoundTrip(const TransferCipher& from, const TransferCipher& to, std::string_view plain) {
    const auto sent = value(from.encrypt(plain));
    require(sent.iv.size() == ivLength);
    require(sent.ciphertext.size() == (plain.size() / 16 + 1) * 16);
    const auto received = value(to.decrypt(sent.iv, sent.ciphertext));
    require(sameBytes(received, plain));
}

void peerPublicValue(Bytes peer) {
    const auto cipher = sessions().ours.finish(peer);

    bool inGroup = false;
    std::vector<std::uint8_t> otherForm;
    if (!peer.empty() && peer.size() <= primeLength) {
        const BnPtr number(BN_bin2bn(peer.data(), static_cast<int>(peer.size()), nullptr));
        const BnPtr prime(BN_get_rfc2409_prime_1024(nullptr));
        const BnPtr largest(BN_dup(prime.get()));
        require(number && prime && largest && BN_sub_word(largest.get(), 2) == 1);
        inGroup = BN_cmp(number.get(), BN_value_one()) > 0 && BN_cmp(number.get(), largest.get()) <= 0;
        // The same number padded to the prime's length, or without its
        // leading zero bytes when it already has that length.
        otherForm.resize(peer.size() == primeLength ? static_cast<std::size_t>(BN_num_bytes(number.get()))
                                                    : primeLength);
        require(BN_bn2binpad(number.get(), otherForm.data(), static_cast<int>(otherForm.size())) ==
                static_cast<int>(otherForm.size()));
    }
    if (!inGroup) {
        requireServiceFailure(cipher);
        return;
    }
    require(cipher.has_value());
    requireRoundTrip(*cipher, *cipher, fixedText);
    if (otherForm.empty()) return;
    const auto sameNumber = sessions().ours.finish(otherForm);
    require(sameNumber.has_value());
    requireRoundTrip(*cipher, *sameNumber, fixedText);
}

// The blocks decrypted under the fixed key without removing any padding.
std::vector<std::uint8_t> rawBlocks(Bytes iv, Bytes ciphertext) {
    const WipedArray<keyLength> key = fixedKey();
    const std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> context(EVP_CIPHER_CTX_new());
    std::vector<std::uint8_t> plain(ciphertext.size());
    int written = 0;
    require(context && EVP_DecryptInit_ex2(context.get(), EVP_aes_128_cbc(), key.data(), iv.data(), nullptr) == 1 &&
            EVP_CIPHER_CTX_set_padding(context.get(), 0) == 1 &&
            EVP_DecryptUpdate(context.get(), plain.data(), &written, ciphertext.data(),
                              static_cast<int>(ciphertext.size())) == 1 &&
            static_cast<std::size_t>(written) == ciphertext.size());
    return plain;
}

void returnedSecret(Bytes input) {
    if (input.empty()) return;
    const std::size_t ivSize = std::min<std::size_t>(input[0], input.size() - 1);
    const Bytes iv = input.subspan(1, ivSize);
    const Bytes ciphertext = input.subspan(1 + ivSize);
    const TransferCipher& cipher = sessions().fixed;
    const auto plain = cipher.decrypt(iv, ciphertext);

    if (iv.size() != ivLength || ciphertext.empty() || ciphertext.size() % 16 != 0) {
        requireServiceFailure(plain);
        return;
    }
    const auto blocks = rawBlocks(iv, ciphertext);
    const std::uint8_t padding = blocks.back();
    const bool soundPadding =
        padding >= 1 && padding <= 16 &&
        std::all_of(blocks.end() - padding, blocks.end(), [&](std::uint8_t b) { return b == padding; });
    if (!soundPadding) {
        requireServiceFailure(plain);
        return;
    }
    require(plain.has_value());
    require(plain->size() == blocks.size() - std::size_t{padding} &&
            std::equal(plain->begin(), plain->end(), blocks.begin()));
    const std::string_view text(reinterpret_cast<const char*>(plain->data()), plain->size());
    requireRoundTrip(cipher, cipher, text);
}

void sessionRoundTrip(Bytes input) {
    const std::string_view plain(reinterpret_cast<const char*>(input.data()), input.size());
    requireRoundTrip(sessions().oursToTheirs, sessions().theirsToOurs, plain);
    requireRoundTrip(sessions().theirsToOurs, sessions().oursToTheirs, plain);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const Bytes rest(data + 1, size - 1);
    switch (data[0] % 3) {
        case 0: peerPublicValue(rest); break;
        case 1: returnedSecret(rest); break;
        default: sessionRoundTrip(rest); break;
    }
    return 0;
}
