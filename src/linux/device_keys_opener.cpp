/*
 * Opens the TPM device key backend and returns it as the generic DeviceKeyBackend, passing any
 * opening error through unchanged.
 */
#include "linux/openers.hpp"
#include "linux/tpm_device_keys.hpp"

namespace korvane::linux_backend {

Result<std::unique_ptr<DeviceKeyBackend>> openDeviceKeys() {
    Result<std::unique_ptr<TpmDeviceKeys>> opened = openTpmContext();
    if (!opened) return std::unexpected(opened.error());
    return std::unique_ptr<DeviceKeyBackend>(std::move(*opened));
}

}  // namespace korvane::linux_backend
