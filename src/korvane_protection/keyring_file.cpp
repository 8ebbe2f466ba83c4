/*
 * Locates and judges the keyring file behind a Secret Service collection. inspectKeyringFile turns
 * the collection path into a file-name stem and reads HOME and XDG_DATA_HOME from the owner
 * process's environment. It picks the one keyrings directory that exists, opens it without
 * following links and refuses numbered siblings of the stem. Then it opens the file, classifies
 * its header, and opens it again to confirm by device, inode and change time that the judged file
 * is still the one there.
 */
#include "korvane_protection/keyring_file.hpp"

#include "korvane_protection/system_files.hpp"
#include "korvane_protection/text.hpp"
#include "core/owned.hpp"
#include "core/process_io.hpp"
#include "core/secure.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace korvane::protection {

namespace {

constexpr std::string_view collectionPrefix = "/org/freedesktop/secrets/collection/";
constexpr int directoryOpenFlags = O_RDONLY | O_LARGEFILE | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr int keyringOpenFlags = O_RDONLY | O_NONBLOCK | O_LARGEFILE | O_NOFOLLOW | O_CLOEXEC;
constexpr std::size_t storedNameBytes = 32;
constexpr std::uint32_t longestKeyringName = 4096;

const auto unverified = std::unexpected(storage::collectionUnverified);
const auto formatUnknown = std::unexpected(storage::formatUnknown);

constexpr unsigned char binaryMagic[16] = {'G', 'n', 'o', 'm', 'e',  'K',  'e',  'y',
                                           'r', 'i', 'n', 'g', '\n', '\r', '\0', '\n'};

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool isStemByte(char c) { return isAsciiLetter(c) || isAsciiDigit(c) || c == '_' || c == '-'; }

bool isAllDigits(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text)
        if (!isAsciiDigit(c)) return false;
    return true;
}

std::string joinPath(std::string_view first, std::string_view second) {
    std::string joined(first);
    // A slash is added only when missing, so "/home/u" and "/home/u/" both join "keyrings" as
    // "/home/u/keyrings".
    if (joined.empty() || joined.back() != '/') joined += '/';
    joined += second;
    return joined;
}

enum class Presence { Present, Absent, Failed };

Presence presence(const std::string& path) {
    struct stat status {};
    if (stat(path.c_str(), &status) == 0) return Presence::Present;
    // Only ENOENT counts as absent; any other stat error makes the caller give up rather than
    // guess.
    return errno == ENOENT ? Presence::Absent : Presence::Failed;
}

}  // namespace

bool listingPasses(int directory, const std::string& stem) {
    // Listing the opened descriptor through its /proc/self/fd entry reads that same directory even
    // if its path has since been replaced.
    const std::string listing = "/proc/self/fd/" + std::to_string(directory);
    Owned<DIR, closedir> dir(opendir(listing.c_str()));
    if (!dir) return false;
    const std::string sibling = stem + "_";
    constexpr std::string_view suffix = ".keyring";
    std::size_t entries = 0;
    for (;;) {
        errno = 0;
        const dirent* entry = readdir(dir.get());
        // errno is cleared before each readdir so a null return can tell the end of the listing
        // (errno still 0) from a read error.
        if (entry == nullptr) return errno == 0;
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        // The cap counts every entry besides "." and "..", including names skipped below as
        // invalid UTF-8.
        if (++entries > mostDirectoryEntries) return false;
        if (!isValidUtf8(name)) continue;
        // For stem "login", "login_2.keyring" fails the listing while "login_.keyring" and
        // "login_x.keyring" pass, since the part between "login_" and ".keyring" must be one or
        // more digits.
        if (name.size() > sibling.size() + suffix.size() && name.starts_with(sibling) && name.ends_with(suffix) &&
            isAllDigits(name.substr(sibling.size(), name.size() - sibling.size() - suffix.size()))) {
            return false;
        }
    }
}

namespace {

struct FileIdentity {
    dev_t device;
    ino_t inode;
    time_t changeSeconds;
    long changeNanoseconds;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

std::optional<FileIdentity> identityOf(int fd) {
    struct stat status {};
    if (fstat(fd, &status) != 0) return std::nullopt;
    // Change time is compared too, so a file rewritten in place under the same inode no longer
    // compares equal.
    return FileIdentity{status.st_dev, status.st_ino, status.st_ctim.tv_sec, status.st_ctim.tv_nsec};
}

bool readExact(int fd, unsigned char* out, std::size_t count) {
    std::size_t done = 0;
    while (done < count) {
        const ssize_t got = read(fd, out + done, count - done);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (got == 0) return false;
        done += static_cast<std::size_t>(got);
    }
    return true;
}

std::uint32_t bigEndian32(const unsigned char* bytes) {
    return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) |
           std::uint32_t{bytes[3]};
}

}  // namespace

std::optional<std::string> collectionStem(std::string_view collectionPath) {
    if (!collectionPath.starts_with(collectionPrefix)) return std::nullopt;
    const std::string_view rest = collectionPath.substr(collectionPrefix.size());
    std::string stem;
    for (std::size_t i = 0; i < rest.size();) {
        char byte = rest[i];
        // "_" begins a two-hex-digit escape, so "_2d" decodes to "-"; a "_" with fewer than two
        // following characters or a non-hex digit gives no stem.
        if (byte == '_') {
            if (rest.size() - i < 3) return std::nullopt;
            const int high = hexValue(rest[i + 1]);
            const int low = hexValue(rest[i + 2]);
            if (high < 0 || low < 0) return std::nullopt;
            byte = static_cast<char>(high * 16 + low);
            i += 3;
        } else {
            ++i;
        }
        // Each decoded byte must be a letter, digit, "_" or "-", and at most longestStem bytes are
        // kept, so "_2f" or a 129th byte gives no stem.
        if (!isStemByte(byte) || stem.size() == longestStem) return std::nullopt;
        stem += byte;
    }
    // The "session" collection gets no stem, and neither does a stem ending in "_" and digits such
    // as "login_2", the shape listingPasses refuses as a sibling.
    if (stem.empty() || stem == "session") return std::nullopt;
    const std::size_t underscore = stem.rfind('_');
    if (underscore != std::string::npos && isAllDigits(std::string_view(stem).substr(underscore + 1)))
        return std::nullopt;
    return stem;
}

std::optional<OwnerEnvironment> parseOwnerEnvironment(std::string_view block) {
    std::optional<std::string> home;
    std::optional<std::string> dataHome;
    while (!block.empty()) {
        const std::size_t end = block.find('\0');
        if (end == std::string_view::npos) return std::nullopt;  // an entry without its terminating NUL
        const std::string_view entry = block.substr(0, end);
        block.remove_prefix(end + 1);
        const std::size_t equals = entry.find('=');
        if (equals == std::string_view::npos) continue;
        // Only the first bytes of a name are kept: a longer name matches nothing.
        const std::string_view fullName = entry.substr(0, equals);
        const std::string_view name = fullName.size() > storedNameBytes ? std::string_view{} : fullName;
        const std::string_view value = entry.substr(equals + 1);
        const bool isHome = name == "HOME";
        const bool isDataHome = name == "XDG_DATA_HOME";
        const bool isTestPath = name == "GNOME_KEYRING_TEST_PATH";
        if (!isHome && !isDataHome && !isTestPath) continue;
        // An overlong tracked value or any relative one rejects the whole block, as does any
        // non-empty GNOME_KEYRING_TEST_PATH; an empty value counts as unset.
        if (value.size() > longestTrackedValue) return std::nullopt;
        if (value.empty()) continue;
        if (value.front() != '/' || isTestPath) return std::nullopt;
        auto& slot = isHome ? home : dataHome;
        // A second HOME or XDG_DATA_HOME entry rejects the block instead of letting one of them
        // win.
        if (slot) return std::nullopt;
        slot = std::string(value);
    }
    if (!home) return std::nullopt;
    return OwnerEnvironment{std::move(*home), std::move(dataHome)};
}

std::expected<UniqueFd, ReasonCode> openDirNoFollow(std::string_view path, std::uint32_t uid) {
    if (path.empty() || path.front() != '/') return unverified;
    // The walk starts at "/" and opens one component at a time with O_NOFOLLOW and O_DIRECTORY, so
    // a link or non-directory anywhere on the path fails.
    UniqueFd current(open("/", O_RDONLY | O_CLOEXEC));
    if (!current.valid()) return unverified;
    std::string_view rest = path.substr(1);
    while (!rest.empty()) {
        const std::size_t slash = rest.find('/');
        const std::string component(rest.substr(0, slash));
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
        if (component.empty() || component == ".") continue;
        if (component == "..") return unverified;
        UniqueFd next(openat(current.get(), component.c_str(), directoryOpenFlags, 0));
        if (!next.valid()) return unverified;
        current = std::move(next);
        struct stat status {};
        // Each directory passed through must be writable by neither group nor others (mode bits
        // 022) and belong to root or uid; after the loop the last one must belong to uid.
        if (fstat(current.get(), &status) != 0 || (status.st_mode & 022u) != 0 ||
            (status.st_uid != 0 && status.st_uid != uid)) {
            return unverified;
        }
    }
    struct stat status {};
    if (fstat(current.get(), &status) != 0 || status.st_uid != uid) return unverified;
    return current;
}

std::expected<UniqueFd, ReasonCode> openKeyringFile(int directory, const std::string& name, std::uint32_t uid) {
    UniqueFd file(openat(directory, name.c_str(), keyringOpenFlags, 0));
    if (!file.valid()) return unverified;
    struct stat status {};
    // More than one hard link fails, as does a file that is owned by someone else or writable by
    // group or others.
    if (fstat(file.get(), &status) != 0 || status.st_nlink != 1 || !isOwnerOnlyWritableFile(status, uid))
        return unverified;
    return file;
}

std::expected<StorageVerdict, ReasonCode> classifyKeyringHeader(int fd) {
    unsigned char head[20];
    if (!readExact(fd, head, 10)) return formatUnknown;
    // A text keyring starts with "[keyring]\n" and then either "ctime=" or "display-name=", the
    // latter read as six then seven bytes.
    if (std::memcmp(head, "[keyring]\n", 10) == 0) {
        unsigned char key[7];
        if (!readExact(fd, key, 6)) return formatUnknown;
        if (std::memcmp(key, "ctime=", 6) == 0) return plaintextVerdict;
        if (std::memcmp(key, "displa", 6) != 0 || !readExact(fd, key, 7) || std::memcmp(key, "y-name=", 7) != 0)
            return formatUnknown;
        return plaintextVerdict;
    }
    // Otherwise the first 16 bytes must equal binaryMagic and the next four must be zero.
    if (!readExact(fd, head + 10, 10) || std::memcmp(head, binaryMagic, 16) != 0 || head[16] != 0 || head[17] != 0 ||
        head[18] != 0 || head[19] != 0) {
        return formatUnknown;
    }
    unsigned char word[4];
    if (!readExact(fd, word, 4)) return formatUnknown;
    const std::uint32_t nameLength = bigEndian32(word);
    // Bounding the name length keeps the following seek within longestKeyringName plus 24 bytes.
    if (nameLength > longestKeyringName) return formatUnknown;
    // Skips the name and a further 24 bytes, then reads a big-endian 32-bit iteration count.
    if (lseek(fd, static_cast<off_t>(nameLength) + 24, SEEK_CUR) < 0 || !readExact(fd, word, 4)) return formatUnknown;
    const std::uint32_t iterations = bigEndian32(word);
    struct stat status {};
    // The file must hold at least nameLength + 100 bytes: with nameLength 5, a 104-byte file is
    // formatUnknown.
    if (fstat(fd, &status) != 0 || status.st_size < static_cast<off_t>(nameLength) + 100) return formatUnknown;
    if (iterations == 0) return formatUnknown;
    // A count of one gives the weak verdict; any higher count gives encrypted with protection
    // still unknown.
    return iterations == 1 ? weakVerdict : encryptedVerdict;
}

std::expected<StorageVerdict, ReasonCode> inspectKeyringFile(std::uint32_t pid, std::uint32_t uid,
                                                             std::string_view collectionPath,
                                                             const SystemPaths& paths) {
    const auto stem = collectionStem(collectionPath);
    if (!stem) return unverified;
    std::optional<OwnerEnvironment> environment;
    {
        const auto block = readSmallFile(procPath(paths, std::to_string(pid), "environ"), longestEnvironment);
        if (!block) return unverified;
        environment =
            parseOwnerEnvironment(std::string_view(reinterpret_cast<const char*>(block->data()), block->size()));
    }
    if (!environment) return unverified;
    // Without XDG_DATA_HOME, HOME "/home/u" gives "/home/u/.local/share".
    const std::string dataHome =
        environment->dataHome ? *environment->dataHome : joinPath(environment->home, ".local/share");
    // Exactly one of the two keyrings directories must be there.
    const std::string dataHomeKeyrings = joinPath(dataHome, "keyrings");
    const std::string gnome2Keyrings = joinPath(environment->home, ".gnome2/keyrings");
    const Presence inDataHome = presence(dataHomeKeyrings);
    if (inDataHome == Presence::Failed) return unverified;
    const Presence inGnome2 = presence(gnome2Keyrings);
    // Both present or both absent fails, so the directory is never picked when the choice is
    // ambiguous.
    if (inGnome2 == Presence::Failed || (inDataHome == Presence::Present) == (inGnome2 == Presence::Present))
        return unverified;
    auto directory = openDirNoFollow(inDataHome == Presence::Present ? dataHomeKeyrings : gnome2Keyrings, uid);
    if (!directory) return std::unexpected(directory.error());
    if (!listingPasses(directory->get(), *stem)) return unverified;
    const std::string fileName = *stem + ".keyring";
    auto first = openKeyringFile(directory->get(), fileName, uid);
    if (!first) return std::unexpected(first.error());
    const auto firstIdentity = identityOf(first->get());
    if (!firstIdentity) return unverified;
    const auto verdict = classifyKeyringHeader(first->get());
    if (!verdict) return verdict;
    // The second open after the header is read, with its identity check, catches a file replaced
    // or changed while it was being judged.
    auto second = openKeyringFile(directory->get(), fileName, uid);
    if (!second) return std::unexpected(second.error());
    const auto secondIdentity = identityOf(second->get());
    if (!secondIdentity || *secondIdentity != *firstIdentity) return unverified;
    return verdict;
}

}  // namespace korvane::protection
