#pragma once

#include "protocol/backends.hpp"
#include "protocol/json.hpp"
#include "protocol/record_reader.hpp"

#include <optional>
#include <string_view>

namespace korvane {

inline constexpr std::size_t maxFieldText = 4096;     // key blobs, data, coordinates
inline constexpr std::size_t maxSecretValue = 16384;  // bytes of a secret value
inline constexpr std::string_view serviceIdentifier = "local.veltra.korvane-cli";

// A key-blob or data field: present, 1..4096 bytes, strict base64url.
Result<SecureBytes> requireKeyField(const SecureString* field, std::string_view key);

bool isKnownSecretName(std::string_view secretPart);
// The whole name rule: stand ":" (fixed name | agentCredentials.v3.<64 hex>).
bool isValidSecretName(std::string_view name);
Result<std::string_view> checkSecretName(const SecureString* name);
Result<std::string_view> checkSecretValue(const SecureString* value);

Result<const PointText*> requirePeer(const PointText* peer);
Result<Point64> parsePeerPoint(const PointText& peer);

Result<void> checkNonZeroSharedSecret(const Secret32& secret);

Result<WipedArray<32>> padCoordinate(ByteView value);
Result<Point64> padCoordinates(ByteView x, ByteView y);

Json pointToJson(const Point64& point);

// The body of a secretGet reply: `value` = the stored text (moved in, the
// source wiped), or null when nothing is stored under the name.
Json secretValueBody(std::optional<SecureString> value);

}  // namespace korvane
