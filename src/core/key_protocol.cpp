/*
 * Builds the BAD_REQUEST results that the key helpers share and checks their name, value and peer
 * fields. Each check returns either the checked value or a HelperError that is passed up unchanged
 * to the reply. The version in the message texts comes from protocolVersion rather than a fixed
 * digit. The peer and reply helpers convert between a 64-byte X-then-Y buffer and two 32-byte
 * coordinates.
 */
#include "core/key_protocol.hpp"

#include "core/b64url.hpp"

#include <algorithm>

namespace korvane {

std::unexpected<HelperError> unreadableRequest() {
    return fail(code::badRequest, fillTemplate("запрос не JSON протокола v{}", {std::to_string(protocolVersion)}));
}

std::unexpected<HelperError> unsupportedVersion(std::string_view version) {
    return fail(code::badRequest, fillTemplate("версия протокола {} не поддерживается, нужна {}",
                                               {version, std::to_string(protocolVersion)}));
}

std::unexpected<HelperError> unknownOperation(std::string_view op) {
    return fail(code::badRequest, fillTemplate("неизвестная операция {}", {op}));
}

std::unexpected<HelperError> missingField(std::string_view key) {
    return fail(code::badRequest, fillTemplate("нет поля {}", {key}));
}

std::unexpected<HelperError> notBase64url(std::string_view field) {
    return fail(code::badRequest, fillTemplate("{}: не base64url", {field}));
}

// The returned view points into *name, so it is valid only while the string it was checked from
// lives.
Result<std::string_view> checkSecretName(const SecureString* name, std::span<const std::string_view> listedNames) {
    if (name == nullptr) return missingField("name");
    const std::string_view text(name->data(), name->size());
    if (!isValidSecretName(text)) return fail(code::badRequest, secretNameMessage(listedNames));
    return text;
}

Result<std::string_view> checkSecretValue(const SecureString* value) {
    if (value == nullptr) return missingField("value");
    // Size is counted in bytes, not characters: an empty value and one of maxSecretValue + 1 bytes
    // both fail, while exactly maxSecretValue bytes pass.
    if (value->empty() || value->size() > maxSecretValue) {
        return fail(code::badRequest,
                    fillTemplate("value: пустое или длиннее {} байт", {std::to_string(maxSecretValue)}));
    }
    return std::string_view(value->data(), value->size());
}

Result<Point64> peerCoordinates(std::span<const std::uint8_t> x, std::span<const std::uint8_t> y) {
    if (x.size() != 32 || y.size() != 32)
        return fail(code::badRequest, "peer: координаты P-256 должны быть по 32 байта");
    // Point64 holds X in bytes 0 to 31 and Y in bytes 32 to 63, the layout that pointToJson splits
    // again.
    Point64 point;
    std::ranges::copy(x, point.data());
    std::ranges::copy(y, point.data() + 32);
    return point;
}

std::unexpected<HelperError> peerNotOnCurve() { return fail(code::badRequest, "peer: точка не на кривой P-256"); }

Json pointToJson(std::span<const std::uint8_t, 64> point) {
    Json object = Json::object();
    object["x"] = encodeB64url(point.first<32>());
    object["y"] = encodeB64url(point.last<32>());
    return object;
}

}  // namespace korvane
