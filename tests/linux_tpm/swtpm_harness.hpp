#pragma once

// Test harness around a real swtpm: one private instance (fresh state in its
// own temporary directory, unix sockets) per test process, inspection of what
// is left in it, and runs of the production korvane-tpm against it through
// the test TCTI.

#include "run_process.hpp"

#include <nlohmann/json.hpp>
#include <tss2/tss2_tpm2_types.h>

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::testing {

class Swtpm {
public:
    Swtpm();  // starts swtpm; throws when it does not come up
    Swtpm(const Swtpm&) = delete;
    Swtpm& operator=(const Swtpm&) = delete;
    ~Swtpm();

    const std::string& socketPath() const { return socket_; }
    const std::string& directory() const { return dir_; }

    // Handles of transient objects and of loaded HMAC and policy sessions.
    std::vector<std::uint32_t> leftovers() const;

    // Sets the authorisation value of the owner hierarchy (empty before).
    void setOwnerAuth(std::string_view value) const;

    // A version 1 key blob of a key made from `keyTemplate` under this TPM's
    // primary storage key, created here directly (not by korvane-tpm).
    std::vector<std::uint8_t> keyBlob(const TPMT_PUBLIC& keyTemplate) const;

private:
    std::string dir_;
    std::string socket_;
    pid_t pid_ = -1;
};

// Faults for the test TCTI (see test_tcti/test_tcti.c).
struct Faults {
    std::string failFlush;    // e.g. "5": the fifth FlushContext fails
    std::string failCommand;  // e.g. "Load:0x1df"
};

struct TpmRun {
    int exitCode = -1;  // -1 when ended by a signal or the time-out
    int signal = 0;
    std::string out;
    std::string err;
    nlohmann::json reply;           // parsed stdout (null when it is not one JSON line)
    std::vector<std::string> log;   // the test TCTI's command log, "init ..." line included
};

// Runs the production korvane-tpm with `request` on stdin; its device TCTI is
// the test TCTI, forwarding to `tpm`. A non-empty `launcher` (e.g. a
// debugger and its arguments) is put in front of the program's path;
// `limits` are set in the child before it starts; a run longer than
// `timeout` is killed.
TpmRun runKorvaneTpm(const Swtpm& tpm, const std::string& request, const Faults& faults = {},
                     const std::vector<std::string>& extraEnv = {}, const std::vector<std::string>& launcher = {},
                     const std::vector<ResourceLimit>& limits = {},
                     std::chrono::milliseconds timeout = ProcessOptions{}.timeout);

// A swtpm with one key pair that korvane-tpm generated on it, for a suite of
// tests that all use the same keys (made in SetUpTestSuite).
struct SwtpmWithKeys {
    SwtpmWithKeys();  // throws when the keys cannot be generated
    Swtpm tpm;
    nlohmann::json keys;  // the generate reply: signKey, encKey and their public points
};

// The command names of a log, in order, without the "init" line and without
// the answers that only asked the stack to send the command again.
std::vector<std::string> commandNames(const std::vector<std::string>& log);

// Value of "key=value" inside one log line ("" when absent).
std::string logField(const std::string& line, std::string_view key);

}  // namespace korvane::testing
