#pragma once

#include "core/key_protocol.hpp"
#include "core/record_reader.hpp"
#include "core/secrets.hpp"

#include <string_view>

namespace korvane {

inline constexpr std::size_t maxFieldText = 4096;     // key blobs, data, coordinates

// A key-blob or data field: present, 1..4096 bytes, strict base64url.
Result<SecureBytes> requireKeyField(const SecureString* field, std::string_view key);

Result<const PointText*> requirePeer(const PointText* peer);
// Both coordinates decoded like a key field, 32 bytes each, and a point of P-256.
Result<Point64> parsePeerPoint(const PointText& peer);

}  // namespace korvane
