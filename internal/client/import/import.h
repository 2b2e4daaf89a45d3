// Import of a portalwire profile (the official client's tunnel, key, certificate and routes)
// into this program's configuration.
#pragma once

#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/client/common/error.h"
#include "internal/client/config/config.h"

namespace burrow::importer {

struct ImportOptions {
  std::string Profile;     // empty means "default"
  std::string API;         // required
  std::string ConfigPath;  // empty means config::DefaultPath()
  bool Force = false;      // allow replacing an existing configuration file
};

struct ImportResult {
  std::string TunnelID;
  std::string Hostname;
  std::vector<std::string> Routes;  // names in the written configuration
  std::string ConfigPath;
  std::string Source;  // the profile directory that was read
};

// Reads and validates the whole profile first; only then replaces the key, certificate, chain,
// CSR and config.json together (FileSet), so a failed import leaves the current
// configuration and its files as they were.
Result<ImportResult> Import(const ImportOptions& opts);

// The variable's value when set and not empty, else $HOME joined with fallback (or "." without
// a home directory), joined with segments and cleaned.
std::string xdgDir(std::string_view variable, std::string_view fallback,
                   std::initializer_list<std::string_view> segments);

// The routes section of a portalwire route file; a missing file gives an empty map.
Result<std::map<std::string, config::Route>> readOfficialRoutes(const std::string& path);

// A double-quoted target or an inline table {target = "...", proxy_protocol = "..."}.
Result<config::Route> parseRouteValue(std::string_view value);

// A quoted string in double quotes (with escapes), back quotes, or one character in single
// quotes; anything else fails with "invalid syntax".
Result<std::string> unquote(std::string_view s);

}  // namespace burrow::importer
