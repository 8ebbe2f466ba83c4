#include "linux/openers.hpp"

namespace korvane::linux_backend {

// Placeholder until the TPM backend lands: behaves like a machine without a TPM.
Result<std::unique_ptr<DeviceKeyBackend>> openDeviceKeys() {
    return fail(code::deviceKeyUnavailable,
                fillTemplate("TPM недоступен ({}): {}", {"device:/dev/tpmrm0", "TPM backend not built"}));
}

}  // namespace korvane::linux_backend
