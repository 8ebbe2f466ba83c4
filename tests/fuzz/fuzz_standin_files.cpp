// The files of korvane-se's Linux stand-in platform, read from any bytes.
// The first byte picks the reader (modulo 3), the rest is the file:
//   0  entitlements.json: a set-up error exactly when the file is not JSON;
//      otherwise the texts of "keychain-access-groups" exactly when the
//      file is an object whose value under that name is a list of texts
//   1  an item file: its data exactly when the file is a JSON object whose
//      "data" is a text of lower-case hex digit pairs, and then the bytes
//      they spell
//   2  the item file that the stand-in writes for data of these bytes reads
//      back as the bytes

#include "fuzz_require.hpp"
#include "StandInFiles.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <string_view>

using korvane::fuzz::require;

namespace {

using namespace korvane;
using se::ByteView;

constexpr std::string_view accessGroups = "keychain-access-groups";

std::string lowerHex(ByteView bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (std::uint8_t b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

bool sameBytes(const SecureBytes& read, ByteView bytes) { return std::ranges::equal(read, bytes); }

void entitlements(ByteView file) {
    const auto read = se::readEntitlementStrings(file, accessGroups);
    if (!nlohmann::json::accept(file.begin(), file.end())) {
        require(!read.has_value() && !read.error().empty());
        return;
    }
    require(read.has_value());
    const auto document = nlohmann::json::parse(file.begin(), file.end());
    const auto* value = document.is_object() && document.contains(accessGroups) ? &document.at(accessGroups) : nullptr;
    const bool texts = value != nullptr && value->is_array() &&
                       std::ranges::all_of(*value, [](const nlohmann::json& entry) { return entry.is_string(); });
    require(read->has_value() == texts);
    if (!texts) return;
    require((*read)->size() == value->size());
    for (std::size_t i = 0; i < value->size(); ++i) require((**read)[i] == value->at(i).get<std::string>());
}

// The names of the item that every item file of this target is read for.
constexpr std::string_view itemService = "korvane";
constexpr std::string_view itemAccount = "fuzz";

bool holdsText(const nlohmann::json& document, const char* key, std::string_view expected) {
    return document.contains(key) && document.at(key).is_string() && document.at(key).get<std::string>() == expected;
}

void item(ByteView file) {
    const auto read = se::readItemData(file, itemService, itemAccount);
    if (!nlohmann::json::accept(file.begin(), file.end())) {
        require(!read.has_value());
        return;
    }
    const auto document = nlohmann::json::parse(file.begin(), file.end());
    const bool named = document.is_object() && holdsText(document, "service", itemService) &&
                       holdsText(document, "account", itemAccount);
    const auto* data = document.is_object() && document.contains("data") ? &document.at("data") : nullptr;
    const std::string text = data != nullptr && data->is_string() ? data->get<std::string>() : std::string("?");
    const bool hex = text.size() % 2 == 0 &&
                     std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
    require(read.has_value() == (named && hex));
    if (!read) return;
    require(read->size() * 2 == text.size() && lowerHex(*read) == text);
}

void itemRoundTrip(ByteView bytes) {
    // The shape of the stand-in's item files: service, account, data in hex.
    const nlohmann::json written = {{"service", itemService}, {"account", itemAccount}, {"data", lowerHex(bytes)}};
    const std::string file = written.dump();
    const auto read = se::readItemData(ByteView(reinterpret_cast<const std::uint8_t*>(file.data()), file.size()),
                                       itemService, itemAccount);
    require(read.has_value() && sameBytes(*read, bytes));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const ByteView rest(data + 1, size - 1);
    switch (data[0] % 3) {
        case 0: entitlements(rest); break;
        case 1: item(rest); break;
        default: itemRoundTrip(rest); break;
    }
    return 0;
}
