#pragma once

#include "protocol/backends.hpp"

namespace korvane::linux_backend {

// Opens the TPM through the device TCTI; DEVICE_KEY_UNAVAILABLE when it cannot be opened.
Result<std::unique_ptr<DeviceKeyBackend>> openDeviceKeys();

// Checks the user's session bus and returns the Secret Service store;
// SECRET_STORE_UNAVAILABLE when there is none.
Result<std::unique_ptr<SecretStorage>> openSecretStorage();

}  // namespace korvane::linux_backend
