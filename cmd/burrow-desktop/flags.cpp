#include "cmd/burrow-desktop/flags.h"

#include <optional>

#include "internal/client/common/format.h"

namespace burrow::desktop {

namespace {

// The spellings Go's strconv.ParseBool accepts.
std::optional<bool> parseBool(std::string_view v) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"})
    if (v == t) return true;
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"})
    if (v == f) return false;
  return std::nullopt;
}

ParsedFlags failure(std::string_view program, std::string message) {
  ParsedFlags r;
  r.run = false;
  r.exitCode = 2;
  r.err = message + "\n" + Usage(program);
  return r;
}

}  // namespace

std::string Usage(std::string_view program) {
  auto slash = program.rfind('/');
  if (slash != std::string_view::npos) program.remove_prefix(slash + 1);
  if (program.empty()) program = "burrow-desktop";
  return format(
      "Usage of %s:\n  -autostart\n    \tstart the tunnel service when the app launches\n",
      program);
}

ParsedFlags ParseFlags(std::string_view program, std::span<const std::string_view> args) {
  ParsedFlags r;
  for (std::string_view arg : args) {
    if (arg.size() < 2 || arg[0] != '-') break;  // the first non-flag ends the flags
    std::string_view name = arg.substr(1);
    if (name[0] == '-') {
      name.remove_prefix(1);
      if (name.empty()) break;  // "--" ends the flags
    }
    if (name.empty() || name[0] == '-' || name[0] == '=')
      return failure(program, format("bad flag syntax: %s", arg));
    std::optional<std::string_view> value;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "autostart") {
      if (!value) {
        r.flags.autostart = true;
        continue;
      }
      auto b = parseBool(*value);
      if (!b)
        return failure(program,
                       format("invalid boolean value %q for -%s: parse error", *value, name));
      r.flags.autostart = *b;
      continue;
    }
    if (name == "h" || name == "help") {
      r.run = false;
      r.exitCode = 0;
      r.out = Usage(program);
      return r;
    }
    return failure(program, format("flag provided but not defined: -%s", name));
  }
  return r;
}

}  // namespace burrow::desktop
