#include "korvane_protection/diagnostics.hpp"
#include "dbus/bus_room.hpp"
#include "dbus/glib_support.hpp"
#include "core/process_io.hpp"

#include <csignal>

int main() {
    korvane::dbus::keepOneMallocArena();
    korvane::prepareStandardDescriptors();
    // The tools that the probes run are waited for and reaped one by one; a
    // SIGCHLD disposition of "ignore" inherited from the caller would make
    // every child vanish unreaped and every tool run count as failed.
    std::signal(SIGCHLD, SIG_DFL);
    korvane::dbus::silenceGlibOutput();
    return korvane::protection::serveDiagnostics();
}
