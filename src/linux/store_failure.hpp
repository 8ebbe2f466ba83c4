#pragma once

// What the steps of the Secret Service client return: their result, or what
// went wrong before it becomes a reply.

#include <expected>
#include <string>

namespace korvane::linux_backend {

enum class StoreFailureKind {
    serviceFailed,  // no bus, no provider, a D-Bus error, transfer session or decryption failed
    noAccess,       // locked and not unlockable, no default collection, dismissed prompt
    badEncoding,    // the stored secret is not UTF-8 text
    ambiguous,      // two or more items match
};

struct StoreFailure {
    StoreFailureKind kind;
    std::string description;  // one line, the client's own words
};

// The value of a step of the Secret Service client, or its failure.
template <typename T>
using StoreResult = std::expected<T, StoreFailure>;

}  // namespace korvane::linux_backend
