// The operations on existing device keys: load, public points, sign, ECDH.

#include "linux/tpm_device_keys.hpp"

#include <algorithm>
#include <cstring>
#include <functional>

namespace korvane::linux_backend {

// Maps a load failure to deviceKeyCorrupt when the TPM's own response code says it refused this
// key material. Any other failure, including one without a response code, becomes the generic load
// failure.
HelperError classifyLoadError(const TpmError& error) {
    const std::string text = tpmErrorText(error);
    if (error.rc) {
        const TSS2_RC rc = *error.rc;
        bool refused = false;
        // Bit 0x80 clear marks a TPM 2.0 format-zero code. In that format only TPM_RC_SENSITIVE
        // counts, and only with the warning and vendor bits in 0xC00 clear.
        if ((rc & 0x80) == 0) {
            refused = (rc & 0xC00) == 0 && (rc & 0x7F) == 0x55;  // TPM_RC_SENSITIVE
        } else {
            // Format-one codes hold the error number in the low six bits, so these cases match
            // whichever parameter, handle or session was refused.
            switch (rc & 0x3F) {
                case 0x01:  // TPM_RC_ASYMMETRIC
                case 0x05:  // TPM_RC_HIERARCHY
                case 0x15:  // TPM_RC_SIZE
                case 0x1C:  // TPM_RC_KEY
                case 0x1F:  // TPM_RC_INTEGRITY
                    refused = true;
                    break;
                default: break;
            }
        }
        if (refused)
            return HelperError{code::deviceKeyCorrupt, fillTemplate("ключ не загружается этим TPM: {}", {text})};
    }
    return tpmFailure("загрузка ключа", error);
}

Result<WipedArray<32>> padCoordinate(ByteView value) {
    if (value.size() > 32) {
        return fail(code::tpmFailed,
                    fillTemplate("значение длиной {} байт вместо {}", {std::to_string(value.size()), "32"}));
    }
    WipedArray<32> out;
    std::ranges::copy(value, out.data() + (32 - value.size()));
    return out;
}

// X fills bytes 0..31 and Y fills bytes 32..63. The first coordinate that is too long ends the
// build with its error.
Result<Point64> padCoordinates(ByteView x, ByteView y) {
    auto px = padCoordinate(x);
    if (!px) return std::unexpected(px.error());
    auto py = padCoordinate(y);
    if (!py) return std::unexpected(py.error());
    Point64 point;
    std::copy_n(px->data(), 32, point.data());
    std::copy_n(py->data(), 32, point.data() + 32);
    return point;
}

// R and S become the 64-byte R || S, each padded like a coordinate.
Result<Signature64> signatureValue(const TPMT_SIGNATURE& signature) {
    if (signature.sigAlg != TPM2_ALG_ECDSA) return fail(code::tpmFailed, "TPM вернул подпись не ECDSA");
    const TPMS_SIGNATURE_ECC& ecdsa = signature.signature.ecdsa;
    return padCoordinates(ByteView(ecdsa.signatureR.buffer, ecdsa.signatureR.size),
                          ByteView(ecdsa.signatureS.buffer, ecdsa.signatureS.size));
}

Result<void> checkNonZeroSharedSecret(const Secret32& secret) {
    if (std::ranges::all_of(secret.bytes, [](std::uint8_t b) { return b == 0; }))
        return fail(code::tpmFailed, "нулевой общий секрет");
    return {};
}

Result<Secret32> sharedSecretValue(const TPM2B_ECC_POINT& point) {
    // Z is the X coordinate of the product point alone; Y is dropped.
    Result<Secret32> secret = padCoordinate(ByteView(point.point.x.buffer, point.point.x.size));
    if (!secret) return secret;
    // An all-zero secret never leaves the backend, so it never reaches a reply.
    if (Result<void> nonZero = checkNonZeroSharedSecret(*secret); !nonZero) return std::unexpected(nonZero.error());
    return secret;
}

// Loads the blob under a freshly recreated primary inside a command session. On success the
// LoadedKey owns both handles, so both are flushed when it goes away, and it carries the blob's
// public area.
Result<TpmDeviceKeys::LoadedKey> TpmDeviceKeys::loadDeviceKey(ByteView blob) {
    Result<ParsedKeyBlob> parsed = parseKeyBlob(blob);
    if (!parsed) return std::unexpected(parsed.error());
    // From here on the primary is flushed when a failure leaves this function.
    Result<HeldObject> primary = recreatePrimary();
    if (!primary) return std::unexpected(primary.error());
    TpmResult<ESYS_TR> key = runInSession<ESYS_TR, TpmError>(
        primary->get(),
        [&](ESYS_TR commandSession) -> TpmResult<ESYS_TR> {
            // The private part is moved into a wiping buffer and the parsed copy is wiped at once,
            // so only one copy lives while Esys_Load runs.
            Wiped<TPM2B_PRIVATE> inPrivate;
            inPrivate->size = static_cast<UINT16>(parsed->privatePart.size());
            std::copy(parsed->privatePart.begin(), parsed->privatePart.end(), inPrivate->buffer);
            wipe(parsed->privatePart);
            Wiped<TPM2B_PUBLIC> inPublic;
            inPublic->publicArea = parsed->publicArea.value;
            ESYS_TR loaded = ESYS_TR_NONE;
            TSS2_RC rc = Esys_Load(esys_, primary->get(), commandSession, ESYS_TR_NONE, ESYS_TR_NONE, &inPrivate.value,
                                   &inPublic.value, &loaded);
            if (rc != TSS2_RC_SUCCESS) return std::unexpected(TpmError::fromRc(rc));
            track(loaded);
            return loaded;
        },
        std::identity{});
    // The private part is gone whether or not the session could be started.
    wipe(parsed->privatePart);
    // Failures of the session start and of Esys_Load are classified alike.
    if (!key) return std::unexpected(classifyLoadError(key.error()));
    return LoadedKey{std::move(*primary), HeldObject(*this, *key), parsed->publicArea};
}

Result<Point64> TpmDeviceKeys::readOnePublicKey(ByteView blob) {
    Result<LoadedKey> loaded = loadDeviceKey(blob);
    if (!loaded) return std::unexpected(loaded.error());
    // The point is the blob's own; the load only shows that this TPM accepts the key.
    // The key and the primary are flushed on return, before the next blob is loaded.
    return publicPoint(loaded->publicArea.value);
}

// The signing blob is loaded and released before the encryption blob. A failure on the first
// returns before the second is touched.
Result<PublicKeys> TpmDeviceKeys::readPublicKeys(ByteView signKey, ByteView encKey) {
    Result<Point64> signing = readOnePublicKey(signKey);
    if (!signing) return std::unexpected(signing.error());
    Result<Point64> keyAgreement = readOnePublicKey(encKey);
    if (!keyAgreement) return std::unexpected(keyAgreement.error());
    return PublicKeys{*signing, *keyAgreement};
}

Result<Signature64> TpmDeviceKeys::signDigest(ByteView signKey, std::span<const std::uint8_t, 32> digest) {
    Result<LoadedKey> loaded = loadDeviceKey(signKey);
    if (!loaded) return std::unexpected(loaded.error());
    Wiped<TPM2B_DIGEST> tpmDigest;
    tpmDigest->size = static_cast<UINT16>(digest.size());
    std::memcpy(tpmDigest->buffer, digest.data(), digest.size());
    // TPM2_ALG_NULL makes the TPM use the scheme fixed in the key's public area.
    const TPMT_SIG_SCHEME scheme{.scheme = TPM2_ALG_NULL, .details = {}};
    // A null ticket (TPM2_RH_NULL with an empty digest) says the TPM did not hash the digest
    // itself. The TPM accepts that only for a key that is not restricted.
    const TPMT_TK_HASHCHECK ticket{.tag = TPM2_ST_HASHCHECK, .hierarchy = TPM2_RH_NULL, .digest = {}};
    TpmResult<Wiped<TPMT_SIGNATURE>> signature =
        runOnLoadedKey<TPMT_SIGNATURE>(*loaded, [&](ESYS_TR commandSession, TPMT_SIGNATURE** out) {
            return Esys_Sign(esys_, loaded->key.get(), commandSession, ESYS_TR_NONE, ESYS_TR_NONE, &tpmDigest.value,
                             &scheme, &ticket, out);
        });
    if (!signature) return std::unexpected(tpmFailure("подпись", signature.error()));
    return signatureValue(signature->value);
}

// The peer holds X in bytes 0..31 and Y in bytes 32..63. On the request path, opEcdh has already
// checked that it lies on P-256.
Result<Secret32> TpmDeviceKeys::computeSharedSecret(ByteView encKey, std::span<const std::uint8_t, 64> peer) {
    Result<LoadedKey> loaded = loadDeviceKey(encKey);
    if (!loaded) return std::unexpected(loaded.error());
    Wiped<TPM2B_ECC_POINT> inPoint;
    // 68 bytes, because each coordinate is marshalled as a two-byte size followed by its 32 bytes.
    inPoint->size = 2 + 32 + 2 + 32;
    inPoint->point.x.size = 32;
    std::memcpy(inPoint->point.x.buffer, peer.data(), 32);
    inPoint->point.y.size = 32;
    std::memcpy(inPoint->point.y.buffer, peer.data() + 32, 32);
    TpmResult<Wiped<TPM2B_ECC_POINT>> outPoint =
        runOnLoadedKey<TPM2B_ECC_POINT>(*loaded, [&](ESYS_TR commandSession, TPM2B_ECC_POINT** out) {
            return Esys_ECDH_ZGen(esys_, loaded->key.get(), commandSession, ESYS_TR_NONE, ESYS_TR_NONE, &inPoint.value,
                                  out);
        });
    if (!outPoint) return std::unexpected(tpmFailure("ECDH", outPoint.error()));
    return sharedSecretValue(outPoint->value);
}

// Both blobs are ignored, so this succeeds even for blobs that would not load.
Result<void> TpmDeviceKeys::destroyDeviceKeys(ByteView, ByteView) {
    // Nothing of a device key lives in the TPM: there is nothing to remove.
    return {};
}

}  // namespace korvane::linux_backend
