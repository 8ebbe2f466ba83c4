#include "dbus/bus_room.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstddef>

namespace korvane::dbus {

namespace {

// Descriptors that a connection and its calls hold open at the same time, as
// counted with strace on GLib 2.74 (korvane-tpm's secretSet and a secretGet
// behind a prompt, korvane_protection's report):
//   - the wake-up eventfds of three main contexts: the one korvane-tpm waits
//     on for the connection, GLib's global default context, and the context
//     of GLib's worker thread;
//   - the socket, and the eventfd of the GDBus worker thread's context;
//   - the eventfd of the private context of each synchronous call, and of a
//     prompt's wait (the call inside it has its own);
//   - short-lived ones: a GIO thread-pool thread's context while it sets up
//     the connection, OpenSSL's configuration file during the key exchange.
// At most 7 were open together; 5 more are kept for what another GLib
// version adds.
constexpr std::size_t busDescriptors = 12;

// Threads that GLib starts for a connection: its worker thread, a GIO
// thread-pool thread that sets up an asynchronous connection, and the GDBus
// worker thread. Each takes the default thread stack.
constexpr std::size_t busThreads = 3;

// Address space for everything else the connection and the Secret Service
// exchange allocate: about 2.3 MiB were used on top of the thread stacks, and
// GLib aborts, instead of failing a call, when an allocation fails.
constexpr std::size_t busHeapBytes = 8u << 20;

// Whether `count` more descriptors can be opened: duplicates of standard
// error (valid in both programs from their start) are taken and closed again.
bool descriptorsFree(std::size_t count) noexcept {
    std::array<int, busDescriptors> taken{};
    std::size_t opened = 0;
    while (opened < count && opened < taken.size()) {
        const int fd = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
        if (fd < 0) break;
        taken[opened++] = fd;
    }
    for (std::size_t i = 0; i < opened; ++i) close(taken[i]);
    return opened == count;
}

// The address space of GLib's threads (stack and guard of the default thread
// attributes, which follow the stack limit) and of the heap beside them.
std::size_t busAddressSpace() noexcept {
    std::size_t stack = 8u << 20;
    std::size_t guard = 0;
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) == 0) {
        (void)pthread_attr_getstacksize(&attributes, &stack);
        (void)pthread_attr_getguardsize(&attributes, &guard);
        pthread_attr_destroy(&attributes);
    }
    return busThreads * (stack + guard) + busHeapBytes;
}

// Whether `bytes` of address space can still be mapped: a mapping that is
// never touched is made and removed again.
bool addressSpaceFree(std::size_t bytes) noexcept {
    void* probe = mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (probe == MAP_FAILED) return false;
    munmap(probe, bytes);
    return true;
}

}  // namespace

std::optional<std::string_view> missingBusRoom() noexcept {
    if (!descriptorsFree(busDescriptors)) return "too few free file descriptors for a bus connection";
    if (!addressSpaceFree(busAddressSpace())) return "too little free address space for a bus connection";
    return std::nullopt;
}

}  // namespace korvane::dbus
