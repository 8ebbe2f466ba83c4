/*
 * Builds the parts of an exit memory test: a gdb script that stops the program at exit_group and
 * dumps every writable mapping, environment entries that shift the stack, fresh secret values with
 * their encoded forms, and a search of the dump for those forms. ExitMemoryScan's constructor
 * writes the script, and launcher() puts gdb in front of the command. After the run, output(),
 * memory() and mappingAt() read the files that the script wrote. formsFound then matches each
 * SecretForm against memory() and reports at most one place per form.
 */
#include "exit_memory.hpp"

#include "byte_text.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <unordered_map>

namespace korvane::testing {
namespace {

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// memcpy reads eight bytes at any alignment, in native byte order; form pieces and memory windows
// go through the same function, so equal bytes give equal keys. Callers keep at least pieceLength
// bytes after p.
std::uint64_t firstEight(const char* p) {
    std::uint64_t value = 0;
    std::memcpy(&value, p, sizeof value);
    return value;
}

std::string randomLetters(std::size_t length) {
    static constexpr char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device random;
    std::string text;
    // sizeof letters - 1 leaves out the terminating NUL, giving 62 choices per letter.
    for (std::size_t i = 0; i < length; ++i) text += letters[random() % (sizeof letters - 1)];
    return text;
}

}  // namespace

std::vector<std::size_t> environmentPaddings() { return {0, 16, 32, 48, 100, 520, 1000, 3001}; }

ExitEnvironment exitEnvironment(std::size_t padding) {
    // The 32 random letters make the control unique to this run. Finding it in the dump therefore
    // shows the scan reached the environment. The padding variable's length moves where the stack
    // lands.
    const std::string control = "korvane-control-" + randomLetters(32);
    return {control, {"KORVANE_TEST_CONTROL=" + control, "KORVANE_TEST_PADDING=" + std::string(padding, 'p')}};
}

ExitMemoryScan::ExitMemoryScan(const std::string& directory, const std::string& name)
    : script_(directory + "/" + name + ".gdb"),
      dump_(directory + "/" + name + ".memory"),
      maps_(directory + "/" + name + ".maps"),
      output_(directory + "/" + name + ".out") {
    // debuginfod and pagination are turned off so the batch run never waits. Catching exit_group
    // stops the process with its memory intact, and the program's stdout goes to output_. For
    // every maps line whose permissions start with "rw", the script writes the current dump offset
    // and the line to maps_, then the mapping's bytes to dump_. An unreadable mapping is skipped,
    // so its index line shares an offset with the next mapping's bytes. The final kill ends the
    // stopped process.
    std::ofstream(script_) << "set debuginfod enabled off\n"
                              "set pagination off\n"
                              "catch syscall exit_group\n"
                              "run > "
                           << output_
                           << "\n"
                              "python\n"
                              "inferior = gdb.selected_inferior()\n"
                              "with open('/proc/%d/maps' % inferior.pid) as maps, open('"
                           << dump_ << "', 'wb') as dump, open('" << maps_
                           << "', 'w') as index:\n"
                              "    for line in maps:\n"
                              "        fields = line.split()\n"
                              "        if fields[1][:2] != 'rw':\n"
                              "            continue\n"
                              "        index.write('%d %s' % (dump.tell(), line))\n"
                              "        start, end = (int(value, 16) for value in fields[0].split('-'))\n"
                              "        try:\n"
                              "            dump.write(bytes(inferior.read_memory(start, end - start)))\n"
                              "        except gdb.MemoryError:\n"
                              "            pass\n"
                              "end\n"
                              "kill\n";
}

std::vector<std::string> ExitMemoryScan::launcher() const {
    // -nx skips gdb's init files, -batch exits after the script, and --args makes everything that
    // follows the program and its arguments.
    return {"/usr/bin/gdb", "-nx", "-batch", "-x", script_, "--args"};
}

std::string ExitMemoryScan::output() const { return slurp(output_); }

std::string ExitMemoryScan::memory() const { return slurp(dump_); }

// Index lines come in increasing dump offset, and the last one whose offset is not above `at`
// names the mapping that holds it. For example, with lines at 0 and 4096, at 5000 picks the
// second. The result is empty when the index has no lines.
std::string ExitMemoryScan::mappingAt(std::size_t at) const {
    std::ifstream index(maps_);
    std::string mapping;
    for (std::string line; std::getline(index, line);) {
        if (std::stoull(line) > at) break;
        mapping = line.substr(line.find(' ') + 1);
    }
    return mapping;
}

std::string freshSecretValue(std::size_t length) {
    static constexpr std::string_view escaped[] = {"/", "\"", "\\", "\n", "\x01", "\xc3\xa9"};
    std::string value;
    // Five letters, then the next escaped sequence in turn, are appended until the length is
    // reached. The result can overshoot by up to six bytes: length 1 gives five letters and "/",
    // six bytes.
    for (std::size_t i = 0; value.size() < length; ++i) {
        value += randomLetters(5);
        value += escaped[i % std::size(escaped)];
    }
    return value;
}

std::vector<SecretForm> valueForms(const std::string& value) {
    return {{"the value", value},
            {"the value's JSON text", jsonText(value)},
            {"the value's JSON text with \\/", jsonText(value, /*slashEscaped=*/true)}};
}

std::vector<SecretForm> bytesForms(const std::string& what, const std::vector<std::uint8_t>& bytes) {
    return {{what, std::string(bytes.begin(), bytes.end())}, {what + "'s base64url text", encode(bytes)}};
}

std::vector<FormFound> formsFound(const std::string& memory, const std::vector<SecretForm>& forms) {
    std::vector<FormFound> found;
    // A form shorter than a piece is looked for whole.
    for (const SecretForm& form : forms) {
        // A short form has no 16-byte pieces, so it is searched whole, and only its first
        // occurrence is reported.
        if (form.bytes.size() >= pieceLength) continue;
        if (const auto at = memory.find(form.bytes); at != std::string::npos)
            found.push_back({form.what + " (whole)", at});
    }
    // Every piece of the longer ones, found in one pass over the memory by
    // the first eight bytes of each piece.
    struct Piece {
        const SecretForm* form;
        std::size_t offset;
    };
    // Every 16-byte window of every long form is keyed by its first eight bytes; a 20-byte form
    // gives windows at offsets 0 to 4, five entries.
    std::unordered_multimap<std::uint64_t, Piece> pieces;
    for (const SecretForm& form : forms) {
        for (std::size_t offset = 0; form.bytes.size() >= pieceLength && offset + pieceLength <= form.bytes.size();
             ++offset) {
            pieces.emplace(firstEight(form.bytes.data() + offset), Piece{&form, offset});
        }
    }
    std::vector<bool> reported(forms.size(), false);
    // Each memory offset costs one hash lookup. A key only covers half a piece, so every candidate
    // is confirmed with a full 16-byte memcmp.
    for (std::size_t at = 0; !pieces.empty() && at + pieceLength <= memory.size(); ++at) {
        const auto [first, last] = pieces.equal_range(firstEight(memory.data() + at));
        for (auto it = first; it != last; ++it) {
            const Piece& piece = it->second;
            // The pointer difference is the form's index only because each Piece points into
            // `forms` itself, which stays unchanged during the scan.
            const auto index = static_cast<std::size_t>(piece.form - forms.data());
            if (reported[index] ||
                std::memcmp(memory.data() + at, piece.form->bytes.data() + piece.offset, pieceLength) != 0) {
                continue;
            }
            // Once a form is reported its other pieces are skipped, so each long form gives at
            // most one entry: the lowest memory offset where any of its pieces matches.
            reported[index] = true;
            found.push_back({piece.form->what + " (bytes " + std::to_string(piece.offset) + ".." +
                                 std::to_string(piece.offset + pieceLength) + " of " +
                                 std::to_string(piece.form->bytes.size()) + ", " +
                                 hexOf(std::string_view(memory.data() + at, pieceLength)) + ")",
                             at});
        }
    }
    return found;
}

std::string jsonText(std::string_view value, bool slashEscaped) {
    // nlohmann dumps a string in quotation marks with JSON escapes but leaves "/" as it is.
    // Cutting the first and last character leaves the escaped text.
    const std::string quoted = nlohmann::json(std::string(value)).dump();
    const std::string text = quoted.substr(1, quoted.size() - 2);
    if (!slashEscaped) return text;
    std::string escaped;
    for (char c : text) {
        // No escape that nlohmann writes contains "/", so every slash in text is a literal one,
        // and a backslash in front of each gives the "\/" form.
        if (c == '/') escaped += '\\';
        escaped += c;
    }
    return escaped;
}

}  // namespace korvane::testing
