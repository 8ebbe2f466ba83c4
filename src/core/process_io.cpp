#include "core/process_io.hpp"

#include "core/utf8.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

namespace korvane {

StandardDescriptors prepareStandardDescriptors() {
    StandardDescriptors started;
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            if (fd == STDOUT_FILENO) started.outputWasClosed = true;
            // open() returns the lowest free descriptor, which is this one.
            const int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
            if (opened != fd && opened >= 0) close(opened);
        }
    }
    std::signal(SIGPIPE, SIG_IGN);
    return started;
}

std::expected<SecureBlock, ReadFailure> readAtMost(int fd, std::size_t cap) noexcept {
    std::optional<SecureBlock> buffer = SecureBlock::take(cap);
    if (!buffer) return std::unexpected(ReadFailure{.outOfMemory = true});
    std::size_t filled = 0;
    while (filled < cap) {
        const ssize_t n = read(fd, buffer->data() + filled, cap - filled);
        if (n > 0)
            filled += static_cast<std::size_t>(n);
        else if (n == 0)
            break;
        else if (errno != EINTR)
            return std::unexpected(ReadFailure{.errorNumber = errno});
    }
    buffer->shrink(filled);
    return std::move(*buffer);
}

namespace {

// strerror_r comes in two forms: the POSIX one returns 0 or an error number
// and always writes into the buffer; the GNU one returns the description,
// which may or may not be the buffer. Overloading on the return type picks
// whichever the C library declares.
[[maybe_unused]] const char* descriptionOf(int result, const char* buffer) { return result == 0 ? buffer : nullptr; }
[[maybe_unused]] const char* descriptionOf(const char* result, const char*) { return result; }

}  // namespace

std::string osErrorText(int errorNumber) {
    char text[256] = {};
    const char* description = descriptionOf(strerror_r(errorNumber, text, sizeof text), text);
    std::string line = description != nullptr && *description != '\0' ? std::string(description)
                                                                      : "Unknown error " + std::to_string(errorNumber);
    // The C library's text depends on the locale; a reply carries UTF-8 only.
    return toValidUtf8(line) + " (os error " + std::to_string(errorNumber) + ")";
}

int writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

int writeLine(int fd, std::string_view text) noexcept {
    static constexpr char lineFeed[] = "\n";
    iovec parts[2] = {{const_cast<char*>(text.data()), text.size()}, {const_cast<char*>(lineFeed), 1}};
    ssize_t n = 0;
    do {
        n = writev(fd, parts, 2);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return errno;
    const auto written = static_cast<std::size_t>(n);
    if (written > text.size()) return 0;
    if (const int error = writeAll(fd, text.substr(written)); error != 0) return error;
    return writeAll(fd, std::string_view(lineFeed, 1));
}

}  // namespace korvane
