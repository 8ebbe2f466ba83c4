#include "core/record_reader.hpp"

#include "core/json.hpp"

#include <algorithm>
#include <limits>
#include <new>
#include <string>

namespace korvane {

namespace {

// Texts may be secret values; short ones live inside the variant itself,
// where the string's own allocator does not reach them.
void wipeValues(std::vector<FieldValue>& values) noexcept {
    for (auto& value : values) {
        if (auto* text = std::get_if<SecureString>(&value)) {
            wipe(*text);
        } else if (auto* point = std::get_if<PointText>(&value)) {
            wipe(point->x);
            wipe(point->y);
        }
    }
}

}  // namespace

Record::~Record() { wipeValues(values_); }

std::optional<bool> Record::boolean(std::size_t field) const {
    if (const bool* b = std::get_if<bool>(&values_.at(field))) return *b;
    return std::nullopt;
}

std::optional<std::uint64_t> Record::unsignedVersion(std::size_t field) const {
    if (const auto* u = std::get_if<std::uint64_t>(&values_.at(field))) return *u;
    return std::nullopt;
}

std::optional<std::int64_t> Record::signedVersion(std::size_t field) const {
    if (const auto* i = std::get_if<std::int64_t>(&values_.at(field))) return *i;
    return std::nullopt;
}

namespace {

// SAX handler that builds a Record as the parser goes. Every callback
// returns false at the first fault, which stops the parse.
class RecordHandler {
public:
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    explicit RecordHandler(const ReaderRules& rules)
        : rules_(rules), values_(rules.fields.size()), seen_(rules.fields.size(), false) {}
    RecordHandler(const RecordHandler&) = delete;
    RecordHandler& operator=(const RecordHandler&) = delete;
    // A fault after some texts were read leaves them here.
    ~RecordHandler() {
        wipeValues(values_);
        wipe(point_.text.x);
        wipe(point_.text.y);
    }

    // Record layer ---------------------------------------------------------

    bool null() {
        if (skipping()) return endScalarSkip();
        if (inPoint()) return false;
        return assign(std::monostate{}, /*isNull=*/true);
    }
    bool boolean(bool b) {
        if (skipping()) return endScalarSkip();
        if (inPoint()) return false;
        return expect(FieldType::Boolean) && assign(b);
    }
    bool number_integer(number_integer_t n) {
        // Only negative numbers arrive here (a minus sign was written, -0 included).
        if (skipping()) return endScalarSkip();
        if (inPoint()) return false;
        if (!rules_.signedVersion) return false;
        return expect(FieldType::Version) && assign(std::int64_t{n});
    }
    bool number_unsigned(number_unsigned_t n) {
        if (skipping()) return endScalarSkip();
        if (inPoint()) return false;
        if (!expect(FieldType::Version)) return false;
        if (rules_.signedVersion) {
            if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
            return assign(static_cast<std::int64_t>(n));
        }
        return assign(std::uint64_t{n});
    }
    template <typename Text>  // the binary readers pass a std::string here
    bool number_float(number_float_t, const Text&) {
        // Fractions, exponents and integers too large for 64 bits.
        if (skipping()) return endScalarSkip();
        return false;
    }
    bool string(string_t& s) {
        bool accepted = true;
        if (skipping())
            accepted = endScalarSkip();
        else if (inPoint())
            accepted = pointString(s);
        else
            accepted = expect(FieldType::Text) && assign(std::move(s));
        // `s` is the parser's own buffer: a short text that was moved out
        // of it is still there.
        wipe(s);
        return accepted;
    }
    bool binary(binary_t&) { return false; }

    bool start_object(std::size_t) {
        if (skipping()) return enterSkip();
        if (depth_ == 0) {
            form_ = Form::Object;
            depth_ = 1;
            return true;
        }
        if (inPoint()) return false;
        if (!expect(FieldType::Point)) return false;
        point_ = PointState{};
        point_.isObject = true;
        depth_ = 2;
        return true;
    }
    bool start_array(std::size_t) {
        if (skipping()) return enterSkip();
        if (depth_ == 0) {
            if (!rules_.positionalForm) return false;
            form_ = Form::Array;
            depth_ = 1;
            return true;
        }
        if (inPoint()) return false;
        if (!rules_.rejectUnknownKeys) return false;  // lenient readers take points as objects only
        if (!expect(FieldType::Point)) return false;
        point_ = PointState{};
        point_.isObject = false;
        depth_ = 2;
        return true;
    }
    bool key(string_t& k) {
        if (skipping()) return true;
        if (inPoint()) return pointKey(k);
        for (std::size_t i = 0; i < rules_.fields.size(); ++i) {
            if (rules_.fields[i].key == std::string_view(k.data(), k.size())) {
                if (seen_[i]) return false;  // a repeated key, even after null
                seen_[i] = true;
                current_ = i;
                return true;
            }
        }
        if (rules_.rejectUnknownKeys) return false;
        skipDepth_ = 0;
        skipPending_ = true;
        return true;
    }
    bool end_object() {
        if (skipping()) return leaveSkip();
        if (inPoint()) return finishPoint();
        depth_ = 0;
        return requiredPresent();
    }
    bool end_array() {
        if (skipping()) return leaveSkip();
        if (inPoint()) return finishPoint();
        depth_ = 0;
        return position_ == rules_.fields.size() && requiredPresent();
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

    std::vector<FieldValue> take() { return std::move(values_); }

private:
    enum class Form { None, Object, Array };
    struct PointState {
        bool isObject = true;
        int pendingKey = -1;  // 0 = x, 1 = y, -1 = no key yet or an ignored key
        bool haveX = false, haveY = false;
        std::size_t elements = 0;
        PointText text;
    };

    bool inPoint() const { return depth_ == 2; }
    bool skipping() const { return skipPending_ || skipDepth_ > 0; }

    // Skipping the value of an ignored key (lenient readers only).
    bool endScalarSkip() {
        if (skipDepth_ == 0) skipPending_ = false;
        return true;
    }
    bool enterSkip() {
        skipPending_ = false;
        ++skipDepth_;
        return true;
    }
    bool leaveSkip() {
        --skipDepth_;
        return true;
    }

    // Picks the field that the next value at record level belongs to.
    bool selectPositional() {
        if (form_ != Form::Array) return true;
        if (position_ >= rules_.fields.size()) return false;
        current_ = position_++;
        return true;
    }
    bool expect(FieldType type) {
        if (!selectPositional()) return false;
        return rules_.fields[current_].type == type;
    }
    template <typename T>
    bool assign(T&& value, bool isNull = false) {
        if (isNull) {
            if (!selectPositional()) return false;
            if (rules_.fields[current_].required) return false;
            values_[current_] = std::monostate{};
            return true;
        }
        // In place: a temporary variant would leave a short text behind.
        values_[current_].template emplace<std::remove_cvref_t<T>>(std::forward<T>(value));
        return true;
    }
    bool requiredPresent() const {
        for (std::size_t i = 0; i < rules_.fields.size(); ++i)
            if (rules_.fields[i].required && std::holds_alternative<std::monostate>(values_[i])) return false;
        return true;
    }

    // Points: {"x": text, "y": text} or, in strict readers, [x, y].
    bool pointKey(string_t& k) {
        const std::string_view name(k.data(), k.size());
        if (name == "x") {
            if (point_.haveX) return false;
            point_.pendingKey = 0;
        } else if (name == "y") {
            if (point_.haveY) return false;
            point_.pendingKey = 1;
        } else {
            if (rules_.rejectUnknownKeys) return false;
            skipPending_ = true;
            point_.pendingKey = -1;
        }
        return true;
    }
    bool pointString(string_t& s) {
        if (point_.isObject) {
            if (point_.pendingKey == 0) {
                point_.text.x = std::move(s);
                point_.haveX = true;
            } else if (point_.pendingKey == 1) {
                point_.text.y = std::move(s);
                point_.haveY = true;
            } else {
                return false;
            }
            point_.pendingKey = -1;
            return true;
        }
        if (point_.elements == 0) {
            point_.text.x = std::move(s);
            point_.haveX = true;
        } else if (point_.elements == 1) {
            point_.text.y = std::move(s);
            point_.haveY = true;
        } else {
            return false;
        }
        ++point_.elements;
        return true;
    }
    bool finishPoint() {
        depth_ = 1;
        if (!point_.haveX || !point_.haveY) return false;
        return assign(std::move(point_.text));
    }

    const ReaderRules& rules_;
    std::vector<FieldValue> values_;
    std::vector<bool> seen_;
    Form form_ = Form::None;
    int depth_ = 0;
    std::size_t current_ = 0;
    std::size_t position_ = 0;
    bool skipPending_ = false;
    int skipDepth_ = 0;
    PointState point_;
};

bool isBlank(std::uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The library's lexer keeps the raw text of the token it reads, escapes and
// all, for its error messages: a std::vector<char> of its own that grows
// with the token and gives its blocks back unwiped, so the text of a secret
// value would stay behind in them. Neither it nor the lexer is reachable
// through the library's interface; the members are named here through
// explicit instantiations, which may name private members.
using Input = nlohmann::detail::iterator_input_adapter<const char*>;
using Parser = nlohmann::detail::parser<Json, Input>;
using Lexer = nlohmann::detail::lexer<Json, Input>;

struct ParserLexer {
    using type = Lexer Parser::*;
};
struct LexerTokenText {
    using type = std::vector<char> Lexer::*;
};
ParserLexer::type memberOf(ParserLexer);
LexerTokenText::type memberOf(LexerTokenText);

template <typename Tag, typename Tag::type Member>
struct NamedMember {
    friend typename Tag::type memberOf(Tag) { return Member; }
};
template struct NamedMember<ParserLexer, &Parser::m_lexer>;
template struct NamedMember<LexerTokenText, &Lexer::token_string>;

// Runs the library's parser over [begin, end) in storage that is wiped
// after it; the lexer's token text is given room for the whole input at the
// start, so it never moves, and is wiped before it is freed.
bool parseWiped(const char* begin, const char* end, RecordHandler& handler) {
    struct Storage {
        alignas(Parser) unsigned char bytes[sizeof(Parser)];
        ~Storage() { wipe(bytes, sizeof bytes); }
    } storage;
    Parser* parser = new (storage.bytes) Parser(Input(begin, end), nullptr, /*allow_exceptions_=*/true,
                                                /*skip_comments=*/false);
    std::vector<char>& tokenText = (parser->*memberOf(ParserLexer{})).*memberOf(LexerTokenText{});
    struct Destroy {
        Parser* parser;
        std::vector<char>& tokenText;
        ~Destroy() {
            wipe(tokenText.data(), tokenText.capacity());
            parser->~Parser();
        }
    } destroy{parser, tokenText};
    tokenText.reserve(static_cast<std::size_t>(end - begin) + 1);
    return parser->sax_parse(&handler, /*strict=*/true);
}

}  // namespace

std::optional<Record> readRecord(std::span<const std::uint8_t> input, const ReaderRules& rules) {
    // The first byte after blanks must open the record; this also refuses a
    // byte-order mark, which the JSON library would skip on its own.
    std::size_t first = 0;
    while (first < input.size() && isBlank(input[first])) ++first;
    if (first == input.size()) return std::nullopt;
    const std::uint8_t opener = input[first];
    if (opener != '{' && !(opener == '[' && rules.positionalForm)) return std::nullopt;

    // The JSON library takes a NUL byte for the end of its input; valid JSON
    // text never holds one (not even inside a string), so refuse it here.
    if (std::ranges::find(input, std::uint8_t{0}) != input.end()) return std::nullopt;

    RecordHandler handler(rules);
    const auto* begin = reinterpret_cast<const char*>(input.data());
    bool ok = false;
    try {
        ok = parseWiped(begin + first, begin + input.size(), handler);
    } catch (const std::bad_alloc&) {
        // Memory has run out, which says nothing about the request: the
        // program's edge answers it.
        throw;
    } catch (const std::exception&) {
        ok = false;
    }
    if (!ok) return std::nullopt;
    return Record(handler.take());
}

}  // namespace korvane
