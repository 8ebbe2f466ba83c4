// The owner's environment block (/proc/PID/environ): whatever the block, an
// accepted one gives a HOME (and maybe an XDG_DATA_HOME) that is an absolute
// path of at most 4096 bytes standing in the block as its own entry, and
// the two values, written back as a block, read the same again.

#include "korvane_protection/keyring_file.hpp"

#include <cstdlib>
#include <string>

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

bool hasEntry(std::string_view block, const std::string& entry) {
    const std::string framed = entry + '\0';
    return block.starts_with(framed) || block.find('\0' + framed) != std::string_view::npos;
}

void requireValue(std::string_view block, std::string_view name, const std::string& value) {
    require(!value.empty() && value.front() == '/' && value.size() <= korvane::protection::longestTrackedValue);
    require(value.find('\0') == std::string::npos);
    require(hasEntry(block, std::string(name) + '=' + value));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace korvane::protection;
    const std::string_view block(reinterpret_cast<const char*>(data), size);
    const auto environment = parseOwnerEnvironment(block);
    if (!environment) return 0;
    require(block.empty() || block.back() == '\0');
    requireValue(block, "HOME", environment->home);
    if (environment->dataHome) requireValue(block, "XDG_DATA_HOME", *environment->dataHome);

    std::string again = "HOME=" + environment->home + '\0';
    if (environment->dataHome) again += "XDG_DATA_HOME=" + *environment->dataHome + '\0';
    const auto reread = parseOwnerEnvironment(again);
    require(reread && reread->home == environment->home && reread->dataHome == environment->dataHome);
    return 0;
}
