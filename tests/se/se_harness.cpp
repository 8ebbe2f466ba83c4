/*
 * Runs the built korvane-se once per request, with the request on standard input and the state
 * directory passed in KORVANE_SE_PLATFORM_DIR, and checks the shape of every reply before a test
 * sees it. SeTest makes a fresh mkdtemp directory for each test in SetUp and records every
 * directory that newStateDir creates in dirs_. TearDown deletes all of them, so a test may ask for
 * more directories. itemPath recomputes where the platform double keeps a keychain item; plantItem
 * uses it to write an item directly, and tests use it to inspect one.
 */
#include "se_harness.hpp"

#include "run_process.hpp"

#include <openssl/evp.h>

#include <cstdlib>
#include <fstream>

namespace se_test {

Reply runHelper(const std::string& input, const std::string& stateDir) {
    korvane::testing::ProcessOptions options =
        korvane::testing::ProcessOptions::with(korvane::testing::StdinSpec::of(input));
    // An empty value counts as unset for the stand-in.
    options.env.push_back("KORVANE_SE_PLATFORM_DIR=" + stateDir);
    // The program runs with no arguments, from the path in the KORVANE_SE_PATH macro, under the
    // default timeout of ProcessOptions.
    const korvane::testing::ProcessResult result = korvane::testing::runProcess({KORVANE_SE_PATH}, options);
    Reply reply;
    reply.out = result.out;
    reply.err = result.err;
    reply.status = result.exitCode;
    EXPECT_FALSE(result.timedOut);

    // Every reply is one JSON line, and the exit status follows `ok`.
    EXPECT_TRUE(reply.err.empty()) << reply.err;
    EXPECT_FALSE(reply.out.empty());
    // Returning here keeps the next check off an empty reply, where size() - 1 would wrap to the
    // largest size_t.
    if (reply.out.empty()) return reply;
    // The only newline must be the last byte, so the output is exactly one terminated line.
    EXPECT_EQ(reply.out.find('\n'), reply.out.size() - 1) << reply.out;
    // With exceptions off, malformed JSON parses to a discarded value, which the is_object check
    // then reports instead of throwing.
    reply.body = json::parse(reply.out, nullptr, /*allow_exceptions=*/false);
    EXPECT_TRUE(reply.body.is_object()) << reply.out;
    if (!reply.body.is_object()) return reply;
    // Only the fallback for a reply that cannot be written lacks `v`.
    EXPECT_TRUE(reply.out == "{\"ok\":false}\n" || reply.body.value("v", 0) == 1) << reply.out;
    // ok() reads "ok" with false as the default, so a body without it must come with exit status
    // 1.
    EXPECT_EQ(reply.status, reply.ok() ? 0 : 1) << reply.out;
    return reply;
}

void SeTest::SetUp() { dir_ = newStateDir(); }

void SeTest::TearDown() {
    for (const auto& dir : dirs_) std::filesystem::remove_all(dir);
}

std::string SeTest::newStateDir() {
    const auto base = std::filesystem::temp_directory_path() / "korvane-se-test.XXXXXX";
    std::string pattern = base.string();
    // mkdtemp rewrites the trailing XXXXXX in place, so pattern becomes the created path; on
    // failure the unchanged pattern is still recorded and returned.
    if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp";
    dirs_.push_back(pattern);
    return pattern;
}

void SeTest::writeFile(const std::string& name, const std::string& content) const {
    std::ofstream(dir_ + "/" + name, std::ios::binary) << content;
}

std::string SeTest::readFile(const std::filesystem::path& path) const {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::filesystem::path SeTest::itemPath(const std::string& account, const std::optional<std::string>& group) const {
    std::filesystem::path path = std::filesystem::path(dir_) / "keychain";
    // With no group the item lives under keychain/file; with one, under keychain/data-protection/
    // followed by the group's bytes in hex.
    path /= group ? "data-protection/" + hexOf(*group) : std::string("file");
    // The file is named by the SHA-256 of the service, a zero byte and the account.
    const std::string names = std::string(service) + '\0' + account;
    // 32 bytes is the SHA-256 digest size, which EVP_Digest fills and reports in length.
    std::vector<std::uint8_t> digest(32);
    unsigned int length = 0;
    EXPECT_EQ(EVP_Digest(names.data(), names.size(), digest.data(), &length, EVP_sha256(), nullptr), 1);
    return path / hexOf(digest);
}

void SeTest::plantItem(const std::string& account, const std::string& data) const {
    const auto path = itemPath(account);
    std::filesystem::create_directories(path.parent_path());
    const json item{{"service", service}, {"account", account}, {"data", hexOf(data)}};
    std::ofstream(path) << item.dump();
}

json SeTest::generate(const json& extra) {
    json request{{"v", 1}, {"op", "generate"}};
    request.update(extra);
    Reply r = call(request);
    EXPECT_TRUE(r.ok()) << r.out;
    return r.body;
}

}  // namespace se_test
