// korvane-tpm: serves one request of the command-line client per process.
#include "linux/openers.hpp"
#include "core/process_io.hpp"
#include "dbus/bus_room.hpp"
#include "protocol/serve.hpp"

#include <cstdlib>

int main() {
    korvane::dbus::keepOneMallocArena();
    korvane::prepareStandardDescriptors();
    const korvane::Backends backends{korvane::linux_backend::openDeviceKeys, korvane::linux_backend::openSecretStorage,
                                     "secret-service"};
    std::exit(korvane::serveRequest(backends));
}
