// The configuration file config.json, its routes and the file locations derived from its path.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "internal/client/common/error.h"

namespace burrow::config {

struct Route {
  std::string Target;         // normalised host:port
  std::string ProxyProtocol;  // "", "v1" or "v2"

  bool operator==(const Route&) const = default;
};

// Owned by one side at a time (the window on its thread, the service under its lock).
struct Config {
  std::string API;
  std::string TunnelID;
  std::string Hostname;
  std::string Token;
  std::string CertificateExpiry;  // RFC 3339
  bool AutoConnect = false;
  std::map<std::string, Route> Routes;  // ascending byte order of names

  bool operator==(const Config&) const = default;

  // Normalises in place; the first failure is returned and the record may be half-normalised.
  Result<void> Normalize();
  // Normalises, then writes the file atomically (directory 0700, file 0600).
  Result<void> Save(const std::string& path);
  Result<void> AddRoute(std::string_view name, std::string_view target, std::string_view proxy);
  bool RemoveRoute(std::string_view name);
  // "https://" + [name + "."] + hostname, or "" without a hostname.
  std::string RouteURL(std::string_view name) const;
};

struct Paths {
  std::string Config;
  std::string Dir;
  std::string Key;
  std::string CSR;
  std::string Cert;
  std::string Chain;
  std::string PID;
  std::string Log;
};

std::string DefaultPath();
Paths ConfigPaths(std::string_view configPath);
// A missing file gives an empty configuration without error.
Result<std::shared_ptr<Config>> Load(const std::string& path);
Result<std::string> NormalizeAPI(std::string_view raw);
// The API URL (or a URL derived from it) as it may be shown: a password in the user information
// becomes "***" ("https://user:***@host/x"); anything else is returned unchanged. The file keeps
// the password; every message, status and label shows this form.
std::string RedactAPI(std::string_view url);
bool ValidRouteName(std::string_view name);
Result<std::string> NormalizeTarget(std::string_view raw);

// Helpers shared with the profile import.

// One lowercase DNS label of 1 to 63 characters: a-z and 0-9, with "-" only inside.
bool IsDNSLabel(std::string_view name);
// A host name as a tunnel's hostname must be: one or more such labels joined by ".", at most
// 253 characters, without a final dot.
bool IsHostname(std::string_view name);
// The file's bytes exactly as written by Save (two-space indentation, final line feed).
std::string Encode(const Config& cfg);
// The user's home directory ($HOME), or "" when it cannot be determined.
std::string HomeDir();

}  // namespace burrow::config
