/*
 * Expands a format string over arguments that format and errorf have already turned into variants.
 * One left-to-right pass copies plain text and lets each verb except %% take the next argument, if
 * one is left. The variants may hold views and pointers into the caller's values, which must stay
 * alive during the call.
 */
#include "internal/client/common/format.h"

#include <cstdio>

namespace burrow {
namespace detail {

namespace {

// The argument's type alone decides the text, so %d given a string prints that string.
std::string defaultText(const FormatArg& a) {
  struct Visitor {
    std::string operator()(std::string_view s) const { return std::string(s); }
    std::string operator()(std::int64_t v) const { return std::to_string(v); }
    std::string operator()(std::uint64_t v) const { return std::to_string(v); }
    std::string operator()(double v) const {
      char buf[64];
      // %g keeps six significant digits: 1234567.0 gives 1.23457e+06.
      std::snprintf(buf, sizeof buf, "%g", v);
      return buf;
    }
    std::string operator()(bool v) const { return v ? "true" : "false"; }
    std::string operator()(const Error* e) const { return e->message(); }
    std::string operator()(Duration d) const { return formatDuration(d); }
  };
  return std::visit(Visitor{}, a.value);
}

}  // namespace

std::string formatArgs(std::string_view fmt, const std::vector<FormatArg>& args,
                       const Error** wrapped) {
  std::string out;
  out.reserve(fmt.size() + 32);
  std::size_t next = 0;
  for (std::size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    // A lone % at the very end has no verb and is copied as it is.
    if (c != '%' || i + 1 == fmt.size()) {
      out += c;
      continue;
    }
    char verb = fmt[++i];
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const FormatArg& a = args[next++];
    switch (verb) {
      case 'q':
        out += quote(defaultText(a));
        break;
      case 'w':
        if (const auto* e = std::get_if<const Error*>(&a.value)) {
          // Only the first %w given an Error sets the cause; later ones just add their text.
          if (wrapped != nullptr && *wrapped == nullptr) *wrapped = *e;
        }
        out += defaultText(a);
        break;
      default:  // s, d, v
        out += defaultText(a);
        break;
    }
  }
  return out;
}

}  // namespace detail
}  // namespace burrow
