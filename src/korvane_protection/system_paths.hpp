#pragma once

#include "dbus/session_bus_path.hpp"
#include "korvane_protection/trusted_command.hpp"

#include <array>
#include <chrono>
#include <string>
#include <string_view>

namespace korvane::protection {

// The fixed places of the system that the diagnostics look at, and the
// deadline of each tool run. The program always uses `systemPaths`; the
// record exists so that each probe names its paths in one spot.
struct SystemPaths {
    // Directory holding one directory per user id; the bus socket is
    // "{runUserDir}/{uid}/bus".
    std::string_view runUserDir;
    std::array<std::string_view, 3> containerMarkers;
    std::string_view kernelRelease;
    std::string_view detectVirt;
    std::string_view loginctl;
    std::string_view getent;
    std::string_view passwd;
    std::string_view keyringDaemon;
    // Root of the process file system ("/proc/{pid}/exe", "/proc/self/ns/mnt", ...).
    std::string_view proc;
    // Our own root directory, compared with the owner's "/proc/{pid}/root".
    std::string_view root;
    // How long one tool run may take (see runTrustedCommand).
    std::chrono::milliseconds toolDeadline;
};

inline constexpr SystemPaths systemPaths{
    .runUserDir = dbus::runUserDir,
    .containerMarkers = {"/.dockerenv", "/run/.containerenv", "/run/systemd/container"},
    .kernelRelease = "/proc/sys/kernel/osrelease",
    .detectVirt = "/usr/bin/systemd-detect-virt",
    .loginctl = "/usr/bin/loginctl",
    .getent = "/usr/bin/getent",
    .passwd = "/usr/bin/passwd",
    .keyringDaemon = "/usr/bin/gnome-keyring-daemon",
    .proc = "/proc",
    .root = "/",
    .toolDeadline = commandDeadline,
};

inline std::string procPath(const SystemPaths& paths, std::string_view process, std::string_view entry) {
    std::string path(paths.proc);
    path += '/';
    path += process;
    path += '/';
    path += entry;
    return path;
}

}  // namespace korvane::protection
