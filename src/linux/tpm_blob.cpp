// Device-key templates, the version 1 key blob and the creation of new keys.

#include "linux/tpm_device_keys.hpp"

#include <tss2/tss2_mu.h>

#include <cstring>

namespace korvane::linux_backend {

namespace {

constexpr std::size_t publicBufferBytes = 612;  // the largest marshalled TPMT_PUBLIC

// Every bit of TPMA_OBJECT that TPM 2.0 leaves reserved.
constexpr TPMA_OBJECT reservedObjectBits = 0x00000001 | 0x00000008 | 0x00000300 | 0x0000F000 | 0xFFF00000;

// Digest size of a hash algorithm TPM 2.0 defines; 0 for anything else.
std::size_t digestSize(TPMI_ALG_HASH alg) {
    switch (alg) {
        case TPM2_ALG_SHA1: return 20;
        case TPM2_ALG_SHA256:
        case TPM2_ALG_SM3_256:
        case TPM2_ALG_SHA3_256: return 32;
        case TPM2_ALG_SHA384:
        case TPM2_ALG_SHA3_384: return 48;
        case TPM2_ALG_SHA512:
        case TPM2_ALG_SHA3_512: return 64;
        default: return 0;
    }
}

bool isHash(TPMI_ALG_HASH alg) { return digestSize(alg) != 0; }

bool isSymObject(const TPMT_SYM_DEF_OBJECT& sym, bool nullAllowed) {
    auto isMode = [](TPMI_ALG_SYM_MODE mode) {
        return mode == TPM2_ALG_CTR || mode == TPM2_ALG_OFB || mode == TPM2_ALG_CBC || mode == TPM2_ALG_CFB ||
               mode == TPM2_ALG_ECB || mode == TPM2_ALG_NULL;
    };
    switch (sym.algorithm) {
        case TPM2_ALG_NULL: return nullAllowed;
        case TPM2_ALG_AES:
        case TPM2_ALG_CAMELLIA:
            return (sym.keyBits.sym == 128 || sym.keyBits.sym == 192 || sym.keyBits.sym == 256) && isMode(sym.mode.sym);
        case TPM2_ALG_SM4: return sym.keyBits.sym == 128 && isMode(sym.mode.sym);
        case TPM2_ALG_TDES: return (sym.keyBits.sym == 128 || sym.keyBits.sym == 192) && isMode(sym.mode.sym);
        default: return false;
    }
}

bool isKdf(const TPMT_KDF_SCHEME& kdf) {
    switch (kdf.scheme) {
        case TPM2_ALG_NULL: return true;
        case TPM2_ALG_MGF1:
        case TPM2_ALG_KDF1_SP800_56A:
        case TPM2_ALG_KDF2:
        case TPM2_ALG_KDF1_SP800_108: return isHash(kdf.details.mgf1.hashAlg);
        default: return false;
    }
}

bool isEccScheme(const TPMT_ECC_SCHEME& scheme) {
    switch (scheme.scheme) {
        case TPM2_ALG_NULL: return true;
        case TPM2_ALG_ECDSA:
        case TPM2_ALG_ECDH:
        case TPM2_ALG_ECDAA:
        case TPM2_ALG_SM2:
        case TPM2_ALG_ECSCHNORR:
        case TPM2_ALG_ECMQV: return isHash(scheme.details.anySig.hashAlg);
        default: return false;
    }
}

bool isCurve(TPMI_ECC_CURVE curve) {
    switch (curve) {
        case TPM2_ECC_NIST_P192:
        case TPM2_ECC_NIST_P224:
        case TPM2_ECC_NIST_P256:
        case TPM2_ECC_NIST_P384:
        case TPM2_ECC_NIST_P521:
        case TPM2_ECC_BN_P256:
        case TPM2_ECC_BN_P638:
        case TPM2_ECC_SM2_P256: return true;
        default: return false;
    }
}

bool isRsaScheme(const TPMT_RSA_SCHEME& scheme) {
    switch (scheme.scheme) {
        case TPM2_ALG_NULL:
        case TPM2_ALG_RSAES: return true;
        case TPM2_ALG_RSASSA:
        case TPM2_ALG_RSAPSS:
        case TPM2_ALG_OAEP: return isHash(scheme.details.anySig.hashAlg);
        default: return false;
    }
}

bool isKeyedHashScheme(const TPMT_KEYEDHASH_SCHEME& scheme) {
    switch (scheme.scheme) {
        case TPM2_ALG_NULL: return true;
        case TPM2_ALG_HMAC: return isHash(scheme.details.hmac.hashAlg);
        case TPM2_ALG_XOR: {
            const TPMI_ALG_KDF kdf = scheme.details.exclusiveOr.kdf;
            return isHash(scheme.details.exclusiveOr.hashAlg) &&
                   (kdf == TPM2_ALG_MGF1 || kdf == TPM2_ALG_KDF1_SP800_56A || kdf == TPM2_ALG_KDF2 ||
                    kdf == TPM2_ALG_KDF1_SP800_108);
        }
        default: return false;
    }
}

template <typename B>
bool fits(const B& tpm2b) {
    return tpm2b.size <= sizeof(tpm2b.buffer);
}

Result<Wiped<TPMT_PUBLIC>> checkedTemplate(const TPMT_PUBLIC& area, std::string_view what) {
    if (!isAcceptedPublicArea(area))
        return std::unexpected(tpmFailure(what, TpmError::fromLocal(LocalFailure::InvalidParameter)));
    return Wiped<TPMT_PUBLIC>(area);
}

HelperError corruptBlob() { return HelperError{code::deviceKeyCorrupt, "блоб ключа TPM повреждён"}; }

}  // namespace

bool isAcceptedPublicArea(const TPMT_PUBLIC& area) {
    if (area.nameAlg != TPM2_ALG_NULL && !isHash(area.nameAlg)) return false;
    if ((area.objectAttributes & reservedObjectBits) != 0) return false;
    if (!fits(area.authPolicy) || (area.authPolicy.size != 0 && area.authPolicy.size != digestSize(area.nameAlg)))
        return false;
    switch (area.type) {
        case TPM2_ALG_ECC: {
            const TPMS_ECC_PARMS& ecc = area.parameters.eccDetail;
            return isSymObject(ecc.symmetric, true) && isEccScheme(ecc.scheme) && isCurve(ecc.curveID) &&
                   isKdf(ecc.kdf) && fits(area.unique.ecc.x) && fits(area.unique.ecc.y);
        }
        case TPM2_ALG_RSA: {
            const TPMS_RSA_PARMS& rsa = area.parameters.rsaDetail;
            const bool keyBits =
                rsa.keyBits == 1024 || rsa.keyBits == 2048 || rsa.keyBits == 3072 || rsa.keyBits == 4096;
            return isSymObject(rsa.symmetric, true) && isRsaScheme(rsa.scheme) && keyBits && fits(area.unique.rsa);
        }
        case TPM2_ALG_KEYEDHASH:
            return isKeyedHashScheme(area.parameters.keyedHashDetail.scheme) && fits(area.unique.keyedHash);
        case TPM2_ALG_SYMCIPHER: return isSymObject(area.parameters.symDetail.sym, false) && fits(area.unique.sym);
        default: return false;
    }
}

Result<Wiped<TPMT_PUBLIC>> srkTemplate() {
    TPMT_PUBLIC area{};
    area.type = TPM2_ALG_ECC;
    area.nameAlg = TPM2_ALG_SHA256;
    area.objectAttributes = primaryKeyAttributes;
    area.parameters.eccDetail.symmetric.algorithm = TPM2_ALG_AES;
    area.parameters.eccDetail.symmetric.keyBits.aes = 128;
    area.parameters.eccDetail.symmetric.mode.aes = TPM2_ALG_CFB;
    area.parameters.eccDetail.scheme.scheme = TPM2_ALG_NULL;
    area.parameters.eccDetail.curveID = TPM2_ECC_NIST_P256;
    area.parameters.eccDetail.kdf.scheme = TPM2_ALG_NULL;
    return checkedTemplate(area, "шаблон SRK");
}

Result<Wiped<TPMT_PUBLIC>> deviceKeyTemplate(DeviceKeyKind kind) {
    const bool signing = kind == DeviceKeyKind::signing;
    TPMT_PUBLIC area{};
    area.type = TPM2_ALG_ECC;
    area.nameAlg = TPM2_ALG_SHA256;
    area.objectAttributes = signing ? signingKeyAttributes : keyAgreementKeyAttributes;
    area.parameters.eccDetail.symmetric.algorithm = TPM2_ALG_NULL;
    area.parameters.eccDetail.scheme.scheme = signing ? TPM2_ALG_ECDSA : TPM2_ALG_ECDH;
    area.parameters.eccDetail.scheme.details.anySig.hashAlg = TPM2_ALG_SHA256;
    area.parameters.eccDetail.curveID = TPM2_ECC_NIST_P256;
    area.parameters.eccDetail.kdf.scheme = TPM2_ALG_NULL;
    return checkedTemplate(area, "шаблон ключа");
}

Result<ParsedKeyBlob> parseKeyBlob(ByteView blob) {
    // Every structural fault of a blob maps to the same DEVICE_KEY_CORRUPT reply, so a caller
    // cannot tell a bad header from a bad public area.
    if (blob.size() < 3 || blob[0] != blobVersion) return std::unexpected(corruptBlob());
    // The private length is big-endian in bytes 1 and 2; for example, bytes 0x01 0x00 0x20 give n
    // = 32.
    const std::size_t n = static_cast<std::size_t>(blob[1]) << 8 | blob[2];
    // The subtraction cannot wrap because at least 3 bytes are present. At least one byte must
    // follow the private part, so an empty public area is refused: with n = 32 a blob of 35 bytes
    // fails and one of 36 goes on to unmarshalling. n above maxPrivateBytes could not fit a
    // TPM2B_PRIVATE.
    if (blob.size() - 3 <= n || n > maxPrivateBytes) return std::unexpected(corruptBlob());
    ParsedKeyBlob parsed;
    parsed.privatePart.assign(blob.begin() + 3, blob.begin() + 3 + static_cast<std::ptrdiff_t>(n));
    // The public part starts right after the n private bytes and runs to the end of the blob.
    const ByteView publicPart = blob.subspan(3 + n);
    std::size_t offset = 0;
    // Bytes after the public area are not looked at.
    if (Tss2_MU_TPMT_PUBLIC_Unmarshal(publicPart.data(), publicPart.size(), &offset, &parsed.publicArea.value) !=
            TSS2_RC_SUCCESS ||
        !isAcceptedPublicArea(parsed.publicArea.value)) {
        // A public area that unmarshals but uses values outside what isAcceptedPublicArea allows
        // is treated as corruption, just like a failed unmarshal.
        return std::unexpected(corruptBlob());
    }
    return parsed;
}

Result<SecureBytes> writeKeyBlob(const TPM2B_PRIVATE& privatePart, const TPMT_PUBLIC& publicArea) {
    // Marshalling works in a wiped fixed buffer; after the call, offset holds the number of bytes
    // actually written, which is all that goes into the blob.
    WipedArray<publicBufferBytes> marshalled;
    std::size_t offset = 0;
    if (TSS2_RC rc = Tss2_MU_TPMT_PUBLIC_Marshal(&publicArea, marshalled.data(), marshalled.size(), &offset);
        rc != TSS2_RC_SUCCESS) {
        return std::unexpected(tpmFailure("сериализация ключа", TpmError::fromRc(rc)));
    }
    // n is a 16-bit field of the TPM2B itself, so it always fits the blob's length field.
    const std::size_t n = privatePart.size;
    SecureBytes blob;
    // 3 header bytes, the private part and the marshalled public area, so the insertions below do
    // not reallocate.
    blob.reserve(3 + n + offset);
    blob.push_back(blobVersion);
    // High byte first, matching parseKeyBlob; for example, n = 300 is written as 0x01 then 0x2C.
    blob.push_back(static_cast<std::uint8_t>(n >> 8));
    blob.push_back(static_cast<std::uint8_t>(n & 0xFF));
    blob.insert(blob.end(), privatePart.buffer, privatePart.buffer + n);
    blob.insert(blob.end(), marshalled.data(), marshalled.data() + offset);
    return blob;
}

Result<Point64> publicPoint(const TPMT_PUBLIC& area) {
    // Only ECC keys carry the point the reply needs; any other type read from a blob counts as a
    // corrupt key.
    if (area.type != TPM2_ALG_ECC) return fail(code::deviceKeyCorrupt, "в блобе не ключ ECC");
    const TPMS_ECC_POINT& point = area.unique.ecc;
    // Each coordinate is left-padded with zeros to 32 bytes; a coordinate longer than 32 bytes
    // fails with TPM_FAILED instead.
    return padCoordinates(ByteView(point.x.buffer, point.x.size), ByteView(point.y.buffer, point.y.size));
}

Result<TpmDeviceKeys::CreatedKey> TpmDeviceKeys::createDeviceKey(ESYS_TR primary, DeviceKeyKind kind) {
    struct Created {
        Wiped<TPM2B_PRIVATE> privatePart;
        Wiped<TPMT_PUBLIC> publicArea;
    };
    // The session is salted with the primary, so the new private part and public area cross the
    // bus encrypted. A failure to start or flush the session becomes TPM_FAILED "TPM: …".
    Result<Created> created = runInSession<Created, HelperError>(
        primary,
        [&](ESYS_TR commandSession) -> Result<Created> {
            Result<Wiped<TPMT_PUBLIC>> templateArea = deviceKeyTemplate(kind);
            if (!templateArea) return std::unexpected(templateArea.error());
            const CreationInputs in(templateArea->value);
            EsysOutput<TPM2B_PRIVATE> outPrivate;
            CreationOutputs out;
            TSS2_RC rc =
                Esys_Create(esys_, primary, commandSession, ESYS_TR_NONE, ESYS_TR_NONE, &in.sensitive,
                            &in.inPublic.value, &in.outsideInfo, &in.creationPcr, outPrivate.out(), out.outPublic.out(),
                            out.creationData.out(), out.creationHash.out(), out.creationTicket.out());
            if (rc != TSS2_RC_SUCCESS) return std::unexpected(tpmFailure(TpmError::fromRc(rc)));
            // A success code with no private output is still refused, because the blob cannot be
            // written without it.
            if (outPrivate.get() == nullptr)
                return std::unexpected(tpmFailure(TpmError::fromLocal(LocalFailure::MissingParameters)));
            // A size larger than the TPM2B buffer would make writeKeyBlob read past the buffer,
            // and parseKeyBlob would later reject the blob anyway.
            if (outPrivate.get()->size > maxPrivateBytes)
                return std::unexpected(tpmFailure(TpmError::fromLocal(LocalFailure::WrongSize)));
            if (TpmResult<void> checked = out.check(); !checked) return std::unexpected(tpmFailure(checked.error()));
            // Both outputs are copied into wiped holders before the EsysOutput owners wipe and
            // free the ESAPI allocations at the end of this lambda.
            return Created{Wiped<TPM2B_PRIVATE>(*outPrivate.get()),
                           Wiped<TPMT_PUBLIC>(out.outPublic.get()->publicArea)};
        },
        [](const TpmError& error) { return tpmFailure(error); });
    if (!created) return std::unexpected(created.error());
    Result<SecureBytes> blob = writeKeyBlob(created->privatePart.value, created->publicArea.value);
    if (!blob) return std::unexpected(blob.error());
    // The point comes from the public area the TPM returned, which carries the generated
    // coordinates; the template's unique field is empty.
    Result<Point64> point = publicPoint(created->publicArea.value);
    if (!point) return std::unexpected(point.error());
    return CreatedKey{std::move(*blob), *point};
}

Result<GeneratedDeviceKeys> TpmDeviceKeys::generateDeviceKeys() {
    // Both keys are created under this single recreated primary, and the same fixed template lets
    // later operations recreate it to load either blob.
    Result<HeldObject> primary = recreatePrimary();
    if (!primary) return std::unexpected(primary.error());
    // The primary is flushed when it goes out of scope, after the second key or the first error.
    Result<CreatedKey> signing = createDeviceKey(primary->get(), DeviceKeyKind::signing);
    if (!signing) return std::unexpected(signing.error());
    // If this second creation fails, the signing key's blob is dropped, and nothing stays in the
    // TPM because neither key is made persistent.
    Result<CreatedKey> keyAgreement = createDeviceKey(primary->get(), DeviceKeyKind::keyAgreement);
    if (!keyAgreement) return std::unexpected(keyAgreement.error());
    return GeneratedDeviceKeys{std::move(signing->blob), std::move(keyAgreement->blob), signing->point,
                               keyAgreement->point};
}

}  // namespace korvane::linux_backend
