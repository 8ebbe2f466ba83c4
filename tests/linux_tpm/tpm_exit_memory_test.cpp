// What korvane-tpm leaves in its memory when it exits. The production program
// runs under gdb against a real swtpm, is stopped at its exit_group system
// call, and every writable mapping of the process (/proc/PID/maps) is dumped.
// Neither the shared secret of an ecdh nor the digest of a sign may be in
// that memory, whole or as either 16-byte half. A value planted in the
// program's environment, which nothing wipes, must be found by the same scan.

#include "byte_text.hpp"
#include "swtpm_harness.hpp"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <fstream>
#include <iterator>
#include <memory>

#include "sanitizer_build.hpp"

namespace korvane::testing {
namespace {

using nlohmann::json;
using Bytes = std::vector<std::uint8_t>;

Bytes randomBytes(std::size_t n) {
    Bytes bytes(n);
    if (RAND_bytes(bytes.data(), static_cast<int>(n)) != 1) throw std::runtime_error("RAND_bytes");
    return bytes;
}

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A fresh P-256 point (the peer of an ecdh), X then Y.
json freshPeer() {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    Bytes encoded(65);
    std::size_t length = 0;
    EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, encoded.data(), encoded.size(), &length);
    return json{{"x", encode(Bytes(encoded.begin() + 1, encoded.begin() + 33))},
                {"y", encode(Bytes(encoded.begin() + 33, encoded.end()))}};
}

struct StoppedAtExit {
    json reply;          // the reply line the program wrote
    std::string memory;  // every writable mapping at exit_group, one after the other
    std::string debuggerOutput;
};

// Runs korvane-tpm under gdb with `request`; at exit_group the process's
// writable mappings are written to a file before it is killed.
StoppedAtExit runStoppedAtExit(const Swtpm& tpm, const std::string& request, const std::string& control) {
    static int number = 0;
    const std::string base = tpm.directory() + "/exit-" + std::to_string(++number);
    const std::string script = base + ".gdb";
    const std::string dumpPath = base + ".memory";
    const std::string replyPath = base + ".reply";
    std::ofstream(script) << "set debuginfod enabled off\n"
                             "set pagination off\n"
                             "catch syscall exit_group\n"
                             "run > "
                          << replyPath
                          << "\n"
                             "python\n"
                             "inferior = gdb.selected_inferior()\n"
                             "with open('/proc/%d/maps' % inferior.pid) as maps, open('"
                          << dumpPath
                          << "', 'wb') as dump:\n"
                             "    for line in maps:\n"
                             "        fields = line.split()\n"
                             "        if fields[1][:2] != 'rw':\n"
                             "            continue\n"
                             "        start, end = (int(value, 16) for value in fields[0].split('-'))\n"
                             "        try:\n"
                             "            dump.write(bytes(inferior.read_memory(start, end - start)))\n"
                             "        except gdb.MemoryError:\n"
                             "            pass\n"
                             "end\n"
                             "kill\n";
    const TpmRun run = runKorvaneTpm(tpm, request, {}, {"KORVANE_TEST_CONTROL=" + control},
                                     {"/usr/bin/gdb", "-nx", "-batch", "-x", script, "--args"});
    StoppedAtExit stopped;
    stopped.debuggerOutput = run.out + run.err;
    const std::string replyLine = slurp(replyPath);
    stopped.reply = json::parse(replyLine, nullptr, false);
    stopped.memory = slurp(dumpPath);
    return stopped;
}

// The value, its first half and its second half are nowhere in `memory`.
void expectNowhere(const std::string& memory, const Bytes& value, const char* what) {
    const std::size_t half = value.size() / 2;
    const struct {
        const char* part;
        Bytes bytes;
    } parts[] = {
        {"whole", value},
        {"first half", Bytes(value.begin(), value.begin() + static_cast<std::ptrdiff_t>(half))},
        {"second half", Bytes(value.begin() + static_cast<std::ptrdiff_t>(half), value.end())},
    };
    for (const auto& p : parts) {
        const std::string needle(p.bytes.begin(), p.bytes.end());
        EXPECT_EQ(memory.find(needle), std::string::npos) << what << ", " << p.part << ": " << hexOf(p.bytes);
    }
}

class ExitMemoryTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { shared_ = new SwtpmWithKeys(); }
    static void TearDownTestSuite() {
        delete shared_;
        shared_ = nullptr;
    }
    void SetUp() override {
#if KORVANE_UNDER_SANITIZER
        GTEST_SKIP() << "the sanitizer's shadow memory makes the dump of every writable mapping terabytes large";
#endif
    }

    // Runs one request stopped at exit; checks that the scan finds the planted control.
    static StoppedAtExit stoppedAtExit(const json& request) {
        const std::string control = "korvane-control-" + hexOf(randomBytes(16));
        StoppedAtExit stopped = runStoppedAtExit(shared_->tpm, request.dump(), control);
        EXPECT_TRUE(stopped.reply.is_object() && stopped.reply.value("ok", false)) << stopped.debuggerOutput;
        EXPECT_FALSE(stopped.memory.empty()) << stopped.debuggerOutput;
        EXPECT_NE(stopped.memory.find(control), std::string::npos) << "the scan does not find the planted control";
        return stopped;
    }

    static SwtpmWithKeys* shared_;
};

SwtpmWithKeys* ExitMemoryTest::shared_ = nullptr;

TEST_F(ExitMemoryTest, SharedSecretIsGoneAfterEcdh) {
    const StoppedAtExit stopped =
        stoppedAtExit({{"v", 1}, {"op", "ecdh"}, {"encKey", shared_->keys["encKey"]}, {"peer", freshPeer()}});
    ASSERT_TRUE(stopped.reply.contains("z")) << stopped.debuggerOutput;
    const Bytes z = decode(stopped.reply["z"]);
    ASSERT_EQ(z.size(), 32u);
    expectNowhere(stopped.memory, z, "z");
}

TEST_F(ExitMemoryTest, DigestIsGoneAfterSign) {
    const Bytes data = randomBytes(48);
    Bytes digest(32);
    EVP_Digest(data.data(), data.size(), digest.data(), nullptr, EVP_sha256(), nullptr);
    const StoppedAtExit stopped =
        stoppedAtExit({{"v", 1}, {"op", "sign"}, {"signKey", shared_->keys["signKey"]}, {"data", encode(data)}});
    ASSERT_TRUE(stopped.reply.contains("signature")) << stopped.debuggerOutput;
    expectNowhere(stopped.memory, digest, "digest");
}

}  // namespace
}  // namespace korvane::testing
