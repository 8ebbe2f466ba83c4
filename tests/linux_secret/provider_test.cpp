// korvane-tpm's secret operations against services that gnome-keyring cannot
// be made to imitate: the scriptable TEST provider (test_secret_provider.py),
// or nothing at all, on a private session bus (session-bus.sh).

#include "byte_text.hpp"
#include "case_name.hpp"
#include "secret_test_support.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <optional>
#include <thread>

namespace korvane::secret_test {
namespace {

using nlohmann::json;
using testing::hexOf;

const std::string ok = "{\"ok\":true,\"v\":1}\n";
const std::string name = "dev:deviceSignKey";
const std::string unavailablePrefix = "хранилище ОС не отвечает: ";
const std::string failedPrefix = "хранилище ОС: ";
const std::vector<std::string> secretCarryingCalls = {"GetSecret", "SetSecret", "CreateItem"};
const std::vector<std::string> changingCalls = {"SetSecret", "CreateItem", "Delete"};

json threeAttributes(const std::string& secretName = name) {
    return {{"service", serviceId}, {"username", secretName}, {"target", "default"}};
}

json item(const std::string& collection, json attributes, const std::string& secretHex, bool locked = false) {
    return {{"collection", collection},
            {"attributes", std::move(attributes)},
            {"secret_hex", secretHex},
            {"locked", locked},
            {"label", "item in " + collection}};
}

json scenario(json items, const std::string& prompt = "complete") {
    return {{"default", "login"},
            {"collections", {{"login", {{"locked", false}}}, {"work", {{"locked", false}}}}},
            {"items", std::move(items)},
            {"prompt", prompt}};
}

void expectFailure(const Reply& reply, const std::string& code, const std::string& prefix) {
    EXPECT_EQ(reply.exitCode, 1) << reply.line;
    EXPECT_EQ(reply.body["ok"], false) << reply.line;
    ASSERT_TRUE(reply.body.contains("error")) << reply.line;
    EXPECT_EQ(reply.body["error"]["code"], code) << reply.line;
    const std::string message = reply.body["error"]["message"].get<std::string>();
    EXPECT_TRUE(message.starts_with(prefix)) << message;
    EXPECT_GT(message.size(), prefix.size()) << "the client's description is missing";
    EXPECT_EQ(reply.line.find('\n'), reply.line.size() - 1) << "one reply line";
}

void expectAllThreeFail(const std::string& code, const std::string& prefix) {
    SCOPED_TRACE(code);
    expectFailure(secretGet(name), code, prefix);
    expectFailure(secretSet(name, "new value"), code, prefix);
    expectFailure(secretDelete(name), code, prefix);
}

TEST(SecretProvider, NoProviderOnTheBusMeansTheStoreDoesNotAnswer) {
    expectAllThreeFail("SECRET_STORE_UNAVAILABLE", unavailablePrefix);
}

TEST(SecretProvider, NoDefaultCollectionFailsEveryOperationAndCreatesNothing) {
    json noDefault = scenario(json::array());
    noDefault["default"] = nullptr;
    TestProvider provider(noDefault);
    expectAllThreeFail("SECRET_STORE_UNAVAILABLE", unavailablePrefix);
    EXPECT_TRUE(provider.state()["items"].empty());
    EXPECT_FALSE(calledAny(provider.calls(), changingCalls));
}

// Two matches, whichever way they are found: nothing is read, changed or deleted.
struct AmbiguousCase {
    const char* what;
    json items;
};

class SecretAmbiguous : public ::testing::TestWithParam<AmbiguousCase> {};

TEST_P(SecretAmbiguous, TwoMatchesChangeNothing) {
    TestProvider provider(scenario(GetParam().items));
    const json before = provider.state()["items"];
    expectAllThreeFail("SECRET_STORE_FAILED", failedPrefix);
    EXPECT_EQ(provider.state()["items"], before);
    EXPECT_FALSE(calledAny(provider.calls(), {"GetSecret", "SetSecret", "CreateItem", "Delete", "Unlock"}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SecretAmbiguous,
    ::testing::Values(
        AmbiguousCase{"same item in two collections", json::array({item("login", threeAttributes(), hexOf("one")),
                                                                   item("work", threeAttributes(), hexOf("two"))})},
        AmbiguousCase{"one of them locked", json::array({item("login", threeAttributes(), hexOf("one")),
                                                         item("work", threeAttributes(), hexOf("two"), true)})},
        AmbiguousCase{
            "two foreign items in the default collection",
            json::array({item("login", {{"service", serviceId}, {"username", name}}, hexOf("one")),
                         item("login", {{"service", serviceId}, {"username", name}, {"x", "y"}}, hexOf("two"))})}),
    testing::NamedByWhat{});

TEST(SecretProvider, LockedMatchIsUnlockedThroughAPromptThatCompletes) {
    TestProvider provider(scenario(json::array({item("work", threeAttributes(), hexOf("locked away"), true)})));
    EXPECT_EQ(secretGet(name).body["value"], "locked away");
    const auto calls = provider.calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "Prompt()"), calls.end()) << "empty window id";
    EXPECT_NE(std::find(calls.begin(), calls.end(), "PromptCompleted"), calls.end());

    EXPECT_EQ(secretSet(name, "changed").line, ok);
    EXPECT_EQ(secretGet(name).body["value"], "changed");
    EXPECT_EQ(provider.state()["items"].size(), 1u);
}

// A prompt that the user dismisses, or whose service leaves the bus instead of
// answering: no access, no hang, nothing changed.
class SecretUnlockPrompt : public ::testing::TestWithParam<const char*> {};

TEST_P(SecretUnlockPrompt, UnfinishedUnlockFailsEveryOperationAndKeepsTheSecret) {
    TestProvider provider(scenario(json::array({item("work", threeAttributes(), hexOf("keep me"), true)}), GetParam()));
    expectAllThreeFail("SECRET_STORE_UNAVAILABLE", unavailablePrefix);
    const json items = provider.state()["items"];
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items.begin().value()["secret_hex"], hexOf("keep me"));
    EXPECT_FALSE(calledAny(provider.calls(), changingCalls));
}

INSTANTIATE_TEST_SUITE_P(Cases, SecretUnlockPrompt, ::testing::Values("dismiss", "vanish"),
                         [](const ::testing::TestParamInfo<const char*>& param) { return std::string(param.param); });

TEST(SecretProvider, BusGoneDuringAPromptEndsTheWait) {
    // The prompt is answered and then never completes; the bus daemon dies
    // while korvane-tpm waits for Completed. The connection's end must end
    // the wait, as the provider's leaving does.
    TestProvider provider(scenario(json::array({item("work", threeAttributes(), hexOf("locked away"), true)}), "hold"));
    auto running = std::async(std::launch::async, [] {
        return runTpm({{"v", 1}, {"op", "secretGet"}, {"name", name}}, {}, std::chrono::seconds(60));
    });
    auto held = [&provider] {
        const auto calls = provider.calls();
        return std::find(calls.begin(), calls.end(), "PromptHeld") != calls.end();
    };
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!held() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(held()) << "the prompt never started";
    // The answer to Prompt is on its way; let it arrive, so that the bus goes
    // while the program waits for the signal rather than for that answer.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ASSERT_EQ(kill(busDaemonPid(), SIGKILL), 0);
    const auto killed = std::chrono::steady_clock::now();

    const Reply reply = running.get();
    // Within moments in practice; the bound only tells an ended wait from a hang.
    EXPECT_LT(std::chrono::steady_clock::now() - killed, std::chrono::seconds(20));
    expectFailure(reply, "SECRET_STORE_UNAVAILABLE", unavailablePrefix);
}

TEST(SecretProvider, SecretThatIsNotUtf8FailsToReadAndIsReplacedBySet) {
    TestProvider provider(scenario(json::array({item("login", threeAttributes(), "66ff6f80")})));
    const Reply got = secretGet(name);
    EXPECT_EQ(got.line, errorLine("SECRET_STORE_FAILED",
                                  "хранилище ОС: секрет — не текст UTF-8, перезапишите его: korvane-cli auth login"));
    EXPECT_EQ(got.exitCode, 1);

    EXPECT_EQ(secretSet(name, "fixed").line, ok);
    const json items = provider.state()["items"];
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items.begin().value()["secret_hex"], hexOf("fixed"));
    EXPECT_EQ(items.begin().value()["label"], "item in login");
    EXPECT_EQ(secretGet(name).body["value"], "fixed");
}

TEST(SecretProvider, NulCharacterIsTextAndRoundTrips) {
    TestProvider provider(scenario(json::array()));
    const std::string value("a\0b", 3);
    EXPECT_EQ(secretSet(name, value).line, ok);
    EXPECT_EQ(secretGet(name).body["value"], value);
}

TEST(SecretProvider, ServiceRefusingTheDhSessionGetsNoSecretOverAPlainOne) {
    json refusing = scenario(json::array({item("login", threeAttributes(), hexOf("stored"))}));
    refusing["refuse_dh"] = true;
    TestProvider provider(refusing);
    expectFailure(secretGet(name), "SECRET_STORE_UNAVAILABLE", unavailablePrefix);
    expectFailure(secretSet(name, "must not travel in the clear"), "SECRET_STORE_UNAVAILABLE", unavailablePrefix);
    expectFailure(secretSet("dev:agentToken", "nor this"), "SECRET_STORE_UNAVAILABLE", unavailablePrefix);
    EXPECT_FALSE(calledAny(provider.calls(), secretCarryingCalls));
    EXPECT_EQ(provider.state()["items"].size(), 1u);
    // One OpenSession per run, always the DH algorithm: no plain session is asked for.
    std::vector<std::string> sessions;
    for (const auto& call : provider.calls())
        if (call.starts_with("OpenSession")) sessions.push_back(call);
    EXPECT_EQ(sessions, std::vector<std::string>(3, "OpenSession(dh-ietf1024-sha256-aes128-cbc-pkcs7)"));
}

TEST(SecretProvider, ServiceNameFromTheEnvironmentIsNotFollowed) {
    // Even when another name on the bus serves the same objects, every call
    // goes to org.freedesktop.secrets.
    json twoNames = scenario(json::array({item("login", threeAttributes(), hexOf("stored"))}));
    twoNames["also_own"] = "org.example.OtherSecrets";
    TestProvider provider(twoNames);
    const std::vector<std::string> env = {"SECRET_SERVICE_BUS_NAME=org.example.OtherSecrets"};
    EXPECT_EQ(secretGet(name, env).body["value"], "stored");
    EXPECT_EQ(secretSet(name, "still the same service", env).line, ok);
    EXPECT_EQ(secretGet(name).body["value"], "still the same service");
    EXPECT_EQ(provider.state()["destinations"], json::array({"org.freedesktop.secrets"}));
}

TEST(SecretProvider, SharedValueWithLeadingZeroByteRoundTrips) {
    // The provider picks its DH key so that the shared value begins with a
    // zero byte; the key derivation must still see all 128 bytes.
    json zero = scenario(json::array());
    zero["shared_leading_zero"] = true;
    TestProvider provider(zero);
    const std::string value = "через сессию с нулевым байтом";
    EXPECT_EQ(secretSet(name, value).line, ok);
    EXPECT_EQ(secretGet(name).body["value"], value);
    const json items = provider.state()["items"];
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items.begin().value()["secret_hex"], hexOf(value));
    const json zeros = provider.state()["dh_leading_zeros"];
    ASSERT_EQ(zeros.size(), 2u);
    for (const auto& count : zeros) EXPECT_GE(count.get<int>(), 1);
}

TEST(SecretProvider, FirstCallOfARunOnlyReadsAPropertyAndTheSecondOpensTheSession) {
    // gnome-keyring aborts when it handles a caller's OpenSession before it
    // has learnt the caller's process ID, which it asks the bus for when the
    // caller's first message arrives; a harmless read first avoids that.
    TestProvider provider(scenario(json::array()));
    EXPECT_EQ(secretGet(name).line, "{\"ok\":true,\"v\":1,\"value\":null}\n");
    const auto calls = provider.calls();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[0], "Service.Get(Collections)");
    EXPECT_EQ(calls[1], "OpenSession(dh-ietf1024-sha256-aes128-cbc-pkcs7)");
}

TEST(SecretProvider, SecretThatCannotBeDecryptedMeansTheStoreFailed) {
    json corrupt = scenario(json::array({item("login", threeAttributes(), hexOf("stored"))}));
    corrupt["corrupt_secrets"] = true;
    TestProvider provider(corrupt);
    expectFailure(secretGet(name), "SECRET_STORE_UNAVAILABLE", unavailablePrefix);
}

TEST(SecretProvider, NewItemGoesIntoTheDefaultCollectionWithTheFourAttributes) {
    TestProvider provider(scenario(json::array({item("work", {{"service", serviceId}, {"username", name}}, "00")})));
    // The foreign item sits outside the default collection: not a match.
    EXPECT_EQ(secretSet(name, "fresh").line, ok);
    const json items = provider.state()["items"];
    ASSERT_EQ(items.size(), 2u);
    bool created = false;
    for (const auto& [path, entry] : items.items()) {
        if (entry["collection"] != "login") continue;
        created = true;
        EXPECT_EQ(entry["secret_hex"], hexOf("fresh"));
        EXPECT_EQ(entry["attributes"]["service"], serviceId);
        EXPECT_EQ(entry["attributes"]["username"], name);
        EXPECT_EQ(entry["attributes"]["target"], "default");
        EXPECT_TRUE(entry["attributes"].contains("application"));
        EXPECT_EQ(entry["attributes"].size(), 4u);
        EXPECT_TRUE(entry["label"].get<std::string>().starts_with(name + "@local.veltra.korvane-cli:default ("));
    }
    EXPECT_TRUE(created);
    const auto calls = provider.calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "CreateItem(text/plain)"), calls.end());
}

TEST(SecretProvider, LockedDefaultCollectionIsUnlockedBeforeTheNewItem) {
    json lockedDefault = scenario(json::array());
    lockedDefault["collections"]["login"]["locked"] = true;
    TestProvider provider(lockedDefault);
    EXPECT_EQ(secretSet(name, "fresh").line, ok);
    EXPECT_EQ(provider.state()["items"].size(), 1u);
    EXPECT_EQ(secretGet(name).body["value"], "fresh");
}

TEST(SecretProvider, DismissedCollectionUnlockCreatesNothing) {
    json lockedDefault = scenario(json::array(), "dismiss");
    lockedDefault["collections"]["login"]["locked"] = true;
    TestProvider provider(lockedDefault);
    expectFailure(secretSet(name, "fresh"), "SECRET_STORE_UNAVAILABLE", unavailablePrefix);
    EXPECT_TRUE(provider.state()["items"].empty());
}

// Delete and CreateItem may answer with a prompt: the change counts only when
// the prompt completes; a dismissed prompt is a failure, never a success.
struct ChangePromptCase {
    const char* prompt;
    bool itemStoredBefore;
    bool deleting;
    bool itemPathWithPrompt = false;  // CreateItem also names the item it will create
};

class SecretChangePrompt : public ::testing::TestWithParam<ChangePromptCase> {};

TEST_P(SecretChangePrompt, ChangeHappensOnlyWhenThePromptCompletes) {
    const auto& param = GetParam();
    json items = json::array();
    if (param.itemStoredBefore) items.push_back(item("login", threeAttributes(), hexOf("before")));
    json prompting = scenario(items, param.prompt);
    prompting["prompt_changes"] = true;
    prompting["item_with_prompt"] = param.itemPathWithPrompt;
    TestProvider provider(prompting);

    const bool completes = std::string(param.prompt) == "complete";
    const Reply reply = param.deleting ? secretDelete(name) : secretSet(name, "after");
    if (completes)
        EXPECT_EQ(reply.line, ok);
    else
        expectFailure(reply, "SECRET_STORE_UNAVAILABLE", unavailablePrefix);

    const json stored = provider.state()["items"];
    const bool present = param.deleting ? !completes : completes;
    ASSERT_EQ(stored.size(), present ? 1u : 0u);
    if (!present) return;
    EXPECT_EQ(stored.begin().value()["secret_hex"], hexOf(param.deleting ? "before" : "after"));
}

INSTANTIATE_TEST_SUITE_P(Cases, SecretChangePrompt,
                         ::testing::Values(ChangePromptCase{"complete", true, true},
                                           ChangePromptCase{"dismiss", true, true},
                                           ChangePromptCase{"complete", false, false},
                                           ChangePromptCase{"dismiss", false, false},
                                           ChangePromptCase{"dismiss", false, false, true}),
                         [](const ::testing::TestParamInfo<ChangePromptCase>& param) {
                             return std::string(param.param.deleting ? "delete_" : "create_") + param.param.prompt +
                                    (param.param.itemPathWithPrompt ? "_item_path" : "");
                         });

// A process held stopped (SIGSTOP) while the guard lives: its sockets accept
// connections and never answer.
class StoppedProcess {
public:
    explicit StoppedProcess(pid_t pid) : pid_(pid) { EXPECT_EQ(kill(pid_, SIGSTOP), 0); }
    ~StoppedProcess() { kill(pid_, SIGCONT); }
    StoppedProcess(const StoppedProcess&) = delete;
    StoppedProcess& operator=(const StoppedProcess&) = delete;

private:
    pid_t pid_;
};

// A listening unix socket in place of the bus: the kernel completes every
// connection into its backlog, nothing ever reads or writes.
class SilentSocket {
public:
    explicit SilentSocket(const std::string& path) : fd_(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        EXPECT_EQ(bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(listen(fd_, 16), 0);
    }
    ~SilentSocket() { close(fd_); }
    SilentSocket(const SilentSocket&) = delete;
    SilentSocket& operator=(const SilentSocket&) = delete;
    int fd() const noexcept { return fd_; }

private:
    int fd_;
};

// A fault-injecting stand-in for the bus daemon, in its place at the bus path:
// it accepts one connection, accepts the client's AUTH EXTERNAL only after
// `delay`, agrees to what the client asks before BEGIN, and then reads
// everything and answers nothing, so the connection's Hello stays unanswered.
// GDBus sends Hello inside the set-up without its cancellable and with a
// time-out of its own, so only the set-up's own deadline ends this.
class SlowAuthenticationPeer {
public:
    SlowAuthenticationPeer(const std::string& path, std::chrono::seconds delay) : listener_(path), delay_(delay) {
        EXPECT_EQ(pipe2(stop_, O_CLOEXEC), 0);
        thread_ = std::thread([this] { serve(); });
    }
    ~SlowAuthenticationPeer() {
        (void)!write(stop_[1], "x", 1);
        thread_.join();
        close(stop_[0]);
        close(stop_[1]);
    }
    SlowAuthenticationPeer(const SlowAuthenticationPeer&) = delete;
    SlowAuthenticationPeer& operator=(const SlowAuthenticationPeer&) = delete;

private:
    // Waits for `fd` to become readable; false when the test stops the peer.
    bool readable(int fd) const {
        pollfd fds[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        return poll(fds, 2, -1) > 0 && (fds[1].revents & POLLIN) == 0 && (fds[0].revents & (POLLIN | POLLHUP)) != 0;
    }
    // Waits `delay_`; true when the test stops the peer meanwhile.
    bool stoppedDuringDelay() const {
        pollfd stop = {stop_[0], POLLIN, 0};
        return poll(&stop, 1, static_cast<int>(std::chrono::milliseconds(delay_).count())) > 0;
    }

    void serve() {
        if (!readable(listener_.fd())) return;
        const int peer = accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
        if (peer < 0) return;
        std::string received;
        bool begun = false;
        char buffer[512];
        while (readable(peer)) {
            const ssize_t n = read(peer, buffer, sizeof buffer);
            if (n <= 0) break;
            if (begun) continue;  // the Hello message, and anything after it
            received.append(buffer, static_cast<std::size_t>(n));
            for (std::size_t end; !begun && (end = received.find("\r\n")) != std::string::npos;) {
                std::string line = received.substr(0, end);
                received.erase(0, end + 2);
                if (!line.empty() && line.front() == '\0') line.erase(0, 1);  // the credentials byte
                std::string answer;
                if (line == "AUTH") {
                    answer = "REJECTED EXTERNAL\r\n";  // the mechanisms on offer
                } else if (line.starts_with("AUTH EXTERNAL")) {
                    if (stoppedDuringDelay()) break;
                    answer = "OK 0123456789abcdef0123456789abcdef\r\n";
                } else if (line.starts_with("NEGOTIATE_UNIX_FD")) {
                    answer = "AGREE_UNIX_FD\r\n";
                } else if (line.starts_with("BEGIN")) {
                    begun = true;
                } else {
                    answer = "ERROR\r\n";
                }
                if (!answer.empty()) (void)!write(peer, answer.data(), answer.size());
            }
        }
        close(peer);
    }

    SilentSocket listener_;
    std::chrono::seconds delay_;
    int stop_[2] = {-1, -1};
    std::thread thread_;
};

// Nobody answers: the bus daemon, the socket in its place, the provider, or a
// stand-in peer that authenticates just before the set-up's deadline and then
// leaves Hello unanswered.
enum class Silent { busDaemon, socketInPlaceOfTheBus, provider, helloAfterSlowAuthentication };

class SecretSilentBus : public ::testing::TestWithParam<Silent> {};

TEST_P(SecretSilentBus, NoAnswerEndsInStoreUnavailableInsteadOfAHang) {
    std::optional<TestProvider> provider;
    std::optional<StoppedProcess> stopped;
    std::optional<SilentSocket> silent;
    std::optional<SlowAuthenticationPeer> slowPeer;
    switch (GetParam()) {
        case Silent::busDaemon: stopped.emplace(busDaemonPid()); break;
        case Silent::socketInPlaceOfTheBus:
            ASSERT_EQ(std::rename(busPath().c_str(), (busPath() + ".real").c_str()), 0);
            silent.emplace(busPath());
            break;
        case Silent::provider:
            provider.emplace(scenario(json::array({item("login", threeAttributes(), hexOf("stored"))})));
            stopped.emplace(provider->pid());
            break;
        case Silent::helloAfterSlowAuthentication:
            ASSERT_EQ(std::rename(busPath().c_str(), (busPath() + ".real").c_str()), 0);
            // Authentication and Hello together would take 22 s + 25 s.
            slowPeer.emplace(busPath(), std::chrono::seconds(22));
            break;
    }
    // The set-up and each call end 25 s after they began, so every case ends
    // after about 25 s; the bound leaves a wide margin for a loaded machine
    // and still tells a wait that ran past its deadline. The run's own limit
    // only keeps a hang from stalling the suite.
    const auto started = std::chrono::steady_clock::now();
    const Reply reply = runTpm({{"v", 1}, {"op", "secretGet"}, {"name", name}}, {}, std::chrono::seconds(100));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(40));
    expectFailure(reply, "SECRET_STORE_UNAVAILABLE", unavailablePrefix);
}

INSTANTIATE_TEST_SUITE_P(Cases, SecretSilentBus,
                         ::testing::Values(Silent::busDaemon, Silent::socketInPlaceOfTheBus, Silent::provider,
                                           Silent::helloAfterSlowAuthentication),
                         [](const ::testing::TestParamInfo<Silent>& param) {
                             switch (param.param) {
                                 case Silent::busDaemon: return std::string("busDaemon");
                                 case Silent::socketInPlaceOfTheBus: return std::string("socketInPlaceOfTheBus");
                                 case Silent::provider: return std::string("provider");
                                 case Silent::helloAfterSlowAuthentication:
                                     return std::string("helloAfterSlowAuthentication");
                             }
                             return std::string("unknown");
                         });

}  // namespace
}  // namespace korvane::secret_test
