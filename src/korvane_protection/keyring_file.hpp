#pragma once

#include "korvane_protection/reason_codes.hpp"
#include "korvane_protection/system_paths.hpp"
#include "core/unique_fd.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::protection {

struct StorageVerdict {
    std::string_view encryption;         // "plaintext", "encrypted"
    std::string_view storageProtection;  // "plaintext", "weak", "unknown"
    ReasonCode reasonCode;

    friend bool operator==(const StorageVerdict&, const StorageVerdict&) = default;
};

inline constexpr StorageVerdict plaintextVerdict{"plaintext", "plaintext", storage::plaintextFormat};
inline constexpr StorageVerdict weakVerdict{"encrypted", "weak", storage::singleKdfRound};
inline constexpr StorageVerdict encryptedVerdict{"encrypted", "unknown", storage::encryptedFormat};

struct OwnerEnvironment {
    std::string home;
    std::optional<std::string> dataHome;  // XDG_DATA_HOME
};

inline constexpr std::size_t longestStem = 128;
inline constexpr std::size_t longestEnvironment = 262144;
inline constexpr std::size_t longestTrackedValue = 4096;
inline constexpr std::size_t mostDirectoryEntries = 1024;

// The file-name stem of a collection object path, or std::nullopt.
std::optional<std::string> collectionStem(std::string_view collectionPath);

// Lists the opened directory `directory` (through /proc/self/fd); fails on
// a sibling "{stem}_{digits}.keyring" whose name is valid UTF-8, on more
// than mostDirectoryEntries entries besides "." and "..", or on an
// unreadable listing.
bool listingPasses(int directory, const std::string& stem);

// HOME and XDG_DATA_HOME from the NUL-separated entries of an environment
// block, or std::nullopt when the block breaks a rule.
std::optional<OwnerEnvironment> parseOwnerEnvironment(std::string_view block);

// Opens an absolute directory path one component at a time without
// following symbolic links; every directory belongs to user 0 or `uid` and
// is neither group- nor other-writable, and the last belongs to `uid`.
std::expected<UniqueFd, ReasonCode> openDirNoFollow(std::string_view path, std::uint32_t uid);

// Opens `name` inside `directory`: one link, a regular file of `uid` that
// neither group nor others may write.
std::expected<UniqueFd, ReasonCode> openKeyringFile(int directory, const std::string& name, std::uint32_t uid);

// Judges a keyring file from its header; `fd` is at the start of the file.
std::expected<StorageVerdict, ReasonCode> classifyKeyringHeader(int fd);

// Finds, opens and judges the keyring file behind `collectionPath` of the
// Secret Service process `pid`.
std::expected<StorageVerdict, ReasonCode> inspectKeyringFile(std::uint32_t pid, std::uint32_t uid,
                                                             std::string_view collectionPath,
                                                             const SystemPaths& paths = systemPaths);

}  // namespace korvane::protection
