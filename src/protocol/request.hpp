#pragma once

#include "protocol/backends.hpp"
#include "protocol/json.hpp"
#include "protocol/record_reader.hpp"

#include <array>

#include <cstdint>
#include <span>

namespace korvane {

inline constexpr std::uint64_t protocolVersion = 1;

// The request record of protocol version 1, in declaration order (which is
// also the element order of the positional array form).
inline constexpr std::array<FieldRule, 8> requestFieldRules{{
    {"v", FieldType::Version, true},
    {"op", FieldType::Text, true},
    {"signKey", FieldType::Text, false},
    {"encKey", FieldType::Text, false},
    {"data", FieldType::Text, false},
    {"peer", FieldType::Point, false},
    {"name", FieldType::Text, false},
    {"value", FieldType::Text, false},
}};

// Parses the request bytes, checks the version and the operation's fields,
// opens at most one backend, runs the operation and releases the backend
// before returning the reply body or the first error.
Result<Json> handleRequest(std::span<const std::uint8_t> input, const Backends& backends);

}  // namespace korvane
