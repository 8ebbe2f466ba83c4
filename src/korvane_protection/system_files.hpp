#pragma once

#include "core/secure.hpp"

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string_view>

namespace korvane::protection {

inline constexpr uid_t rootUserId = 0;

// A regular file owned by `owner` that neither the group nor others may
// write (octal 020 and 002). The type and both bits are tested at once as
// (mode AND 0xf012) = 0x8000; nothing else is looked at (not the execute,
// set-user-ID or set-group-ID bits, not the owning group). The status comes
// from the caller, taken without following a final symbolic link or from an
// open descriptor.
constexpr bool isOwnerOnlyWritableFile(const struct stat& status, uid_t owner) {
    return (status.st_mode & 0xf012u) == 0x8000u && status.st_uid == owner;
}

// Reads the whole of a small system file (a /proc entry): opened read-only
// without blocking and without becoming our controlling terminal, then read
// to its end. A file that cannot be opened, a read error, or more than
// `limit` bytes gives no result.
std::optional<SecureBytes> readSmallFile(std::string_view path, std::size_t limit);

}  // namespace korvane::protection
