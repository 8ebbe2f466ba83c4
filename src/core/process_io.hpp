#pragma once

#include "core/secure.hpp"

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace korvane {

// What the process started with.
struct StandardDescriptors {
    bool outputWasClosed = false;  // descriptor 1 was closed (it now holds /dev/null)
};

// Makes descriptors 0, 1 and 2 valid (a closed one is opened on /dev/null,
// so that no descriptor the program opens later takes its place) and
// ignores SIGPIPE, so that writing to a closed pipe fails as a write.
StandardDescriptors prepareStandardDescriptors();

// Why readAtMost gave no bytes.
struct ReadFailure {
    bool outOfMemory = false;  // no memory for the buffer; nothing was read
    int errorNumber = 0;       // otherwise the errno of the failed read
};

// Reads `fd` until end of input or until `cap` bytes have been read; a read
// interrupted by a signal is repeated. Fails with the errno of any other
// read error, or as out of memory (without throwing) when the buffer of
// `cap` bytes cannot be had.
std::expected<SecureBlock, ReadFailure> readAtMost(int fd, std::size_t cap) noexcept;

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
