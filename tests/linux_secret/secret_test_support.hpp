#pragma once

// Helpers of the Secret Service store tests. Every test runs inside
// tests/harness/session-bus.sh (its own mount namespace with a private session
// bus at /run/user/UID/bus), started per test by CTest.

#include "run_process.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

namespace korvane::secret_test {

struct Reply {
    int exitCode = -1;
    std::string line;     // standard output as written
    nlohmann::json body;  // parsed reply
};

// Runs the production korvane-tpm with one request; a run that has not ended
// after `limit` is killed and fails the test.
Reply runTpm(const nlohmann::json& request, const std::vector<std::string>& extraEnv = {},
             std::chrono::milliseconds limit = std::chrono::seconds(20));

Reply secretGet(const std::string& name, const std::vector<std::string>& extraEnv = {});
Reply secretSet(const std::string& name, const std::string& value, const std::vector<std::string>& extraEnv = {});
Reply secretDelete(const std::string& name, const std::vector<std::string>& extraEnv = {});

// The reply line of a store failure, as the client sees it.
std::string errorLine(const std::string& code, const std::string& message);

// The bus socket path and scratch directory that the harness set up, and
// the process ID of its bus daemon.
std::string busPath();
std::string scratchDir();
pid_t busDaemonPid();

inline constexpr const char* serviceId = "local.veltra.korvane-cli";

// The scriptable test provider (a stand-in for what gnome-keyring cannot be
// made to do), started on the harness bus with a scenario.
class TestProvider {
public:
    explicit TestProvider(nlohmann::json scenario);
    ~TestProvider();
    TestProvider(const TestProvider&) = delete;
    TestProvider& operator=(const TestProvider&) = delete;

    // The provider's state as written after its last call: items, sessions, calls.
    nlohmann::json state() const;
    std::vector<std::string> calls() const;
    pid_t pid() const noexcept { return pid_; }

private:
    std::string statePath_;
    pid_t pid_ = -1;
};

// Whether any of the calls starts with one of the given method names.
bool calledAny(const std::vector<std::string>& calls, const std::vector<std::string>& methods);

}  // namespace korvane::secret_test
