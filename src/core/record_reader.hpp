#pragma once

#include "core/secure.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

namespace korvane {

// A strict reader for the one-object requests of the helpers. Each program
// describes its record with a table of fields; the reader accepts exactly
// one JSON value and nothing but blanks after it.
enum class FieldType {
    Version,  // a JSON integer without fraction or exponent
    Text,     // a JSON string (valid UTF-8)
    Point,    // an object with the strings "x" and "y" (or, strictly, [x, y])
    Boolean,  // true or false
};

struct FieldRule {
    std::string_view key;
    FieldType type;
    bool required;  // a required field may not be absent or null
};

// The position of the field named `key` in a record table, found at compile
// time: a name that the table does not hold does not compile.
template <std::size_t N>
consteval std::size_t fieldIndex(const std::array<FieldRule, N>& table, std::string_view key) {
    for (std::size_t i = 0; i < N; ++i)
        if (table[i].key == key) return i;
    throw "no field of that name in the record table";
}

struct ReaderRules {
    std::span<const FieldRule> fields;
    // Version as a signed 64-bit integer (a negative number is accepted);
    // otherwise unsigned 64-bit, where any minus sign (-0 included) fails.
    bool signedVersion = false;
    // A JSON array of exactly fields.size() elements, in field order, is read
    // as the same record.
    bool positionalForm = true;
    // Keys outside the table (and, in a point, other than "x" and "y") are
    // faults; otherwise their values are skipped, whatever they hold, and a
    // point may only be an object.
    bool rejectUnknownKeys = true;
};

struct PointText {
    SecureString x;
    SecureString y;
};

// One value per field of the table, in table order; std::monostate is
// absent (missing or null).
using FieldValue = std::variant<std::monostate, std::uint64_t, std::int64_t, SecureString, PointText, bool>;

class Record {
public:
    explicit Record(std::vector<FieldValue> values) : values_(std::move(values)) {}
    Record(Record&&) noexcept = default;
    Record& operator=(Record&&) noexcept = default;
    ~Record();

    bool present(std::size_t field) const { return !std::holds_alternative<std::monostate>(values_.at(field)); }
    const SecureString* text(std::size_t field) const { return std::get_if<SecureString>(&values_.at(field)); }
    const PointText* point(std::size_t field) const { return std::get_if<PointText>(&values_.at(field)); }
    std::optional<bool> boolean(std::size_t field) const;
    // The version as read: unsigned in the default rules, signed with signedVersion.
    std::optional<std::uint64_t> unsignedVersion(std::size_t field) const;
    std::optional<std::int64_t> signedVersion(std::size_t field) const;

private:
    std::vector<FieldValue> values_;
};

// Reads one record; std::nullopt on any fault (the reader's own description
// is never shown). The first non-blank byte must open an object or, with
// positionalForm, an array; a byte-order mark fails. An allocation failure
// is no fault of the request: std::bad_alloc leaves the reader.
std::optional<Record> readRecord(std::span<const std::uint8_t> input, const ReaderRules& rules);

}  // namespace korvane
