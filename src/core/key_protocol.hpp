#pragma once

// What the two key helpers, korvane-tpm and korvane-se, share of the request
// path of protocol version 1 beyond the record itself: the selection of the
// operation, the texts of the request faults, the field checks that need no
// cryptography library and the JSON form of a public point.

#include "core/envelope.hpp"
#include "core/helper_error.hpp"
#include "core/json.hpp"
#include "core/request_record.hpp"
#include "core/secrets.hpp"
#include "core/secure.hpp"

#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace korvane {

// One handler for each operation of the protocol.
template <typename Handler>
struct OperationHandlers {
    Handler status;
    Handler generate;
    Handler publicKeys;  // the operation "public"
    Handler sign;
    Handler ecdh;
    Handler destroy;
    Handler secretGet;
    Handler secretSet;
    Handler secretDelete;
};

// BAD_REQUEST "запрос не JSON протокола v1": the input is no request record.
std::unexpected<HelperError> unreadableRequest();
// BAD_REQUEST "версия протокола {version} не поддерживается, нужна 1".
std::unexpected<HelperError> unsupportedVersion(std::string_view version);
// BAD_REQUEST "неизвестная операция {op}".
std::unexpected<HelperError> unknownOperation(std::string_view op);
// BAD_REQUEST "нет поля {key}".
std::unexpected<HelperError> missingField(std::string_view key);
// BAD_REQUEST "{field}: не base64url".
std::unexpected<HelperError> notBase64url(std::string_view field);

// Checks the version, then picks the handler of the operation named `op`,
// compared exactly with the operation names in the order of
// OperationHandlers.
template <typename Handler, std::integral Version>
Result<Handler> selectOperation(const OperationHandlers<Handler>& handlers, Version version, std::string_view op) {
    if (!std::cmp_equal(version, protocolVersion)) return unsupportedVersion(std::to_string(version));
    using Member = Handler OperationHandlers<Handler>::*;
    const std::pair<std::string_view, Member> named[] = {
        {"status", &OperationHandlers<Handler>::status},
        {"generate", &OperationHandlers<Handler>::generate},
        {"public", &OperationHandlers<Handler>::publicKeys},
        {"sign", &OperationHandlers<Handler>::sign},
        {"ecdh", &OperationHandlers<Handler>::ecdh},
        {"destroy", &OperationHandlers<Handler>::destroy},
        {"secretGet", &OperationHandlers<Handler>::secretGet},
        {"secretSet", &OperationHandlers<Handler>::secretSet},
        {"secretDelete", &OperationHandlers<Handler>::secretDelete},
    };
    for (const auto& [name, member] : named)
        if (name == op) return handlers.*member;
    return unknownOperation(op);
}

// The `name` field: present and a valid secret name (isValidSecretName).
// Otherwise BAD_REQUEST "нет поля name", or the name message listing
// `listedNames` in their order (secretNameMessage).
Result<std::string_view> checkSecretName(const SecureString* name,
                                         std::span<const std::string_view> listedNames = fixedSecretNames);
// The `value` field: present, 1 to maxSecretValue bytes. Otherwise
// BAD_REQUEST "нет поля value" or "value: пустое или длиннее 16384 байт".
Result<std::string_view> checkSecretValue(const SecureString* value);

// The peer point of `ecdh` from its decoded coordinates, X then Y;
// BAD_REQUEST "peer: координаты P-256 должны быть по 32 байта" unless each
// has 32 bytes.
Result<Point64> peerCoordinates(std::span<const std::uint8_t> x, std::span<const std::uint8_t> y);
// BAD_REQUEST "peer: точка не на кривой P-256".
std::unexpected<HelperError> peerNotOnCurve();

// A public point in a reply: {"x": base64url of X, "y": base64url of Y}.
Json pointToJson(std::span<const std::uint8_t, 64> point);

}  // namespace korvane
