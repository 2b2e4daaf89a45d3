// The command line of burrow-desktop: one boolean flag, autostart, read the way Go's flag
// package reads it (-autostart, --autostart, =true/=false; parsing stops at the first argument
// that is not a flag or after "--").
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace burrow::desktop {

struct Flags {
  bool autostart = false;
};

// What main does after parsing: run the program, or print and exit.
struct ParsedFlags {
  bool run = true;
  Flags flags;
  int exitCode = 0;
  std::string out;  // for standard output (help asked for)
  std::string err;  // for standard error (a bad command line)
};

// "Usage of NAME:" and one entry per flag, as Go's flag package prints it.
std::string Usage(std::string_view program);

// args are the arguments after the program name.
ParsedFlags ParseFlags(std::string_view program, std::span<const std::string_view> args);

}  // namespace burrow::desktop
