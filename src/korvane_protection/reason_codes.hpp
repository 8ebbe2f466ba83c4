#pragma once

// The storage reason codes of the protection report: every probe of the
// Secret Service storage ends in one of them.

#include <string_view>

namespace korvane::protection {

namespace storage {
inline constexpr std::string_view serviceUnavailable = "SECRET_SERVICE_UNAVAILABLE";
inline constexpr std::string_view metadataUnavailable = "SECRET_SERVICE_METADATA_UNAVAILABLE";
inline constexpr std::string_view collectionUnverified = "GNOME_COLLECTION_UNVERIFIED";
inline constexpr std::string_view providerUnsupported = "SECRET_SERVICE_PROVIDER_UNSUPPORTED";
inline constexpr std::string_view ambiguous = "SECRET_SERVICE_AMBIGUOUS";
inline constexpr std::string_view defaultMissing = "SECRET_SERVICE_DEFAULT_MISSING";
inline constexpr std::string_view formatUnknown = "GNOME_FORMAT_UNKNOWN";
inline constexpr std::string_view providerChanged = "SECRET_SERVICE_PROVIDER_CHANGED";
inline constexpr std::string_view plaintextFormat = "GNOME_PLAINTEXT_FORMAT";
inline constexpr std::string_view encryptedFormat = "GNOME_ENCRYPTED_FORMAT";
inline constexpr std::string_view singleKdfRound = "GNOME_SINGLE_KDF_ROUND";
}  // namespace storage

// A storage reason code: one of the constants above.
using ReasonCode = std::string_view;

}  // namespace korvane::protection
