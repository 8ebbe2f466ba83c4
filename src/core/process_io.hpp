#pragma once

#include "core/secure.hpp"

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace korvane {

// Makes descriptors 0, 1 and 2 valid (a closed one is opened on /dev/null)
// and ignores SIGPIPE, so that writing to a closed pipe fails as a write.
void prepareStandardDescriptors();

// Reads `fd` until end of input or until `cap` bytes have been read; a read
// interrupted by a signal is repeated. Fails with the errno of any other
// read error.
std::expected<SecureBytes, int> readAtMost(int fd, std::size_t cap);

// "{description} (os error {number})" for an errno value.
std::string osErrorText(int errorNumber);

// Writes all of `bytes` to `fd` (as few write calls as the kernel allows).
// Returns 0, or the errno of the failed write.
int writeAll(int fd, std::string_view bytes);

// Writes `text` and a line feed to `fd` in one write call when the kernel
// takes them whole (the rest as with writeAll otherwise). Allocates nothing.
// Returns 0, or the errno of the failed write.
int writeLine(int fd, std::string_view text) noexcept;

}  // namespace korvane
