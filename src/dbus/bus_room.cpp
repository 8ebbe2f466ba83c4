#include "dbus/bus_room.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <limits>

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

// Memory for everything else the connection and the Secret Service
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

// busMemory for the stack and guard of a thread with the default attributes,
// which follow the stack limit.
std::size_t defaultBusMemory() noexcept {
    std::size_t stack = 8u << 20;
    std::size_t guard = 0;
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) == 0) {
        (void)pthread_attr_getstacksize(&attributes, &stack);
        (void)pthread_attr_getguardsize(&attributes, &guard);
        pthread_attr_destroy(&attributes);
    }
    return busMemory(stack, guard);
}

// Whether `bytes` of private writable memory can still be mapped: the limits
// of the address space (RLIMIT_AS) and of the data (RLIMIT_DATA, which
// counts thread stacks and the heap) both apply to it. A mapping that is
// never touched is made and removed again.
bool memoryFree(std::size_t bytes) noexcept {
    void* probe = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (probe == MAP_FAILED) return false;
    munmap(probe, bytes);
    return true;
}

// A probe thread: tells its kernel thread ID, then waits until the main
// thread opens the gate.
struct ProbeThread {
    pthread_mutex_t* gate = nullptr;
    pid_t tid = 0;
};

void* waitAtGate(void* data) {
    auto* self = static_cast<ProbeThread*>(data);
    self->tid = gettid();
    pthread_mutex_lock(self->gate);
    pthread_mutex_unlock(self->gate);
    return nullptr;
}

// Whether `count` more threads with the default attributes can run at the
// same time. They are started, held until all run, and joined. This is the
// one reliable question: the thread limit (RLIMIT_NPROC) counts every
// process and thread of the real user, whose number no file of this process
// shows, and the kernel's own task and process-ID limits apply as well.
bool threadsStart(std::size_t count) noexcept {
    pthread_mutex_t gate = PTHREAD_MUTEX_INITIALIZER;
    std::array<pthread_t, busThreads> threads{};
    std::array<ProbeThread, busThreads> probes{};
    std::size_t started = 0;
    pthread_mutex_lock(&gate);
    while (started < count && started < threads.size()) {
        probes[started].gate = &gate;
        if (pthread_create(&threads[started], nullptr, waitAtGate, &probes[started]) != 0) break;
        ++started;
    }
    pthread_mutex_unlock(&gate);
    for (std::size_t i = 0; i < started; ++i) pthread_join(threads[i], nullptr);
    // A joined thread still counts against the limits until the kernel has
    // released it, which follows its last step that a join waits for; the
    // connection's first thread must not find them still counted. A released
    // thread is no longer found by its ID; a traced one may wait for its
    // tracer, so the wait is bounded.
    const pid_t process = getpid();
    for (std::size_t i = 0; i < started; ++i)
        for (int waited = 0; waited < 1000 && tgkill(process, probes[i].tid, 0) == 0; ++waited) usleep(1000);
    return started == count;
}

}  // namespace

void keepOneMallocArena() noexcept { (void)mallopt(M_ARENA_MAX, 1); }

std::size_t busMemory(std::size_t stackBytes, std::size_t guardBytes) noexcept {
    constexpr std::size_t most = std::numeric_limits<std::size_t>::max();
    if (stackBytes > most - guardBytes) return most;
    const std::size_t thread = stackBytes + guardBytes;
    if (thread > (most - busHeapBytes) / busThreads) return most;
    return busThreads * thread + busHeapBytes;
}

std::optional<std::string_view> missingBusRoom() noexcept {
    if (!descriptorsFree(busDescriptors)) return "too few free file descriptors for a bus connection";
    if (!memoryFree(defaultBusMemory())) return "too little free memory for a bus connection";
    if (!threadsStart(busThreads)) return "too few threads can be started for a bus connection";
    return std::nullopt;
}

}  // namespace korvane::dbus
