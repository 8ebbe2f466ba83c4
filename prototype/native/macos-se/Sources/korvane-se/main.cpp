// korvane-se: serves one request of the command-line client per process,
// with device keys in the Secure Enclave and secrets in the keychain.

#include "Platform.hpp"
#include "Service.hpp"

#include "core/process_io.hpp"

int main() {
    korvane::prepareStandardDescriptors();
    return korvane::se::serveProcess(korvane::se::makePlatform);
}
