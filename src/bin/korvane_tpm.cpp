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
#include <sys/mman.h>
#include <unistd.h>

namespace {

// How much of the stack below main the run's end clears at most: far more
// than the deepest call of a run uses.
constexpr std::size_t stackWipeBytes = 128 * 1024;
// Left alone at the low end of the stack, for the calls the clearing makes.
constexpr std::size_t stackMargin = 8 * 1024;

// How many bytes of the stack lie below `here` in what is mapped already:
// clearing more would grow the stack, which a stack or address-space limit
// may refuse (the process would end by SIGSEGV). What the run's calls left
// there lies in that part by definition.
std::size_t mappedStackBelow(std::uintptr_t here) {
    const long pageSize = sysconf(_SC_PAGESIZE);
    if (pageSize <= 0) return 0;
    const auto page = static_cast<std::uintptr_t>(pageSize);
    std::uintptr_t lowest = here & ~(page - 1);
    unsigned char resident = 0;
    while (here - lowest < stackWipeBytes + stackMargin && lowest >= page &&
           mincore(reinterpret_cast<void*>(lowest - page), page, &resident) == 0) {
        lowest -= page;
    }
    return static_cast<std::size_t>(here - lowest);
}

// Clears the stack that the run's calls used below main. The libraries that
// are bound lazily (the TPM stack's loader and marshalling libraries, the C++
// library) have the dynamic linker save the vector registers on the stack
// whenever one of their functions is bound at its first call, halves of a
// shared secret among them; nothing clears that place again.
[[gnu::noinline]] void wipeStackBelowMain() {
    char here = 0;
    const std::size_t mapped = mappedStackBelow(reinterpret_cast<std::uintptr_t>(&here));
    if (mapped <= stackMargin) return;
    const std::size_t bytes = std::min(stackWipeBytes, mapped - stackMargin);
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
