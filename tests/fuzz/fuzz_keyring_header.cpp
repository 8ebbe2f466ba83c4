// The keyring file header: the verdict read through a file descriptor must
// be the one that the header bytes give when laid out in memory, for any
// file contents (short files, huge name lengths, seeks past the end).
//   "[keyring]\n" then "ctime=" or "display-name="   plaintext
//   "GnomeKeyring\n\r\0\n", four zero bytes, name length (u32 big-endian,
//   at most 4096), name, 24 bytes, iteration count (u32 big-endian), and
//   the file at least name length + 100 bytes long:
//   1 iteration weak, more encrypted, 0 unknown

#include "fuzz_require.hpp"
#include "korvane_protection/keyring_file.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

using korvane::fuzz::require;

namespace {

using namespace korvane::protection;

std::uint32_t bigEndian32(std::string_view bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) value = value << 8 | static_cast<std::uint8_t>(bytes[at + i]);
    return value;
}

std::expected<StorageVerdict, ReasonCode> expectedVerdict(std::string_view file) {
    const auto unknown = std::unexpected(storage::formatUnknown);
    if (file.starts_with("[keyring]\nctime=") || file.starts_with("[keyring]\ndisplay-name=")) return plaintextVerdict;
    constexpr std::string_view magic("GnomeKeyring\n\r\0\n\0\0\0\0", 20);
    if (!file.starts_with(magic) || file.size() < 24) return unknown;
    const std::uint32_t nameLength = bigEndian32(file, 20);
    const std::size_t iterationsAt = 24 + std::size_t{nameLength} + 24;
    if (nameLength > 4096 || file.size() < iterationsAt + 4 || file.size() < std::size_t{nameLength} + 100)
        return unknown;
    const std::uint32_t iterations = bigEndian32(file, iterationsAt);
    if (iterations == 0) return unknown;
    return iterations == 1 ? weakVerdict : encryptedVerdict;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const int fd = memfd_create("keyring", MFD_CLOEXEC);
    require(fd >= 0);
    std::size_t written = 0;
    while (written < size) {
        const ssize_t n = write(fd, data + written, size - written);
        require(n > 0);
        written += static_cast<std::size_t>(n);
    }
    require(lseek(fd, 0, SEEK_SET) == 0);
    const auto verdict = classifyKeyringHeader(fd);
    close(fd);
    const auto expected = expectedVerdict(std::string_view(reinterpret_cast<const char*>(data), size));
    require(verdict.has_value() == expected.has_value());
    if (verdict)
        require(*verdict == *expected);
    else
        require(verdict.error() == expected.error());
    return 0;
}
