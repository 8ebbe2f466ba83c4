// Entry of the test Secret Service provider. Bound over the daemon's path it
// answers "--version" like a supported daemon at once, without loading the
// bus libraries; otherwise it loads the provider module and serves, so the
// serving process still runs this very program file.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::fputs("gnome-keyring-daemon: 48.0\n", stdout);
        return 0;
    }
    // A test run that cannot reach the build tree (another user behind a
    // private home) names a copy of the module.
    const char* path = std::getenv("KORVANE_TEST_PROVIDER_MODULE");
    void* module = dlopen(path != nullptr ? path : KORVANE_TEST_PROVIDER_MODULE, RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        std::fprintf(stderr, "test provider: %s\n", dlerror());
        return 2;
    }
    auto* serve = reinterpret_cast<int (*)(int, char**)>(dlsym(module, "providerMain"));
    if (serve == nullptr) {
        std::fprintf(stderr, "test provider: %s\n", dlerror());
        return 2;
    }
    return serve(argc, argv);
}
