// Every run of korvane-tpm and korvane_protection ends by exit with exactly
// one JSON reply line, however few descriptors, however little address space
// and however small a stack the process gets. The production programs run
// against real components: korvane-tpm's TPM requests against a private
// swtpm, secretSet against gnome-keyring and korvane_protection against the
// same session bus (the test runs inside tests/harness/session-bus.sh
// --keyring). A limit is set in the child between fork and exec, and the run
// inherits no descriptor beyond 0, 1 and 2.

#include "swtpm_harness.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <fstream>
#include <string>
#include <vector>

#include "sanitizer_build.hpp"

namespace korvane::testing {
namespace {

using nlohmann::json;

// One request of the table: which program, what it is sent, and what its
// reply is when the process has room enough.
struct Request {
    const char* name;
    bool protection;  // korvane_protection, else korvane-tpm
    std::string (*text)(const json& keys);
    bool (*served)(const json& reply);
};

const Request requests[] = {
    {"status", false,
     [](const json&) {
         return json{{"v", 1}, {"op", "status"}}.dump();
     },
     [](const json& reply) { return reply.value("ok", false) && reply.value("available", false); }},
    {"sign", false,
     [](const json& keys) {
         return json{{"v", 1}, {"op", "sign"}, {"signKey", keys["signKey"]}, {"data", "AA"}}.dump();
     },
     [](const json& reply) { return reply.contains("signature"); }},
    {"badRequest", false, [](const json&) { return std::string("{\"v\":1,"); },
     [](const json& reply) { return reply.contains("error") && reply["error"].value("code", "") == "BAD_REQUEST"; }},
    {"secretSet", false,
     [](const json&) {
         return json{{"v", 1}, {"op", "secretSet"}, {"name", "dev:agentToken"}, {"value", "x"}}.dump();
     },
     [](const json& reply) { return reply.value("ok", false); }},
    // Served once the bus connection was made: the report goes past its
    // first storage outcome.
    {"secretProtection", true,
     [](const json&) {
         return json{{"v", 1}, {"op", "secretProtection"}, {"name", "dev:agentToken"}}.dump();
     },
     [](const json& reply) {
         return reply.value("ok", false) && reply.contains("reasonCodes") &&
                reply["reasonCodes"][0] != "SECRET_SERVICE_UNAVAILABLE";
     }},
};

// The stack limit of the address-space sweep, Linux's usual default: it sets
// the size of every thread's stack, and with it how far up the sweep goes.
const ResourceLimit sweepStack{RLIMIT_STACK, 8ul << 20};

struct Ended {
    int exitCode = -1;
    int signal = 0;
    std::string out;
    std::string err;
};

// Why a run did not end by exit with exactly one JSON line; empty when it did.
std::string whyNotOneReplyLine(const Ended& run) {
    if (run.signal != 0) return "ended by signal " + std::to_string(run.signal) + ", stderr: " + run.err;
    if (run.exitCode < 0) return "did not end within the time-out";
    if (run.out.empty() || run.out.back() != '\n' || run.out.find('\n') != run.out.size() - 1) {
        return "exit " + std::to_string(run.exitCode) + " without one line: " + json(run.out).dump() +
               ", stderr: " + run.err;
    }
    if (!json::accept(run.out)) return "exit " + std::to_string(run.exitCode) + ", not JSON: " + run.out;
    return "";
}

// With only descriptors 0, 1 and 2 allowed, the dynamic loader cannot open
// the first shared library (EMFILE) and exits with status 127 before any code
// of the program runs.
bool loaderRefused(const Ended& run) {
    return run.signal == 0 && run.exitCode == 127 && run.out.empty() &&
           run.err.find("error while loading shared libraries") != std::string::npos;
}

class ResourceLimits : public ::testing::TestWithParam<Request> {
protected:
    static void SetUpTestSuite() { shared_ = new SwtpmWithKeys(); }
    static void TearDownTestSuite() {
        delete shared_;
        shared_ = nullptr;
    }

    static Ended runRequest(const std::vector<ResourceLimit>& limits, const std::vector<std::string>& launcher = {}) {
        const Request& request = GetParam();
        const std::string text = request.text(shared_->keys);
        if (!request.protection) {
            const TpmRun r = runKorvaneTpm(shared_->tpm, text, {}, {}, launcher, limits);
            return {r.exitCode, r.signal, r.out, r.err};
        }
        ProcessOptions options = ProcessOptions::with(StdinSpec::of(text));
        options.limits = limits;
        std::vector<std::string> argv = launcher;
        argv.push_back(KORVANE_PROTECTION_BINARY);
        const ProcessResult r = runProcess(argv, options);
        return {r.exitCode, r.signal, r.out, r.err};
    }

    static bool served(const Ended& run) {
        const json reply = json::parse(run.out, nullptr, false);
        return !reply.is_discarded() && GetParam().served(reply);
    }

    // The address space of the loaded program when its main function starts
    // (libraries mapped, their constructors run), read under gdb in the
    // environment of the runs themselves. Below it the loader or a library's
    // constructor fails before any code of the program runs.
    static unsigned long mappedAtMain() {
        const std::string script = shared_->tpm.directory() + "/main-" + GetParam().name + ".gdb";
        std::ofstream(script) << "set debuginfod enabled off\n"
                                 "set pagination off\n"
                                 "set disable-randomization off\n"
                                 "unset environment LINES\n"
                                 "unset environment COLUMNS\n"
                                 "break main\n"
                                 "run\n"
                                 "python\n"
                                 "with open('/proc/%d/status' % gdb.selected_inferior().pid) as status:\n"
                                 "    for line in status:\n"
                                 "        if line.startswith('VmSize:'):\n"
                                 "            print('mapped-at-main', line.split()[1])\n"
                                 "end\n"
                                 "kill\n";
        const Ended stopped = runRequest({sweepStack}, {"/usr/bin/gdb", "-nx", "-batch", "-x", script, "--args"});
        const auto at = stopped.out.find("mapped-at-main ");
        if (at == std::string::npos) throw std::runtime_error("gdb did not stop at main: " + stopped.out + stopped.err);
        return std::stoul(stopped.out.substr(at + 15)) * 1024;
    }

    static SwtpmWithKeys* shared_;
};

SwtpmWithKeys* ResourceLimits::shared_ = nullptr;

TEST_P(ResourceLimits, DescriptorLimitsFrom3To16) {
    for (unsigned long limit = 3; limit <= 16; ++limit) {
#if KORVANE_UNDER_SANITIZER
        // UBSan checks an object's dynamic type by writing its memory into a
        // pipe of its own; with one free descriptor there is no pipe and it
        // reports every object it checks as invalid.
        if (limit == 4) continue;
#endif
        SCOPED_TRACE("RLIMIT_NOFILE " + std::to_string(limit));
        const Ended r = runRequest({{RLIMIT_NOFILE, limit}});
        if (limit == 3 && loaderRefused(r)) continue;
        ASSERT_EQ(whyNotOneReplyLine(r), "");
        if (limit == 16) {
            EXPECT_TRUE(served(r)) << r.out;
        }
    }
}

TEST_P(ResourceLimits, StackLimitsOf64To128KiB) {
    for (unsigned long kib : {64ul, 96ul, 128ul}) {
#if KORVANE_UNDER_SANITIZER
        // AddressSanitizer's red zones and its interceptors' own frames (the
        // TCTI's snprintf among them) need more than 64 KiB of stack.
        if (kib == 64) continue;
#endif
        SCOPED_TRACE("RLIMIT_STACK " + std::to_string(kib) + " KiB");
        const Ended r = runRequest({{RLIMIT_STACK, kib << 10}});
        ASSERT_EQ(whyNotOneReplyLine(r), "");
        EXPECT_TRUE(served(r)) << r.out;
    }
}

// From the address space of the loaded program upwards in steps of 64 KiB,
// until the request has been served for 1 MiB of limits in a row, with the
// stack limit held at sweepStack.
TEST_P(ResourceLimits, AddressSpaceFromTheLoadedProgramUntilServed) {
#if KORVANE_UNDER_SANITIZER
    GTEST_SKIP() << "AddressSanitizer reserves terabytes of shadow address space: no address-space limit lets it start";
#endif
    constexpr unsigned long step = 64ul << 10;
    constexpr unsigned long span = 64ul << 20;
    constexpr int servedInARow = 16;
    const unsigned long floor = mappedAtMain();
    int inARow = 0;
    for (unsigned long limit = floor; limit < floor + span && inARow < servedInARow; limit += step) {
        SCOPED_TRACE("RLIMIT_AS " + std::to_string(limit >> 10) + " KiB, " + std::to_string((limit - floor) >> 10) +
                     " KiB above the loaded program");
        const Ended r = runRequest({{RLIMIT_AS, limit}, sweepStack});
        ASSERT_EQ(whyNotOneReplyLine(r), "");
        inARow = served(r) ? inARow + 1 : 0;
    }
    EXPECT_EQ(inARow, servedInARow) << "not served within " << (span >> 20) << " MiB above the loaded program";
}

INSTANTIATE_TEST_SUITE_P(Requests, ResourceLimits, ::testing::ValuesIn(requests),
                         [](const ::testing::TestParamInfo<Request>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace korvane::testing
