// The owner's environment block (/proc/PID/environ): whatever the block, an
// accepted one ends in NUL, holds exactly one non-empty HOME entry, at most
// one non-empty XDG_DATA_HOME entry and no non-empty GNOME_KEYRING_TEST_PATH
// entry, and gives their values (absolute paths of at most 4096 bytes); the
// two values, written back as a block, read the same again.

#include "fuzz_require.hpp"
#include "korvane_protection/keyring_file.hpp"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

using korvane::fuzz::require;

namespace {

// The non-empty values of the entries named `name`, in block order.
std::vector<std::string_view> valuesOf(std::string_view block, std::string_view name) {
    std::vector<std::string_view> values;
    while (!block.empty()) {
        const std::size_t end = std::min(block.find('\0'), block.size());
        const std::string_view entry = block.substr(0, end);
        block.remove_prefix(std::min(end + 1, block.size()));
        if (entry.size() > name.size() + 1 && entry.starts_with(name) && entry[name.size()] == '=')
            values.push_back(entry.substr(name.size() + 1));
    }
    return values;
}

void requireValue(std::string_view value) {
    require(!value.empty() && value.front() == '/' && value.size() <= korvane::protection::longestTrackedValue);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace korvane::protection;
    const std::string_view block(reinterpret_cast<const char*>(data), size);
    const auto environment = parseOwnerEnvironment(block);
    if (!environment) return 0;
    require(!block.empty() && block.back() == '\0');
    const auto homes = valuesOf(block, "HOME");
    require(homes.size() == 1 && homes.front() == environment->home);
    requireValue(environment->home);
    const auto dataHomes = valuesOf(block, "XDG_DATA_HOME");
    require(dataHomes.size() <= 1 && environment->dataHome.has_value() == (dataHomes.size() == 1));
    if (environment->dataHome) {
        require(dataHomes.front() == *environment->dataHome);
        requireValue(*environment->dataHome);
    }
    require(valuesOf(block, "GNOME_KEYRING_TEST_PATH").empty());

    std::string again = "HOME=" + environment->home + '\0';
    if (environment->dataHome) again += "XDG_DATA_HOME=" + *environment->dataHome + '\0';
    const auto reread = parseOwnerEnvironment(again);
    require(reread && reread->home == environment->home && reread->dataHome == environment->dataHome);
    return 0;
}
