/*
 * Reads a small file whole into SecureBytes, giving no result when it cannot be opened or read, or
 * when it exceeds the limit.
 */
#include "korvane_protection/system_files.hpp"

#include "core/process_io.hpp"
#include "core/unique_fd.hpp"

#include <fcntl.h>

#include <string>

namespace korvane::protection {

std::optional<SecureBytes> readSmallFile(std::string_view path, std::size_t limit) {
    UniqueFd fd(open(std::string(path).c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd.valid()) return std::nullopt;
    // Asking for one byte beyond the limit tells a file of exactly `limit` bytes from a longer
    // one.
    auto bytes = readAtMost(fd.get(), limit + 1);
    if (!bytes || bytes->size() > limit) return std::nullopt;
    return SecureBytes(bytes->begin(), bytes->end());
}

}  // namespace korvane::protection
