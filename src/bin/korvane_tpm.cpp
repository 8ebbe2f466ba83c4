// korvane-tpm: serves one request of the command-line client per process.
#include "linux/openers.hpp"
#include "core/process_io.hpp"
#include "core/registers.hpp"
#include "core/secure.hpp"
#include "dbus/bus_room.hpp"
#include "protocol/serve.hpp"

#include <alloca.h>
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sys/auxv.h>
#include <sys/resource.h>

namespace {

// How much of the stack below main the run's end clears at most: far more
// than the deepest call of a run uses.
constexpr std::size_t stackWipeBytes = 128 * 1024;
// Left unused below the cleared part, under the stack limit.
constexpr std::size_t stackMargin = 16 * 1024;

// How far the stack may still grow below `here` under the stack limit: the
// limit less what lies between the top of the stack (the program's file
// name, the last string the kernel put there) and `here`.
std::size_t stackRoomBelow(std::uintptr_t here) {
    rlimit limit{};
    const auto* top = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
    if (getrlimit(RLIMIT_STACK, &limit) != 0 || top == nullptr) return 0;
    const std::uintptr_t end = reinterpret_cast<std::uintptr_t>(top) + std::strlen(top) + 1;
    if (end <= here) return 0;
    const std::uintptr_t used = end - here;
    if (limit.rlim_cur == RLIM_INFINITY) return stackWipeBytes + stackMargin;
    if (limit.rlim_cur <= used + stackMargin) return 0;
    return static_cast<std::size_t>(limit.rlim_cur - used - stackMargin);
}

// Clears the stack that the run's calls used below main. The libraries that
// are bound lazily (the TPM stack's loader and marshalling libraries, the C++
// library) have the dynamic linker save the vector registers on the stack
// whenever one of their functions is bound at its first call, halves of a
// shared secret among them; nothing clears that place again.
[[gnu::noinline]] void wipeStackBelowMain() {
    char here = 0;
    const std::size_t bytes = std::min(stackWipeBytes, stackRoomBelow(reinterpret_cast<std::uintptr_t>(&here)));
    if (bytes == 0) return;
    void* area = alloca(bytes);
    korvane::wipe(area, bytes);
}

}  // namespace

int main() {
    korvane::dbus::keepOneMallocArena();
    korvane::prepareStandardDescriptors();
    const korvane::Backends backends{korvane::linux_backend::openDeviceKeys, korvane::linux_backend::openSecretStorage,
                                     "secret-service"};
    const int status = korvane::serveRequest(backends);
    // Every buffer of the run is wiped by now; what its calls left on the
    // stack and its last copies left in the registers go too, before exit
    // runs library code.
    wipeStackBelowMain();
    korvane::wipeVectorRegisters();
    std::exit(status);
}
