// The two base64url decoders: the strict one of the Linux requests and the
// lenient one of korvane-se (both alphabets, padding optional).
//  - Any bytes encode to a text that both decoders read back to the bytes.
//  - A text the strict decoder accepts re-encodes to itself, and the lenient
//    decoder reads the same bytes from it.
//  - A text the lenient decoder accepts re-encodes to the same text with the
//    URL-safe alphabet and no padding, up to the unused bits of its last
//    character; where those are zero, to exactly that text.

#include "fuzz_require.hpp"
#include "Service.hpp"
#include "core/b64url.hpp"

#include <cstdlib>
#include <string>

using korvane::fuzz::require;

namespace {

bool same(const korvane::SecureBytes& a, std::span<const std::uint8_t> b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace korvane;
    const std::span<const std::uint8_t> bytes(data, size);
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const SecureString encoded = encodeB64url(bytes);
    const std::string_view encodedView(encoded.data(), encoded.size());
    const auto strictBack = decodeB64url(encodedView);
    require(strictBack && same(*strictBack, bytes));
    const auto lenientBack = se::fromB64url(encodedView, "x");
    require(lenientBack && same(*lenientBack, bytes));

    const auto strict = decodeB64url(text);
    if (strict) {
        require(encodeB64url(*strict) == SecureString(text));
        const auto lenient = se::fromB64url(text, "x");
        require(lenient && *lenient == *strict);
    }

    const auto lenient = se::fromB64url(text, "data");
    if (!lenient) {
        require(lenient.error().code == code::badRequest && lenient.error().message == "data: не base64url");
        return 0;
    }
    std::string normal;
    for (char c : text) {
        if (c == '=') continue;
        normal += c == '+' ? '-' : c == '/' ? '_' : c;
    }
    require(normal.size() % 4 != 1);
    require(lenient->size() == normal.size() * 6 / 8);
    const SecureString again = encodeB64url(*lenient);
    require(again.size() == normal.size());
    if (!normal.empty()) {
        require(std::string_view(again.data(), again.size() - 1) ==
                std::string_view(normal).substr(0, normal.size() - 1));
    }
    if (decodeB64url(normal)) require(std::string_view(again.data(), again.size()) == normal);
    const auto reread = se::fromB64url(std::string_view(again.data(), again.size()), "data");
    require(reread && *reread == *lenient);
    return 0;
}
