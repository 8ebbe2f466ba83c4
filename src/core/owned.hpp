#pragma once

#include <memory>

namespace korvane {

// The deleter of an object that a C library allocated: the library's own
// free or unref function, `release`.
template <auto release>
struct ReleaseWith {
    template <typename T>
    void operator()(T* object) const noexcept {
        release(object);
    }
};

// The one owner of such an object, e.g. Owned<BIGNUM, BN_free>. A null
// pointer is never handed to `release`.
template <typename T, auto release>
using Owned = std::unique_ptr<T, ReleaseWith<release>>;

}  // namespace korvane
