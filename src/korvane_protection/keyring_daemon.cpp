/*
 * Checks that the Secret Service owner process runs the system keyring daemon binary, shares this
 * process's mount namespace and root, and prints an accepted version. Files are compared by device
 * and inode through stat, so the process's exe, ns/mnt and root entries are judged by what they
 * resolve to.
 */
#include "korvane_protection/keyring_daemon.hpp"

#include "korvane_protection/system_files.hpp"
#include "korvane_protection/text.hpp"
#include "korvane_protection/trusted_command.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

namespace korvane::protection {

namespace {

struct Identity {
    dev_t device;
    ino_t inode;
    friend bool operator==(const Identity&, const Identity&) = default;
};

std::optional<Identity> identityOf(const std::string& path) {
    struct stat status {};
    if (stat(path.c_str(), &status) != 0) return std::nullopt;
    return Identity{status.st_dev, status.st_ino};
}

// A stat failure on either side counts as a different file.
bool sameFile(const std::string& ours, const std::string& theirs) {
    const auto a = identityOf(ours);
    if (!a) return false;
    const auto b = identityOf(theirs);
    return b && *a == *b;
}

}  // namespace

bool isAcceptedDaemonVersion(std::string_view output) {
    const auto lines = splitLines(output);
    return !lines.empty() &&
           std::ranges::find(acceptedDaemonVersions, lines.front()) != std::end(acceptedDaemonVersions);
}

std::optional<ReasonCode> checkKeyringDaemon(std::uint32_t pid, const SystemPaths& paths) {
    const std::string process = std::to_string(pid);
    const auto running = identityOf(procPath(paths, process, "exe"));
    if (!running) return storage::providerUnsupported;
    struct stat daemon {};
    // The daemon path is examined with lstat, so a symbolic link there is judged as the link
    // itself; its device and inode must equal those of the running executable.
    if (lstat(std::string(paths.keyringDaemon).c_str(), &daemon) != 0 || !isOwnerOnlyWritableFile(daemon, rootUserId) ||
        daemon.st_ino != running->inode || daemon.st_dev != running->device) {
        return storage::providerUnsupported;
    }
    if (!sameFile(procPath(paths, "self", "ns/mnt"), procPath(paths, process, "ns/mnt")))
        return storage::collectionUnverified;
    if (!sameFile(std::string(paths.root), procPath(paths, process, "root"))) return storage::collectionUnverified;
    // The binary is run only after identity, namespace and root have matched; a failed or
    // unsuccessful run, like an unlisted version, is providerUnsupported.
    const auto version =
        runTrustedCommand(paths.keyringDaemon, std::vector<std::string>{"--version"}, paths.toolDeadline);
    if (!version || !version->success) return storage::providerUnsupported;
    if (!isAcceptedDaemonVersion(version->stdout)) return storage::providerUnsupported;
    return std::nullopt;
}

}  // namespace korvane::protection
