#include "se_harness.hpp"

#include "protocol/b64url.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace se_test {

namespace {

void closeFd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

}  // namespace

Reply runHelper(const std::string& input, const std::string& stateDir) {
    std::signal(SIGPIPE, SIG_IGN);
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe";
        return {};
    }
    std::vector<std::string> envText;
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::string_view(*e).starts_with("KORVANE_SE_PLATFORM_DIR=")) continue;
        envText.emplace_back(*e);
    }
    if (!stateDir.empty()) envText.push_back("KORVANE_SE_PLATFORM_DIR=" + stateDir);
    std::vector<char*> env;
    for (auto& e : envText) env.push_back(e.data());
    env.push_back(nullptr);

    const pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        char* argv[] = {const_cast<char*>(KORVANE_SE_PATH), nullptr};
        execve(KORVANE_SE_PATH, argv, env.data());
        _exit(127);
    }
    closeFd(in[0]);
    closeFd(out[1]);
    closeFd(err[1]);

    // Feed the input while draining both outputs; the program may stop
    // reading early (over-long input), so a broken pipe ends the feeding.
    Reply reply;
    std::size_t fed = 0;
    if (input.empty()) closeFd(in[1]);
    while (out[0] >= 0 || err[0] >= 0) {
        std::vector<pollfd> fds;
        if (in[1] >= 0) fds.push_back({in[1], POLLOUT, 0});
        if (out[0] >= 0) fds.push_back({out[0], POLLIN, 0});
        if (err[0] >= 0) fds.push_back({err[0], POLLIN, 0});
        if (poll(fds.data(), fds.size(), 20000) <= 0) {
            ADD_FAILURE() << "korvane-se did not finish";
            kill(pid, SIGKILL);
            break;
        }
        for (const auto& p : fds) {
            if (p.revents == 0) continue;
            if (p.fd == in[1]) {
                const ssize_t n = write(in[1], input.data() + fed, std::min<std::size_t>(input.size() - fed, 16384));
                if (n > 0) fed += static_cast<std::size_t>(n);
                if (n < 0 || fed == input.size()) closeFd(in[1]);
            } else {
                char buffer[4096];
                const ssize_t n = read(p.fd, buffer, sizeof buffer);
                std::string& sink = p.fd == out[0] ? reply.out : reply.err;
                if (n > 0) {
                    sink.append(buffer, static_cast<std::size_t>(n));
                } else {
                    if (p.fd == out[0]) closeFd(out[0]); else closeFd(err[0]);
                }
            }
        }
    }
    closeFd(in[1]);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    reply.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;

    // Every reply is one JSON line, and the exit status follows `ok`.
    EXPECT_TRUE(reply.err.empty()) << reply.err;
    EXPECT_FALSE(reply.out.empty());
    if (reply.out.empty()) return reply;
    EXPECT_EQ(reply.out.find('\n'), reply.out.size() - 1) << reply.out;
    reply.body = json::parse(reply.out, nullptr, /*allow_exceptions=*/false);
    EXPECT_TRUE(reply.body.is_object()) << reply.out;
    if (!reply.body.is_object()) return reply;
    // Only the fallback for a reply that cannot be written lacks `v`.
    if (reply.out != "{\"ok\":false}\n") {
        EXPECT_EQ(reply.body.value("v", 0), 1) << reply.out;
    }
    EXPECT_EQ(reply.status, reply.ok() ? 0 : 1) << reply.out;
    return reply;
}

std::string hex(const std::string& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (char c : bytes) {
        const auto u = static_cast<unsigned char>(c);
        out.push_back(digits[u >> 4]);
        out.push_back(digits[u & 15]);
    }
    return out;
}

std::vector<std::uint8_t> b64urlDecode(const std::string& text) {
    auto bytes = korvane::decodeB64url(text);
    EXPECT_TRUE(bytes.has_value()) << text;
    if (!bytes) return {};
    return {bytes->begin(), bytes->end()};
}

std::string b64urlEncode(const std::vector<std::uint8_t>& bytes) {
    auto text = korvane::encodeB64url(bytes);
    return {text.begin(), text.end()};
}

void SeTest::SetUp() { dir_ = newStateDir(); }

void SeTest::TearDown() {
    for (const auto& dir : dirs_) std::filesystem::remove_all(dir);
}

std::string SeTest::newStateDir() {
    const auto base = std::filesystem::temp_directory_path() / "korvane-se-test.XXXXXX";
    std::string pattern = base.string();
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
    path /= group ? "data-protection/" + hex(*group) : std::string("file");
    return path / (hex(service) + "." + hex(account));
}

void SeTest::plantItem(const std::string& account, const std::string& data) const {
    const auto path = itemPath(account);
    std::filesystem::create_directories(path.parent_path());
    const json item{{"service", service}, {"account", account}, {"data", hex(data)}};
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
