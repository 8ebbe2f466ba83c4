// The TPM key blob reader: any bytes either fail as a corrupt device key or
// give a private part and a public area that the blob writer turns back into
// the very bytes read (bytes after the public area are not part of the
// blob), and that rewritten blob reads the same again.

#include "fuzz_require.hpp"
#include "linux/tpm_device_keys.hpp"
#include "core/helper_error.hpp"

#include <algorithm>
#include <cstdlib>

using korvane::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace korvane;
    using namespace korvane::linux_backend;
    const ByteView blob(data, size);
    const auto parsed = parseKeyBlob(blob);
    if (!parsed) {
        require(parsed.error().code == code::deviceKeyCorrupt);
        return 0;
    }
    const std::size_t n = parsed->privatePart.size();
    require(n <= maxPrivateBytes && size > 3 + n && blob[0] == blobVersion);
    require(isAcceptedPublicArea(parsed->publicArea.value));

    Wiped<TPM2B_PRIVATE> privatePart;
    privatePart->size = static_cast<UINT16>(n);
    std::copy(parsed->privatePart.begin(), parsed->privatePart.end(), privatePart->buffer);
    const auto rewritten = writeKeyBlob(privatePart.value, parsed->publicArea.value);
    require(rewritten.has_value());
    require(rewritten->size() <= size);
    require(std::equal(rewritten->begin(), rewritten->end(), blob.begin()));

    const auto again = parseKeyBlob(*rewritten);
    require(again && again->privatePart == parsed->privatePart);
    const auto twice = writeKeyBlob(privatePart.value, again->publicArea.value);
    require(twice && *twice == *rewritten);
    return 0;
}
