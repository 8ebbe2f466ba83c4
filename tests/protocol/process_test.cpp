// korvane-tpm as a process: standard streams, the input cap, exit status.
// The backends here are whatever the machine offers; the requests used
// either fail before any backend is touched or only ask `status`.

#include "run_process.hpp"
#include "write_trace.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace korvane::testing {
namespace {

const std::string parseFailure =
    R"({"error":{"code":"BAD_REQUEST","message":"запрос не JSON протокола v1"},"ok":false,"v":1})"
    "\n";
const std::string versionTwo =
    R"({"error":{"code":"BAD_REQUEST","message":"версия протокола 2 не поддерживается, нужна 1"},"ok":false,"v":1})"
    "\n";

ProcessResult run(ProcessOptions options) { return runProcess({KORVANE_TPM_BINARY}, options); }
ProcessResult run(std::string input) { return run(ProcessOptions::with(StdinSpec::of(std::move(input)))); }

TEST(Process, EmptyAndClosedInputGiveTheParseFailure) {
    for (auto spec : {StdinSpec::of(""), StdinSpec::closed()}) {
        const auto r = run(ProcessOptions::with(spec));
        EXPECT_EQ(r.out, parseFailure);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.err, "");
    }
}

TEST(Process, DirectoryOnStandardInputIsAReadError) {
    const auto r = run(ProcessOptions::with(StdinSpec::fromPath("/")));
    EXPECT_EQ(r.out, std::string(R"({"error":{"code":"BAD_REQUEST","message":"stdin: )") + std::strerror(EISDIR) +
                         R"x( (os error 21)"},"ok":false,"v":1})x"
                         "\n");
    EXPECT_EQ(r.exitCode, 1);
}

TEST(Process, InputCapOf65536Bytes) {
    const std::string request = R"({"v":2,"op":"x"})";
    // Exactly 65536 bytes, the request padded with blanks before it.
    EXPECT_EQ(run(std::string(65536 - request.size(), ' ') + request).out, versionTwo);
    // Past the cut only blanks: the bytes after 65536 are never looked at.
    std::string longer = request + std::string(70000, ' ') + "garbage";
    const auto served = run(longer);
    EXPECT_EQ(served.out, versionTwo);
    EXPECT_EQ(served.exitCode, 1);
    // A JSON text still open at the cut.
    std::string open = R"({"v":2,"op":"x","name":")" + std::string(70000, 'a') + "\"}";
    EXPECT_EQ(run(open).out, parseFailure);
}

TEST(Process, RepliesAreOneLineWithTextAsUtf8) {
    const auto r = run("{\"v\":1,\"op\":\"опер/ация\\nвторая\"}");
    EXPECT_EQ(r.out,
              "{\"error\":{\"code\":\"BAD_REQUEST\",\"message\":\"неизвестная операция опер/ация\\nвторая\"},"
              "\"ok\":false,\"v\":1}\n");
    EXPECT_EQ(r.exitCode, 1);
}

TEST(Process, StatusSucceedsWhateverTheTpmAndIgnoresArguments) {
    const auto r = runProcess({KORVANE_TPM_BINARY, "--ignored", "arg"},
                              ProcessOptions::with(StdinSpec::of(R"({"v":1,"op":"status","signKey":"!"})")));
    EXPECT_TRUE(r.out == "{\"available\":false,\"ok\":true,\"secretStore\":\"secret-service\",\"v\":1}\n" ||
                r.out == "{\"available\":true,\"ok\":true,\"secretStore\":\"secret-service\",\"v\":1}\n")
        << r.out;
    EXPECT_EQ(r.exitCode, 0);
}

TEST(Process, ClosedStandardOutputKeepsTheExitStatus) {
    auto ok = ProcessOptions::with(StdinSpec::of(R"({"v":1,"op":"status"})"));
    ok.closeStdout = true;
    const auto good = run(ok);
    EXPECT_EQ(good.exitCode, 0);
    EXPECT_EQ(good.signal, 0);
    auto bad = ProcessOptions::with(StdinSpec::of("nope"));
    bad.closeStdout = true;
    const auto failed = run(bad);
    EXPECT_EQ(failed.exitCode, 1);
    EXPECT_EQ(failed.signal, 0);
}

// The reply line and its line feed reach standard output in one write call,
// so a reader never sees a reply without its line end.
TEST(Process, TheReplyLineIsOneWrite) {
    const std::vector<std::string> requests{
        R"({"v":1,"op":"status"})",  // a success reply
        R"({"v":2,"op":"x"})",       // an error reply
        "nope",                      // the parse failure
    };
    for (const std::string& request : requests) {
        SCOPED_TRACE(request);
        const TracedRun traced =
            runTracingWrites({KORVANE_TPM_BINARY}, ProcessOptions::with(StdinSpec::of(request)), STDOUT_FILENO);
        ASSERT_FALSE(traced.process.out.empty()) << traced.process.err;
        EXPECT_EQ(traced.process.out.find('\n'), traced.process.out.size() - 1);
        ASSERT_EQ(traced.writes.size(), 1u);
        EXPECT_EQ(traced.writes[0].result, static_cast<long long>(traced.process.out.size()));
    }
}

}  // namespace
}  // namespace korvane::testing
