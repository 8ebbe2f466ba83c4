// The korvane-se request path on the Linux stand-in platform, which keeps
// its enclave secret and keychain items in a private temporary directory:
// whatever the bytes, the reply is exactly one JSON line with "/" escaped,
// either a body with ok true or an error of the envelope's shape.

#include "Service.hpp"

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

std::string platformDirectory;

void removeDirectory() {
    if (platformDirectory.empty()) return;
    nftw(
        platformDirectory.c_str(),
        [](const char* path, const struct stat*, int, struct FTW*) { return remove(path); }, 16,
        FTW_DEPTH | FTW_PHYS);
}

constexpr std::string_view errorCodes[] = {
    "BAD_REQUEST",        "SECURE_ENCLAVE_FAILED",    "DEVICE_KEY_UNAVAILABLE", "DEVICE_KEY_CORRUPT",
    "SECRET_STORE_FAILED", "SECRET_STORE_UNAVAILABLE", "SECRET_FOREIGN_ITEM",
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/korvane-se-fuzz.XXXXXX";
    require(mkdtemp(pattern.data()) != nullptr);
    platformDirectory = pattern;
    require(setenv("KORVANE_SE_PLATFORM_DIR", platformDirectory.c_str(), 1) == 0);
    std::atexit(removeDirectory);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace korvane;
    const auto request = se::readRequest(std::span(data, size));
    Result<Json> outcome = [&]() -> Result<Json> {
        if (!request) return std::unexpected(request.error());
        const auto platform = se::makePlatform();
        return se::handle(*platform, *request);
    }();
    const bool ok = outcome.has_value();
    if (!request) require(outcome.error().code == code::badRequest);
    const auto line = ok ? se::replyText(std::move(*outcome), true) : se::replyText(se::errorBody(outcome.error()), false);
    require(line.has_value());
    require(line->find('\n') == SecureString::npos);
    // The macOS helper writes every "/" as "\/".
    for (std::size_t at = line->find('/'); at != SecureString::npos; at = line->find('/', at + 1)) {
        require(at > 0 && (*line)[at - 1] == '\\');
    }

    const auto parsed = nlohmann::json::parse(line->begin(), line->end());
    require(parsed.is_object() && parsed.at("v") == 1 && parsed.at("ok") == ok);
    if (!ok) {
        require(parsed.size() == 3);
        const auto& error = parsed.at("error");
        require(error.size() == 2 && error.at("message").is_string());
        require(std::find(std::begin(errorCodes), std::end(errorCodes), error.at("code").get<std::string>()) != std::end(errorCodes));
    }
    return 0;
}
