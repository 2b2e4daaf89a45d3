// RFC 3339 time stamps (files and the wire) and local-time text (log lines, the window).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "internal/client/common/error.h"

namespace burrow {

using Time = std::chrono::system_clock::time_point;

// Parses "2026-01-02T15:04:05Z", "...05.123+02:00" and the like; rejects anything else.
Result<Time> parseRFC3339(std::string_view text);

// UTC with whole seconds: "2026-01-02T15:04:05Z".
std::string formatRFC3339(Time t);

// strftime-style text in the local time zone, e.g. formatLocal(t, "%Y/%m/%d %H:%M:%S").
std::string formatLocal(Time t, const char* pattern);

}  // namespace burrow
