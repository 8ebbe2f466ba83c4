/*
 * Gives the Secret Service store tests their shared tools. It reads the bus path, scratch
 * directory and bus daemon ID that the harness exports in KORVANE_TEST_* variables. runTpm and its
 * wrappers run the korvane-tpm binary with one JSON request on stdin and return its exit code, raw
 * stdout and parsed reply, while errorLine builds the exact line a store failure should produce.
 * TestProvider forks the scripted provider with a scenario file, blocks until the provider prints
 * "ready" on a pipe, and later reads back the JSON state file the provider writes. calledAny
 * searches that state's "calls" list by method-name prefix.
 */
#include "secret_test_support.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace korvane::secret_test {

namespace {

std::string requiredEnv(const char* name) {
    const char* value = std::getenv(name);
    // An unset and an empty variable are treated alike, so a test started outside the harness
    // fails with this message instead of using an empty path.
    if (!value || !*value)
        throw std::runtime_error(std::string(name) + " is not set: run the test through session-bus.sh");
    return value;
}

}  // namespace

std::string busPath() { return requiredEnv("KORVANE_TEST_BUS_PATH"); }
std::string scratchDir() { return requiredEnv("KORVANE_TEST_SCRATCH"); }
pid_t busDaemonPid() { return static_cast<pid_t>(std::stoi(requiredEnv("KORVANE_TEST_DBUS_PID"))); }

Reply runTpm(const nlohmann::json& request, const std::vector<std::string>& extraEnv, std::chrono::milliseconds limit) {
    testing::ProcessOptions options = testing::ProcessOptions::with(testing::StdinSpec::of(request.dump()));
    options.env = extraEnv;
    options.timeout = limit;
    const testing::ProcessResult result = testing::runProcess({KORVANE_TPM_BINARY}, options);
    Reply reply;
    reply.exitCode = result.exitCode;
    reply.line = result.out;
    EXPECT_TRUE(result.err.empty()) << result.err;
    EXPECT_FALSE(result.timedOut);
    // With allow_exceptions false, output that is not JSON (for example empty stdout after a
    // crash) yields a discarded value instead of throwing, so the test can still inspect exitCode
    // and line.
    reply.body = nlohmann::json::parse(result.out, nullptr, false);
    return reply;
}

Reply secretGet(const std::string& name, const std::vector<std::string>& extraEnv) {
    return runTpm({{"v", 1}, {"op", "secretGet"}, {"name", name}}, extraEnv);
}

Reply secretSet(const std::string& name, const std::string& value, const std::vector<std::string>& extraEnv) {
    return runTpm({{"v", 1}, {"op", "secretSet"}, {"name", name}, {"value", value}}, extraEnv);
}

Reply secretDelete(const std::string& name, const std::vector<std::string>& extraEnv) {
    return runTpm({{"v", 1}, {"op", "secretDelete"}, {"name", name}}, extraEnv);
}

std::string errorLine(const std::string& code, const std::string& message) {
    const nlohmann::json error = {{"code", code}, {"message", message}};
    // The keys are written in alphabetical order, the order nlohmann::json dumps an object in, so
    // the result can be compared byte for byte with a reply line: errorLine("x", "y") gives
    // {"error":{"code":"x","message":"y"},"ok":false,"v":1} followed by a newline.
    return R"({"error":)" + error.dump() + R"(,"ok":false,"v":1})" + "\n";
}

TestProvider::TestProvider(nlohmann::json scenario) {
    // The counter numbers the providers of one test process (provider1, provider2, ...), so each
    // has its own scenario and state files in the scratch directory.
    static int counter = 0;
    const std::string base = scratchDir() + "/provider" + std::to_string(++counter);
    statePath_ = base + ".state.json";
    scenario["state_out"] = statePath_;
    const std::string scenarioPath = base + ".scenario.json";
    std::ofstream(scenarioPath) << scenario.dump();

    int pipeFds[2];
    if (pipe(pipeFds) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
        dup2(pipeFds[1], STDOUT_FILENO);
        close(pipeFds[0]);
        close(pipeFds[1]);
        execl(KORVANE_TEST_PROVIDER, KORVANE_TEST_PROVIDER, scenarioPath.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    // The parent closes its write end so that read returns 0 once the child exits or closes
    // stdout, which ends the wait below early.
    close(pipeFds[1]);

    // Wait for "ready": the provider owns org.freedesktop.secrets by then.
    std::string seen;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Output is accumulated because "ready\n" may arrive split over several reads; poll wakes at
    // least every 200 ms so the 20 s deadline is checked even when nothing is written.
    while (seen.find("ready\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{pipeFds[0], POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) continue;
        char buffer[64];
        const ssize_t n = read(pipeFds[0], buffer, sizeof buffer);
        if (n <= 0) break;
        seen.append(buffer, static_cast<std::size_t>(n));
    }
    close(pipeFds[0]);
    if (seen.find("ready\n") == std::string::npos) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
        throw std::runtime_error("the test provider did not start");
    }
}

TestProvider::~TestProvider() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
}

nlohmann::json TestProvider::state() const {
    std::ifstream in(statePath_);
    std::stringstream text;
    text << in.rdbuf();
    return nlohmann::json::parse(text.str());
}

std::vector<std::string> TestProvider::calls() const { return state()["calls"].get<std::vector<std::string>>(); }

bool calledAny(const std::vector<std::string>& calls, const std::vector<std::string>& methods) {
    for (const auto& call : calls) {
        // rfind at position 0 is a prefix test: a call "Unlock ..." matches the method "Unlock"
        // but not "lock".
        for (const auto& method : methods)
            if (call.rfind(method, 0) == 0) return true;
    }
    return false;
}

}  // namespace korvane::secret_test
