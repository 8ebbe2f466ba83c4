#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace korvane {

namespace detail {
inline void* fillBytes(void* p, int value, std::size_t n) noexcept { return std::memset(p, value, n); }
}  // namespace detail

// Overwrites `n` bytes at `p` with zeros in a way the optimiser may not drop:
// the call goes through a volatile function pointer, which the compiler must
// read at run time, so it cannot know which function runs nor prove that the
// memory is dead afterwards. Portable C++ only.
inline void wipe(void* p, std::size_t n) noexcept {
    static void* (*const volatile zeroFill)(void*, int, std::size_t) noexcept = detail::fillBytes;
    if (p != nullptr && n != 0) zeroFill(p, 0, n);
}

// An allocator that wipes every block before handing it back, so that
// buffers which held key material, digests, points, signatures or secret
// values leave nothing behind when they grow or are released.
template <typename T>
struct WipingAllocator {
    using value_type = T;

    WipingAllocator() noexcept = default;
    template <typename U>
    WipingAllocator(const WipingAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
    void deallocate(T* p, std::size_t n) noexcept {
        wipe(p, n * sizeof(T));
        std::allocator<T>{}.deallocate(p, n);
    }

    template <typename U>
    friend bool operator==(const WipingAllocator&, const WipingAllocator<U>&) noexcept {
        return true;
    }
};

// Byte strings that may hold secret material.
using SecureBytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;

// Text that may hold secret material. Short texts live inside the object
// itself; `SecureString`'s destructor does not reach them, so owners of
// secret text call `wipe` before letting go of it.
using SecureString = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

inline void wipe(SecureString& s) noexcept {
    s.resize(s.capacity());
    wipe(s.data(), s.size());
    s.clear();
}

inline void wipe(SecureBytes& b) noexcept {
    wipe(b.data(), b.size());
    b.clear();
}

// Secret bytes on the heap, taken from the C library's allocator without
// throwing and wiped when released. When memory has run out, raising an
// exception can fail as well (it needs memory of its own, and the C++
// runtime's reserve for that may never have been allocated): a buffer taken
// this way fails as a value that the caller can still answer.
class SecureBlock {
public:
    // A block of `size` bytes, zeroed; std::nullopt when the memory is not there.
    static std::optional<SecureBlock> take(std::size_t size) noexcept {
        void* block = std::calloc(size == 0 ? 1 : size, 1);
        if (block == nullptr) return std::nullopt;
        return SecureBlock(static_cast<std::uint8_t*>(block), size);
    }
    SecureBlock(SecureBlock&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)),
          size_(std::exchange(other.size_, 0)),
          capacity_(std::exchange(other.capacity_, 0)) {}
    SecureBlock& operator=(SecureBlock&&) = delete;
    ~SecureBlock() {
        wipe(data_, capacity_);
        std::free(data_);
    }

    std::uint8_t* data() noexcept { return data_; }
    const std::uint8_t* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    std::uint8_t* begin() noexcept { return data_; }
    std::uint8_t* end() noexcept { return data_ + size_; }
    const std::uint8_t* begin() const noexcept { return data_; }
    const std::uint8_t* end() const noexcept { return data_ + size_; }
    // Keeps the first `size` bytes (the block itself stays whole until released).
    void shrink(std::size_t size) noexcept { size_ = size < size_ ? size : size_; }

private:
    SecureBlock(std::uint8_t* data, std::size_t size) noexcept : data_(data), size_(size), capacity_(size) {}
    std::uint8_t* data_;
    std::size_t size_;
    std::size_t capacity_;
};

// A fixed-size secret that is wiped when it goes out of scope.
template <std::size_t N>
struct WipedArray {
    std::uint8_t bytes[N] = {};
    WipedArray() = default;
    WipedArray(const WipedArray&) = default;
    WipedArray& operator=(const WipedArray&) = default;
    ~WipedArray() { wipe(bytes, N); }
    std::uint8_t* data() noexcept { return bytes; }
    const std::uint8_t* data() const noexcept { return bytes; }
    static constexpr std::size_t size() noexcept { return N; }
    std::span<const std::uint8_t, N> span() const noexcept { return std::span<const std::uint8_t, N>(bytes); }
};

// A value of plain data (a struct of TPM data, say) that is wiped when it
// goes out of scope.
template <typename T>
struct Wiped {
    static_assert(std::is_trivially_copyable_v<T>);
    T value{};
    Wiped() = default;
    explicit Wiped(const T& v) : value(v) {}
    Wiped(const Wiped&) = default;
    Wiped& operator=(const Wiped&) = default;
    ~Wiped() { wipe(&value, sizeof(T)); }
    T* operator->() noexcept { return &value; }
    const T* operator->() const noexcept { return &value; }
};

using Point64 = WipedArray<64>;      // X then Y, 32 bytes each, big-endian
using Digest32 = WipedArray<32>;     // SHA-256 digest
using Signature64 = WipedArray<64>;  // r then s, 32 bytes each, big-endian
using Secret32 = WipedArray<32>;     // x-coordinate of a shared point

}  // namespace korvane
