#include "korvane_protection/diagnostics.hpp"
#include "linux/glib_support.hpp"
#include "protocol/process_io.hpp"

#include <csignal>

int main() {
    korvane::prepareStandardDescriptors();
    // The tools that the probes run are waited for and reaped one by one; a
    // SIGCHLD disposition of "ignore" inherited from the caller would make
    // every child vanish unreaped and every tool run count as failed.
    std::signal(SIGCHLD, SIG_DFL);
    korvane::linux_backend::silenceGlibOutput();
    return korvane::protection::serveDiagnostics();
}
