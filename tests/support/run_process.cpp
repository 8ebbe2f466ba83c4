/*
 * Starts a child with fork and execve, feeds its standard input from bytes, a file or nothing, and
 * collects stdout and stderr through pipes within a timeout. Everything the child needs
 * (environment, argument arrays, the input file) is prepared before fork, so the child only moves
 * descriptors, applies limits and execs. One poll loop writes pending input and drains both
 * outputs until every pipe is closed, then the parent reaps the child and fills ProcessResult.
 */
#include "run_process.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace korvane::testing {
namespace {

// Owns one descriptor and closes it on destruction or reset. -1 means none, which is how the poll
// loop tells that a pipe end is finished.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

void makePipe(Fd& r, Fd& w) {
    int p[2];
    // O_CLOEXEC keeps the pipe ends out of the executed program. The copies dup2 makes on 0, 1 and
    // 2 do not carry the flag, so only those survive execve.
    if (pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    r.fd = p[0];
    w.fd = p[1];
}

}  // namespace

ProcessResult runProcess(const std::vector<std::string>& argv, const ProcessOptions& options) {
    Fd inR, inW, outR, outW, errR, errW;
    makePipe(inR, inW);
    makePipe(outR, outW);
    makePipe(errR, errW);

    std::vector<std::string> envStore;
    for (char** e = environ; *e != nullptr; ++e) envStore.emplace_back(*e);
    for (const auto& extra : options.env) {
        const auto eq = extra.find('=');
        // Any entry with the same NAME= prefix, inherited or added earlier, is removed before the
        // new one is appended, so an option overrides the test's environment. For example, A=2
        // replaces an inherited A=1.
        std::erase_if(envStore, [&](const std::string& s) { return s.compare(0, eq + 1, extra, 0, eq + 1) == 0; });
        envStore.push_back(extra);
    }
    std::vector<char*> envp;
    for (auto& s : envStore) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argStore(argv);
    std::vector<char*> args;
    for (auto& s : argStore) args.push_back(s.data());
    args.push_back(nullptr);

    int pathFd = -1;
    if (options.input.kind == StdinSpec::Kind::Path) {
        pathFd = ::open(options.input.path.c_str(), O_RDONLY | O_CLOEXEC);
        if (pathFd < 0) throw std::runtime_error("open " + options.input.path);
    }
    // Owning the descriptor from here means it is closed on every way out, including the throw
    // after a failed fork.
    Fd pathOwner(pathFd);

    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        switch (options.input.kind) {
            case StdinSpec::Kind::Bytes: dup2(inR.fd, 0); break;
            case StdinSpec::Kind::Closed: ::close(0); break;
            case StdinSpec::Kind::Path: dup2(pathFd, 0); break;
        }
        dup2(outW.fd, 1);
        dup2(errW.fd, 2);
        // SIG_IGN set by an earlier run in this test process would be inherited through execve, so
        // the child restores the default disposition before exec.
        signal(SIGPIPE, SIG_DFL);
        if (!options.limits.empty()) {
            // Marking every descriptor from 3 up as close-on-exec also covers ones inherited
            // without O_CLOEXEC.
            close_range(3, ~0u, CLOSE_RANGE_CLOEXEC);
            for (const ResourceLimit& limit : options.limits) {
                rlimit value{};
                // Only the soft limit changes; the hard limit read here is kept. Exit status 126
                // means a limit could not be read or set, and 127 after execve means the program
                // could not be started.
                if (getrlimit(limit.resource, &value) != 0) _exit(126);
                value.rlim_cur = limit.value;
                if (setrlimit(limit.resource, &value) != 0) _exit(126);
            }
        }
        execve(args[0], args.data(), envp.data());
        _exit(127);
    }
    // The parent closes its copies of the child's pipe ends. Otherwise reads here would never see
    // end of file, and the child would never see end of input.
    inR.reset();
    outW.reset();
    errW.reset();
    // With the read end closed, the child's writes to stdout fail with EPIPE or end it by SIGPIPE.
    if (options.closeStdout) outR.reset();

    ProcessResult result;
    std::string_view pending = options.input.bytes;
    if (options.input.kind != StdinSpec::Kind::Bytes) inW.reset();
    const auto deadline = std::chrono::steady_clock::now() + options.timeout;
    // With SIGPIPE ignored, writing to a child that stopped reading returns an error instead of
    // killing the test, and the write branch then closes inW.
    signal(SIGPIPE, SIG_IGN);
    while (outR.fd >= 0 || errR.fd >= 0 || inW.fd >= 0) {
        std::vector<pollfd> fds;
        if (inW.fd >= 0) {
            // Once all input is written, closing inW gives the child end of file; continue
            // rebuilds the poll set without it.
            if (pending.empty()) {
                inW.reset();
                continue;
            }
            fds.push_back({inW.fd, POLLOUT, 0});
        }
        if (outR.fd >= 0) fds.push_back({outR.fd, POLLIN, 0});
        if (errR.fd >= 0) fds.push_back({errR.fd, POLLIN, 0});
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timedOut = true;
            kill(pid, SIGKILL);
            break;
        }
        // On EINTR every revents is still zero, so nothing is handled and the loop polls again;
        // any other failure stops collecting.
        if (poll(fds.data(), fds.size(), static_cast<int>(left.count())) < 0 && errno != EINTR) break;
        for (const auto& p : fds) {
            if (p.revents == 0) continue;
            if (p.fd == inW.fd) {
                const ssize_t n = ::write(inW.fd, pending.data(), pending.size());
                if (n > 0)
                    pending.remove_prefix(static_cast<std::size_t>(n));
                else
                    inW.reset();  // the child stopped reading
                continue;
            }
            char buf[65536];
            const ssize_t n = ::read(p.fd, buf, sizeof buf);
            // A return of 0 is end of file and a negative one an error; either closes that pipe.
            // POLLHUP alone also lands here because revents is nonzero.
            if (n <= 0)
                (p.fd == outR.fd ? outR : errR).reset();
            else
                (p.fd == outR.fd ? result.out : result.err).append(buf, static_cast<std::size_t>(n));
        }
    }
    int status = 0;
    if (!result.timedOut) {
        // Output closed; the child may still be running (e.g. stdout closed early).
        while (true) {
            // The child is checked every millisecond rather than waited on, so a child still
            // running after closing its outputs is killed at the deadline.
            const pid_t w = waitpid(pid, &status, WNOHANG);
            if (w == pid) break;
            if (std::chrono::steady_clock::now() > deadline) {
                result.timedOut = true;
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                break;
            }
            usleep(1000);
        }
    } else {
        waitpid(pid, &status, 0);
    }
    // exitCode stays -1 after a timeout, even if the child had already exited before the kill, and
    // after death by a signal.
    if (WIFEXITED(status) && !result.timedOut) result.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    return result;
}

}  // namespace korvane::testing
