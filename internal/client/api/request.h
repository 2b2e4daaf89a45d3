// The pieces of the request routine, kept apart from the operations so they can be tested one
// by one: retry rules, back-off, error answers, answer decoding and path escaping.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/client/api/api.h"
#include "internal/client/common/error.h"

namespace burrow::api {

// Whether a request may be sent again after a failure that leaves open whether the server
// acted on it.
enum repeat : int {
  repeatIdempotent = 0,  // sent again whatever happened
  repeatOnce = 1,  // never after a transport failure; only after statuses the origin did not act on
};

inline constexpr int maxAttempts = 7;
inline constexpr std::size_t maxAnswerBytes = 1 << 20;
inline constexpr std::chrono::nanoseconds maxBackoff = std::chrono::seconds(8);
// How much of an error answer's message and tag is kept: they end up in statuses and log lines.
inline constexpr std::size_t maxErrorMessageBytes = 300;
inline constexpr std::size_t maxErrorTagBytes = 100;

// Whether a non-success status may be retried in the given mode.
bool transient(int status, repeat mode);

// A uniformly random count in [0, max]; the default draws from a per-thread generator.
using UniformFn = std::function<std::int64_t(std::int64_t max)>;

// The wait before the attempt after `attempt` (counted from 0). A positive retryAfter is used
// as it is, capped at 8 s; otherwise 250 ms doubling per attempt, capped at 8 s, of which the
// upper half is random.
std::chrono::nanoseconds backoff(int attempt, std::chrono::nanoseconds retryAfter,
                                 const UniformFn& uniform = {});

// The standard reason phrase of a status code, or "" for codes without one.
std::string_view reasonPhrase(int status);

// The APIError of a non-success answer; retryAfter is the Retry-After header when present.
APIError parseAPIError(int status, std::string_view body,
                       std::optional<std::string_view> retryAfter);

// Answer decoders. Keys match without regard to case, unknown keys are ignored, absent keys and
// null values stay empty. The errors carry no operation prefix.
Result<TunnelInfo> decodeTunnel(std::string_view body);
Result<CreatedTunnel> decodeCreateAnswer(std::string_view body);
Result<CertificateInfo> decodeCertificate(std::string_view body);
// The error body's "_tag" and "message"; nothing when the body is not such a JSON object.
std::optional<std::pair<std::string, std::string>> decodeErrorBody(std::string_view body);

// s when it has at most max bytes, else its first max bytes or fewer, cut before a UTF-8
// sequence, followed by "…".
std::string clipText(std::string_view s, std::size_t max);

// id percent-encoded as one path segment: "/", "?", "%", spaces and other reserved bytes are
// escaped.
std::string escapeSegment(std::string_view id);

}  // namespace burrow::api
