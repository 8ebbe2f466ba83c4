#pragma once

#include "protocol/backends.hpp"
#include "protocol/json.hpp"

#include <cstdint>
#include <span>

namespace korvane {

inline constexpr std::uint64_t protocolVersion = 1;

// Parses the request bytes, checks the version and the operation's fields,
// opens at most one backend, runs the operation and releases the backend
// before returning the reply body or the first error.
Result<Json> handleRequest(std::span<const std::uint8_t> input, const Backends& backends);

}  // namespace korvane
