#include "protocol/fields.hpp"

#include "core/b64url.hpp"
#include "crypto/libcrypto_owners.hpp"

#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <algorithm>
#include <string>

namespace korvane {
namespace {

// Length and alphabet rules of a base64url field; yields the decoded bytes.
Result<SecureBytes> decodeField(std::string_view text, std::string_view key) {
    if (text.empty() || text.size() > maxFieldText) {
        return fail(code::badRequest,
                    fillTemplate("{}: пустое или длиннее {} символов", {key, std::to_string(maxFieldText)}));
    }
    auto bytes = decodeB64url(text);
    if (!bytes) return notBase64url(key);
    return std::move(*bytes);
}

// Whether 0x04 || X || Y is a point of P-256: both coordinates reduced
// modulo p and the curve equation satisfied.
bool isP256Point(const Point64& point) {
    EcGroupPtr group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
    if (!group) return false;
    EcPointPtr ecPoint(EC_POINT_new(group.get()));
    if (!ecPoint) return false;
    WipedArray<65> encoded;
    encoded.bytes[0] = 0x04;
    std::copy_n(point.data(), 64, encoded.data() + 1);
    // The decoder refuses coordinates >= p and points off the curve.
    return EC_POINT_oct2point(group.get(), ecPoint.get(), encoded.data(), encoded.size(), nullptr) == 1;
}

}  // namespace

Result<SecureBytes> requireKeyField(const SecureString* field, std::string_view key) {
    if (field == nullptr) return missingField(key);
    return decodeField(std::string_view(field->data(), field->size()), key);
}

Result<const PointText*> requirePeer(const PointText* peer) {
    if (peer == nullptr) return missingField("peer");
    return peer;
}

Result<Point64> parsePeerPoint(const PointText& peer) {
    auto x = decodeField(std::string_view(peer.x.data(), peer.x.size()), "peer.x");
    if (!x) return std::unexpected(x.error());
    auto y = decodeField(std::string_view(peer.y.data(), peer.y.size()), "peer.y");
    if (!y) return std::unexpected(y.error());
    auto point = peerCoordinates(*x, *y);
    if (!point) return std::unexpected(point.error());
    if (!isP256Point(*point)) return peerNotOnCurve();
    return point;
}

}  // namespace korvane
