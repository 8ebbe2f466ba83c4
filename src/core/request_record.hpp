#pragma once

#include "core/record_reader.hpp"

#include <algorithm>
#include <array>
#include <cstddef>

namespace korvane {

// The largest request that the key helpers read, in bytes.
inline constexpr std::size_t maxInputBytes = 65536;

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

// The record of a program that reads more than the shared fields: the
// shared table with `extra` after its last field, so that the shared fields
// keep their positions.
template <std::size_t M>
consteval std::array<FieldRule, requestFieldRules.size() + M> extendRequestFields(const FieldRule (&extra)[M]) {
    std::array<FieldRule, requestFieldRules.size() + M> fields{};
    std::ranges::copy(extra, std::ranges::copy(requestFieldRules, fields.begin()).out);
    return fields;
}

// Positions of the shared fields, in `requestFieldRules` and in every
// table made by `extendRequestFields`.
namespace field {
inline constexpr std::size_t v = fieldIndex(requestFieldRules, "v");
inline constexpr std::size_t op = fieldIndex(requestFieldRules, "op");
inline constexpr std::size_t signKey = fieldIndex(requestFieldRules, "signKey");
inline constexpr std::size_t encKey = fieldIndex(requestFieldRules, "encKey");
inline constexpr std::size_t data = fieldIndex(requestFieldRules, "data");
inline constexpr std::size_t peer = fieldIndex(requestFieldRules, "peer");
inline constexpr std::size_t name = fieldIndex(requestFieldRules, "name");
inline constexpr std::size_t value = fieldIndex(requestFieldRules, "value");
}  // namespace field

}  // namespace korvane
