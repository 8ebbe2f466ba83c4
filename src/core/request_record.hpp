#pragma once

#include "core/record_reader.hpp"

#include <array>
#include <cstdint>

namespace korvane {

inline constexpr std::uint64_t protocolVersion = 1;

// The request record of protocol version 1 as the Linux programs read it, in
// declaration order (which is also the element order of the positional
// array form). Code reaches a field through `fieldIndex` by its name.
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

}  // namespace korvane
