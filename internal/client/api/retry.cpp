/*
 * Turns a failed API response into an error value and helps decide whether and when to repeat the
 * request. parseAPIError builds an APIError from the status, the body and the Retry-After header,
 * and toError wraps it for callers that take the general error type. transient judges by status
 * and repeat mode, and backoff computes the pause, taking a server-given delay in place of its
 * own. The functions share no state apart from a random generator kept per thread.
 */
#include <algorithm>
#include <charconv>
#include <limits>
#include <random>

#include "internal/client/api/request.h"
#include "internal/client/common/format.h"

namespace burrow::api {

std::string APIError::Error() const {
  // The server's words go into statuses and log lines: one line, whatever they hold.
  if (!Tag.empty()) return burrow::format("%s: %s", escapeControl(Tag), escapeControl(Message));
  return burrow::format("api returned HTTP %d: %s", Status, escapeControl(Message));
}

// The text from Error() serves for display, while the payload lets a caller get back to the status
// and the retry delay without parsing that text.
burrow::Error APIError::toError() const { return burrow::Error::withPayload(Error(), *this); }

// The listed statuses may be repeated in either mode. The rest of the 5xx range depends on the
// mode, because a server can fail that way after it has already acted on the request: 502 is
// transient under repeatIdempotent and final otherwise, and 404 is final in both.
bool transient(int status, repeat mode) {
  switch (status) {
    case 429:
    case 503:
    case 521:
    case 522:
    case 523:
    case 525:
      return true;
    default:
      return mode == repeatIdempotent && status >= 500 && status <= 599;
  }
}

namespace {

// Both ends are included, so max itself can come out; max must not be negative. One generator per
// thread means no lock is needed.
std::int64_t uniformDefault(std::int64_t max) {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return std::uniform_int_distribution<std::int64_t>(0, max)(gen);
}

}  // namespace

// The wait doubles per attempt, counted from 0: 250 ms, 500 ms, 1 s, 2 s, 4 s, and maxBackoff from
// attempt 5 on. Half of it is fixed and the other half random, so that clients failing together do
// not come back together. Attempt 2 has a wait of 1 s and thus returns between 500 ms and 1 s.
std::chrono::nanoseconds backoff(int attempt, std::chrono::nanoseconds retryAfter,
                                 const UniformFn& uniform) {
  // A delay asked for by the server is used without jitter but still capped. Zero or a negative
  // value counts as no request.
  if (retryAfter > std::chrono::nanoseconds::zero()) return std::min(retryAfter, maxBackoff);
  std::chrono::nanoseconds wait = maxBackoff;
  // 250 ms << 5 is 8 s; larger shifts would only be capped (or overflow).
  if (attempt >= 0 && attempt < 5) wait = std::chrono::milliseconds(250) * (1 << attempt);
  // A negative attempt is treated like attempt 0 and never reaches the shift, where it would be
  // undefined.
  if (attempt < 0) wait = std::chrono::milliseconds(250);
  std::int64_t half = wait.count() / 2;
  std::int64_t extra = uniform ? uniform(half) : uniformDefault(half);
  // The clamp holds a caller's uniform function to its range: a result of -5 counts as 0, and one
  // above half counts as half.
  return std::chrono::nanoseconds(half + std::clamp<std::int64_t>(extra, 0, half));
}

// The views point at string literals and stay valid for good. A status without an entry, such as
// 521, gives an empty view, and parseAPIError then leaves the message empty.
std::string_view reasonPhrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "";
  }
}

namespace {

// The result is a view into s and lives no longer than the text behind it.
std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view space = " \t\n\v\f\r";
  auto first = s.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  auto last = s.find_last_not_of(space);
  return s.substr(first, last - first + 1);
}

// A plain decimal integer with one optional sign; anything else (an HTTP date) is not.
std::optional<std::int64_t> parseSeconds(std::string_view s) {
  // digits is used just to check the first character after the sign. s keeps a minus, which
  // from_chars reads itself, but loses a plus, which from_chars rejects.
  std::string_view digits = s;
  if (s.starts_with('+')) {
    s.remove_prefix(1);
    digits = s;
  } else if (s.starts_with('-')) {
    digits.remove_prefix(1);
  }
  // Without this check "+-5" would pass, since from_chars would see "-5" once the plus is gone.
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Values beyond 64 bits and trailing characters are both refused, so "3s" gives nothing rather
  // than 3.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

APIError parseAPIError(int status, std::string_view body,
                       std::optional<std::string_view> retryAfter) {
  APIError e;
  e.Status = status;
  if (auto fields = decodeErrorBody(body)) {
    e.Tag = std::move(fields->first);
    e.Message = std::move(fields->second);
  }
  // Covers a body that did not decode as well as one that decoded with an empty message. The
  // reason phrase comes last, for a blank body.
  if (e.Message.empty()) e.Message = std::string(trimSpace(body));
  if (e.Message.empty()) e.Message = std::string(reasonPhrase(status));
  // Clipping follows the fallbacks, so a raw body used as the message is bounded too.
  e.Message = clipText(e.Message, maxErrorMessageBytes);
  e.Tag = clipText(e.Tag, maxErrorTagBytes);
  if (retryAfter) {
    if (auto secs = parseSeconds(*retryAfter)) {
      // The limit is 9223372036, the most whole seconds whose nanosecond count fits in 64 bits; a
      // larger header value would overflow on conversion. Negative values pass through, and
      // backoff ignores them.
      constexpr std::int64_t limit = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
      std::int64_t clamped = std::clamp(*secs, -limit, limit);
      e.RetryAfter = std::chrono::seconds(clamped);
    }
  }
  return e;
}

}  // namespace burrow::api
