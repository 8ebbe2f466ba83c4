#include "linux/openers.hpp"

namespace korvane::linux_backend {

// Placeholder until the Secret Service store lands.
Result<std::unique_ptr<SecretStorage>> openSecretStorage() {
    return fail(code::secretStoreUnavailable, fillTemplate("хранилище ОС не отвечает: {}", {"not built"}));
}

}  // namespace korvane::linux_backend
