#pragma once

#include "protocol/backends.hpp"
#include "core/json.hpp"
#include "core/record_reader.hpp"
#include "core/request_record.hpp"

#include <array>

#include <cstdint>
#include <span>

namespace korvane {

// Parses the request bytes, checks the version and the operation's fields,
// opens at most one backend, runs the operation and releases the backend
// before returning the reply body or the first error.
Result<Json> handleRequest(std::span<const std::uint8_t> input, const Backends& backends);

}  // namespace korvane
