#pragma once

#include "core/request_record.hpp"
#include "protocol/backends.hpp"

namespace korvane {

// The program body of korvane-tpm: read, handle, reply. Returns the exit
// status (0 after a success reply, 1 after an error reply). An exception
// (an allocation failure among them) ends the run with the fixed line
// {"ok":false,"v":1} and status 1.
int serveRequest(const Backends& backends);

}  // namespace korvane
