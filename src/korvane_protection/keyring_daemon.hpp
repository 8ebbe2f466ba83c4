#pragma once

#include "korvane_protection/reason_codes.hpp"
#include "korvane_protection/system_paths.hpp"

#include <cstdint>
#include <optional>

namespace korvane::protection {

inline constexpr std::string_view acceptedDaemonVersions[] = {
    "gnome-keyring-daemon: 48.0",
    "gnome-keyring-daemon: 46.2",
};

// Whether the first line of what "gnome-keyring-daemon --version" printed
// (without its line feed and a carriage return before it) is one of the
// accepted versions.
bool isAcceptedDaemonVersion(std::string_view output);

// Whether the process `pid` runs the system's keyring daemon program, of a
// supported version, in our own mount namespace and root. std::nullopt when
// it passes, else the reason code.
std::optional<ReasonCode> checkKeyringDaemon(std::uint32_t pid, const SystemPaths& paths = systemPaths);

}  // namespace korvane::protection
