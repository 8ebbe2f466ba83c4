#pragma once

#include "protocol/secure.hpp"

#include <nlohmann/json.hpp>

namespace korvane {

// JSON values whose texts live in wiping buffers: replies carry key blobs
// and secret values, requests carry secret values.
using Json = nlohmann::basic_json<std::map, std::vector, SecureString>;

}  // namespace korvane
