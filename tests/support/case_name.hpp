#pragma once

// Names of the cases of a value-parameterised test, made from the text that
// describes each case, so that a case is named by what it is, never by the
// printed bytes of its parameter.

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <string_view>

namespace korvane::testing {

// `what` with every byte other than an ASCII letter or digit written as "_"
// (a test name holds nothing else).
inline std::string caseName(std::string_view what) {
    std::string name(what);
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
}

// Name generator of INSTANTIATE_TEST_SUITE_P for cases with a `name`.
struct NamedByName {
    template <typename Case>
    std::string operator()(const ::testing::TestParamInfo<Case>& info) const {
        return caseName(info.param.name);
    }
};

// Name generator of INSTANTIATE_TEST_SUITE_P for cases with a `what`.
struct NamedByWhat {
    template <typename Case>
    std::string operator()(const ::testing::TestParamInfo<Case>& info) const {
        return caseName(info.param.what);
    }
};

}  // namespace korvane::testing
