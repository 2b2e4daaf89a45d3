// Message formatting with the verbs the system's messages are written in:
// %s text, %d decimal, %v default text form (an error's message, a duration's compact text),
// %q quoted text, %w an error's message (errorf keeps it as the cause), %% a percent sign.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "internal/client/common/error.h"

namespace burrow {

using Duration = std::chrono::nanoseconds;

// Double-quoted with backslash escapes; printable UTF-8 stays as it is.
std::string quote(std::string_view s);

// Outside text (a server's message, a file's contents) made safe for one log line or status: the
// same escapes as quote (\n, \r, \t, \xHH for other control bytes and invalid UTF-8, \uHHHH for
// unprintable characters beyond ASCII), a backslash doubled so that every escape reads one way,
// printable UTF-8 and double quotes kept, and no quotes around it.
std::string escapeControl(std::string_view s);

// Compact duration text, largest unit first: 15s, 2.5s, 1m30s, 2h0m0s, 500ms, 1.5µs, 0s.
std::string formatDuration(Duration d);

namespace detail {

struct FormatArg {
  std::variant<std::string_view, std::int64_t, std::uint64_t, double, bool, const Error*, Duration>
      value;
};

template <class T>
FormatArg toFormatArg(const T& v) {
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, Error>) {
    return {&v};
  } else if constexpr (std::is_same_v<D, bool>) {
    return {v};
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    return {static_cast<std::int64_t>(v)};
  } else if constexpr (std::is_integral_v<D>) {
    return {static_cast<std::uint64_t>(v)};
  } else if constexpr (std::is_floating_point_v<D>) {
    return {static_cast<double>(v)};
  } else if constexpr (requires { std::chrono::duration_cast<Duration>(v); }) {
    return {std::chrono::duration_cast<Duration>(v)};
  } else {
    return {std::string_view(v)};
  }
}

std::string formatArgs(std::string_view fmt, const std::vector<FormatArg>& args,
                       const Error** wrapped);

}  // namespace detail

template <class... Args>
std::string format(std::string_view fmt, const Args&... args) {
  return detail::formatArgs(fmt, {detail::toFormatArg(args)...}, nullptr);
}

// An error whose text is the formatted message; the %w argument (if any) becomes its cause.
template <class... Args>
Error errorf(std::string_view fmt, const Args&... args) {
  const Error* wrapped = nullptr;
  std::string text = detail::formatArgs(fmt, {detail::toFormatArg(args)...}, &wrapped);
  if (wrapped != nullptr) return Error::withCause(std::move(text), *wrapped);
  return Error(std::move(text));
}

}  // namespace burrow
