#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace korvane {

// Error codes of the key helpers: fixed upper-case texts, never built at run time.
namespace code {
inline constexpr std::string_view badRequest = "BAD_REQUEST";
inline constexpr std::string_view tpmFailed = "TPM_FAILED";
inline constexpr std::string_view deviceKeyUnavailable = "DEVICE_KEY_UNAVAILABLE";
inline constexpr std::string_view deviceKeyCorrupt = "DEVICE_KEY_CORRUPT";
inline constexpr std::string_view secretStoreUnavailable = "SECRET_STORE_UNAVAILABLE";
inline constexpr std::string_view secretStoreFailed = "SECRET_STORE_FAILED";
inline constexpr std::string_view secureEnclaveFailed = "SECURE_ENCLAVE_FAILED";
inline constexpr std::string_view secretForeignItem = "SECRET_FOREIGN_ITEM";
}  // namespace code

// What every failing step returns in place of its result. It travels up
// unchanged to the one place that writes the reply.
struct HelperError {
    std::string_view code;  // one of the constants above (static storage)
    std::string message;    // Russian text for the user

    friend bool operator==(const HelperError&, const HelperError&) = default;
};

template <typename T>
using Result = std::expected<T, HelperError>;

// Shorthand for `return fail(code::badRequest, "...")`.
inline std::unexpected<HelperError> fail(std::string_view errorCode, std::string message) {
    return std::unexpected(HelperError{errorCode, std::move(message)});
}

// Fills the "{}" placeholders of a message template from left to right.
std::string fillTemplate(std::string_view pattern, std::initializer_list<std::string_view> args);

}  // namespace korvane
