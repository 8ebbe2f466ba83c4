#pragma once

// What a program leaves in its memory when it exits. The program runs under
// gdb, is stopped at its exit_group system call, and every writable mapping
// of the process (/proc/PID/maps: heap, stacks, data, anonymous mappings) is
// dumped to a file before it is killed. The scan then looks for each form a
// secret takes, whole and as every piece of `pieceLength` bytes.
//
// Where a value lands on the stack follows from the size of the environment
// (gdb turns address randomisation off): each case runs at several sizes.
// The runs bind library functions as the client's runs do (lazily, at their
// first call), so what the dynamic linker saves on the stack when it binds
// one (the vector registers) is searched as well. A value planted in the
// environment, which nothing wipes, shows that the scan sees what is there.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::testing {

inline constexpr std::size_t pieceLength = 16;

// The sizes, in bytes, of an extra environment variable that each case runs with.
std::vector<std::size_t> environmentPaddings();

// A planted control and the padding, as NAME=value entries for
// the program's environment.
struct ExitEnvironment {
    std::string control;  // the planted value
    std::vector<std::string> entries;
};
ExitEnvironment exitEnvironment(std::size_t padding);

// A gdb run that stops the program at exit and dumps its writable memory;
// files go to `directory`, named after `name`.
class ExitMemoryScan {
public:
    ExitMemoryScan(const std::string& directory, const std::string& name);

    // Put in front of the program's path and arguments.
    std::vector<std::string> launcher() const;
    // What the program wrote to its standard output (gdb redirects it to a file).
    std::string output() const;
    // Every writable mapping at exit, one after the other.
    std::string memory() const;
    // The line of /proc/PID/maps of the mapping that holds byte `at` of memory().
    std::string mappingAt(std::size_t at) const;

private:
    std::string script_;
    std::string dump_;
    std::string maps_;
    std::string output_;
};

// One form of a secret: its bytes and what they are, for the failure message.
struct SecretForm {
    std::string what;
    std::string bytes;
};

// A fresh secret value of `length` bytes or a few more: random letters with
// the characters a reply escapes ("/" for korvane-se, the quotation mark,
// the backslash, a line feed, U+0001) and non-ASCII text spread through it,
// so that its reply text differs from its bytes.
std::string freshSecretValue(std::size_t length);

// The forms of a secret value: its bytes, and its JSON text as a request and
// a reply carry it (with "/" as it is, and written "\/").
std::vector<SecretForm> valueForms(const std::string& value);

// The forms of secret bytes: the bytes, and their base64url text.
std::vector<SecretForm> bytesForms(const std::string& what, const std::vector<std::uint8_t>& bytes);

// A form found in memory: which form and which piece of it, and where.
struct FormFound {
    std::string what;
    std::size_t at;  // offset in the memory
};

// The first place of every form that is in `memory`, whole or as a piece of
// `pieceLength` bytes; empty when none is.
std::vector<FormFound> formsFound(const std::string& memory, const std::vector<SecretForm>& forms);

// The JSON string of `value` as a reply carries it (without the quotation
// marks); with `slashEscaped`, "/" is written "\/".
std::string jsonText(std::string_view value, bool slashEscaped = false);

}  // namespace korvane::testing
