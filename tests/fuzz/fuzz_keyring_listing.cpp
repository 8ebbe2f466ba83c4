// The keyring directory's listing as the storage diagnostics read it: the
// stem of a collection path, then the names of a directory's entries. Input:
// the collection path up to the first NUL byte (its stem checked by the
// rules of collection_stem_rules.hpp; a path without one stands for
// "login"), then a byte whose bit 0 picks a crowded directory (already
// holding mostDirectoryEntries - 4 other files) over an empty one, then the
// entry names, separated by "/" (the one byte besides NUL that no name can
// hold). Each name is created as a file in a scratch directory for the run
// and removed after it. The listing passes exactly when the directory holds
// at most mostDirectoryEntries entries and none is a numbered sibling
// "{stem}_{digits}.keyring".

#include "collection_stem_rules.hpp"
#include "fuzz_require.hpp"
#include "korvane_protection/keyring_file.hpp"

#include <fcntl.h>
#include <ftw.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

using korvane::fuzz::require;

namespace {

using namespace korvane::protection;

constexpr std::size_t crowd = mostDirectoryEntries - 4;

std::string scratch;
int emptyDirectory = -1;
int crowdedDirectory = -1;

void removeScratch() {
    if (scratch.empty()) return;
    nftw(
        scratch.c_str(), [](const char* path, const struct stat*, int, struct FTW*) { return remove(path); }, 16,
        FTW_DEPTH | FTW_PHYS);
}

int makeDirectory(const std::string& path) {
    require(mkdir(path.c_str(), 0700) == 0);
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    require(fd >= 0);
    return fd;
}

void createFile(int directory, const std::string& name) {
    const int fd = openat(directory, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    require(fd >= 0);
    close(fd);
}

bool isNumberedSibling(std::string_view name, std::string_view stem) {
    constexpr std::string_view suffix = ".keyring";
    if (name.size() <= stem.size() + 1 + suffix.size() || !name.starts_with(stem) || name[stem.size()] != '_' ||
        !name.ends_with(suffix)) {
        return false;
    }
    for (char c : name.substr(stem.size() + 1, name.size() - stem.size() - 1 - suffix.size()))
        if (c < '0' || c > '9') return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/korvane-listing-fuzz.XXXXXX";
    require(mkdtemp(pattern.data()) != nullptr);
    scratch = pattern;
    std::atexit(removeScratch);
    emptyDirectory = makeDirectory(scratch + "/empty");
    crowdedDirectory = makeDirectory(scratch + "/crowded");
    for (std::size_t i = 0; i < crowd; ++i) createFile(crowdedDirectory, "other-" + std::to_string(i) + ".keyring");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t end = input.find('\0');
    const auto stem = korvane::fuzz::readStem(input.substr(0, end));
    if (end == std::string_view::npos || end + 1 == input.size()) return 0;
    const bool crowded = (input[end + 1] & 1) != 0;
    const int directory = crowded ? crowdedDirectory : emptyDirectory;
    const std::string listed = stem.value_or("login");

    std::set<std::string> created;
    bool sibling = false;
    std::string_view names = input.substr(end + 2);
    while (!names.empty()) {
        const std::size_t slash = names.find('/');
        const std::string name(names.substr(0, slash));
        names = slash == std::string_view::npos ? std::string_view{} : names.substr(slash + 1);
        if (name.empty() || name == "." || name == ".." || name.size() > NAME_MAX ||
            name.find('\0') != std::string::npos || created.contains(name)) {
            continue;
        }
        const int fd = openat(directory, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            require(errno == EEXIST && crowded);  // one of the crowd
            continue;
        }
        close(fd);
        created.insert(name);
        sibling = sibling || isNumberedSibling(name, listed);
    }

    const std::size_t entries = created.size() + (crowded ? crowd : 0);
    const bool passes = listingPasses(directory, listed);
    for (const auto& name : created) require(unlinkat(directory, name.c_str(), 0) == 0);
    require(passes == (entries <= mostDirectoryEntries && !sibling));
    return 0;
}
