// The TPM context of one run: opening and teardown, command sessions, the
// primary storage key and the flushes at the end of an operation.

#include "linux/tpm_device_keys.hpp"

#include "core/process_io.hpp"
#include "core/utf8.hpp"

#include <tss2/tss2_rc.h>
#include <tss2/tss2_sys.h>

#include <algorithm>
#include <cstdlib>

namespace korvane::linux_backend {

namespace {

// Encrypted response parameters are decrypted in place in ESAPI's
// command/response buffer, so the last responses (a shared point among them)
// would stay in that memory after it is freed. The system API hands out a
// pointer into the buffer after a command: to the response parameters after
// a success, to the command parameters after a TPM error (the command stays
// prepared). No pointer (no command was sent, or the exchange with the TPM
// broke off) or one outside the buffer as laid out here: no wipe.
void wipeEsysCommandBuffer(ESYS_CONTEXT* esys) {
    TSS2_SYS_CONTEXT* sys = nullptr;
    if (esys == nullptr || Esys_GetSysContext(esys, &sys) != TSS2_RC_SUCCESS || sys == nullptr) return;
    std::size_t usedSize = 0;
    const std::uint8_t* handedOut = nullptr;
    if (Tss2_Sys_GetRpBuffer(sys, &usedSize, &handedOut) != TSS2_RC_SUCCESS &&
        Tss2_Sys_GetCpBuffer(sys, &usedSize, &handedOut) != TSS2_RC_SUCCESS) {
        return;
    }
    (void)wipeCommandBuffer(std::span(reinterpret_cast<std::uint8_t*>(sys), Tss2_Sys_GetContextSize(0)), handedOut);
}

}  // namespace

bool liesInCommandBuffer(std::span<const std::uint8_t> sysContext, const std::uint8_t* handedOut) noexcept {
    if (handedOut == nullptr || sysContext.size() < TPM2_MAX_COMMAND_SIZE) return false;
    // Compared as addresses: the pointer may come from anywhere.
    const auto address = reinterpret_cast<std::uintptr_t>(handedOut);
    const auto end = reinterpret_cast<std::uintptr_t>(sysContext.data()) + sysContext.size();
    return address >= end - TPM2_MAX_COMMAND_SIZE && address < end;
}

bool wipeCommandBuffer(std::span<std::uint8_t> sysContext, const std::uint8_t* handedOut) noexcept {
    if (!liesInCommandBuffer(sysContext, handedOut)) return false;
    wipe(sysContext.last(TPM2_MAX_COMMAND_SIZE).data(), TPM2_MAX_COMMAND_SIZE);
    return true;
}

std::string tpmErrorText(const TpmError& error) {
    if (error.rc) {
        // The TPM stack's text, made safe for a reply.
        return toValidUtf8(Tss2_RC_Decode(*error.rc));
    }
    switch (error.local) {
        case LocalFailure::WrongSize: return "wrong parameter size";
        case LocalFailure::MissingParameters: return "required parameters missing";
        case LocalFailure::InconsistentParameters: return "inconsistent parameters";
        case LocalFailure::UnsupportedParameter: return "unsupported parameter";
        case LocalFailure::InvalidParameter: return "invalid parameter";
        case LocalFailure::InvalidTpmValue: return "invalid value returned by the TPM";
        case LocalFailure::MissingSession: return "missing authorization session";
        case LocalFailure::BadHandleState: return "invalid handle state";
        case LocalFailure::Internal: break;
    }
    return "internal error";
}

HelperError tpmFailure(std::string_view step, const TpmError& error) {
    return HelperError{code::tpmFailed, fillTemplate("{}: {}", {step, tpmErrorText(error)})};
}

HelperError tpmFailure(const TpmError& error) { return tpmFailure("TPM", error); }

void reportFlushFailure(const TpmError& error) {
    std::string line = fillTemplate("korvane-tpm: flush_context: {}", {tpmErrorText(error)});
    line.push_back('\n');
    // Nothing more can be done when standard error itself fails.
    (void)writeAll(2, line);
}

Result<std::unique_ptr<TpmDeviceKeys>> openTpmContext() {
    // tpm2-tss writes its own diagnostics to standard error, at a level taken
    // from TSS2_LOG; an inherited trace level would even dump session keys and
    // command buffers. The program's only standard-error output is the flush
    // warning, so the stack's logging is switched off before its first call.
    ::setenv("TSS2_LOG", "all+none", 1);
    TSS2_TCTI_CONTEXT* tcti = nullptr;
    if (TSS2_RC rc = Tss2_TctiLdr_Initialize(tctiConfiguration, &tcti); rc != TSS2_RC_SUCCESS) {
        return fail(code::deviceKeyUnavailable,
                    fillTemplate("TPM недоступен ({}): {}", {tctiConfiguration, tpmErrorText(TpmError::fromRc(rc))}));
    }
    ESYS_CONTEXT* esys = nullptr;
    if (TSS2_RC rc = Esys_Initialize(&esys, tcti, nullptr); rc != TSS2_RC_SUCCESS) {
        Tss2_TctiLdr_Finalize(&tcti);
        return fail(code::deviceKeyUnavailable,
                    fillTemplate("TPM недоступен ({}): {}", {tctiConfiguration, tpmErrorText(TpmError::fromRc(rc))}));
    }
    return std::make_unique<TpmDeviceKeys>(tcti, esys);
}

TpmDeviceKeys::~TpmDeviceKeys() {
    // Last chance for everything a command left behind; nothing is reported.
    for (const OpenHandle& open : openHandles_)
        if (open.action == Teardown::flush) (void)Esys_FlushContext(esys_, open.handle);
    for (OpenHandle& open : openHandles_)
        if (open.action == Teardown::close) (void)Esys_TR_Close(esys_, &open.handle);
    openHandles_.clear();
    wipeEsysCommandBuffer(esys_);
    Esys_Finalize(&esys_);
    Tss2_TctiLdr_Finalize(&tcti_);
}

TpmResult<void> TpmDeviceKeys::flushHandle(ESYS_TR handle) {
    if (TSS2_RC rc = Esys_FlushContext(esys_, handle); rc != TSS2_RC_SUCCESS)
        return std::unexpected(TpmError::fromRc(rc));
    std::erase_if(openHandles_, [handle](const OpenHandle& open) { return open.handle == handle; });
    return {};
}

TpmResult<ESYS_TR> TpmDeviceKeys::startHmacSession(ESYS_TR tpmKey) {
    const TPMT_SYM_DEF symmetric{.algorithm = TPM2_ALG_AES, .keyBits = {.aes = 128}, .mode = {.aes = TPM2_ALG_CFB}};
    ESYS_TR session = ESYS_TR_NONE;
    TSS2_RC rc = Esys_StartAuthSession(esys_, tpmKey, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, nullptr,
                                       TPM2_SE_HMAC, &symmetric, TPM2_ALG_SHA256, &session);
    if (rc != TSS2_RC_SUCCESS) return std::unexpected(TpmError::fromRc(rc));
    track(session);
    return session;
}

TpmResult<ESYS_TR> TpmDeviceKeys::startCommandSession(ESYS_TR tpmKey) {
    TpmResult<ESYS_TR> session = startHmacSession(tpmKey);
    if (!session) return session;
    // A session whose attributes cannot be set stays open until teardown.
    if (TSS2_RC rc = Esys_TRSess_SetAttributes(esys_, *session, commandSessionAttributes, commandSessionAttributes);
        rc != TSS2_RC_SUCCESS) {
        return std::unexpected(TpmError::fromRc(rc));
    }
    return session;
}

TpmResult<void> CreationOutputs::check() const {
    const TPM2B_PUBLIC* area = outPublic.get();
    const TPM2B_DIGEST* hash = creationHash.get();
    const TPMT_TK_CREATION* ticket = creationTicket.get();
    if (area == nullptr || creationData.get() == nullptr || hash == nullptr || ticket == nullptr)
        return std::unexpected(TpmError::fromLocal(LocalFailure::MissingParameters));
    if (hash->size > sizeof(hash->buffer) || ticket->digest.size > sizeof(ticket->digest.buffer))
        return std::unexpected(TpmError::fromLocal(LocalFailure::WrongSize));
    if (!isAcceptedPublicArea(area->publicArea))
        return std::unexpected(TpmError::fromLocal(LocalFailure::InvalidTpmValue));
    return {};
}

TpmResult<ESYS_TR> TpmDeviceKeys::createPrimaryKey(ESYS_TR commandSession, const TPMT_PUBLIC& templateArea) {
    const CreationInputs in(templateArea);
    CreationOutputs out;
    ESYS_TR primary = ESYS_TR_NONE;
    TSS2_RC rc = Esys_CreatePrimary(esys_, ESYS_TR_RH_OWNER, commandSession, ESYS_TR_NONE, ESYS_TR_NONE, &in.sensitive,
                                    &in.inPublic.value, &in.outsideInfo, &in.creationPcr, &primary, out.outPublic.out(),
                                    out.creationData.out(), out.creationHash.out(), out.creationTicket.out());
    if (rc != TSS2_RC_SUCCESS) return std::unexpected(TpmError::fromRc(rc));
    track(primary);
    if (TpmResult<void> checked = out.check(); !checked) return std::unexpected(checked.error());
    return primary;
}

Result<TpmDeviceKeys::HeldObject> TpmDeviceKeys::recreatePrimary() {
    // The primary's outputs are public and nothing secret goes in, so its
    // session cannot be salted: there is no key yet to salt it with.
    Result<ESYS_TR> primary = runInSession<ESYS_TR, HelperError>(
        ESYS_TR_NONE,
        [&](ESYS_TR commandSession) -> Result<ESYS_TR> {
            Result<Wiped<TPMT_PUBLIC>> templateArea = srkTemplate();
            if (!templateArea) return std::unexpected(templateArea.error());
            TpmResult<ESYS_TR> created = createPrimaryKey(commandSession, templateArea->value);
            if (!created) return std::unexpected(tpmFailure(created.error()));
            return *created;
        },
        [](const TpmError& error) { return tpmFailure(error); });
    if (!primary) return std::unexpected(primary.error());
    return HeldObject(*this, *primary);
}

void TpmDeviceKeys::flushOrWarn(ESYS_TR handle) {
    if (TpmResult<void> flushed = flushHandle(handle); !flushed) reportFlushFailure(flushed.error());
}

}  // namespace korvane::linux_backend
