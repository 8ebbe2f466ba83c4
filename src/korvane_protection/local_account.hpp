#pragma once

#include "korvane_protection/system_paths.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace korvane::protection {

struct LocalAccountVerdict {
    std::string_view localPassword;  // "set", "absent", "unknown", "notApplicable"
    std::string_view reasonCode;

    friend bool operator==(const LocalAccountVerdict&, const LocalAccountVerdict&) = default;
};

namespace local {
inline constexpr std::string_view contextUnverified = "LOCAL_ACCOUNT_CONTEXT_UNVERIFIED";
inline constexpr std::string_view nonInteractive = "LOCAL_ACCOUNT_NONINTERACTIVE";
inline constexpr std::string_view external = "LOCAL_ACCOUNT_EXTERNAL";
inline constexpr std::string_view passwordSet = "LOCAL_PASSWORD_SET";
inline constexpr std::string_view passwordAbsent = "LOCAL_PASSWORD_ABSENT";
inline constexpr std::string_view passwordLocked = "LOCAL_PASSWORD_LOCKED";
inline constexpr std::string_view statusUnavailable = "LOCAL_PASSWORD_STATUS_UNAVAILABLE";
}  // namespace local

// Key=value lines: the key is the text before the first "=", the value the
// rest; a later line replaces an earlier one with the same key; lines
// without "=" are skipped. Nothing is trimmed.
std::map<std::string, std::string, std::less<>> parseKeyValueLines(std::string_view text);

// The status line of "passwd -S" for `userName`.
LocalAccountVerdict parsePasswordStatus(std::string_view userName, std::string_view text);

// Whether `uid` is logged in at a local graphical session with an account
// from the local account files, and that account's password status.
LocalAccountVerdict probeLocalAccount(std::uint32_t uid, const SystemPaths& paths = systemPaths);

}  // namespace korvane::protection
