#include "protocol/serve.hpp"

#include "core/envelope.hpp"
#include "core/process_io.hpp"
#include "protocol/request.hpp"

#include <unistd.h>

namespace korvane {

int serveRequest(const Backends& backends) {
    return withFallbackReply(STDOUT_FILENO, ReplyStyle{}, [&] {
        Result<Json> outcome = [&]() -> Result<Json> {
            auto input = readAtMost(STDIN_FILENO, maxInputBytes);
            if (!input) return fail(code::badRequest, "stdin: " + osErrorText(input.error()));
            return handleRequest(*input, backends);
        }();
        const ReplyEnvelope envelope = buildReply(std::move(outcome));
        // One write of the whole line; a failure to write changes nothing.
        const ReplyWritten written = writeReplyLine(STDOUT_FILENO, envelope.object);
        return envelope.ok && !written.fellBack ? 0 : 1;
    });
}

}  // namespace korvane
