// The readers of what the TPM returns, fed structures of any shape. The first
// byte picks the reader (its low three bits, modulo 5) and how the structure
// is made from the rest (bit 7): unmarshalled from the bytes as a TPM
// response carries it (a structure that does not unmarshal stays empty or,
// for a creation output, absent), or its memory filled with the bytes as
// they come, so that sizes beyond their buffers and any selector reach the
// reader too.
//   0  padCoordinate(s): the second byte is X's length, then X, then Y. A
//      value of at most 32 bytes is its 32-byte big-endian form (zero bytes
//      in front); a longer one is TPM_FAILED naming its length, and of two
//      long ones X is reported
//   1  publicPoint of a TPMT_PUBLIC: an ECC area gives its padded X then Y
//      as above; any other type is DEVICE_KEY_CORRUPT
//   2  signatureValue of a TPMT_SIGNATURE: an ECDSA signature gives its
//      padded R then S; any other scheme is TPM_FAILED
//   3  sharedSecretValue of a TPM2B_ECC_POINT: the padded X; a refusal is
//      TPM_FAILED, and only for an X longer than 32 bytes or one of zero
//      bytes only
//   4  CreationOutputs::check of the four outputs of CreatePrimary and
//      Create (the second byte says which are present): it passes exactly
//      when all four are there, both digests fit their buffers and the
//      public area is one of defined values; the area of a passing check is
//      one that a key blob holds and gives back unchanged

#include "fuzz_require.hpp"
#include "linux/tpm_device_keys.hpp"
#include "core/helper_error.hpp"

#include <tss2/tss2_mu.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using korvane::fuzz::require;

namespace {

using namespace korvane;
using namespace korvane::linux_backend;

// The bytes of the input not yet used.
struct Input {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t offset = 0;

    ByteView rest() const { return ByteView(data + offset, size - offset); }
};

// A structure unmarshalled from the input, or filled with its bytes; false
// when it does not unmarshal (then it is left zeroed and no byte is used).
template <typename T>
bool make(Input& in, bool raw, T& out, TSS2_RC (*unmarshal)(const std::uint8_t*, std::size_t, std::size_t*, T*)) {
    std::memset(&out, 0, sizeof out);
    if (raw) {
        const std::size_t used = std::min(sizeof out, in.size - in.offset);
        std::memcpy(&out, in.data + in.offset, used);
        in.offset += used;
        return true;
    }
    std::size_t offset = in.offset;
    if (unmarshal(in.data, in.size, &offset, &out) != TSS2_RC_SUCCESS) {
        std::memset(&out, 0, sizeof out);
        return false;
    }
    in.offset = offset;
    return true;
}

// The 32-byte form of a value of at most 32 bytes.
WipedArray<32> padded(ByteView value) {
    WipedArray<32> out;
    std::copy(value.begin(), value.end(), out.data() + (32 - value.size()));
    return out;
}

bool sameBytes(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) { return std::memcmp(a, b, n) == 0; }

// The refusal of a value of `length` bytes, longer than 32.
void requireTooLong(const HelperError& error, std::size_t length) {
    require(length > 32);
    require(error.code == code::tpmFailed);
    require(error.message.find(" " + std::to_string(length) + " ") != std::string::npos);
}

// What padCoordinates gives for X and Y, whatever their sizes.
void requirePoint(const Result<Point64>& point, ByteView x, ByteView y) {
    if (x.size() > 32 || y.size() > 32) {
        require(!point.has_value());
        requireTooLong(point.error(), x.size() > 32 ? x.size() : y.size());
        return;
    }
    require(point.has_value());
    require(sameBytes(point->data(), padded(x).data(), 32) && sameBytes(point->data() + 32, padded(y).data(), 32));
}

// A TPM2B's bytes; its size may exceed its buffer, which only the reader may
// notice (it refuses anything over 32 bytes before reading).
template <typename B>
ByteView bytesOf(const B& value) {
    return ByteView(value.buffer, std::min<std::size_t>(value.size, sizeof value.buffer));
}

template <typename B>
ByteView sizedView(const B& value, std::vector<std::uint8_t>& longer) {
    if (value.size <= sizeof value.buffer) return bytesOf(value);
    // Only the length matters beyond 32 bytes: a stand-in of that length.
    longer.assign(value.size, 0xA5);
    return longer;
}

void coordinates(Input in) {
    const ByteView rest = in.rest();
    if (rest.empty()) return;
    const std::size_t xLength = std::min<std::size_t>(rest[0], rest.size() - 1);
    const ByteView x = rest.subspan(1, xLength);
    const ByteView y = rest.subspan(1 + xLength);
    for (ByteView value : {x, y}) {
        const auto one = padCoordinate(value);
        if (value.size() > 32) {
            require(!one.has_value());
            requireTooLong(one.error(), value.size());
        } else {
            require(one.has_value() && sameBytes(one->data(), padded(value).data(), 32));
        }
    }
    requirePoint(padCoordinates(x, y), x, y);
}

void publicArea(Input in, bool raw) {
    TPMT_PUBLIC area;
    make(in, raw, area, Tss2_MU_TPMT_PUBLIC_Unmarshal);
    const auto point = publicPoint(area);
    if (area.type != TPM2_ALG_ECC) {
        require(!point.has_value() && point.error().code == code::deviceKeyCorrupt);
        return;
    }
    std::vector<std::uint8_t> longX, longY;
    requirePoint(point, sizedView(area.unique.ecc.x, longX), sizedView(area.unique.ecc.y, longY));
}

void signature(Input in, bool raw) {
    TPMT_SIGNATURE value;
    make(in, raw, value, Tss2_MU_TPMT_SIGNATURE_Unmarshal);
    const auto read = signatureValue(value);
    if (value.sigAlg != TPM2_ALG_ECDSA) {
        require(!read.has_value() && read.error().code == code::tpmFailed);
        return;
    }
    std::vector<std::uint8_t> longR, longS;
    requirePoint(read, sizedView(value.signature.ecdsa.signatureR, longR),
                 sizedView(value.signature.ecdsa.signatureS, longS));
}

void sharedSecret(Input in, bool raw) {
    TPM2B_ECC_POINT point;
    make(in, raw, point, Tss2_MU_TPM2B_ECC_POINT_Unmarshal);
    const auto secret = sharedSecretValue(point);
    const std::size_t length = point.point.x.size;
    if (length > 32) {
        require(!secret.has_value());
        requireTooLong(secret.error(), length);
        return;
    }
    const WipedArray<32> expected = padded(bytesOf(point.point.x));
    if (secret.has_value()) {
        require(sameBytes(secret->data(), expected.data(), 32));
        return;
    }
    // A shared secret of zero bytes only may be refused here or by the next step.
    require(secret.error().code == code::tpmFailed);
    require(std::all_of(expected.data(), expected.data() + 32, [](std::uint8_t b) { return b == 0; }));
}

// One output as ESAPI hands it out: allocated, or absent.
template <typename T>
void handOut(EsysOutput<T>& slot, Input& in, bool raw, bool present,
             TSS2_RC (*unmarshal)(const std::uint8_t*, std::size_t, std::size_t*, T*)) {
    if (!present) return;
    auto* value = static_cast<T*>(std::calloc(1, sizeof(T)));
    require(value != nullptr);
    if (!make(in, raw, *value, unmarshal)) {
        std::free(value);
        return;
    }
    *slot.out() = value;
}

void creationOutputs(Input in, bool raw) {
    if (in.offset == in.size) return;
    const std::uint8_t present = in.data[in.offset++];
    CreationOutputs out;
    handOut(out.outPublic, in, raw, (present & 1) != 0, Tss2_MU_TPM2B_PUBLIC_Unmarshal);
    handOut(out.creationData, in, raw, (present & 2) != 0, Tss2_MU_TPM2B_CREATION_DATA_Unmarshal);
    handOut(out.creationHash, in, raw, (present & 4) != 0, Tss2_MU_TPM2B_DIGEST_Unmarshal);
    handOut(out.creationTicket, in, raw, (present & 8) != 0, Tss2_MU_TPMT_TK_CREATION_Unmarshal);
    const auto checked = out.check();

    if (out.outPublic.get() == nullptr || out.creationData.get() == nullptr || out.creationHash.get() == nullptr ||
        out.creationTicket.get() == nullptr) {
        require(!checked.has_value() && !checked.error().rc &&
                checked.error().local == LocalFailure::MissingParameters);
        return;
    }
    const TPM2B_DIGEST& hash = *out.creationHash.get();
    const TPM2B_DIGEST& ticketDigest = out.creationTicket.get()->digest;
    if (hash.size > sizeof hash.buffer || ticketDigest.size > sizeof ticketDigest.buffer) {
        require(!checked.has_value() && !checked.error().rc && checked.error().local == LocalFailure::WrongSize);
        return;
    }
    const TPMT_PUBLIC& area = out.outPublic.get()->publicArea;
    require(checked.has_value() == isAcceptedPublicArea(area));
    if (!checked) {
        require(!checked.error().rc && checked.error().local == LocalFailure::InvalidTpmValue);
        return;
    }
    // The key blob of the created key holds this area and gives it back.
    Wiped<TPM2B_PRIVATE> privatePart;
    privatePart->size = 4;
    std::fill_n(privatePart->buffer, 4, 0x5A);
    const auto blob = writeKeyBlob(privatePart.value, area);
    // Filled byte by byte, an area can hold what ESAPI's unmarshalling never
    // hands out (a selector or a size that the marshalling refuses): its blob
    // may then fail to be written, as an error value. An area that ESAPI can
    // hand out is always written.
    if (raw && !blob) return;
    require(blob.has_value());
    const auto parsed = parseKeyBlob(*blob);
    require(parsed.has_value());
    const auto again = writeKeyBlob(privatePart.value, parsed->publicArea.value);
    require(again.has_value() && *again == *blob);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Most inputs do not unmarshal; the TSS would log every refusal.
    require(setenv("TSS2_LOG", "all+none", 1) == 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const bool raw = (data[0] & 0x80) != 0;
    const Input in{data, size, 1};
    switch ((data[0] & 7u) % 5) {
        case 0: coordinates(in); break;
        case 1: publicArea(in, raw); break;
        case 2: signature(in, raw); break;
        case 3: sharedSecret(in, raw); break;
        default: creationOutputs(in, raw); break;
    }
    return 0;
}
