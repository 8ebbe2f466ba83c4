// The record reader's configurable rules: the strict form is covered through
// handleRequest; these cases pin the lenient form (unknown keys skipped,
// signed version, object only) and booleans.

#include "core/record_reader.hpp"

#include <gtest/gtest.h>

#include <array>

namespace korvane {
namespace {

constexpr std::array<FieldRule, 4> fields{{
    {"v", FieldType::Version, true},
    {"op", FieldType::Text, true},
    {"peer", FieldType::Point, false},
    {"flag", FieldType::Boolean, false},
}};
constexpr ReaderRules lenient{fields, /*signedVersion=*/true, /*positionalForm=*/false, /*rejectUnknownKeys=*/false};
constexpr ReaderRules strict{fields, false, true, true};

std::optional<Record> read(std::string_view text, const ReaderRules& rules) {
    return readRecord(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), rules);
}

TEST(LenientReader, SkipsUnknownKeysWhateverTheyHold) {
    const auto r =
        read(R"({"x":[1,{"a":[null,{}]},"s"],"v":-1,"y":{"v":2},"op":"o","peer":{"x":"a","q":[1],"y":"b"},"z":1.5})",
             lenient);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->signedVersion(0), -1);
    EXPECT_EQ(*r->text(1), "o");
    EXPECT_EQ(r->point(2)->x, "a");
    EXPECT_EQ(r->point(2)->y, "b");
}

TEST(LenientReader, Refusals) {
    for (const char* bad : {
             R"([1,"o",null,null])",                          // object only
             R"({"v":1,"op":"o","peer":["a","b"]})",          // points as objects only
             R"({"v":1,"op":"o","peer":{"x":"a"}})",          // y missing
             R"({"v":9223372036854775808,"op":"o"})",         // past signed 64 bits
             R"({"v":1.0,"op":"o"})",                         // fraction
             R"({"v":1,"op":"o","op":"p"})",                  // a known key twice
             R"({"v":1,"op":"o","flag":"true"})",             // mistyped boolean
             R"({"v":1,"op":"o"} x)",
         }) {
        EXPECT_FALSE(read(bad, lenient)) << bad;
    }
    EXPECT_EQ(read(R"({"v":-9223372036854775808,"op":"o"})", lenient)->signedVersion(0), INT64_MIN);
    EXPECT_EQ(read(R"({"v":-0,"op":"o"})", lenient)->signedVersion(0), 0);
}

TEST(StrictReader, BooleansAndNulls) {
    const auto r = read(R"({"v":7,"op":"o","flag":false,"peer":null})", strict);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->unsignedVersion(0), 7u);
    EXPECT_EQ(r->boolean(3), false);
    EXPECT_FALSE(r->present(2));
    EXPECT_EQ(read(R"([1,"o",null,true])", strict)->boolean(3), true);
    EXPECT_FALSE(read(R"({"v":1,"op":"o","flag":1})", strict));
    EXPECT_FALSE(read(R"({"v":1,"op":"o","other":null})", strict));
}

}  // namespace
}  // namespace korvane
