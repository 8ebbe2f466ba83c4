#pragma once

// The client's half of the Secret Service transfer session
// "dh-ietf1024-sha256-aes128-cbc-pkcs7": Diffie-Hellman over the 1024-bit MODP
// group of RFC 2409 (Oakley group 2, generator 2), HKDF-SHA-256 (no salt, no
// info) from the shared value to a 16-byte key, AES-128-CBC with PKCS#7
// padding and a fresh random 16-byte IV for every secret sent. All of it is
// libcrypto's work.

#include "crypto/libcrypto_owners.hpp"
#include "linux/store_failure.hpp"
#include "core/secure.hpp"

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace korvane::linux_backend::secret_session {

// The algorithm of the session as the Secret Service names it.
inline constexpr std::string_view transferAlgorithm = "dh-ietf1024-sha256-aes128-cbc-pkcs7";

// Length of the group's prime, of both public values as we send them and of
// the shared value that goes into HKDF (leading zero bytes kept).
inline constexpr std::size_t primeLength = 128;
inline constexpr std::size_t keyLength = 16;
inline constexpr std::size_t ivLength = 16;

// What travels in a secret structure besides the session path and the
// content type.
struct EncryptedSecret {
    std::vector<std::uint8_t> iv;
    std::vector<std::uint8_t> ciphertext;
};

// The session key, once both sides have their public values.
class TransferCipher {
public:
    explicit TransferCipher(const WipedArray<keyLength>& key) : key_(key) {}

    StoreResult<EncryptedSecret> encrypt(std::string_view plain) const;
    // Fails unless the IV has 16 bytes, the ciphertext is whole blocks and the
    // padding is sound; the failure describes only what was wrong.
    StoreResult<SecureBytes> decrypt(std::span<const std::uint8_t> iv, std::span<const std::uint8_t> ciphertext) const;

private:
    WipedArray<keyLength> key_;
};

// Our key pair for one session.
class KeyExchange {
public:
    static StoreResult<KeyExchange> start();

    // Our public value, big-endian, padded to the prime's length.
    const std::vector<std::uint8_t>& publicValue() const noexcept { return public_; }

    // Derives the session key from the service's public value (big-endian, any
    // length up to the prime's); fails when it is not a valid group element.
    StoreResult<TransferCipher> finish(std::span<const std::uint8_t> peerPublic) const;

private:
    KeyExchange(PkeyPtr key, std::vector<std::uint8_t> publicValue)
        : key_(std::move(key)), public_(std::move(publicValue)) {}

    PkeyPtr key_;
    std::vector<std::uint8_t> public_;
};

}  // namespace korvane::linux_backend::secret_session
