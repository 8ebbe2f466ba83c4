// The korvane-se request path on the Linux stand-in platform, which keeps
// its enclave secret and keychain items in a private temporary directory:
// whatever the bytes, the reply writer puts out exactly one JSON line with
// "/" escaped, either a body with ok true or an error of the envelope's
// shape, and a request refused for its form, version or operation never
// makes a platform.

#include "fuzz_require.hpp"
#include "Service.hpp"

#include <ftw.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>

using korvane::fuzz::require;

namespace {

std::string platformDirectory;

void removeDirectory() {
    if (platformDirectory.empty()) return;
    nftw(
        platformDirectory.c_str(), [](const char* path, const struct stat*, int, struct FTW*) { return remove(path); },
        16, FTW_DEPTH | FTW_PHYS);
}

constexpr std::string_view errorCodes[] = {
    "BAD_REQUEST",         "SECURE_ENCLAVE_FAILED",    "DEVICE_KEY_UNAVAILABLE", "DEVICE_KEY_CORRUPT",
    "SECRET_STORE_FAILED", "SECRET_STORE_UNAVAILABLE", "SECRET_FOREIGN_ITEM",
};

// The reply line is written here, as to standard output.
int replyFd = -1;

// The messages of a request refused before any platform call: over-long or
// unreadable, a wrong version, an unknown operation.
bool refusedBeforePlatform(const korvane::HelperError& error) {
    const std::string_view message = error.message;
    return error.code == korvane::code::badRequest &&
           (message.starts_with("запрос длиннее ") || message.starts_with("запрос не JSON протокола") ||
            message.starts_with("версия протокола ") || message.starts_with("неизвестная операция "));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/korvane-se-fuzz.XXXXXX";
    require(mkdtemp(pattern.data()) != nullptr);
    platformDirectory = pattern;
    require(setenv("KORVANE_SE_PLATFORM_DIR", platformDirectory.c_str(), 1) == 0);
    std::atexit(removeDirectory);
    replyFd = memfd_create("reply", MFD_CLOEXEC);
    require(replyFd >= 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace korvane;
    int platformsMade = 0;
    se::PlatformSource platform([&] {
        ++platformsMade;
        return se::makePlatform();
    });
    Result<Json> outcome = se::serve(std::span(data, size), platform);
    const bool ok = outcome.has_value();
    if (!ok && refusedBeforePlatform(outcome.error())) require(platformsMade == 0);

    require(ftruncate(replyFd, 0) == 0 && lseek(replyFd, 0, SEEK_SET) == 0);
    require(se::writeReply(replyFd, std::move(outcome)) == (ok ? 0 : 1));
    std::string line(static_cast<std::size_t>(lseek(replyFd, 0, SEEK_CUR)), '\0');
    require(pread(replyFd, line.data(), line.size(), 0) == static_cast<ssize_t>(line.size()));
    // One line: the JSON text, then its line feed.
    require(!line.empty() && line.back() == '\n');
    line.pop_back();
    require(line.find('\n') == std::string::npos);
    // The macOS helper writes every "/" as "\/".
    for (std::size_t at = line.find('/'); at != std::string::npos; at = line.find('/', at + 1))
        require(at > 0 && line[at - 1] == '\\');

    const auto parsed = nlohmann::json::parse(line);
    require(parsed.is_object() && parsed.at("v") == 1 && parsed.at("ok") == ok);
    if (!ok) {
        require(parsed.size() == 3);
        const auto& error = parsed.at("error");
        require(error.size() == 2 && error.at("message").is_string());
        require(std::find(std::begin(errorCodes), std::end(errorCodes), error.at("code").get<std::string>()) !=
                std::end(errorCodes));
    }
    return 0;
}
