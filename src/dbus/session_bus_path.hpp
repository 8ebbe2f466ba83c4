#pragma once

// Where the user's session bus socket lies; no GLib needed.

#include <string>
#include <string_view>

namespace korvane::dbus {

// The directory that holds one directory per user ID.
inline constexpr std::string_view runUserDir = "/run/user";

// "{runUserDir}/{uid}/bus": the user's session bus socket.
std::string sessionBusSocketPath(std::string_view runUserDirectory, unsigned uid);

}  // namespace korvane::dbus
