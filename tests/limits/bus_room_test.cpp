// The room check of a bus connection in both Linux programs. Whatever the
// limits on the address space, the data, the user's processes and the
// stack, a request that opens the bus gets exactly one JSON reply line, and
// that line is the normal reply or the store's unavailable reply: never
// another error, a signal or a hang. The production programs run against a
// real dbus-daemon and gnome-keyring, as a user of their own that the
// harness makes (tests/harness/session-bus.sh --keyring --other-user):
// RLIMIT_NPROC does not bind root, and no other process counts against that
// user's limit. A limit is set in the child between fork and exec, and the
// run inherits no descriptor beyond 0, 1 and 2.

#include "dbus/bus_room.hpp"
#include "case_name.hpp"
#include "run_process.hpp"
#include "sanitizer_build.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/resource.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

namespace korvane::testing {
namespace {

using nlohmann::json;

constexpr unsigned long mib = 1ul << 20;

// The stack limit of the sweeps, Linux's usual default: it sets the size of
// every thread's stack, and with it the room that a connection needs.
const ResourceLimit sweepStack{RLIMIT_STACK, 8 * mib};

// One request of the table: which program, what it is sent, and how its
// normal reply and its unavailable reply look.
struct Request {
    const char* name;
    const char* program;
    const char* text;
    bool (*served)(const json& reply);
    bool (*unavailable)(const json& reply);
};

bool storeUnavailable(const json& reply) {
    return reply.contains("error") && reply["error"].value("code", "") == "SECRET_STORE_UNAVAILABLE";
}

// The report names the storage outcome first.
bool storageCodeIs(const json& reply, bool unavailable) {
    if (!reply.value("ok", false) || !reply.contains("reasonCodes") || reply["reasonCodes"].empty()) return false;
    return (reply["reasonCodes"][0] == "SECRET_SERVICE_UNAVAILABLE") == unavailable;
}

const char* const storedValue = "room-check-value";

const Request requests[] = {
    {"secretSet", KORVANE_TPM_BINARY, R"({"v":1,"op":"secretSet","name":"qa:agentToken","value":"x"})",
     [](const json& reply) {
         return reply == json{{"ok", true}, {"v", 1}};
     },
     storeUnavailable},
    {"secretGet", KORVANE_TPM_BINARY, R"({"v":1,"op":"secretGet","name":"dev:agentToken"})",
     [](const json& reply) { return reply.value("ok", false) && reply.value("value", "") == storedValue; },
     storeUnavailable},
    {"secretProtection", KORVANE_PROTECTION_BINARY, R"({"v":1,"op":"secretProtection","name":"dev:agentToken"})",
     [](const json& reply) { return storageCodeIs(reply, false); },
     [](const json& reply) { return storageCodeIs(reply, true); }},
};

enum class Kind { served, unavailable };

class BusRoom : public ::testing::TestWithParam<Request> {
protected:
    // The value that secretGet reads and the report looks up, stored
    // without limits. (A failure in SetUpTestSuite would be reported as a
    // skip.)
    void SetUp() override {
        const char* uid = std::getenv("KORVANE_TEST_USER_UID");
        ASSERT_NE(uid, nullptr) << "run under tests/harness/session-bus.sh --keyring --other-user";
        user_ = uid;
        const std::string seed =
            json{{"v", 1}, {"op", "secretSet"}, {"name", "dev:agentToken"}, {"value", storedValue}}.dump();
        const ProcessResult r = runAsUser(KORVANE_TPM_BINARY, seed, {});
        ASSERT_EQ(r.out, "{\"ok\":true,\"v\":1}\n") << r.err;
    }

    static ProcessResult runAsUser(const char* program, const std::string& request,
                                   const std::vector<ResourceLimit>& limits, std::vector<std::string> env = {}) {
        ProcessOptions options = ProcessOptions::with(StdinSpec::of(request));
        options.limits = limits;
        options.env = std::move(env);
        // Beyond the bus's own 25 s bound of a set-up or a call.
        options.timeout = std::chrono::seconds(60);
        return runProcess({"/usr/bin/setpriv", "--reuid=" + user_, "--regid=" + user_, "--clear-groups", "--", program},
                          options);
    }

    // Runs the request under `limits` and checks that it ended by exit with
    // exactly one JSON line that is the normal or the unavailable reply.
    static Kind runChecked(const std::vector<ResourceLimit>& limits, std::vector<std::string> env = {}) {
        const Request& request = GetParam();
        const ProcessResult r = runAsUser(request.program, request.text, limits, std::move(env));
        const std::string seen = "exit " + std::to_string(r.exitCode) + ", signal " + std::to_string(r.signal) +
                                 ", stdout " + json(r.out).dump() + ", stderr " + json(r.err).dump();
        EXPECT_FALSE(r.timedOut) << seen;
        EXPECT_TRUE(!r.out.empty() && r.out.find('\n') == r.out.size() - 1) << seen;
        const json reply = json::parse(r.out, nullptr, false);
        if (request.served(reply) && r.exitCode == 0) return Kind::served;
        const int unavailableStatus = std::string_view(request.program) == KORVANE_TPM_BINARY ? 1 : 0;
        EXPECT_TRUE(request.unavailable(reply) && r.exitCode == unavailableStatus) << seen;
        return Kind::unavailable;
    }

    static std::string user_;
};

std::string BusRoom::user_;

// glibc reserves 64 MiB of address space for the heap of each further thread
// that allocates; with GLib's threads that ended runs here without a reply.
TEST_P(BusRoom, AddressSpaceFrom150To175MiB) {
#if KORVANE_UNDER_SANITIZER
    GTEST_SKIP() << "AddressSanitizer reserves terabytes of shadow address space: no address-space limit lets it start";
#endif
    for (unsigned long limit = 150; limit <= 175; ++limit) {
        SCOPED_TRACE("RLIMIT_AS " + std::to_string(limit) + " MiB");
        const Kind kind = runChecked({{RLIMIT_AS, limit * mib}, sweepStack});
        if (::testing::Test::HasFailure()) return;
        // Far above what a connection needs with one heap.
        EXPECT_EQ(kind, Kind::served);
    }
}

// The data limit counts the threads' stacks and the heap: from 1 to 32 MiB
// in steps of 1 MiB, and in steps of 64 KiB over the 2 MiB above the three
// stacks of sweepStack, where a check of the stacks alone lets runs start
// that then find no heap.
TEST_P(BusRoom, DataFrom1To32MiB) {
#if KORVANE_UNDER_SANITIZER
    GTEST_SKIP() << "AddressSanitizer maps terabytes of writable shadow memory, which the data limit counts";
#endif
    std::vector<unsigned long> limits;
    for (unsigned long limit = 1 * mib; limit <= 32 * mib; limit += mib) limits.push_back(limit);
    for (unsigned long limit = 24 * mib; limit < 26 * mib; limit += 64ul << 10) limits.push_back(limit);
    for (const unsigned long limit : limits) {
        SCOPED_TRACE("RLIMIT_DATA " + std::to_string(limit >> 10) + " KiB");
        runChecked({{RLIMIT_DATA, limit}, sweepStack});
        if (::testing::Test::HasFailure()) return;
    }
    SCOPED_TRACE("RLIMIT_DATA 64 MiB");
    EXPECT_EQ(runChecked({{RLIMIT_DATA, 64 * mib}, sweepStack}), Kind::served);
}

// The limit counts every process and thread of the user; the program itself
// is one of them, and a connection needs three threads more.
TEST_P(BusRoom, ProcessesOfTheUserFrom1To4) {
    std::vector<std::string> env;
#if KORVANE_UNDER_SANITIZER
    // LeakSanitizer's check at exit runs in a task of its own, which the
    // limit refuses as well ("LeakSanitizer has encountered a fatal error").
    const char* options = std::getenv("ASAN_OPTIONS");
    env.push_back(std::string("ASAN_OPTIONS=") + (options ? options : "") + ":detect_leaks=0");
#endif
    for (unsigned long limit = 1; limit <= 4; ++limit) {
        SCOPED_TRACE("RLIMIT_NPROC " + std::to_string(limit));
        const Kind kind = runChecked({{RLIMIT_NPROC, limit}}, env);
        if (::testing::Test::HasFailure()) return;
        // No thread at all can start: the limit binds the user.
        if (limit != 1) continue;
        EXPECT_EQ(kind, Kind::unavailable);
    }
    SCOPED_TRACE("RLIMIT_NPROC 16");
    EXPECT_EQ(runChecked({{RLIMIT_NPROC, 16}}), Kind::served);
}

// A stack limit whose three thread stacks overflow the size type
// (3 × 6004799503160661 KiB wraps to a few KiB): no thread can get such a
// stack, so the connection is refused.
TEST_P(BusRoom, StackLimitTooLargeForAnyThread) {
    const Kind kind = runChecked({{RLIMIT_STACK, 6004799503160661ul << 10}});
    EXPECT_EQ(kind, Kind::unavailable);
}

INSTANTIATE_TEST_SUITE_P(Requests, BusRoom, ::testing::ValuesIn(requests), korvane::testing::NamedByName{});

TEST(BusMemory, ThreeStacksWithTheirGuardsAndTheHeap) {
    EXPECT_EQ(dbus::busMemory(8 * mib, 4096), 3 * (8 * mib + 4096) + 8 * mib);
    EXPECT_EQ(dbus::busMemory(0, 0), 8 * mib);
}

TEST(BusMemory, SaturatesInsteadOfWrapping) {
    constexpr std::size_t most = std::numeric_limits<std::size_t>::max();
    EXPECT_EQ(dbus::busMemory(6004799503160661ul << 10, 4096), most);  // the stack limit in KiB, as ulimit -s
    EXPECT_EQ(dbus::busMemory(most, 0), most);
    EXPECT_EQ(dbus::busMemory(most - 4095, 4096), most);
    EXPECT_EQ(dbus::busMemory(4096, most), most);
    EXPECT_EQ(dbus::busMemory(most / 3, 0), most);
    // The largest sum that still fits, and one byte more.
    const std::size_t fits = (most - 8 * mib) / 3;
    EXPECT_EQ(dbus::busMemory(fits, 0), 3 * fits + 8 * mib);
    EXPECT_EQ(dbus::busMemory(fits + 1, 0), most);
}

}  // namespace
}  // namespace korvane::testing
