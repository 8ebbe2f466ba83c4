#pragma once

#include "protocol/backends.hpp"

namespace korvane {

inline constexpr std::size_t maxInputBytes = 65536;

// The program body of korvane-tpm: read, handle, reply. Returns the exit
// status (0 after a success reply, 1 after an error reply).
int serveRequest(const Backends& backends);

}  // namespace korvane
