#pragma once

#include "korvane_protection/system_paths.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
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

// The kernel release is one short line; anything larger is not a release text.
inline constexpr std::size_t kernelReleaseCap = 65536;

// Whether the kernel release file at `path` (at most kernelReleaseCap bytes
// of valid UTF-8) names "microsoft" in any mix of ASCII case.
bool namesMicrosoft(std::string_view path);

// Key=value lines: the key is the text before the first "=", the value the
// rest; a later line replaces an earlier one with the same key; lines
// without "=" are skipped. Nothing is trimmed.
std::map<std::string, std::string, std::less<>> parseKeyValueLines(std::string_view text);

// The status line of "passwd -S" for `userName`.
LocalAccountVerdict parsePasswordStatus(std::string_view userName, std::string_view text);

// The output of "systemd-detect-virt --container": whether it names no
// container ("none" between white space).
bool namesNoContainer(std::string_view output);

// The session identifier (ASCII letters and digits) that
// "loginctl show-user UID --property=Display --value" printed, or std::nullopt.
std::optional<std::string> displaySession(std::string_view output);

// The properties that "loginctl show-session" printed: whether they describe
// an active, local, graphical (x11 or wayland) user session of `uidText`.
bool sessionPropertiesPass(std::string_view output, std::string_view uidText);

// The user name of `uidText` from the passwd line that "getent -s files
// passwd UID" printed (`local`), which must equal what "getent passwd UID"
// printed (`known`); std::nullopt when the account is not a local one.
std::optional<std::string> localUserName(std::string_view local, std::string_view known, std::string_view uidText);

// Whether `uid` is logged in at a local graphical session with an account
// from the local account files, and that account's password status.
LocalAccountVerdict probeLocalAccount(std::uint32_t uid, const SystemPaths& paths = systemPaths);

}  // namespace korvane::protection
