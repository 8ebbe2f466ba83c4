#include "korvane_protection/diagnostics.hpp"
#include "protocol/process_io.hpp"

int main() {
    korvane::prepareStandardDescriptors();
    return korvane::protection::serveDiagnostics();
}
