// The process entry of korvane-se.

#include "Service.hpp"

#include "protocol/process_io.hpp"

#include <exception>

int main() {
    korvane::prepareStandardDescriptors();
    try {
        return korvane::se::run();
    } catch (const std::exception& error) {
        // Anything that is neither a checked failure nor a decoding error.
        return korvane::se::reply(korvane::se::errorBody({korvane::code::secureEnclaveFailed, error.what()}), false);
    }
}
