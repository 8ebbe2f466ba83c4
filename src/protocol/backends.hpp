#pragma once

#include "core/helper_error.hpp"
#include "core/secure.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace korvane {

using ByteView = std::span<const std::uint8_t>;

// The result of `generateDeviceKeys`: two opaque key blobs and their public points.
struct GeneratedDeviceKeys {
    SecureBytes signKey;
    SecureBytes encKey;
    Point64 publicKey;
    Point64 encPublicKey;
};

struct PublicKeys {
    Point64 publicKey;
    Point64 encPublicKey;
};

// Device keys held in hardware. Destroying the object ends its use (for the
// TPM: the context is closed and finalised).
class DeviceKeyBackend {
public:
    virtual ~DeviceKeyBackend() = default;
    virtual Result<GeneratedDeviceKeys> generateDeviceKeys() = 0;
    virtual Result<PublicKeys> readPublicKeys(ByteView signKey, ByteView encKey) = 0;
    virtual Result<Signature64> signDigest(ByteView signKey, std::span<const std::uint8_t, 32> digest) = 0;
    virtual Result<Secret32> computeSharedSecret(ByteView encKey, std::span<const std::uint8_t, 64> peer) = 0;
    virtual Result<void> destroyDeviceKeys(ByteView signKey, ByteView encKey) = 0;
};

// Secrets in the operating system's secure storage, keyed by validated secret names.
class SecretStorage {
public:
    virtual ~SecretStorage() = default;
    virtual Result<std::optional<SecureString>> loadSecret(std::string_view name) = 0;
    virtual Result<void> storeSecret(std::string_view name, std::string_view value) = 0;
    virtual Result<void> removeSecret(std::string_view name) = 0;
};

// The lazily opened backends of one run.
struct Backends {
    std::function<Result<std::unique_ptr<DeviceKeyBackend>>()> openDeviceKeys;
    std::function<Result<std::unique_ptr<SecretStorage>>()> openSecretStorage;
    std::string_view storeKind = "secret-service";
};

}  // namespace korvane
