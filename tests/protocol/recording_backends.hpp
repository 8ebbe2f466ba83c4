/*
 * Supplies fake device-key and secret-store backends for protocol tests. recordingBackends fills a
 * Backends value with two openers; each opener bumps an open counter in a shared BackendLog and
 * then either fails with that log's canned opener error or returns a recording backend bound to
 * the same log. Each backend operation appends an entry to calls, copies any key or byte arguments
 * into the last-seen buffers, then returns operationError if it is set and a fixed answer
 * otherwise. Destroying a backend bumps its release counter. The log is held by reference
 * everywhere, so it must outlive the Backends and every backend opened from it.
 */
#pragma once

// Test backends that record which opener ran, what each operation received
// and whether the backend was released, and answer with canned results.

#include "protocol/backends.hpp"

#include <string>
#include <vector>

namespace korvane::testing {

struct BackendLog {
    int deviceOpens = 0;
    int storeOpens = 0;
    int deviceReleases = 0;
    int storeReleases = 0;
    // Device operations log a bare word (generate, public, sign, ecdh, destroy); store operations
    // log load, store or remove, a space and the name, and store appends = and the value, so
    // storeSecret("dev:agentToken", "v") logs "store dev:agentToken=v".
    std::vector<std::string> calls;  // "sign", "secretSet dev:agentToken=v", ...
    // Overwritten by each call that takes them, so they hold only the latest arguments: lastBlob1
    // the first key blob, lastBlob2 the encryption key of two-key calls, lastBytes the digest or
    // peer point.
    SecureBytes lastBlob1, lastBlob2, lastBytes;

    // Canned answers.
    std::optional<HelperError> openDeviceError;
    std::optional<HelperError> openStoreError;
    // One switch shared by every operation of both backends: when set, an operation still logs
    // itself and records its arguments, then returns this error.
    std::optional<HelperError> operationError;
    Secret32 sharedSecret;
    // Returned unchanged by loadSecret; left empty, a load reports the empty optional.
    std::optional<SecureString> storedValue;
};

class RecordingDeviceKeys final : public DeviceKeyBackend {
public:
    explicit RecordingDeviceKeys(BackendLog& log) : log_(log) {}
    ~RecordingDeviceKeys() override { ++log_.deviceReleases; }

    Result<GeneratedDeviceKeys> generateDeviceKeys() override {
        log_.calls.push_back("generate");
        if (log_.operationError) return std::unexpected(*log_.operationError);
        GeneratedDeviceKeys keys;
        keys.signKey = {1, 2, 3};
        keys.encKey = {4, 5};
        // Single marker bytes at opposite ends keep the two public keys distinct from each other.
        keys.publicKey.bytes[0] = 0xff;
        keys.encPublicKey.bytes[63] = 0x01;
        return keys;
    }
    Result<PublicKeys> readPublicKeys(ByteView signKey, ByteView encKey) override {
        log_.calls.push_back("public");
        // Arguments are recorded before the error check, so a failing call still shows what it
        // received.
        log_.lastBlob1.assign(signKey.begin(), signKey.end());
        log_.lastBlob2.assign(encKey.begin(), encKey.end());
        if (log_.operationError) return std::unexpected(*log_.operationError);
        PublicKeys keys;
        keys.publicKey.bytes[31] = 1;
        keys.encPublicKey.bytes[31] = 2;
        return keys;
    }
    Result<Signature64> signDigest(ByteView signKey, std::span<const std::uint8_t, 32> digest) override {
        log_.calls.push_back("sign");
        log_.lastBlob1.assign(signKey.begin(), signKey.end());
        log_.lastBytes.assign(digest.begin(), digest.end());
        if (log_.operationError) return std::unexpected(*log_.operationError);
        Signature64 sig;
        // Bytes 0, 1, ..., 63 in order, a pattern a test can recognize in the reply.
        for (std::size_t i = 0; i < 64; ++i) sig.bytes[i] = static_cast<std::uint8_t>(i);
        return sig;
    }
    Result<Secret32> computeSharedSecret(ByteView encKey, std::span<const std::uint8_t, 64> peer) override {
        log_.calls.push_back("ecdh");
        log_.lastBlob1.assign(encKey.begin(), encKey.end());
        log_.lastBytes.assign(peer.begin(), peer.end());
        if (log_.operationError) return std::unexpected(*log_.operationError);
        return log_.sharedSecret;
    }
    Result<void> destroyDeviceKeys(ByteView signKey, ByteView encKey) override {
        log_.calls.push_back("destroy");
        log_.lastBlob1.assign(signKey.begin(), signKey.end());
        log_.lastBlob2.assign(encKey.begin(), encKey.end());
        if (log_.operationError) return std::unexpected(*log_.operationError);
        return {};
    }

private:
    BackendLog& log_;
};

class RecordingStore final : public SecretStorage {
public:
    explicit RecordingStore(BackendLog& log) : log_(log) {}
    ~RecordingStore() override { ++log_.storeReleases; }

    Result<std::optional<SecureString>> loadSecret(std::string_view name) override {
        log_.calls.push_back("load " + std::string(name));
        if (log_.operationError) return std::unexpected(*log_.operationError);
        return log_.storedValue;
    }
    Result<void> storeSecret(std::string_view name, std::string_view value) override {
        log_.calls.push_back("store " + std::string(name) + "=" + std::string(value));
        if (log_.operationError) return std::unexpected(*log_.operationError);
        return {};
    }
    Result<void> removeSecret(std::string_view name) override {
        log_.calls.push_back("remove " + std::string(name));
        if (log_.operationError) return std::unexpected(*log_.operationError);
        return {};
    }

private:
    BackendLog& log_;
};

inline Backends recordingBackends(BackendLog& log) {
    Backends backends;
    // The opener counts the attempt before checking openDeviceError, so a refused open still
    // raises deviceOpens.
    backends.openDeviceKeys = [&log]() -> Result<std::unique_ptr<DeviceKeyBackend>> {
        ++log.deviceOpens;
        if (log.openDeviceError) return std::unexpected(*log.openDeviceError);
        return std::make_unique<RecordingDeviceKeys>(log);
    };
    backends.openSecretStorage = [&log]() -> Result<std::unique_ptr<SecretStorage>> {
        ++log.storeOpens;
        if (log.openStoreError) return std::unexpected(*log.openStoreError);
        return std::make_unique<RecordingStore>(log);
    };
    backends.storeKind = "secret-service";
    return backends;
}

}  // namespace korvane::testing
