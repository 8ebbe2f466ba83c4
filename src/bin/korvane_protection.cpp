#include "korvane_protection/diagnostics.hpp"
#include "dbus/bus_room.hpp"
#include "dbus/glib_support.hpp"
#include "core/process_io.hpp"

#include <csignal>
#include <unistd.h>

int main() {
    korvane::dbus::keepOneMallocArena();
    // A standard output that was closed at start holds /dev/null from here
    // on, so that no descriptor opened later (the bus socket, a tool's pipe)
    // takes its place; the report is not written there: with nowhere to go,
    // it ends the run as a failed write.
    const bool outputClosed = korvane::prepareStandardDescriptors().outputWasClosed;
    // The tools that the probes run are waited for and reaped one by one; a
    // SIGCHLD disposition of "ignore" inherited from the caller would make
    // every child vanish unreaped and every tool run count as failed.
    std::signal(SIGCHLD, SIG_DFL);
    korvane::dbus::silenceGlibOutput();
    return korvane::protection::serveDiagnostics(outputClosed ? -1 : STDOUT_FILENO);
}
