// Every run of korvane-tpm, korvane_protection and korvane-se ends by exit
// with exactly one JSON reply line, however few descriptors, however little
// address space and however small a stack the process gets, and that line is
// one the program may give: the request's own reply, the reply of a backend
// it could not reach for lack of room, or the line the program writes when
// memory has run out. The production programs run against real components:
// korvane-tpm's TPM requests against a private swtpm, secretSet against
// gnome-keyring and korvane_protection against the same session bus (the
// test runs inside tests/harness/session-bus.sh --keyring); korvane-se runs
// on its Linux platform stand-in. A limit is set in the child between fork
// and exec, and the run inherits no descriptor beyond 0, 1 and 2.

#include "swtpm_harness.hpp"
#include "case_name.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "sanitizer_build.hpp"

namespace korvane::testing {
namespace {

using nlohmann::json;

enum class Program { Tpm, Protection, Se };

// One request of the table: which program, what it is sent, its reply when
// the process has room enough, and the replies it may give instead when the
// room runs short for a backend (the TPM, the bus, the stand-in's files).
struct Request {
    const char* name;
    Program program;
    std::string (*text)(const json& keys);
    bool (*served)(const json& reply);
    bool (*shortOfRoom)(const json& reply);
};

std::string errorCode(const json& reply) {
    return reply.contains("error") ? reply["error"].value("code", "") : std::string();
}

bool nothingElse(const json&) { return false; }

// More than the input buffer of a request: a key or a value this long needs
// blocks of its own while the request is read.
const std::string longText(60000, 'A');

const Request requests[] = {
    {"status", Program::Tpm,
     [](const json&) {
         return json{{"v", 1}, {"op", "status"}}.dump();
     },
     [](const json& reply) { return reply.value("ok", false) && reply.value("available", false); },
     [](const json& reply) { return reply.value("ok", false) && !reply.value("available", true); }},
    {"sign", Program::Tpm,
     [](const json& keys) {
         return json{{"v", 1}, {"op", "sign"}, {"signKey", keys["signKey"]}, {"data", "AA"}}.dump();
     },
     [](const json& reply) { return reply.contains("signature"); },
     [](const json& reply) {
         return errorCode(reply) == "DEVICE_KEY_UNAVAILABLE" || errorCode(reply) == "TPM_FAILED";
     }},
    // Valid JSON whose `data` is far too long: the field's own error, never
    // "not JSON", whatever the room for reading it.
    {"signLongData", Program::Tpm,
     [](const json& keys) {
         return json{{"v", 1}, {"op", "sign"}, {"signKey", keys["signKey"]}, {"data", longText}}.dump();
     },
     [](const json& reply) {
         return errorCode(reply) == "BAD_REQUEST" &&
                reply["error"].value("message", "") == "data: пустое или длиннее 4096 символов";
     },
     nothingElse},
    {"badRequest", Program::Tpm, [](const json&) { return std::string("{\"v\":1,"); },
     [](const json& reply) {
         return errorCode(reply) == "BAD_REQUEST" &&
                reply["error"].value("message", "") == "запрос не JSON протокола v1";
     },
     nothingElse},
    {"secretSet", Program::Tpm,
     [](const json&) {
         return json{{"v", 1}, {"op", "secretSet"}, {"name", "dev:agentToken"}, {"value", "x"}}.dump();
     },
     [](const json& reply) { return reply.value("ok", false); },
     [](const json& reply) { return errorCode(reply) == "SECRET_STORE_UNAVAILABLE"; }},
    // Served once the bus connection was made: the report goes past its
    // first storage outcome.
    {"secretProtection", Program::Protection,
     [](const json&) {
         return json{{"v", 1}, {"op", "secretProtection"}, {"name", "dev:agentToken"}}.dump();
     },
     [](const json& reply) {
         return reply.value("ok", false) && reply.contains("reasonCodes") &&
                reply["reasonCodes"][0] != "SECRET_SERVICE_UNAVAILABLE";
     },
     [](const json& reply) {
         return reply.value("ok", false) && reply.contains("reasonCodes") &&
                reply["reasonCodes"][0] == "SECRET_SERVICE_UNAVAILABLE";
     }},
    {"seStatus", Program::Se,
     [](const json&) {
         return json{{"v", 1}, {"op", "status"}}.dump();
     },
     [](const json& reply) { return reply.value("ok", false) && reply.value("secretStore", "") == "keychain-file"; },
     nothingElse},
    // An unknown key is skipped, however long: the request is served.
    {"seLongUnknownKey", Program::Se,
     [](const json&) {
         return json{{"v", 1}, {"op", "status"}, {longText, 1}}.dump();
     },
     [](const json& reply) { return reply.value("ok", false) && reply.value("secretStore", "") == "keychain-file"; },
     nothingElse},
    {"seSecretSet", Program::Se,
     [](const json&) {
         return json{{"v", 1}, {"op", "secretSet"}, {"name", "dev:agentToken"}, {"value", "x"}}.dump();
     },
     [](const json& reply) { return reply.value("ok", false); }, nothingElse},
};

// The Linux programs' fixed line, also their answer when memory has run out.
const std::string linuxFixedLine = "{\"ok\":false,\"v\":1}\n";
// korvane-se's answer when memory has run out.
const std::string seOutOfMemoryLine =
    "{\"error\":{\"code\":\"SECURE_ENCLAVE_FAILED\",\"message\":\"std::bad_alloc\"},\"ok\":false,\"v\":1}\n";

// The stack limit of the address-space sweep, Linux's usual default: it sets
// the size of every thread's stack, and with it how far up the sweep goes.
const ResourceLimit sweepStack{RLIMIT_STACK, 8ul << 20};

struct Ended {
    int exitCode = -1;
    int signal = 0;
    std::string out;
    std::string err;
    // The dynamic loader handed control to the program (its own code ran);
    // known only for runs that asked the loader to say so.
    bool programStarted = true;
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

// Which of the lines a program may give a run wrote.
enum class Line {
    Served,       // the request's own reply
    ShortOfRoom,  // the reply for a backend that could not be reached for lack of room
    OutOfMemory,  // the program's line for memory that has run out
    Other,        // none of these: not one reply line, or a line the run may not give
};

class ResourceLimits : public ::testing::TestWithParam<Request> {
protected:
    static void SetUpTestSuite() {
        shared_ = new SwtpmWithKeys();
        // korvane-se's stand-in keeps its keychain here, owned by this user
        // and writable by no one else.
        sePlatform_ = shared_->tpm.directory() + "/se-platform";
        if (mkdir(sePlatform_.c_str(), 0700) != 0) throw std::runtime_error("mkdir " + sePlatform_);
    }
    static void TearDownTestSuite() {
        delete shared_;
        shared_ = nullptr;
    }

    // `announceStart`: the dynamic loader writes its trace to a file of the
    // test, and the run tells whether the program itself started.
    static Ended runRequest(const std::vector<ResourceLimit>& limits, const std::vector<std::string>& launcher = {},
                            bool announceStart = false) {
        const Request& request = GetParam();
        const std::string text = request.text(shared_->keys);
        const std::string trace = shared_->tpm.directory() + "/loader-" + request.name;
        std::vector<std::string> env;
        if (announceStart) {
            std::filesystem::remove_all(trace);
            std::filesystem::create_directory(trace);
            // Written to <trace>/run.<pid>; the last line before the program's
            // own code is "transferring control: <program>".
            env = {"LD_DEBUG=files", "LD_DEBUG_OUTPUT=" + trace + "/run"};
        }
        Ended ended;
        if (request.program == Program::Tpm) {
            const TpmRun r = runKorvaneTpm(shared_->tpm, text, {}, env, launcher, limits);
            ended = {r.exitCode, r.signal, r.out, r.err};
        } else {
            ProcessOptions options = ProcessOptions::with(StdinSpec::of(text));
            options.limits = limits;
            options.env = env;
            std::vector<std::string> argv = launcher;
            if (request.program == Program::Se) {
                options.env.push_back("KORVANE_SE_PLATFORM_DIR=" + sePlatform_);
                argv.push_back(KORVANE_SE_BINARY);
            } else {
                argv.push_back(KORVANE_PROTECTION_BINARY);
            }
            const ProcessResult r = runProcess(argv, options);
            ended = {r.exitCode, r.signal, r.out, r.err};
        }
        if (announceStart) {
            ended.programStarted = false;
            for (const auto& entry : std::filesystem::directory_iterator(trace)) {
                std::ifstream in(entry.path());
                const std::string log{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
                if (log.find("transferring control") != std::string::npos) ended.programStarted = true;
            }
        }
        return ended;
    }

    static Line lineOf(const Ended& run) {
        if (!whyNotOneReplyLine(run).empty()) return Line::Other;
        const Request& request = GetParam();
        const std::string& outOfMemory = request.program == Program::Se ? seOutOfMemoryLine : linuxFixedLine;
        if (run.out == outOfMemory) return run.exitCode == 1 ? Line::OutOfMemory : Line::Other;
        const json reply = json::parse(run.out, nullptr, false);
        if (reply.is_discarded() || run.exitCode != (reply.value("ok", false) ? 0 : 1)) return Line::Other;
        if (request.served(reply)) return Line::Served;
        if (request.shortOfRoom(reply)) return Line::ShortOfRoom;
        return Line::Other;
    }

    static bool served(const Ended& run) { return lineOf(run) == Line::Served; }

    // The address space of the loaded program when its main function starts
    // (libraries mapped, their constructors run), read under gdb in the
    // environment of the runs themselves.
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
    static std::string sePlatform_;
};

SwtpmWithKeys* ResourceLimits::shared_ = nullptr;
std::string ResourceLimits::sePlatform_;

std::string describe(const Ended& run) {
    const std::string why = whyNotOneReplyLine(run);
    return why.empty() ? "exit " + std::to_string(run.exitCode) + ": " + run.out : why;
}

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
        ASSERT_NE(lineOf(r), Line::Other) << describe(r);
        if (limit != 16) continue;
        EXPECT_TRUE(served(r)) << r.out;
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

// From where the program first starts upwards, until the request has been
// served for 1 MiB of limits in a row, with the stack limit held at
// sweepStack. The program can start with less room than it has at main
// (a library's reserve not taken, such as the C++ runtime's memory for
// exceptions), so the sweep begins below that, where the loader or a
// library's constructor still fails before any code of the program runs:
// those runs only must not have written anything. Near the start, where the
// request's buffers first fit, it goes in small steps.
TEST_P(ResourceLimits, AddressSpaceFromWhereTheProgramStartsUntilServed) {
#if KORVANE_UNDER_SANITIZER
    GTEST_SKIP() << "AddressSanitizer reserves terabytes of shadow address space: no address-space limit lets it start";
#endif
    constexpr unsigned long fineStep = 16ul << 10;
    constexpr unsigned long fineBand = 1ul << 20;
    constexpr unsigned long step = 64ul << 10;
    constexpr unsigned long span = 64ul << 20;
    constexpr unsigned long deepest = 4ul << 20;
    constexpr int servedInARow = 16;
    const unsigned long atMain = mappedAtMain();
    unsigned long start = atMain;
    while (runRequest({{RLIMIT_AS, start}, sweepStack}, {}, /*announceStart=*/true).programStarted) {
        ASSERT_LT(atMain - start, deepest)
            << "the program still starts " << (deepest >> 20) << " MiB below its address space at main";
        start -= step;
    }
    int inARow = 0;
    bool started = false;
    for (unsigned long limit = start; limit < atMain + span && inARow < servedInARow;
         limit += limit < start + fineBand ? fineStep : step) {
        SCOPED_TRACE("RLIMIT_AS " + std::to_string(limit >> 10) + " KiB (" + std::to_string(atMain >> 10) +
                     " KiB mapped at main)");
        const Ended r = runRequest({{RLIMIT_AS, limit}, sweepStack}, {}, /*announceStart=*/true);
        if (!r.programStarted) {
            ASSERT_TRUE(r.out.empty()) << r.out;
            continue;
        }
        started = true;
        const Line line = lineOf(r);
        ASSERT_NE(line, Line::Other) << describe(r);
        inARow = line == Line::Served ? inARow + 1 : 0;
    }
    EXPECT_TRUE(started);
    EXPECT_EQ(inARow, servedInARow) << "not served within " << (span >> 20) << " MiB above the loaded program";
}

INSTANTIATE_TEST_SUITE_P(Requests, ResourceLimits, ::testing::ValuesIn(requests), korvane::testing::NamedByName{});

}  // namespace
}  // namespace korvane::testing
