#pragma once

#include <cstdlib>

namespace korvane::fuzz {

// A property every input must keep; a broken one stops the run so that
// libFuzzer keeps the input.
inline void require(bool condition) {
    if (!condition) std::abort();
}

}  // namespace korvane::fuzz
