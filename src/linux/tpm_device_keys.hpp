#pragma once

// Device keys in a TPM 2.0 reached through tpm2-tss.
//
// Nothing is ever made persistent in the TPM. Every key operation re-creates
// the primary storage key from a fixed template, loads the key of a blob under
// it, runs one command and flushes everything again. Each TPM command runs in
// its own short-lived HMAC session with parameter encryption; every session
// started after the primary exists is salted with the primary, so the session
// key (and with it the encrypted parameters: key material on Create and Load,
// the digest of Sign, the shared point of ECDH_ZGen) is not derivable from
// what travels to and from the TPM.

#include "protocol/backends.hpp"
#include "core/helper_error.hpp"
#include "core/secure.hpp"

#include <tss2/tss2_esys.h>
#include <tss2/tss2_tctildr.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace korvane::linux_backend {

// The one device the program talks to. Nothing selects another.
inline constexpr const char* tctiConfiguration = "device:/dev/tpmrm0";

inline constexpr std::size_t maxPrivateBytes = sizeof(TPM2B_PRIVATE{}.buffer);  // 1550
inline constexpr std::uint8_t blobVersion = 0x01;

inline constexpr TPMA_OBJECT signingKeyAttributes = 0x00040072;
inline constexpr TPMA_OBJECT keyAgreementKeyAttributes = 0x00020072;
inline constexpr TPMA_OBJECT primaryKeyAttributes = 0x00030472;
inline constexpr TPMA_SESSION commandSessionAttributes = TPMA_SESSION_DECRYPT | TPMA_SESSION_ENCRYPT;  // 0x60

// Owner of an output that ESAPI allocated; wiped before it is freed.
template <typename T>
class EsysOutput {
public:
    EsysOutput() = default;
    EsysOutput(const EsysOutput&) = delete;
    EsysOutput& operator=(const EsysOutput&) = delete;
    ~EsysOutput() {
        if (p_ != nullptr) {
            wipe(p_, sizeof(T));
            Esys_Free(p_);
        }
    }
    T** out() noexcept { return &p_; }
    const T* get() const noexcept { return p_; }

private:
    T* p_ = nullptr;
};

// Why a conversion of the backend's own failed (no TSS return code behind it).
enum class LocalFailure {
    WrongSize,
    MissingParameters,
    InconsistentParameters,
    UnsupportedParameter,
    InvalidParameter,
    InvalidTpmValue,
    MissingSession,
    BadHandleState,
    Internal,
};

// The failure of one step in the TPM stack.
struct TpmError {
    std::optional<TSS2_RC> rc;  // a TSS return code, or
    LocalFailure local = LocalFailure::Internal;

    static TpmError fromRc(TSS2_RC code) { return TpmError{code, LocalFailure::Internal}; }
    static TpmError fromLocal(LocalFailure kind) { return TpmError{std::nullopt, kind}; }
};

template <typename T>
using TpmResult = std::expected<T, TpmError>;

// libtss2-rc's description of a return code; a short English text for a local failure.
std::string tpmErrorText(const TpmError& error);

// TPM_FAILED "{step}: {tpmErrorText}".
HelperError tpmFailure(std::string_view step, const TpmError& error);
// TPM_FAILED "TPM: {tpmErrorText}", for the steps that have no name of their own.
HelperError tpmFailure(const TpmError& error);

// What CreatePrimary and Create take besides the parent and the session: no
// sensitive data, the template, no outside info and no PCR selection.
struct CreationInputs {
    explicit CreationInputs(const TPMT_PUBLIC& templateArea) { inPublic->publicArea = templateArea; }

    const TPM2B_SENSITIVE_CREATE sensitive{};
    Wiped<TPM2B_PUBLIC> inPublic;
    const TPM2B_DATA outsideInfo{};
    const TPML_PCR_SELECTION creationPcr{};
};

// The outputs that CreatePrimary and Create share, which are checked and then discarded.
struct CreationOutputs {
    EsysOutput<TPM2B_PUBLIC> outPublic;
    EsysOutput<TPM2B_CREATION_DATA> creationData;
    EsysOutput<TPM2B_DIGEST> creationHash;
    EsysOutput<TPMT_TK_CREATION> creationTicket;

    // All four present, the sizes within their buffers and a public area of defined values.
    TpmResult<void> check() const;
};

// --- key blobs -------------------------------------------------------------

enum class DeviceKeyKind { signing, keyAgreement };

// Whether a public area uses only what TPM 2.0 defines for its fields.
bool isAcceptedPublicArea(const TPMT_PUBLIC& area);

Result<Wiped<TPMT_PUBLIC>> srkTemplate();
Result<Wiped<TPMT_PUBLIC>> deviceKeyTemplate(DeviceKeyKind kind);

struct ParsedKeyBlob {
    SecureBytes privatePart;
    Wiped<TPMT_PUBLIC> publicArea;
};

// Reads a version 1 key blob: 0x01, n (16-bit big-endian), n private bytes,
// the marshalled TPMT_PUBLIC. Bytes after the public area are ignored.
Result<ParsedKeyBlob> parseKeyBlob(ByteView blob);

// Writes a version 1 key blob.
Result<SecureBytes> writeKeyBlob(const TPM2B_PRIVATE& privatePart, const TPMT_PUBLIC& publicArea);

// The 64-byte point of an ECC public area.
Result<Point64> publicPoint(const TPMT_PUBLIC& area);

// A big-endian value of at most 32 bytes, left-filled with zero bytes to 32;
// TPM_FAILED "значение длиной {} байт вместо 32" for a longer one.
Result<WipedArray<32>> padCoordinate(ByteView value);
// X then Y through padCoordinate; X is reported first.
Result<Point64> padCoordinates(ByteView x, ByteView y);

// TPM_FAILED "нулевой общий секрет" for a shared secret of 32 zero bytes.
Result<void> checkNonZeroSharedSecret(const Secret32& secret);

// Conversions of TPM outputs into the reply values.
Result<Signature64> signatureValue(const TPMT_SIGNATURE& signature);
// z: the point's x through padCoordinate, refused by checkNonZeroSharedSecret
// when all 32 bytes are zero.
Result<Secret32> sharedSecretValue(const TPM2B_ECC_POINT& point);

// DEVICE_KEY_CORRUPT for the codes by which a TPM refuses the key itself,
// TPM_FAILED otherwise.
HelperError classifyLoadError(const TpmError& error);

// --- the command/response buffer --------------------------------------------

// ESAPI sends every command and receives every response through one buffer
// inside its system-API context, which it allocates with
// Tss2_Sys_GetContextSize(0) bytes: the last TPM2_MAX_COMMAND_SIZE bytes of
// that context, in tpm2-tss 3.2.1, 3.2.3 and 4.0 to 4.2. Whether
// `handedOut`, a pointer into the buffer that the system API handed out,
// lies inside those bytes of `sysContext`; false for a null pointer and for a
// context too small to hold the buffer.
bool liesInCommandBuffer(std::span<const std::uint8_t> sysContext, const std::uint8_t* handedOut) noexcept;

// Zeroes the last TPM2_MAX_COMMAND_SIZE bytes of `sysContext` when
// `handedOut` lies inside them, and touches nothing otherwise (another layout
// of the context). Returns whether it wiped.
bool wipeCommandBuffer(std::span<std::uint8_t> sysContext, const std::uint8_t* handedOut) noexcept;

// --- the backend -----------------------------------------------------------

class TpmDeviceKeys final : public DeviceKeyBackend {
public:
    TpmDeviceKeys(TSS2_TCTI_CONTEXT* tcti, ESYS_CONTEXT* esys) noexcept : tcti_(tcti), esys_(esys) {}
    TpmDeviceKeys(const TpmDeviceKeys&) = delete;
    TpmDeviceKeys& operator=(const TpmDeviceKeys&) = delete;
    ~TpmDeviceKeys() override;

    Result<GeneratedDeviceKeys> generateDeviceKeys() override;
    Result<PublicKeys> readPublicKeys(ByteView signKey, ByteView encKey) override;
    Result<Signature64> signDigest(ByteView signKey, std::span<const std::uint8_t, 32> digest) override;
    Result<Secret32> computeSharedSecret(ByteView encKey, std::span<const std::uint8_t, 64> peer) override;
    Result<void> destroyDeviceKeys(ByteView signKey, ByteView encKey) override;

private:
    enum class Teardown { flush, close };
    struct OpenHandle {
        ESYS_TR handle;
        Teardown action;
    };
    struct CreatedKey {
        SecureBytes blob;
        Point64 point;
    };

    // A primary or a loaded key that an operation holds until its end. The
    // one owner of the handle: it is flushed (with the warning line when
    // that fails) when the owner goes out of scope, on every path.
    class HeldObject {
    public:
        HeldObject(TpmDeviceKeys& keys, ESYS_TR handle) noexcept : keys_(&keys), handle_(handle) {}
        HeldObject(HeldObject&& other) noexcept
            : keys_(other.keys_), handle_(std::exchange(other.handle_, ESYS_TR_NONE)) {}
        HeldObject(const HeldObject&) = delete;
        HeldObject& operator=(const HeldObject&) = delete;
        HeldObject& operator=(HeldObject&&) = delete;
        ~HeldObject() {
            if (handle_ != ESYS_TR_NONE) keys_->flushOrWarn(handle_);
        }
        ESYS_TR get() const noexcept { return handle_; }

    private:
        TpmDeviceKeys* keys_;
        ESYS_TR handle_;
    };

    // A key loaded under its primary. Members are released in reverse order:
    // the key is flushed first, then the primary.
    struct LoadedKey {
        HeldObject primary;
        HeldObject key;
        Wiped<TPMT_PUBLIC> publicArea;
    };

    void track(ESYS_TR handle) { openHandles_.push_back({handle, Teardown::flush}); }
    TpmResult<void> flushHandle(ESYS_TR handle);

    // `tpmKey` salts the session; ESYS_TR_NONE leaves it unsalted.
    TpmResult<ESYS_TR> startHmacSession(ESYS_TR tpmKey);
    TpmResult<ESYS_TR> startCommandSession(ESYS_TR tpmKey);

    // Runs one command in its own session: start, set attributes, command,
    // flush. `command` receives the session it is to send with. A failed
    // flush of the session replaces the command's outcome.
    template <typename T, typename E, typename Command, typename Wrap>
    std::expected<T, E> runInSession(ESYS_TR tpmKey, Command&& command, Wrap&& wrap);

    // Runs one command on a loaded key, in its own session salted with the
    // key's primary. `send` (session, output slot) sends it and returns the
    // TSS return code; the output that ESAPI allocated comes back as a copy
    // that is wiped when released, and the original is wiped and freed.
    template <typename Out, typename Send>
    TpmResult<Wiped<Out>> runOnLoadedKey(const LoadedKey& loaded, Send&& send);

    TpmResult<ESYS_TR> createPrimaryKey(ESYS_TR commandSession, const TPMT_PUBLIC& templateArea);
    Result<HeldObject> recreatePrimary();
    void flushOrWarn(ESYS_TR handle);

    Result<CreatedKey> createDeviceKey(ESYS_TR primary, DeviceKeyKind kind);
    Result<LoadedKey> loadDeviceKey(ByteView blob);
    Result<Point64> readOnePublicKey(ByteView blob);

    TSS2_TCTI_CONTEXT* tcti_;
    ESYS_CONTEXT* esys_;
    std::vector<OpenHandle> openHandles_;
};

template <typename T, typename E, typename Command, typename Wrap>
std::expected<T, E> TpmDeviceKeys::runInSession(ESYS_TR tpmKey, Command&& command, Wrap&& wrap) {
    TpmResult<ESYS_TR> session = startCommandSession(tpmKey);
    if (!session) return std::unexpected(wrap(session.error()));
    std::expected<T, E> outcome = command(*session);
    if (TpmResult<void> flushed = flushHandle(*session); !flushed) {
        // Whatever the command produced, a session left in the TPM fails the step;
        // an object the command created is flushed at teardown.
        return std::unexpected(wrap(flushed.error()));
    }
    return outcome;
}

template <typename Out, typename Send>
TpmResult<Wiped<Out>> TpmDeviceKeys::runOnLoadedKey(const LoadedKey& loaded, Send&& send) {
    return runInSession<Wiped<Out>, TpmError>(
        loaded.primary.get(),
        [&](ESYS_TR commandSession) -> TpmResult<Wiped<Out>> {
            EsysOutput<Out> out;
            if (TSS2_RC rc = send(commandSession, out.out()); rc != TSS2_RC_SUCCESS)
                return std::unexpected(TpmError::fromRc(rc));
            if (out.get() == nullptr) return std::unexpected(TpmError::fromLocal(LocalFailure::MissingParameters));
            return Wiped<Out>(*out.get());
        },
        std::identity{});
}

// Writes the warning line for a handle that could not be flushed at the end of an operation.
void reportFlushFailure(const TpmError& error);

// Opens the TPM on the fixed device; DEVICE_KEY_UNAVAILABLE when it cannot be opened.
Result<std::unique_ptr<TpmDeviceKeys>> openTpmContext();

}  // namespace korvane::linux_backend
