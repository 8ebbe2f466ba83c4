/*
 * Decides whether a user id belongs to someone logged in at a local graphical session with an
 * account from the local account files, and reports that account's password status as a
 * LocalAccountVerdict. probeLocalAccount checks in a fixed order: uids 0 and 65534, container
 * marker files, and a kernel release naming microsoft. It then runs systemd-detect-virt, loginctl
 * twice, getent twice and passwd through runTrustedCommand, and stops at the first check that
 * fails. Each helper parses the output of one tool and decides nothing about the others.
 */
#include "korvane_protection/local_account.hpp"

#include "korvane_protection/system_files.hpp"
#include "korvane_protection/text.hpp"
#include "korvane_protection/trusted_command.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <optional>
#include <vector>

namespace korvane::protection {

namespace {

// Verdicts shared by the early exits of probeLocalAccount; only the password-status cases of
// parsePasswordStatus build a verdict inline.
constexpr LocalAccountVerdict notApplicable{"notApplicable", local::nonInteractive};
constexpr LocalAccountVerdict unverified{"unknown", local::contextUnverified};
constexpr LocalAccountVerdict externalAccount{"unknown", local::external};
constexpr LocalAccountVerdict statusUnavailable{"unknown", local::statusUnavailable};

}  // namespace

bool namesMicrosoft(std::string_view path) {
    // A missing or unreadable file, or one over kernelReleaseCap bytes, gives false here, so
    // probeLocalAccount goes on to the tool checks instead of stopping.
    const auto bytes = readSmallFile(path, kernelReleaseCap);
    if (!bytes) return false;
    std::string text(bytes->begin(), bytes->end());
    if (!isValidUtf8(text)) return false;
    // Only the bytes A to Z are lowered, after the whole text has passed the UTF-8 check; every
    // other byte is left as it is.
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text.find("microsoft") != std::string::npos;
}

namespace {

bool succeeded(const std::optional<CommandOutput>& run) { return run && run->success; }

// Accepts only a nonempty run of ASCII letters and digits, so the identifier handed to loginctl
// can carry no dash, white space or other punctuation.
bool isSessionIdentifier(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text)
        if (!isAsciiLetter(c) && !isAsciiDigit(c)) return false;
    return true;
}

// Every separator yields a field, empty ones included: "a::b" gives "a", "", "b", and empty text
// gives one empty field. The views point into `text`.
std::vector<std::string_view> splitFields(std::string_view text, char separator) {
    std::vector<std::string_view> fields;
    for (;;) {
        const std::size_t at = text.find(separator);
        fields.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return fields;
        text.remove_prefix(at + 1);
    }
}

// Tokens are maximal runs outside isAsciiWhiteSpace; leading, trailing and repeated white space
// produce no empty tokens, and a vertical tab stays inside a token.
std::vector<std::string_view> asciiTokens(std::string_view text) {
    std::vector<std::string_view> tokens;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && isAsciiWhiteSpace(text[i])) ++i;
        const std::size_t start = i;
        while (i < text.size() && !isAsciiWhiteSpace(text[i])) ++i;
        if (i > start) tokens.push_back(text.substr(start, i - start));
    }
    return tokens;
}

// Accepts an optional sign and then decimal digits that fit in 32 signed bits: "-2147483648"
// passes, while "2147483648" and a bare "-" fail.
bool isSigned32(std::string_view token) {
    bool negative = false;
    if (!token.empty() && (token.front() == '+' || token.front() == '-')) {
        negative = token.front() == '-';
        token.remove_prefix(1);
    }
    if (token.empty()) return false;
    std::int64_t value = 0;
    for (char c : token) {
        if (!isAsciiDigit(c)) return false;
        value = value * 10 + (c - '0');
        // Stopping as soon as the value passes INT32_MAX + 1 keeps the 64-bit accumulator from
        // overflowing however many digits follow; that one extra value is allowed only after a
        // minus sign.
        if (value > std::int64_t{INT32_MAX} + 1) return false;
    }
    return negative || value <= INT32_MAX;
}

}  // namespace

// The transparent comparator lets callers look keys up with a string_view without building a
// std::string.
std::map<std::string, std::string, std::less<>> parseKeyValueLines(std::string_view text) {
    std::map<std::string, std::string, std::less<>> map;
    for (const auto line : splitLines(text)) {
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos) continue;
        map.insert_or_assign(std::string(line.substr(0, equals)), std::string(line.substr(equals + 1)));
    }
    return map;
}

LocalAccountVerdict parsePasswordStatus(std::string_view userName, std::string_view text) {
    // Expects exactly one line of seven tokens: the user name, a status of P, NP or L, a token of
    // digits, dashes and slashes, and four signed 32-bit numbers. For example "user P 0 0 99999 7
    // -1" gives set.
    const auto tokens = asciiTokens(text);
    const std::string_view line = trimWhiteSpaceEnd(text);
    // Trailing white space, a final line feed included, is cut before this check, so only a line
    // feed inside the text rejects it; empty output is unavailable too.
    if (line.empty() || line.find('\n') != std::string_view::npos) return statusUnavailable;
    if (tokens.size() != 7 || tokens[0] != userName) return statusUnavailable;
    for (std::size_t index : {std::size_t{4}, std::size_t{5}, std::size_t{6}, std::size_t{3}})
        if (!isSigned32(tokens[index])) return statusUnavailable;
    for (char c : tokens[2])
        if (!isAsciiDigit(c) && c != '-' && c != '/') return statusUnavailable;
    if (tokens[1] == "P") return {"set", local::passwordSet};
    if (tokens[1] == "NP") return {"absent", local::passwordAbsent};
    // A locked password reports localPassword as unknown, with its own reason code, rather than as
    // set or absent.
    if (tokens[1] == "L") return {"unknown", local::passwordLocked};
    return statusUnavailable;
}

// Surrounding Unicode white space, such as a final line feed, is ignored; any other text counts as
// naming a container.
bool namesNoContainer(std::string_view output) { return trimWhiteSpace(output) == "none"; }

std::optional<std::string> displaySession(std::string_view output) {
    // Empty or all-white-space output fails isSessionIdentifier and gives std::nullopt.
    std::string session(trimWhiteSpace(output));
    if (!isSessionIdentifier(session)) return std::nullopt;
    return session;
}

bool sessionPropertiesPass(std::string_view output, std::string_view uidText) {
    // Values are compared untrimmed and exactly, so "Active=yes" passes while "Active= yes" does
    // not; a missing key fails.
    const auto properties = parseKeyValueLines(output);
    auto is = [&](std::string_view key, std::string_view value) {
        const auto found = properties.find(key);
        return found != properties.end() && found->second == value;
    };
    return is("User", uidText) && is("Remote", "no") && is("Class", "user") && is("Active", "yes") &&
           (is("Type", "x11") || is("Type", "wayland"));
}

std::optional<std::string> localUserName(std::string_view local, std::string_view known, std::string_view uidText) {
    // Only trailing white space is trimmed before splitting, so
    // "name:x:1000:1000::/home/name:/bin/sh" followed by a line feed gives seven fields with the
    // uid in the third. The untrimmed outputs of both getent runs must be equal. A name starting
    // with a dash is refused, so it cannot be read as an option.
    const auto fields = splitFields(trimWhiteSpaceEnd(local), ':');
    if (fields.size() != 7 || fields[2] != uidText || local != known || fields[0].empty() || fields[0].front() == '-')
        return std::nullopt;
    return std::string(fields[0]);
}

LocalAccountVerdict probeLocalAccount(std::uint32_t uid, const SystemPaths& paths) {
    // These uids are decided without running any tool.
    if (uid == 0 || uid == 65534) return notApplicable;
    // Any one marker that stat reaches makes the context not applicable.
    for (const auto marker : paths.containerMarkers) {
        struct stat status {};
        if (stat(std::string(marker).c_str(), &status) == 0) return notApplicable;
    }
    if (namesMicrosoft(paths.kernelRelease)) return notApplicable;

    const auto container =
        runTrustedCommand(paths.detectVirt, std::vector<std::string>{"--container"}, paths.toolDeadline);
    // The run must finish, exit with a nonzero status and print none; a successful run or any
    // other text leaves the context unverified.
    if (!container || container->success || !namesNoContainer(container->stdout)) return unverified;

    // The same decimal text goes to the tools and is compared with the User property and with the
    // uid field of the passwd line.
    const std::string uidText = std::to_string(uid);
    const auto display = runTrustedCommand(
        paths.loginctl, std::vector<std::string>{"show-user", uidText, "--property=Display", "--value"},
        paths.toolDeadline);
    if (!succeeded(display)) return unverified;
    const auto session = displaySession(display->stdout);
    if (!session) return unverified;

    const auto properties = runTrustedCommand(
        paths.loginctl, std::vector<std::string>{"show-session", *session, "--property=User,Remote,Class,Active,Type"},
        paths.toolDeadline);
    if (!succeeded(properties) || !sessionPropertiesPass(properties->stdout, uidText)) return unverified;

    // The lookup through every configured source must succeed first, and its failure is
    // unverified; only a failure of the files-only lookup below marks the account as external.
    const auto known = runTrustedCommand(paths.getent, std::vector<std::string>{"passwd", uidText}, paths.toolDeadline);
    if (!succeeded(known)) return unverified;
    const auto local =
        runTrustedCommand(paths.getent, std::vector<std::string>{"-s", "files", "passwd", uidText}, paths.toolDeadline);
    if (!succeeded(local)) return externalAccount;
    const auto userName = localUserName(local->stdout, known->stdout, uidText);
    if (!userName) return externalAccount;

    // The user name follows "--", and the status is read from the local files only.
    const auto status = runTrustedCommand(paths.passwd, std::vector<std::string>{"-S", "-r", "files", "--", *userName},
                                          paths.toolDeadline);
    // Only the password status can still be unavailable here, because the session and account
    // checks have passed.
    if (!succeeded(status)) return statusUnavailable;
    return parsePasswordStatus(*userName, status->stdout);
}

}  // namespace korvane::protection
