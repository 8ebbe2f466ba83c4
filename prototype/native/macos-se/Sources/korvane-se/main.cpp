// korvane-se: serves one request of the command-line client per process,
// with device keys in the Secure Enclave and secrets in the keychain.

#include "Platform.hpp"
#include "Service.hpp"

#include "core/process_io.hpp"
#include "core/registers.hpp"

int main() {
    korvane::prepareStandardDescriptors();
    const int status = korvane::se::serveProcess(korvane::se::makePlatform);
    // Every buffer of the run is wiped by now; what its last copies left in
    // the registers goes too, before exit runs library code.
    korvane::wipeVectorRegisters();
    return status;
}
