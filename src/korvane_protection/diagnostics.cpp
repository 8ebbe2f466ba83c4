/*
 * Answers one storage-protection diagnostics request. serveDiagnostics reads standard input,
 * answerDiagnostics checks the record and the optional secret name, and runProbes goes from the
 * session bus socket through the Secret Service owner's credentials, the local account, the
 * keyring daemon, the record lookup and the keyring file, then re-checks owner and location. The
 * Report starts at "unknown" and takes the file verdict only when every step, the re-check
 * included, succeeds.
 */
#include "korvane_protection/diagnostics.hpp"

#include "korvane_protection/bus.hpp"
#include "korvane_protection/keyring_daemon.hpp"
#include "korvane_protection/keyring_file.hpp"
#include "korvane_protection/local_account.hpp"
#include "core/envelope.hpp"
#include "core/secrets.hpp"
#include "core/process_io.hpp"
#include "core/record_reader.hpp"
#include "core/request_record.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>

namespace korvane::protection {

namespace {

// The key helper's record with the two booleans added at the end.
constexpr auto requestFields = extendRequestFields({
    {"checkLocalPassword", FieldType::Boolean, false},
    {"existingRecordObserved", FieldType::Boolean, false},
});

// Unknown keys are refused, so a request carrying a field outside requestFields is unreadable
// rather than partly ignored.
constexpr ReaderRules requestRules{
    .fields = requestFields,
    .signedVersion = false,
    .positionalForm = true,
    .rejectUnknownKeys = true,
};

constexpr std::string_view acceptedOperation = "secretProtection";

// Error replies carry ok false, so serveDiagnostics exits with status 1 for them.
DiagnosticsReply errorReply(std::string_view message) {
    ReplyEnvelope envelope = buildReply(fail(code::badRequest, std::string(message)));
    return {std::move(envelope.object), false};
}

// runProbes overwrites these fields as probes pass, so an early stop leaves the defaults of every
// later step, plus one storage reason code.
struct Report {
    std::string_view backend = "secret-service";
    std::string_view scope;
    std::string_view encryption = "unknown";
    std::string_view storageProtection = "unknown";
    std::string_view localPassword = "unknown";
    std::string_view storageCode;
    std::string_view localCode = local::contextUnverified;

    DiagnosticsReply reply() const {
        Json object = Json::object();
        object["backend"] = SecureString(backend);
        object["scope"] = SecureString(scope);
        object["encryption"] = SecureString(encryption);
        object["storageProtection"] = SecureString(storageProtection);
        object["localPassword"] = SecureString(localPassword);
        object["reasonCodes"] = Json::array({SecureString(storageCode), SecureString(localCode)});
        ReplyEnvelope envelope = buildReply(std::move(object));
        return {std::move(envelope.object), true};
    }
};

// The probes, from the bus socket check to the final re-check. Fills
// `report` and returns when an outcome is reached; the connection is
// released on return.
void runProbes(Report& report, std::uint32_t uid, const std::optional<std::string>& name, const SystemPaths& paths) {
    // Each failure below sets one storage reason code and returns; the socket, connection and
    // name-owner failures all read serviceUnavailable.
    const std::string socketPath = dbus::sessionBusSocketPath(paths.runUserDir, uid);
    // The path itself must be the user's socket: a symbolic link is refused.
    if (!dbus::isSessionBusSocket(socketPath, dbus::SocketRule{.followLinks = false, .owner = uid})) {
        report.storageCode = storage::serviceUnavailable;
        return;
    }
    const auto bus = BusConnection::open(dbus::unixSocketAddress(socketPath));
    if (!bus) {
        report.storageCode = storage::serviceUnavailable;
        return;
    }
    const auto owner = queryNameOwner(*bus);
    if (!owner) {
        report.storageCode = storage::serviceUnavailable;
        return;
    }
    const auto pid = queryConnectionCredential(*bus, "GetConnectionUnixProcessID", *owner);
    if (!pid) {
        report.storageCode = pid.error();
        return;
    }
    const auto ownerUid = queryConnectionCredential(*bus, "GetConnectionUnixUser", *owner);
    if (!ownerUid) {
        report.storageCode = ownerUid.error();
        return;
    }
    // The owner must run as the requesting user; otherwise the run stops with collectionUnverified
    // before any file of that process is read.
    if (*ownerUid != uid) {
        report.storageCode = storage::collectionUnverified;
        return;
    }

    // The local account verdict is kept even when a later storage probe fails, so localPassword
    // can be known while storage stays unknown.
    const LocalAccountVerdict account = probeLocalAccount(*ownerUid, paths);
    report.localPassword = account.localPassword;
    report.localCode = account.reasonCode;

    if (const auto refused = checkKeyringDaemon(*pid, paths)) {
        report.storageCode = *refused;
        return;
    }

    report.backend = "gnome-keyring";
    const auto location = lookupSecretRecord(*bus, *owner, name);
    if (!location) {
        report.storageCode = location.error();
        return;
    }
    // With no name given, scope was already destination; a named secret without a stored item
    // becomes destination too.
    report.scope = location->item ? "existing" : "destination";

    const auto verdict = inspectKeyringFile(*pid, uid, location->collection, paths);
    if (!verdict) {
        report.storageCode = verdict.error();
        return;
    }

    // Owner and location are queried again after the file is judged; a new owner or a moved record
    // means the verdict may describe another file, so it is dropped as providerChanged.
    if (!sameOwner(queryNameOwner(*bus), *owner)) {
        report.storageCode = storage::providerChanged;
        return;
    }
    const auto again = lookupSecretRecord(*bus, *owner, name);
    if (!again) {
        report.storageCode = again.error();
        return;
    }
    if (!sameRecordLocation(*again, *location)) {
        report.storageCode = storage::providerChanged;
        return;
    }
    report.encryption = verdict->encryption;
    report.storageProtection = verdict->storageProtection;
    report.storageCode = verdict->reasonCode;
}

}  // namespace

bool sameOwner(const std::optional<std::string>& recheck, const std::string& first) {
    return recheck && *recheck == first;
}

DiagnosticsReply answerDiagnostics(std::span<const std::uint8_t> input, std::uint32_t uid, const SystemPaths& paths) {
    // Reaching the cap of 2049 bytes means the request is longer than the 2048 allowed, so it is
    // refused unread.
    if (input.size() >= diagnosticsInputCap) return errorReply(unreadableRequestMessage);
    const auto request = readRecord(input, requestRules);
    if (!request) return errorReply(unreadableRequestMessage);
    const auto version = request->unsignedVersion(field::v);
    const SecureString* op = request->text(field::op);
    // A value field is refused even with the right operation and version.
    if (!version || *version != protocolVersion || op == nullptr || *op != acceptedOperation ||
        request->present(field::value)) {
        return errorReply(wrongOperationMessage);
    }
    std::optional<std::string> name;
    if (const SecureString* given = request->text(field::name)) {
        if (!isValidSecretName(*given)) return errorReply(secretNameMessage());
        name.emplace(given->begin(), given->end());
    }

    Report report;
    report.scope = name ? "existing" : "destination";
    runProbes(report, uid, name, paths);
    return report.reply();
}

int serveDiagnostics(int replyFd) {
    // When the report cannot be written, standard error says so: with the
    // write's error below, or with this fixed line when an exception or a
    // lack of memory has ended the run.
    constexpr ReplyStyle style{.unwritten = "korvane_protection: stdout: the report could not be written"};
    return withFallbackReply(replyFd, style, [&] {
        const auto input = readAtMost(STDIN_FILENO, diagnosticsInputCap);
        // Running out of memory while reading gets its own reply; any other read failure becomes
        // the unreadable-request error.
        if (!input && input.error().outOfMemory) return answerOutOfMemory(replyFd, style);
        const DiagnosticsReply reply = input ? answerDiagnostics(*input, static_cast<std::uint32_t>(getuid()))
                                             : errorReply(unreadableRequestMessage);

        const ReplyWritten written = writeReplyLine(replyFd, reply.object, style);
        // A failed write yields one line on standard error and status 1, whatever the reply was.
        if (written.writeError != 0) {
            const std::string diagnostic = "korvane_protection: stdout: " + osErrorText(written.writeError) + "\n";
            writeAll(STDERR_FILENO, diagnostic);
            return 1;
        }
        // Status 0 needs both a report and a reply line written without falling back.
        return reply.ok && !written.fellBack ? 0 : 1;
    });
}

}  // namespace korvane::protection
