#include "core/envelope.hpp"

#include "core/process_io.hpp"

#include <new>
#include <unistd.h>

namespace korvane {

Json objectOrEmpty(Json value) {
    if (value.is_object()) return value;
    return Json::object();
}

ReplyEnvelope buildReply(Result<Json> outcome) {
    ReplyEnvelope envelope{Json::object(), outcome.has_value()};
    if (outcome) {
        envelope.object = objectOrEmpty(std::move(*outcome));
    } else {
        Json error = Json::object();
        error["code"] = SecureString(outcome.error().code);
        error["message"] = SecureString(outcome.error().message);
        envelope.object["error"] = std::move(error);
    }
    envelope.object["v"] = protocolVersion;
    envelope.object["ok"] = envelope.ok;
    return envelope;
}

namespace {

using Serializer = nlohmann::detail::serializer<Json>;

// The library's writer escapes exactly the quotation mark, the backslash and
// U+0000..U+001F (\b \t \n \f \r, else \u00xx in lowercase), leaves "/",
// U+007F and non-ASCII text as they are, and refuses text that is not valid
// UTF-8 (it throws). Object members come out in the byte order of their keys.
//
// The writer keeps what it escapes in fixed buffers of its own (the last
// string written, the last number) and nothing clears them, so it lives in
// storage here that is wiped once it has been destroyed, on every path. Its
// output goes into `out`, a wiping string.
class WipedSerializer {
public:
    explicit WipedSerializer(SecureString& out)
        : writer_(new(storage_) Serializer(nlohmann::detail::output_adapter<char, SecureString>(out), ' ',
                                           nlohmann::detail::error_handler_t::strict)) {}
    WipedSerializer(const WipedSerializer&) = delete;
    WipedSerializer& operator=(const WipedSerializer&) = delete;
    ~WipedSerializer() {
        writer_->~Serializer();
        wipe(storage_, sizeof storage_);
    }

    void compact(const Json& value) { writer_->dump(value, /*pretty_print=*/false, /*ensure_ascii=*/false, 0); }

private:
    alignas(Serializer) unsigned char storage_[sizeof(Serializer)];
    Serializer* writer_;
};

}  // namespace

std::optional<SecureString> serializeEnvelope(const Json& object, SlashEscaping slash) {
    SecureString text;
    try {
        WipedSerializer writer(text);
        writer.compact(object);
    } catch (const std::exception&) {
        wipe(text);
        return std::nullopt;
    }
    if (slash == SlashEscaping::Plain) return text;
    // In compact JSON a "/" can only stand inside a string.
    SecureString escaped;
    escaped.reserve(text.size() + text.size() / 8);
    for (char c : text) {
        if (c == '/') escaped.push_back('\\');
        escaped.push_back(c);
    }
    wipe(text);
    return escaped;
}

namespace {

int writeWithLineFeed(int fd, std::string_view text, LineFeed lineFeed) noexcept {
    if (lineFeed == LineFeed::SameWrite) return writeLine(fd, text);
    const int textError = writeAll(fd, text);
    const int lineFeedError = writeAll(fd, "\n");
    return textError != 0 ? textError : lineFeedError;
}

}  // namespace

ReplyWritten writeReplyLine(int fd, const Json& object, const ReplyStyle& style) {
    std::optional<SecureString> text = serializeEnvelope(object, style.slash);
    if (!text) return ReplyWritten{.fellBack = true, .writeError = writeFallbackLine(fd, style)};
    const int writeError = writeWithLineFeed(fd, std::string_view(text->data(), text->size()), style.lineFeed);
    wipe(*text);
    return ReplyWritten{.fellBack = false, .writeError = writeError};
}

int writeFallbackLine(int fd, const ReplyStyle& style) noexcept {
    return writeWithLineFeed(fd, style.fallback, style.lineFeed);
}

int answerOutOfMemory(int fd, const ReplyStyle& style) noexcept {
    const std::string_view line = style.outOfMemory.empty() ? style.fallback : style.outOfMemory;
    reportUnwritten(style, writeWithLineFeed(fd, line, style.lineFeed));
    return 1;
}

void reportUnwritten(const ReplyStyle& style, int writeError) noexcept {
    if (writeError != 0 && !style.unwritten.empty()) (void)writeLine(STDERR_FILENO, style.unwritten);
}

}  // namespace korvane
