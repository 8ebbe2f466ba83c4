/*
 * Tests the local-account check: parsing of key=value and password-status text, then
 * probeLocalAccount against fake tools. The LocalAccountProbe fixture keeps one answer string per
 * tool, and probe() writes each fake tool as a shell script in the scratch tree. It then points
 * SystemPaths at those scripts and calls probeLocalAccount. Each script appends one line to a log,
 * so runs() reports how many tools a single probe started. Tests change an answer field and call
 * probe() again, because each call rewrites the scripts from the fields.
 */
#include "korvane_protection/local_account.hpp"
#include "scratch.hpp"

#include <signal.h>

namespace korvane::protection {
namespace {

using testing::Scratch;

// The verdicts a probe can reach. Four of them carry the word "unknown" and differ from each other
// only in their reason code.
constexpr LocalAccountVerdict notApplicable{"notApplicable", local::nonInteractive};
constexpr LocalAccountVerdict unverified{"unknown", local::contextUnverified};
constexpr LocalAccountVerdict external{"unknown", local::external};
constexpr LocalAccountVerdict unavailable{"unknown", local::statusUnavailable};
constexpr LocalAccountVerdict set{"set", local::passwordSet};
constexpr LocalAccountVerdict absent{"absent", local::passwordAbsent};
constexpr LocalAccountVerdict locked{"unknown", local::passwordLocked};

TEST(ParseKeyValueLines, LastValueWinsAndNothingIsTrimmed) {
    // Trace: "A=1" is replaced by "A=3". "noequals" has no '=' and is dropped. The split is at the
    // first '=', so B keeps " two=2 " with its blanks, and only the trailing CR is lost. "=empty"
    // gives the empty key, and "C=" an empty value, which makes four keys in all.
    const auto map = parseKeyValueLines("A=1\nnoequals\nB= two=2 \r\nA=3\n=empty\nC=");
    EXPECT_EQ(map.at("A"), "3");
    EXPECT_EQ(map.at("B"), " two=2 ");
    EXPECT_EQ(map.at(""), "empty");
    EXPECT_EQ(map.at("C"), "");
    EXPECT_EQ(map.size(), 4u);
}

// The rules these cases pin down: a line must hold exactly seven tokens, separated by spaces or
// tabs. The first token must be the given name. P, NP and L map to set, absent and locked, and any
// other status, such as LK, gives unavailable. The date may be YYYY-MM-DD or MM/DD/YYYY. The four
// numbers must fit a signed 32-bit int, and each may carry one sign. One trailing newline is
// accepted, but a leading newline or a second line is not.
TEST(ParsePasswordStatus, Table) {
    struct Case {
        const char* text;
        LocalAccountVerdict verdict;
    } cases[] = {
        {"alice P 2024-01-31 0 99999 7 -1", set},
        {"alice P 2024-01-31 0 99999 7 -1\n", set},
        {"alice NP 2024-01-31 0 99999 7 -1", absent},
        {"alice L 01/31/2024 0 99999 7 -1", locked},
        {"alice LK 2024-01-31 0 99999 7 -1", unavailable},
        {"\talice  P\t2024-01-31 +0 -99999 7 -2147483648  ", set},
        {"alice P 2024-01-31 0 99999 7 2147483647", set},
        {"\nalice P 2024-01-31 0 99999 7 -1", unavailable},
        {"alice P 2024-01-31 0 99999 7 -1\nsecond", unavailable},
        {"alice P 2024-01-31 0 99999 7", unavailable},
        {"alice P 2024-01-31 0 99999 7 -1 x", unavailable},
        {"bob P 2024-01-31 0 99999 7 -1", unavailable},
        {"alice P 2024-Jan-31 0 99999 7 -1", unavailable},
        {"alice P 2024-01-31 - 99999 7 -1", unavailable},
        {"alice P 2024-01-31 0 99999 7 +-1", unavailable},
        {"alice P 2024-01-31 2147483648 99999 7 -1", unavailable},
        {"alice P 2024-01-31 0 99999 7 -2147483649", unavailable},
        {"", unavailable},
        // A vertical tab is no separator between tokens.
        {"alice\vP 2024-01-31 0 99999 7 -1", unavailable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parsePasswordStatus("alice", c.text), c.verdict);
    }
}

// Fake tools answering for user 1000 ("alice"), with a log of every run.
class LocalAccountProbe : public ::testing::Test {
protected:
    // SIGPIPE is ignored, as RunnerTest's setup also does.
    void SetUp() override {
        signal(SIGPIPE, SIG_IGN);
        // The defaults describe a local graphical session of uid 1000. No container marker exists
        // and the kernel release is ordinary, so probe() reaches set with six tool runs.
        log = scratch.path("runs.log");
        paths = systemPaths;
        // These tests are about what the tools answer, not about the deadline
        // (runner_test covers that): give a loaded machine time to start them.
        paths.toolDeadline = std::chrono::seconds(10);
        markers[0] = scratch.path("dockerenv");
        markers[1] = scratch.path("containerenv");
        markers[2] = scratch.path("container");
        paths.containerMarkers = {markers[0], markers[1], markers[2]};
        release = scratch.file("osrelease", "6.1.0-18-amd64\n");
        paths.kernelRelease = release;
        // Only "none" together with exit status 1 counts as no container. The
        // ContainerCheckAndSession cases show that "none" with exit 0, or "docker" with either
        // status, leaves the context unverified.
        detectVirt = "echo none; exit 1";
        display = "echo c2";
        session = "printf 'User=1000\\nRemote=no\\nClass=user\\nActive=yes\\nType=wayland\\n'";
        getentAll = "echo 'alice:x:1000:1000:Alice:/home/alice:/bin/bash'";
        getentFiles = getentAll;
        passwd = "echo 'alice P 2024-01-31 0 99999 7 -1'";
    }

    // Each tool logs its arguments and answers only its exact invocation.
    LocalAccountVerdict probe(std::uint32_t uid = 1000) {
        // Every fake tool starts with this line, so each run adds exactly one line to the log.
        const std::string logLine = "echo \"$0 $*\" >> " + log + "\n";
        // Exit 99 on any other argument list, so a changed invocation makes the probe fail rather
        // than pass by accident.
        tools[0] = scratch.script("bin/detect-virt", logLine + "[ \"$*\" = --container ] || exit 99\n" + detectVirt);
        // The loginctl script answers two queries: the Display session of user 1000, and the
        // properties of the session named by sessionId. The second query answers only while the id
        // in its arguments equals sessionId.
        tools[1] = scratch.script("bin/loginctl", logLine +
                                                      "case \"$*\" in\n"
                                                      "'show-user 1000 --property=Display --value') " +
                                                      display +
                                                      ";;\n"
                                                      "'show-session " +
                                                      sessionId + " --property=User,Remote,Class,Active,Type') " +
                                                      session + ";;\n*) exit 99;;\nesac");
        tools[2] = scratch.script("bin/getent", logLine +
                                                    "case \"$*\" in\n"
                                                    "'passwd 1000') " +
                                                    getentAll +
                                                    ";;\n"
                                                    "'-s files passwd 1000') " +
                                                    getentFiles +
                                                    ";;\n"
                                                    "*) exit 99;;\nesac");
        // The passwd script answers only for the name "alice", which is the first field of the
        // getent entry.
        tools[3] =
            scratch.script("bin/passwd", logLine + "[ \"$*\" = \"-S -r files -- alice\" ] || exit 99\n" + passwd);
        paths.detectVirt = tools[0];
        paths.loginctl = tools[1];
        paths.getent = tools[2];
        paths.passwd = tools[3];
        // The log is removed first, so runs() counts only the tools started by this probe.
        unlink(log.c_str());
        return probeLocalAccount(uid, paths);
    }

    // A log that was never created reads as zero runs.
    int runs() const {
        std::ifstream in(log);
        int lines = 0;
        for (std::string line; std::getline(in, line);) ++lines;
        return lines;
    }

public:
    // These members are public so that the TEST_F bodies, which are derived classes, can take
    // pointers to them as &LocalAccountProbe::member. A protected member would reject that form.
    Scratch scratch;
    SystemPaths paths{};
    std::string log, release, markers[3], tools[4];
    std::string detectVirt, display, sessionId = "c2", session, getentAll, getentFiles, passwd;
};

TEST_F(LocalAccountProbe, PasswordStatusOfALocalGraphicalSession) {
    // Six runs: detect-virt, loginctl twice, getent twice and passwd once.
    EXPECT_EQ(probe(), set);
    EXPECT_EQ(runs(), 6);
    passwd = "echo 'alice NP 2024-01-31 0 99999 7 -1'";
    EXPECT_EQ(probe(), absent);
    passwd = "echo 'alice L 01/31/2024 0 99999 7 -1'";
    EXPECT_EQ(probe(), locked);
    // Well-formed text does not rescue a failing exit status: it gives unavailable.
    passwd = "echo 'alice P 2024-01-31 0 99999 7 -1'; exit 1";
    EXPECT_EQ(probe(), unavailable);
}

TEST_F(LocalAccountProbe, ServiceAccountsAndContainersAreNotApplicable) {
    // uid 0 and uid 65534 are decided before any tool runs, so the log stays empty.
    EXPECT_EQ(probe(0), notApplicable);
    EXPECT_EQ(probe(65534), notApplicable);
    EXPECT_EQ(runs(), 0);
    // 65533 goes on through the tools. The loginctl script answers only for user 1000, so the
    // result is unverified.
    EXPECT_EQ(probe(65533).reasonCode, local::contextUnverified);  // goes on: no display for 65533

    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(markers[i]);
        // The marker is created by its path relative to the scratch root; the root length plus one
        // drops the separating slash.
        scratch.file(markers[i].substr(scratch.root().size() + 1), "");
        EXPECT_EQ(probe(), notApplicable);
        EXPECT_EQ(runs(), 0);
        unlink(markers[i].c_str());
    }
    // A directory at a marker path counts as a marker just as a file does.
    scratch.dir("dockerenv");
    EXPECT_EQ(probe(), notApplicable);
    rmdir(markers[0].c_str());
    ASSERT_EQ(symlink(scratch.path("nowhere").c_str(), markers[0].c_str()), 0);
    EXPECT_EQ(probe(), set);  // a dangling link is no marker

    // The kernel-release match ignores case: both "Microsoft" and "MICROSOFT" mark the machine as
    // not applicable.
    for (const char* text : {"5.15.0-1-Microsoft-standard\n", "MICROSOFT"}) {
        scratch.file("osrelease", text);
        EXPECT_EQ(probe(), notApplicable);
    }
    unlink(release.c_str());
    EXPECT_EQ(probe(), set);  // an unreadable release is skipped
}

TEST_F(LocalAccountProbe, ContainerCheckAndSession) {
    struct Case {
        const char* what;
        // A member pointer picks which answer field the case overrides. Every other field is reset
        // from defaults before each case.
        std::string LocalAccountProbe::*tool;
        std::string answer;
        LocalAccountVerdict verdict;
    } cases[] = {
        {"docker, exit 0", &LocalAccountProbe::detectVirt, "echo docker", unverified},
        {"none, exit 0", &LocalAccountProbe::detectVirt, "echo none", unverified},
        {"docker, exit 1", &LocalAccountProbe::detectVirt, "echo docker; exit 1", unverified},
        {"never exits", &LocalAccountProbe::detectVirt, "exec sleep 2", unverified},
        {"no graphical session", &LocalAccountProbe::display, "true", unverified},
        {"session id with blanks", &LocalAccountProbe::display, "printf '  c2 \\n'", set},
        {"session id with -", &LocalAccountProbe::display, "echo c-2", unverified},
        {"session id with _", &LocalAccountProbe::display, "echo c_2", unverified},
        {"remote", &LocalAccountProbe::session,
         "printf 'User=1000\\nRemote=yes\\nClass=user\\nActive=yes\\nType=x11\\n'", unverified},
        {"inactive", &LocalAccountProbe::session,
         "printf 'User=1000\\nRemote=no\\nClass=user\\nActive=no\\nType=x11\\n'", unverified},
        {"greeter", &LocalAccountProbe::session,
         "printf 'User=1000\\nRemote=no\\nClass=greeter\\nActive=yes\\nType=x11\\n'", unverified},
        {"tty", &LocalAccountProbe::session, "printf 'User=1000\\nRemote=no\\nClass=user\\nActive=yes\\nType=tty\\n'",
         unverified},
        {"other user", &LocalAccountProbe::session,
         "printf 'User=1001\\nRemote=no\\nClass=user\\nActive=yes\\nType=x11\\n'", unverified},
        {"type with a leading space", &LocalAccountProbe::session,
         "printf 'User=1000\\nRemote=no\\nClass=user\\nActive=yes\\nType= x11\\n'", unverified},
        {"any order, CRLF, last value wins", &LocalAccountProbe::session,
         "printf 'Type=tty\\nActive=yes\\nClass=user\\nRemote=no\\nUser=1000\\nType=x11\\r\\n'", set},
        {"missing property", &LocalAccountProbe::session, "printf 'User=1000\\nRemote=no\\nClass=user\\nActive=yes\\n'",
         unverified},
    };
    // Saved before the loop, so each case starts from the passing setup and changes one answer
    // only.
    const std::string defaults[] = {detectVirt, display, session};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        detectVirt = defaults[0];
        display = defaults[1];
        session = defaults[2];
        this->*c.tool = c.answer;
        EXPECT_EQ(probe(), c.verdict);
    }

    // A group-writable tool is refused like a missing one.
    detectVirt = defaults[0];
    // probe() writes the scripts, then the mode is changed. probeLocalAccount is called directly
    // because another probe() would write the script again.
    probe();
    chmod(tools[0].c_str(), 0775);
    EXPECT_EQ(probeLocalAccount(1000, paths), unverified);
}

// The cases show the rules for the account entry. The full lookup and the files-only lookup must
// return the same line, byte for byte. That line must have seven fields, a non-empty name that
// does not start with '-', and a uid field of 1000. An account found nowhere gives unverified; one
// found only outside the files, or not matching these rules, gives external.
TEST_F(LocalAccountProbe, AccountFromTheLocalFiles) {
    struct Case {
        const char* what;
        std::string all;
        std::string files;
        LocalAccountVerdict verdict;
    } cases[] = {
        {"unknown account", "exit 2", "exit 2", unverified},
        {"network only", getentAll, "exit 2", external},
        {"entries differ", getentAll, "echo 'alice:x:1000:1000:Other:/home/alice:/bin/bash'", external},
        {"six fields", "echo 'alice:x:1000:1000:/home/alice:/bin/bash'",
         "echo 'alice:x:1000:1000:/home/alice:/bin/bash'", external},
        {"eight fields", "echo 'alice:x:1000:1000:A:/home/alice:/bin/bash:'",
         "echo 'alice:x:1000:1000:A:/home/alice:/bin/bash:'", external},
        {"other uid field", "echo 'alice:x:1001:1000:A:/home/alice:/bin/bash'",
         "echo 'alice:x:1001:1000:A:/home/alice:/bin/bash'", external},
        {"name starts with -", "echo '-alice:x:1000:1000:A:/h:/bin/sh'", "echo '-alice:x:1000:1000:A:/h:/bin/sh'",
         external},
        {"empty name", "echo ':x:1000:1000:A:/h:/bin/sh'", "echo ':x:1000:1000:A:/h:/bin/sh'", external},
        {"empty shell still 7 fields", "echo 'alice:x:1000:1000:A:/home/alice:'",
         "echo 'alice:x:1000:1000:A:/home/alice:'", set},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        getentAll = c.all;
        getentFiles = c.files;
        EXPECT_EQ(probe(), c.verdict);
    }
}

}  // namespace
}  // namespace korvane::protection
