/*
 * Runs a private swtpm per test and drives the production korvane-tpm against it. Swtpm forks
 * swtpm in a fresh temporary directory and waits until its server socket accepts connections.
 * leftovers, setOwnerAuth and keyBlob each open their own short-lived ESAPI context straight to
 * that socket. runKorvaneTpm starts korvane-tpm with environment variables that make it load the
 * test TCTI, which forwards to the same socket and writes a per-run command log that is read back
 * into the result. commandNames and logField then pick command names and fields out of those log
 * lines.
 */
#include "swtpm_harness.hpp"

#include "run_process.hpp"

#include <tss2/tss2_esys.h>
#include <tss2/tss2_mu.h>
#include <tss2/tss2_tctildr.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace korvane::testing {
namespace {

// Readiness is tested by an actual connection, closed again at once; a path longer than sun_path
// is cut by strncpy.
bool canConnect(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

// An ESAPI context on the swtpm itself (not through the test TCTI).
class Esys {
public:
    // Wraps a loader-created swtpm TCTI and an ESAPI context on it; if Esys_Initialize fails the
    // TCTI is finalised here, because the destructor does not run for a constructor that throws.
    explicit Esys(const std::string& socketPath) {
        const std::string conf = "swtpm:path=" + socketPath;
        if (Tss2_TctiLdr_Initialize(conf.c_str(), &tcti_) != TSS2_RC_SUCCESS) throw std::runtime_error("swtpm TCTI");
        if (Esys_Initialize(&esys_, tcti_, nullptr) != TSS2_RC_SUCCESS) {
            Tss2_TctiLdr_Finalize(&tcti_);
            throw std::runtime_error("Esys_Initialize");
        }
    }
    Esys(const Esys&) = delete;
    Esys& operator=(const Esys&) = delete;
    // The ESAPI context is finalised before the TCTI it uses.
    ~Esys() {
        Esys_Finalize(&esys_);
        Tss2_TctiLdr_Finalize(&tcti_);
    }
    ESYS_CONTEXT* get() const { return esys_; }

private:
    TSS2_TCTI_CONTEXT* tcti_ = nullptr;
    ESYS_CONTEXT* esys_ = nullptr;
};

}  // namespace

Swtpm::Swtpm() {
    const char* tmp = std::getenv("TMPDIR");
    // mkdtemp replaces the XXXXXX in place, which is why the string's own buffer is passed; an
    // unset or empty TMPDIR falls back to /tmp.
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/korvane-swtpm-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    dir_ = pattern;
    socket_ = dir_ + "/tpm";
    const std::string state = "dir=" + dir_;
    const std::string server = "type=unixio,path=" + socket_;
    const std::string ctrl = "type=unixio,path=" + socket_ + ".ctrl";
    // The not-need-init and startup-clear flags let swtpm accept commands without a separate init
    // and startup, so korvane-tpm can send commands at once; the swtpm log goes to swtpm.log in
    // the same directory.
    std::vector<std::string> args{"swtpm",
                                  "socket",
                                  "--tpm2",
                                  "--tpmstate",
                                  state,
                                  "--server",
                                  server,
                                  "--ctrl",
                                  ctrl,
                                  "--flags",
                                  "not-need-init,startup-clear",
                                  "--log",
                                  "file=" + dir_ + "/swtpm.log"};
    // execvp needs mutable char pointers ending in a null pointer; they point into args, which
    // therefore must stay alive until the exec.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
        ::execvp("swtpm", argv.data());
        ::_exit(127);
    }
    // Polls every 5 ms for up to 10 s; if swtpm has already exited (for example execvp failed and
    // the child ended with 127) it is reaped and the start fails at once instead of waiting out
    // the deadline.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!canConnect(socket_)) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            throw std::runtime_error("swtpm exited during start");
        }
        if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("swtpm did not start");
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

Swtpm::~Swtpm() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    std::error_code ignored;
    // The error_code overload keeps a removal failure from throwing out of the destructor.
    std::filesystem::remove_all(dir_, ignored);
}

std::vector<std::uint32_t> Swtpm::leftovers() const {
    Esys esys(socket_);
    std::vector<std::uint32_t> handles;
    // Each query lists handles from first upward, at most TPM2_MAX_CAP_HANDLES of them; the mask
    // on the top byte keeps only handles of the same kind as first, so a persistent 0x81000001
    // seen while scanning from TPM2_TRANSIENT_FIRST would be dropped.
    for (const TPM2_HANDLE first : {TPM2_TRANSIENT_FIRST, TPM2_LOADED_SESSION_FIRST, TPM2_POLICY_SESSION_FIRST}) {
        TPMS_CAPABILITY_DATA* data = nullptr;
        TPMI_YES_NO more = TPM2_NO;
        if (Esys_GetCapability(esys.get(), ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, TPM2_CAP_HANDLES, first,
                               TPM2_MAX_CAP_HANDLES, &more, &data) != TSS2_RC_SUCCESS) {
            throw std::runtime_error("GetCapability");
        }
        for (std::uint32_t i = 0; i < data->data.handles.count; ++i) {
            const TPM2_HANDLE h = data->data.handles.handle[i];
            if ((h & 0xFF000000) == (first & 0xFF000000)) handles.push_back(h);
        }
        Esys_Free(data);
    }
    return handles;
}

void Swtpm::setOwnerAuth(std::string_view value) const {
    Esys esys(socket_);
    TPM2B_AUTH auth{};
    auth.size = static_cast<UINT16>(value.size());
    std::memcpy(auth.buffer, value.data(), value.size());
    // The change is authorised with a password session holding the current owner value, which in
    // every new Esys context is empty for ESYS_TR_RH_OWNER.
    if (Esys_HierarchyChangeAuth(esys.get(), ESYS_TR_RH_OWNER, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, &auth) !=
        TSS2_RC_SUCCESS) {
        throw std::runtime_error("HierarchyChangeAuth");
    }
}

std::vector<std::uint8_t> Swtpm::keyBlob(const TPMT_PUBLIC& keyTemplate) const {
    Esys esys(socket_);
    // The storage key every korvane-tpm operation re-creates.
    TPM2B_PUBLIC primaryTemplate{};
    // These fields must equal the template korvane-tpm uses: a primary key is derived from the
    // hierarchy seed and its template, so a blob made under a different primary would not load
    // there.
    TPMT_PUBLIC& srk = primaryTemplate.publicArea;
    srk.type = TPM2_ALG_ECC;
    srk.nameAlg = TPM2_ALG_SHA256;
    srk.objectAttributes = 0x00030472;
    srk.parameters.eccDetail.symmetric = {
        .algorithm = TPM2_ALG_AES, .keyBits = {.aes = 128}, .mode = {.aes = TPM2_ALG_CFB}};
    srk.parameters.eccDetail.scheme.scheme = TPM2_ALG_NULL;
    srk.parameters.eccDetail.curveID = TPM2_ECC_NIST_P256;
    srk.parameters.eccDetail.kdf.scheme = TPM2_ALG_NULL;
    const TPM2B_SENSITIVE_CREATE sensitive{};
    const TPM2B_DATA outsideInfo{};
    const TPML_PCR_SELECTION pcrs{};
    ESYS_TR primary = ESYS_TR_NONE;
    if (Esys_CreatePrimary(esys.get(), ESYS_TR_RH_OWNER, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, &sensitive,
                           &primaryTemplate, &outsideInfo, &pcrs, &primary, nullptr, nullptr, nullptr,
                           nullptr) != TSS2_RC_SUCCESS) {
        throw std::runtime_error("CreatePrimary");
    }
    TPM2B_PUBLIC inPublic{};
    inPublic.publicArea = keyTemplate;
    TPM2B_PRIVATE* outPrivate = nullptr;
    TPM2B_PUBLIC* outPublic = nullptr;
    const TSS2_RC created =
        Esys_Create(esys.get(), primary, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, &sensitive, &inPublic,
                    &outsideInfo, &pcrs, &outPrivate, &outPublic, nullptr, nullptr, nullptr);
    // The primary is flushed whether or not Create succeeded, so keyBlob leaves no transient
    // object behind for leftovers to report.
    Esys_FlushContext(esys.get(), primary);
    if (created != TSS2_RC_SUCCESS) throw std::runtime_error("Create");
    // Blob layout: version byte 0x01, the private part's size as two big-endian bytes, the private
    // bytes, then the marshalled TPMT_PUBLIC; a 222-byte private part starts 01 00 DE.
    std::vector<std::uint8_t> blob{0x01, static_cast<std::uint8_t>(outPrivate->size >> 8),
                                   static_cast<std::uint8_t>(outPrivate->size)};
    blob.insert(blob.end(), outPrivate->buffer, outPrivate->buffer + outPrivate->size);
    // The unmarshalled structure is at least as large as its marshalled form, so this buffer is
    // enough; offset ends as the number of bytes written.
    std::uint8_t marshalled[sizeof(TPMT_PUBLIC)];
    std::size_t offset = 0;
    const TSS2_RC written = Tss2_MU_TPMT_PUBLIC_Marshal(&outPublic->publicArea, marshalled, sizeof marshalled, &offset);
    Esys_Free(outPrivate);
    Esys_Free(outPublic);
    if (written != TSS2_RC_SUCCESS) throw std::runtime_error("TPMT_PUBLIC_Marshal");
    blob.insert(blob.end(), marshalled, marshalled + offset);
    return blob;
}

TpmRun runKorvaneTpm(const Swtpm& tpm, const std::string& request, const Faults& faults,
                     const std::vector<std::string>& extraEnv, const std::vector<std::string>& launcher,
                     const std::vector<ResourceLimit>& limits, std::chrono::milliseconds timeout) {
    // The counter gives each run in the process its own log file in the swtpm directory, e.g.
    // commands-1.log, then commands-2.log.
    static int runNumber = 0;
    const std::string logPath = tpm.directory() + "/commands-" + std::to_string(++runNumber) + ".log";
    ProcessOptions options = ProcessOptions::with(StdinSpec::of(request));
    // LD_LIBRARY_PATH makes the TCTI loader find the test TCTI under the name "device"; the other
    // variables configure it, and empty fault strings inject nothing.
    options.env = {
        std::string("LD_LIBRARY_PATH=") + KORVANE_TEST_TCTI_DIR,
        "KORVANE_TEST_TCTI_SWTPM=" + tpm.socketPath(),
        "KORVANE_TEST_TCTI_LOG=" + logPath,
        "KORVANE_TEST_TCTI_FAIL_FLUSH=" + faults.failFlush,
        "KORVANE_TEST_TCTI_FAIL_COMMAND=" + faults.failCommand,
    };
    options.env.insert(options.env.end(), extraEnv.begin(), extraEnv.end());
    options.limits = limits;
    options.timeout = timeout;
    // The launcher's words come first and the binary path last, so with an empty launcher
    // korvane-tpm itself is executed.
    std::vector<std::string> argv = launcher;
    argv.push_back(KORVANE_TPM_BINARY);
    const ProcessResult process = runProcess(argv, options);
    TpmRun run;
    run.exitCode = process.exitCode;
    run.signal = process.signal;
    run.out = process.out;
    run.err = process.err;
    // A reply is parsed only when stdout is exactly one line ending in a newline: "{...}\n" is
    // parsed, while "a\nb\n", output without the final newline, or a line that is not JSON leave
    // reply null.
    if (!run.out.empty() && run.out.back() == '\n' && run.out.find('\n') == run.out.size() - 1) {
        run.reply = nlohmann::json::parse(run.out, nullptr, false);
        if (run.reply.is_discarded()) run.reply = nullptr;
    }
    // A missing log file, as when no TCTI was loaded, leaves log empty.
    std::ifstream log(logPath);
    for (std::string line; std::getline(log, line);) run.log.push_back(line);
    return run;
}

std::vector<std::string> commandNames(const std::vector<std::string>& log) {
    std::vector<std::string> names;
    // For "init conf=", "Load sessions=1 attrs=01 rc=0x922", "Load sessions=1 attrs=01 rc=0x0" the
    // result is just "Load": the init line and the answer asking for a resend are both dropped.
    for (const std::string& line : log) {
        const std::string name = line.substr(0, line.find(' '));
        // TPM_RC_RETRY: the TPM (swtpm tests an algorithm on its first use)
        // asked for the command again and tpm2-tss resent it unchanged.
        if (name != "init" && logField(line, "rc") != "0x922") names.push_back(name);
    }
    return names;
}

std::string logField(const std::string& line, std::string_view key) {
    // The leading space stops a key from matching inside a longer one, so "rc" does not match
    // "src=". For "Load sessions=1 attrs=01 rc=0x0" and key "rc" the value is "0x0"; when the
    // value is last, find returns npos and substr takes the rest of the line.
    const std::string needle = " " + std::string(key) + "=";
    const auto at = line.find(needle);
    if (at == std::string::npos) return "";
    const auto start = at + needle.size();
    return line.substr(start, line.find(' ', start) - start);
}

// The tpm member is constructed before this body runs, so swtpm is already up when generate is
// sent; a failed generate throws with its stdout.
SwtpmWithKeys::SwtpmWithKeys() {
    const TpmRun generated = runKorvaneTpm(tpm, nlohmann::json{{"v", 1}, {"op", "generate"}}.dump());
    if (generated.exitCode != 0) throw std::runtime_error("korvane-tpm generate: " + generated.out);
    keys = generated.reply;
}

}  // namespace korvane::testing
