// Measurement helper for bench/tpm.sh (not a test).
//
//   korvane_tpm_bench spawn <iterations> <request-file> <program> [args...]
//       runs the program once per iteration with the request on stdin and
//       prints one line per run: "<wall ms> <peak RSS KiB> <exit status>"
//   korvane_tpm_bench paired <iterations> generate|sign|ecdh <signKey file> <encKey file>
//                            <request-file> <program> [args...]
//       per iteration, one run of the program as above and one run of the
//       same TPM work in-process (the floor: open the context, one backend
//       operation, teardown), the two in turn (process first in even
//       iterations, floor first in odd ones), so that both see the same
//       machine load; prints one line per iteration:
//       "<process ms> <process KiB> <exit status> <floor ms> <floor KiB> <floor status>"
//       (the floor's peak RSS is this helper's own, its status 0 on success)
//
// The device TCTI is whatever the loader finds for "device" (bench/tpm.sh
// points it at swtpm through the test TCTI).

#include "linux/tpm_device_keys.hpp"

#include <openssl/ec.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <span>
#include <spawn.h>
#include <string>
#include <utility>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::vector<std::uint8_t> readFile(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

struct Sample {
    double wall = 0;
    long peakKiB = 0;
    int status = 0;
};

bool spawnOnce(const char* requestFile, char** programArgs, Sample& sample) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, requestFile, O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const auto start = Clock::now();
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, programArgs[0], &actions, nullptr, programArgs, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        std::fprintf(stderr, "posix_spawn: %s\n", std::strerror(spawned));
        return false;
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    sample = {millisecondsSince(start), usage.ru_maxrss, WIFEXITED(status) ? WEXITSTATUS(status) : 128};
    return true;
}

int spawnRuns(int iterations, const char* requestFile, char** programArgs) {
    for (int i = 0; i < iterations; ++i) {
        Sample sample;
        if (!spawnOnce(requestFile, programArgs, sample)) return 2;
        std::printf("%.3f %ld %d\n", sample.wall, sample.peakKiB, sample.status);
    }
    return 0;
}

// The in-process floor of one operation: the key blobs and a peer point are
// prepared once, each run opens the context, does the operation and tears
// the context down.
class Floor {
public:
    Floor(std::string op, const char* signKeyFile, const char* encKeyFile)
        : op_(std::move(op)), signKey_(readFile(signKeyFile)), encKey_(readFile(encKeyFile)) {
        EVP_PKEY* peerKey = EVP_EC_gen("P-256");
        std::uint8_t encoded[65];
        std::size_t length = 0;
        EVP_PKEY_get_octet_string_param(peerKey, "pub", encoded, sizeof encoded, &length);
        std::copy(encoded + 1, encoded + 65, peer_);
        EVP_PKEY_free(peerKey);
    }

    Sample run() const {
        using namespace korvane;
        const std::uint8_t digest[32] = {1, 2, 3};
        const auto start = Clock::now();
        bool ok = false;
        {
            auto backend = linux_backend::openTpmContext();
            if (backend) {
                if (op_ == "generate") ok = (*backend)->generateDeviceKeys().has_value();
                if (op_ == "sign")
                    ok = (*backend)->signDigest(signKey_, std::span<const std::uint8_t, 32>(digest)).has_value();
                if (op_ == "ecdh")
                    ok = (*backend)->computeSharedSecret(encKey_, std::span<const std::uint8_t, 64>(peer_)).has_value();
            }
        }
        const double wall = millisecondsSince(start);
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        return {wall, usage.ru_maxrss, ok ? 0 : 1};
    }

private:
    std::string op_;
    std::vector<std::uint8_t> signKey_, encKey_;
    std::uint8_t peer_[64] = {};
};

int pairedRuns(int iterations, const Floor& floor, const char* requestFile, char** programArgs) {
    for (int i = 0; i < iterations; ++i) {
        Sample process, inProcess;
        if (i % 2 == 0) {
            if (!spawnOnce(requestFile, programArgs, process)) return 2;
            inProcess = floor.run();
        } else {
            inProcess = floor.run();
            if (!spawnOnce(requestFile, programArgs, process)) return 2;
        }
        std::printf("%.3f %ld %d %.3f %ld %d\n", process.wall, process.peakKiB, process.status, inProcess.wall,
                    inProcess.peakKiB, inProcess.status);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 5 && std::string(argv[1]) == "spawn") return spawnRuns(std::atoi(argv[2]), argv[3], argv + 4);
    if (argc >= 8 && std::string(argv[1]) == "paired")
        return pairedRuns(std::atoi(argv[2]), Floor(argv[3], argv[4], argv[5]), argv[6], argv + 7);
    std::fprintf(stderr,
                 "usage: %s spawn N request-file program... | paired N op signKey encKey request-file program...\n",
                 argv[0]);
    return 2;
}
