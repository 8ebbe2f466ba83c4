// Measurement helper for bench/tpm.sh (not a test).
//
//   korvane_tpm_bench spawn <iterations> <request-file> <program> [args...]
//       runs the program once per iteration with the request on stdin and
//       prints one line per run: "<wall ms> <peak RSS KiB> <exit status>"
//   korvane_tpm_bench floor <iterations> generate|sign|ecdh [<signKey file> <encKey file>]
//       runs the same TPM work in-process: open the context, one backend
//       operation, teardown; prints "<wall ms> <peak RSS KiB> 0" per run
//
// The device TCTI is whatever the loader finds for "device" (bench/tpm.sh
// points it at swtpm through the test TCTI).

#include "linux/tpm_device_keys.hpp"

#include <openssl/ec.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <spawn.h>
#include <string>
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

int spawnRuns(int iterations, const char* requestFile, char** programArgs) {
    for (int i = 0; i < iterations; ++i) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, requestFile, O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        const auto start = Clock::now();
        pid_t pid = 0;
        if (posix_spawn(&pid, programArgs[0], &actions, nullptr, programArgs, environ) != 0) {
            std::perror("posix_spawn");
            return 2;
        }
        int status = 0;
        rusage usage{};
        wait4(pid, &status, 0, &usage);
        const double wall = millisecondsSince(start);
        posix_spawn_file_actions_destroy(&actions);
        std::printf("%.3f %ld %d\n", wall, usage.ru_maxrss, WIFEXITED(status) ? WEXITSTATUS(status) : 128);
    }
    return 0;
}

int floorRuns(int iterations, const std::string& op, char** blobFiles) {
    using namespace korvane;
    std::vector<std::uint8_t> signKey, encKey;
    if (op != "generate") {
        signKey = readFile(blobFiles[0]);
        encKey = readFile(blobFiles[1]);
    }
    EVP_PKEY* peerKey = EVP_EC_gen("P-256");
    std::uint8_t encoded[65];
    std::size_t length = 0;
    EVP_PKEY_get_octet_string_param(peerKey, "pub", encoded, sizeof encoded, &length);
    std::uint8_t peer[64];
    std::copy(encoded + 1, encoded + 65, peer);
    EVP_PKEY_free(peerKey);
    const std::uint8_t digest[32] = {1, 2, 3};

    for (int i = 0; i < iterations; ++i) {
        const auto start = Clock::now();
        bool ok = false;
        {
            auto backend = linux_backend::openTpmContext();
            if (backend) {
                if (op == "generate") ok = (*backend)->generateDeviceKeys().has_value();
                if (op == "sign")
                    ok = (*backend)->signDigest(signKey, std::span<const std::uint8_t, 32>(digest)).has_value();
                if (op == "ecdh")
                    ok = (*backend)->computeSharedSecret(encKey, std::span<const std::uint8_t, 64>(peer)).has_value();
            }
        }
        const double wall = millisecondsSince(start);
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        std::printf("%.3f %ld %d\n", wall, usage.ru_maxrss, ok ? 0 : 1);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 5 && std::string(argv[1]) == "spawn") return spawnRuns(std::atoi(argv[2]), argv[3], argv + 4);
    if (argc >= 4 && std::string(argv[1]) == "floor") return floorRuns(std::atoi(argv[2]), argv[3], argv + 4);
    std::fprintf(stderr, "usage: %s spawn N request-file program... | floor N op [signKey encKey]\n", argv[0]);
    return 2;
}
