/*
 * Answers one request read from stdin with one reply line on stdout, all inside withFallbackReply.
 * It reads at most maxInputBytes; an out-of-memory read gets its own answer, and any other read
 * error becomes a bad-request reply.
 */
#include "protocol/serve.hpp"

#include "core/envelope.hpp"
#include "core/process_io.hpp"
#include "protocol/request.hpp"

#include <unistd.h>

namespace korvane {

int serveRequest(const Backends& backends) {
    constexpr ReplyStyle style{};
    return withFallbackReply(STDOUT_FILENO, style, [&] {
        auto input = readAtMost(STDIN_FILENO, maxInputBytes);
        if (!input && input.error().outOfMemory) return answerOutOfMemory(STDOUT_FILENO, style);
        Result<Json> outcome = [&]() -> Result<Json> {
            if (!input) return fail(code::badRequest, "stdin: " + osErrorText(input.error().errorNumber));
            return handleRequest(*input, backends);
        }();
        const ReplyEnvelope envelope = buildReply(std::move(outcome));
        // One write of the whole line; a failure to write changes nothing.
        const ReplyWritten written = writeReplyLine(STDOUT_FILENO, envelope.object, style);
        // Status 0 needs both a success reply and a write that did not fall back.
        return envelope.ok && !written.fellBack ? 0 : 1;
    });
}

}  // namespace korvane
