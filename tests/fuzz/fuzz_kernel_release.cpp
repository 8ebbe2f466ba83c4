// The kernel release file as the local-account probe reads it (through
// readSmallFile, here of a memory file by its /proc/self/fd path): the file
// holds the input after its first byte, then, when that byte's bit 7 is
// set, kernelReleaseCap - 64 plus its low seven bits spaces, so that the
// size limit is within reach. It names Microsoft exactly when it has at most
// kernelReleaseCap bytes, is valid UTF-8 and holds "microsoft" in any mix
// of ASCII case.

#include "fuzz_require.hpp"
#include "korvane_protection/local_account.hpp"
#include "korvane_protection/text.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <string>

using korvane::fuzz::require;

namespace {

int releaseFd = -1;
std::string releasePath;

bool holdsMicrosoft(std::string_view text) {
    constexpr std::string_view word = "microsoft";
    for (std::size_t at = 0; at + word.size() <= text.size(); ++at) {
        bool same = true;
        for (std::size_t i = 0; i < word.size() && same; ++i) {
            const char c = text[at + i];
            same = c == word[i] || c == word[i] - 'a' + 'A';
        }
        if (same) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    releaseFd = memfd_create("osrelease", MFD_CLOEXEC);
    require(releaseFd >= 0);
    releasePath = "/proc/self/fd/" + std::to_string(releaseFd);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    if ((data[0] & 0x80) != 0) text.append(korvane::protection::kernelReleaseCap - 64 + (data[0] & 0x7f), ' ');

    require(ftruncate(releaseFd, 0) == 0);
    require(pwrite(releaseFd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size()));

    const bool names = korvane::protection::namesMicrosoft(releasePath);
    require(names == (text.size() <= korvane::protection::kernelReleaseCap && korvane::protection::isValidUtf8(text) &&
                      holdsMicrosoft(text)));
    return 0;
}
