#include "protocol/serve.hpp"

#include "protocol/envelope.hpp"
#include "protocol/process_io.hpp"
#include "protocol/request.hpp"

#include <unistd.h>

namespace korvane {

int serveRequest(const Backends& backends) {
    Result<Json> outcome = [&]() -> Result<Json> {
        auto input = readAtMost(STDIN_FILENO, maxInputBytes);
        if (!input) return fail(code::badRequest, "stdin: " + osErrorText(input.error()));
        return handleRequest(*input, backends);
    }();
    ReplyEnvelope envelope = buildReply(std::move(outcome));
    if (auto line = serializeEnvelope(envelope.object)) {
        line->push_back('\n');
        // One write of the whole line; a failure to write changes nothing.
        (void)writeAll(STDOUT_FILENO, std::string_view(line->data(), line->size()));
        wipe(*line);
    }
    return envelope.ok ? 0 : 1;
}

}  // namespace korvane
