// The readers of what the system tools print (their output is valid UTF-8
// by the time it reaches a reader): the first byte picks the reader, the
// rest is the output. Each reader must keep its own rules on any text.

#include "fuzz_require.hpp"
#include "korvane_protection/keyring_daemon.hpp"
#include "korvane_protection/local_account.hpp"
#include "korvane_protection/text.hpp"

#include <algorithm>
#include <cstdlib>
#include <string>

using korvane::fuzz::require;

namespace {

using namespace korvane::protection;

constexpr std::string_view uidText = "1000";

// Key=value lines: no key holds "=" or a line feed, no value a line feed,
// and the map written back as lines reads as the same map.
void keyValueLines(std::string_view text) {
    const auto map = parseKeyValueLines(text);
    std::string again;
    for (const auto& [key, value] : map) {
        require(key.find('=') == std::string::npos && key.find('\n') == std::string::npos);
        require(value.find('\n') == std::string::npos);
        // A line feed takes exactly one carriage return with it.
        again += key + '=' + value + "\r\n";
    }
    require(parseKeyValueLines(again) == map);
}

// "passwd -S": the first line is the user name, the rest the output. A
// status is only read from one line that names the user; a final line feed
// changes nothing.
void passwordStatus(std::string_view input) {
    const std::size_t feed = input.find('\n');
    if (feed == std::string_view::npos) return;
    const std::string_view userName = input.substr(0, feed);
    const std::string text(input.substr(feed + 1));
    const LocalAccountVerdict verdict = parsePasswordStatus(userName, text);
    require(parsePasswordStatus(userName, text + "\n") == verdict);
    if (verdict.reasonCode == local::statusUnavailable) {
        require(verdict.localPassword == "unknown");
        return;
    }
    require(verdict == LocalAccountVerdict{"set", local::passwordSet} ||
            verdict == LocalAccountVerdict{"absent", local::passwordAbsent} ||
            verdict == LocalAccountVerdict{"unknown", local::passwordLocked});
    const std::string_view line = trimWhiteSpaceEnd(text);
    require(line.find('\n') == std::string_view::npos);
    const std::size_t start = line.find_first_not_of(" \t\f\r");
    require(start != std::string_view::npos && line.substr(start).starts_with(userName));
}

// "systemd-detect-virt --container": only "none", blanks around it allowed.
void detectVirt(std::string_view text) {
    const bool none = namesNoContainer(text);
    require(none == (trimWhiteSpace(text) == "none"));
    require(namesNoContainer(" \t" + std::string(text) + "\r\n") == none);
}

// "loginctl show-user --value": one identifier of letters and digits.
void displayLine(std::string_view text) {
    const auto session = displaySession(text);
    if (!session) return;
    require(!session->empty() && text.find(*session) != std::string_view::npos);
    for (char c : *session) require(isAsciiLetter(c) || isAsciiDigit(c));
    require(displaySession(*session) == session);
}

// "loginctl show-session": a later line replaces an earlier one.
void sessionProperties(std::string_view text) {
    const std::string output(text);
    if (!sessionPropertiesPass(output, uidText)) return;
    require(!sessionPropertiesPass(output + "\nActive=no\n", uidText));
    require(!sessionPropertiesPass(output + "\nUser=1001\n", uidText));
    require(sessionPropertiesPass("Remote=yes\n" + output, uidText));
}

// "getent passwd": seven fields of the user, the same line from both runs.
void passwdLine(std::string_view text) {
    const std::string output(text);
    const auto name = localUserName(output, output, uidText);
    if (!name) return;
    require(!name->empty() && name->front() != '-' && name->find(':') == std::string::npos);
    require(output.starts_with(*name + ':'));
    require(!localUserName(output, output + "\n", uidText));
}

// "gnome-keyring-daemon --version": the first line decides, nothing after it.
void daemonVersion(std::string_view text) {
    if (isAcceptedDaemonVersion(text)) {
        const std::string_view line = text.substr(0, text.find('\n'));
        const bool known = std::any_of(
            std::begin(acceptedDaemonVersions), std::end(acceptedDaemonVersions),
            [&](std::string_view version) { return line == version || line == std::string(version) + '\r'; });
        require(known);
    }
    for (const auto version : acceptedDaemonVersions) {
        require(isAcceptedDaemonVersion(std::string(version) + "\n" + std::string(text)));
        require(isAcceptedDaemonVersion(std::string(version) + "\r\n" + std::string(text)));
        require(!isAcceptedDaemonVersion(std::string(version) + " " + std::string(text) + "x"));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (!isValidUtf8(text)) return 0;
    switch (data[0] % 7) {
        case 0: keyValueLines(text); break;
        case 1: passwordStatus(text); break;
        case 2: detectVirt(text); break;
        case 3: displayLine(text); break;
        case 4: sessionProperties(text); break;
        case 5: passwdLine(text); break;
        default: daemonVersion(text); break;
    }
    return 0;
}
