#pragma once

#include "korvane_protection/system_paths.hpp"
#include "core/json.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace korvane::protection {

inline constexpr std::size_t diagnosticsInputCap = 2049;  // 2048 bytes is the largest request
inline constexpr std::string_view unreadableRequestMessage = "Некорректный запрос диагностики";
inline constexpr std::string_view wrongOperationMessage = "Ожидается secretProtection v1";

// The reply object of one request and whether it is a report (ok).
struct DiagnosticsReply {
    Json object;
    bool ok;
};

// True when `recheck` holds a name equal byte for byte to `first`.
bool sameOwner(const std::optional<std::string>& recheck, const std::string& first);

// Answers the request bytes (already cut at the input cap) for user `uid`.
DiagnosticsReply answerDiagnostics(std::span<const std::uint8_t> input, std::uint32_t uid,
                                   const SystemPaths& paths = systemPaths);

// The program body: reads standard input, answers, writes one reply line to
// `replyFd`, standard output or -1 when standard output was closed at start
// (every write to -1 fails, with EBADF, as one to the closed descriptor
// would). Returns the exit status: 0 after a report, 1 after an error reply
// or when the reply line could not be written (then with one diagnostic line
// on standard error). An exception (an allocation failure among them) ends
// the run with the fixed line {"ok":false,"v":1} and status 1.
int serveDiagnostics(int replyFd);

}  // namespace korvane::protection
