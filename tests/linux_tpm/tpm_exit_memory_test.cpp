// What korvane-tpm leaves in its memory when it exits. The production program
// runs under gdb against a real swtpm and, inside tests/harness/session-bus.sh
// --keyring, a real gnome-keyring; it is stopped at its exit_group system
// call and every writable mapping of the process is dumped. No secret that a
// request or a reply carried may be in that memory, in any form it took
// (bytes, base64url text, JSON text), whole or as any 16-byte piece: the
// shared secret of an ecdh, the digest of a sign, the value of a secretGet
// and of a secretSet. Each case runs in several layouts of the stack (see
// exit_memory.hpp); a value planted in the environment, which nothing wipes,
// must be found by the same scan.

#include "byte_text.hpp"
#include "case_name.hpp"
#include "exit_memory.hpp"
#include "swtpm_harness.hpp"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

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

// A fresh P-256 point (the peer of an ecdh), X then Y.
json freshPeer() {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    Bytes encoded(65);
    std::size_t length = 0;
    EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, encoded.data(), encoded.size(), &length);
    return json{{"x", encode(Bytes(encoded.begin() + 1, encoded.begin() + 33))},
                {"y", encode(Bytes(encoded.begin() + 33, encoded.end()))}};
}

const std::string secretName = "dev:agentToken";

// A request, and the secrets it carries that are known before the run.
struct Prepared {
    json request;
    std::vector<SecretForm> forms;
};

// One case of the table: what is sent (`prepare` may run korvane-tpm
// beforehand, as secretGet stores its value), and the secrets the reply
// carries, as the reply shows them.
struct Case {
    const char* name;
    Prepared (*prepare)(const SwtpmWithKeys& shared);
    std::vector<SecretForm> (*fromReply)(const json& reply);
};

std::vector<SecretForm> none(const json&) { return {}; }

// A secretGet of a fresh value of `Length` bytes, stored beforehand.
template <std::size_t Length>
Prepared storedValueOf(const SwtpmWithKeys& shared) {
    const std::string value = freshSecretValue(Length);
    const TpmRun stored =
        runKorvaneTpm(shared.tpm, json{{"v", 1}, {"op", "secretSet"}, {"name", secretName}, {"value", value}}.dump());
    EXPECT_EQ(stored.out, "{\"ok\":true,\"v\":1}\n") << stored.err;
    return Prepared{{{"v", 1}, {"op", "secretGet"}, {"name", secretName}}, valueForms(value)};
}

template <std::size_t Length>
Prepared sentValueOf(const SwtpmWithKeys&) {
    const std::string value = freshSecretValue(Length);
    return Prepared{{{"v", 1}, {"op", "secretSet"}, {"name", secretName}, {"value", value}}, valueForms(value)};
}

std::vector<SecretForm> valueInReply(const json& reply) {
    EXPECT_TRUE(reply.contains("value") && reply["value"].is_string()) << reply;
    return {};
}

const Case cases[] = {
    {"ecdh",
     [](const SwtpmWithKeys& shared) {
         return Prepared{{{"v", 1}, {"op", "ecdh"}, {"encKey", shared.keys["encKey"]}, {"peer", freshPeer()}}, {}};
     },
     [](const json& reply) {
         const Bytes z = decode(reply.at("z").get<std::string>());
         EXPECT_EQ(z.size(), 32u);
         return bytesForms("z", z);
     }},
    {"sign",
     [](const SwtpmWithKeys& shared) {
         const Bytes data = randomBytes(48);
         Bytes digest(32);
         EVP_Digest(data.data(), data.size(), digest.data(), nullptr, EVP_sha256(), nullptr);
         return Prepared{{{"v", 1}, {"op", "sign"}, {"signKey", shared.keys["signKey"]}, {"data", encode(data)}},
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

// A run under gdb, with the dump of its memory, on a loaded machine.
constexpr std::chrono::minutes debuggerTimeout{5};

class ExitMemory : public ::testing::TestWithParam<Case> {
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

    static SwtpmWithKeys* shared_;
};

SwtpmWithKeys* ExitMemory::shared_ = nullptr;

TEST_P(ExitMemory, NoSecretOfTheRunIsLeftAtExit) {
    const Case& c = GetParam();
    for (const std::size_t padding : environmentPaddings()) {
        SCOPED_TRACE(std::string(c.name) + " with " + std::to_string(padding) + " bytes of padding");
        const Prepared prepared = c.prepare(*shared_);
        const ExitEnvironment environment = exitEnvironment(padding);
        const ExitMemoryScan scan(shared_->tpm.directory(), std::string(c.name) + "-" + std::to_string(padding));
        const TpmRun stopped = runKorvaneTpm(shared_->tpm, prepared.request.dump(), {}, environment.entries,
                                             scan.launcher(), {}, debuggerTimeout);
        const std::string debugger = stopped.out + stopped.err;
        const json reply = json::parse(scan.output(), nullptr, false);
        ASSERT_TRUE(reply.is_object() && reply.value("ok", false)) << scan.output() << debugger;
        std::vector<SecretForm> forms = prepared.forms;
        for (SecretForm& form : c.fromReply(reply)) forms.push_back(std::move(form));
        ASSERT_FALSE(forms.empty());

        const std::string memory = scan.memory();
        ASSERT_FALSE(memory.empty()) << debugger;
        EXPECT_EQ(formsFound(memory, {{"the planted control", environment.control}}).size(), 1u)
            << "the scan does not find the planted control";
        for (const FormFound& found : formsFound(memory, forms))
            ADD_FAILURE() << found.what << " at " << found.at << ", in " << scan.mappingAt(found.at);
    }
}

INSTANTIATE_TEST_SUITE_P(Requests, ExitMemory, ::testing::ValuesIn(cases), korvane::testing::NamedByName{});

}  // namespace
}  // namespace korvane::testing
