#pragma once

#include "core/secure.hpp"

#include <nlohmann/json.hpp>

namespace korvane {

// JSON values whose texts live in wiping buffers: replies carry key blobs
// and secret values, requests carry secret values. The values' own blocks
// (which hold short texts in place) are wiped as well.
using Json = nlohmann::basic_json<std::map, std::vector, SecureString, bool, std::int64_t, std::uint64_t, double,
                                  WipingAllocator>;

}  // namespace korvane
