// What korvane-se leaves in its memory when it exits, run against the Linux
// platform stand-in: the program is stopped under gdb at its exit_group
// system call and every writable mapping of the process is dumped (see
// exit_memory.hpp). No secret that a request or a reply carried may be in
// that memory, in any form it took (bytes, base64url text, JSON text with
// "/" as "\/"), whole or as any 16-byte piece: the shared secret of an ecdh,
// the digest of a sign, the value of a secretGet and of a secretSet. A value
// planted in the environment, which nothing wipes, must be found by the same
// scan.

#include "exit_memory.hpp"
#include "case_name.hpp"
#include "run_process.hpp"
#include "se_harness.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "sanitizer_build.hpp"

namespace se_test {
namespace {

using korvane::testing::bytesForms;
using korvane::testing::ExitEnvironment;
using korvane::testing::ExitMemoryScan;
using korvane::testing::FormFound;
using korvane::testing::SecretForm;
using Bytes = std::vector<std::uint8_t>;

const std::string account = "dev:agentToken";

// A request, and the secrets it carries that are known before the run.
struct Prepared {
    json request;
    std::vector<SecretForm> forms;
};

class ExitMemory;

// One case of the table: what is sent (`prepare` may run korvane-se
// beforehand, to make keys or store a value), and the secrets the reply
// carries, as the reply shows them.
struct Case {
    const char* name;
    Prepared (*prepare)(ExitMemory& test);
    std::vector<SecretForm> (*fromReply)(const json& reply);
};

class ExitMemory : public SeTest, public ::testing::WithParamInterface<Case> {
protected:
    void SetUp() override {
#if KORVANE_UNDER_SANITIZER
        GTEST_SKIP() << "the sanitizer's shadow memory makes the dump of every writable mapping terabytes large";
#endif
        SeTest::SetUp();
        scratch_ = newStateDir();
    }

    // The gdb script, the dump and the reply, apart from the stand-in's state.
    std::string scratch_;

public:
    using SeTest::call;
    using SeTest::generate;
    const std::string& stateDir() const { return dir_; }
};

std::vector<SecretForm> none(const json&) { return {}; }

template <std::size_t Length>
Prepared storedValueOf(ExitMemory& test) {
    const std::string value = korvane::testing::freshSecretValue(Length);
    EXPECT_EQ(test.call({{"v", 1}, {"op", "secretSet"}, {"name", account}, {"value", value}}).out,
              "{\"ok\":true,\"v\":1}\n");
    return {{{"v", 1}, {"op", "secretGet"}, {"name", account}}, korvane::testing::valueForms(value)};
}

template <std::size_t Length>
Prepared sentValueOf(ExitMemory&) {
    const std::string value = korvane::testing::freshSecretValue(Length);
    return {{{"v", 1}, {"op", "secretSet"}, {"name", account}, {"value", value}}, korvane::testing::valueForms(value)};
}

std::vector<SecretForm> valueInReply(const json& reply) {
    EXPECT_TRUE(reply.contains("value") && reply["value"].is_string()) << reply;
    return {};
}

const Case cases[] = {
    {"ecdh",
     [](ExitMemory& test) {
         const json mine = test.generate();
         const json peer = test.generate();
         return Prepared{{{"v", 1}, {"op", "ecdh"}, {"encKey", mine["encKey"]}, {"peer", peer["encPublicKey"]}}, {}};
     },
     [](const json& reply) {
         const Bytes z = decode(reply.at("z").get<std::string>());
         EXPECT_EQ(z.size(), 32u);
         return bytesForms("z", z);
     }},
    {"sign",
     [](ExitMemory& test) {
         const json keys = test.generate();
         Bytes data(48);
         RAND_bytes(data.data(), static_cast<int>(data.size()));
         Bytes digest(32);
         EVP_Digest(data.data(), data.size(), digest.data(), nullptr, EVP_sha256(), nullptr);
         return Prepared{{{"v", 1}, {"op", "sign"}, {"signKey", keys["signKey"]}, {"data", encode(data)}},
                         {{"the digest", std::string(digest.begin(), digest.end())}}};
     },
     none},
    {"secretGet", storedValueOf<48>, valueInReply},
    // Longer than the string buffer of the library's JSON writer (512 bytes).
    {"secretGetLongValue", storedValueOf<700>, valueInReply},
    {"secretSet", sentValueOf<48>, none},
    // Longer than a lexer's first buffers, which grow with the token.
    {"secretSetLongValue", sentValueOf<700>, none},
};

TEST_P(ExitMemory, NoSecretOfTheRunIsLeftAtExit) {
    const Case& c = GetParam();
    for (const std::size_t padding : korvane::testing::environmentPaddings()) {
        SCOPED_TRACE(std::string(c.name) + " with " + std::to_string(padding) + " bytes of padding");
        const Prepared prepared = c.prepare(*this);
        const ExitEnvironment environment = korvane::testing::exitEnvironment(padding);
        const ExitMemoryScan scan(scratch_, std::string(c.name) + "-" + std::to_string(padding));

        korvane::testing::ProcessOptions options =
            korvane::testing::ProcessOptions::with(korvane::testing::StdinSpec::of(prepared.request.dump()));
        options.env = environment.entries;
        // A run under gdb, with the dump of its memory, on a loaded machine.
        options.timeout = std::chrono::minutes(5);
        options.env.push_back("KORVANE_SE_PLATFORM_DIR=" + stateDir());
        std::vector<std::string> argv = scan.launcher();
        argv.push_back(KORVANE_SE_PATH);
        const korvane::testing::ProcessResult stopped = korvane::testing::runProcess(argv, options);
        const std::string debugger = stopped.out + stopped.err;

        const json reply = json::parse(scan.output(), nullptr, false);
        ASSERT_TRUE(reply.is_object() && reply.value("ok", false)) << scan.output() << debugger;
        std::vector<SecretForm> forms = prepared.forms;
        for (SecretForm& form : c.fromReply(reply)) forms.push_back(std::move(form));
        ASSERT_FALSE(forms.empty());

        const std::string memory = scan.memory();
        ASSERT_FALSE(memory.empty()) << debugger;
        EXPECT_EQ(korvane::testing::formsFound(memory, {{"the planted control", environment.control}}).size(), 1u)
            << "the scan does not find the planted control";
        for (const FormFound& found : korvane::testing::formsFound(memory, forms))
            ADD_FAILURE() << found.what << " at " << found.at << ", in " << scan.mappingAt(found.at);
    }
}

INSTANTIATE_TEST_SUITE_P(SeRequests, ExitMemory, ::testing::ValuesIn(cases), korvane::testing::NamedByName{});

}  // namespace
}  // namespace se_test
