/*
 * Opens secret storage only when the user's session bus socket exists.
 */
#include "linux/openers.hpp"
#include "linux/secret_store.hpp"

namespace korvane::linux_backend {

Result<std::unique_ptr<SecretStorage>> openSecretStorage() { return requireSessionBus(); }

}  // namespace korvane::linux_backend
