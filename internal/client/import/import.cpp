// Import of a portalwire profile: every file is read and checked before anything is written.
#include <sys/stat.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/client/common/format.h"
#include "internal/client/common/fs.h"
#include "internal/client/common/strings.h"
#include "internal/client/identity/identity.h"
#include "internal/client/import/import.h"

namespace burrow::importer {
namespace {

// The parts of portalwire's tunnel.json that the import takes.
struct officialTunnel {
  std::string ID;
  std::string Hostname;
  std::string CertificateExpiry;
};

// Keys match without regard to case, null leaves a field empty, other keys are ignored.
Result<officialTunnel> decodeTunnel(std::string_view text) {
  boost::system::error_code ec;
  boost::json::value doc = boost::json::parse(text, ec);
  if (ec) return fail(Error::fromErrorCode(ec));
  officialTunnel t;
  if (doc.is_null()) return t;
  const boost::json::object* obj = doc.if_object();
  if (obj == nullptr) return fail("cannot unmarshal a non-object into the tunnel record");
  for (const auto& member : *obj) {
    std::string key = LowerASCII(std::string_view(member.key().data(), member.key().size()));
    std::string* field = key == "id"                  ? &t.ID
                         : key == "hostname"          ? &t.Hostname
                         : key == "certificateexpiry" ? &t.CertificateExpiry
                                                      : nullptr;
    if (field == nullptr || member.value().is_null()) continue;
    const boost::json::string* s = member.value().if_string();
    if (s == nullptr) {
      return fail(format("cannot unmarshal a non-string into field %s",
                         std::string_view(member.key().data(), member.key().size())));
    }
    field->assign(s->data(), s->size());
  }
  return t;
}

}  // namespace

std::string xdgDir(std::string_view variable, std::string_view fallback,
                   std::initializer_list<std::string_view> segments) {
  std::string base;
  const char* value = std::getenv(std::string(variable).c_str());
  if (value != nullptr && *value != '\0') {
    base = value;
  } else {
    std::string home = config::HomeDir();
    base = home.empty() ? std::string(".") : JoinPath({home, fallback});
  }
  std::string path = JoinPath({base});
  for (std::string_view seg : segments) path = JoinPath({path, seg});
  return path;
}

Result<ImportResult> Import(const ImportOptions& opts) {
  const std::string profile = opts.Profile.empty() ? std::string("default") : opts.Profile;
  if (!config::IsDNSLabel(profile)) return fail(errorf("invalid profile name %q", profile));

  if (opts.API.empty()) return fail("--api is required");
  auto api = config::NormalizeAPI(opts.API);
  if (!api) return fail(api.error());

  const std::string configPath = opts.ConfigPath.empty() ? config::DefaultPath() : opts.ConfigPath;
  struct stat st {};
  if (!opts.Force && ::stat(configPath.c_str(), &st) == 0) {
    return fail(errorf("%s already exists; use --force to overwrite", configPath));
  }

  const std::string source = xdgDir("XDG_DATA_HOME", ".local/share", {"portalwire", profile});
  const std::string officialConfigDir = xdgDir("XDG_CONFIG_HOME", ".config", {"portalwire"});
  const std::string routeFile = JoinPath({officialConfigDir, profile + ".toml"});

  auto tunnelText = ReadFile(JoinPath({source, "tunnel.json"}));
  if (!tunnelText) return fail(errorf("official tunnel.json: %w", tunnelText.error()));
  auto tunnel = decodeTunnel(*tunnelText);
  if (!tunnel) return fail(errorf("official tunnel.json: %w", tunnel.error()));
  if (tunnel->ID.empty() || tunnel->Hostname.empty()) {
    return fail("official tunnel.json has no id/hostname");
  }
  // The hostname goes into the CSR, the certificate check and every route's URL.
  if (!config::IsHostname(tunnel->Hostname)) {
    return fail(errorf("official tunnel.json: invalid hostname %q", tunnel->Hostname));
  }

  auto token = ReadFile(JoinPath({source, "token"}));
  if (!token) return fail(errorf("official token: %w", token.error()));

  auto keyPEM = ReadFile(JoinPath({source, "private-key.pem"}));
  if (!keyPEM) return fail(errorf("official private key: %w", keyPEM.error()));
  auto key = identity::parseKey(*keyPEM);
  if (!key) return fail(errorf("official private key: %w", key.error()));

  auto certPEM = ReadFile(JoinPath({source, "certificate.pem"}));
  if (!certPEM) return fail(errorf("official certificate: %w", certPEM.error()));

  auto chainPEM = ReadFile(JoinPath({source, "chain.pem"}));
  if (!chainPEM) {
    if (!IsNotExist(chainPEM.error())) {
      return fail(errorf("official chain: %w", chainPEM.error()));
    }
    chainPEM = std::string();
  }

  // A request that cannot be made for this key and hostname must fail the import before any
  // file is replaced.
  auto csrPEM = identity::generateCSR(key->get(), tunnel->Hostname);
  if (!csrPEM) return fail(errorf("local CSR: %w", csrPEM.error()));

  config::Config cfg;
  cfg.API = std::move(*api);
  cfg.TunnelID = tunnel->ID;
  cfg.Hostname = tunnel->Hostname;
  cfg.Token = std::string(TrimSpace(*token));
  cfg.CertificateExpiry = tunnel->CertificateExpiry;

  auto routes = readOfficialRoutes(routeFile);
  if (!routes) return fail(routes.error());
  for (const auto& [name, route] : *routes) {
    if (auto r = cfg.AddRoute(name, route.Target, route.ProxyProtocol); !r) return fail(r.error());
  }
  if (cfg.Token.empty()) return fail("official token file is empty");
  // Save normalises again; a record it would refuse must not get as far as the copies.
  if (auto r = cfg.Normalize(); !r) return fail(r.error());

  // Everything has been read and checked: only now is the configuration directory touched.
  const config::Paths paths = config::ConfigPaths(configPath);
  if (auto r = MkdirAll(paths.Dir, 0700); !r) return fail(r.error());
  if (::chmod(paths.Dir.c_str(), 0700) != 0) {
    return fail(Error::fromErrno("chmod", paths.Dir, errno));
  }
  if (auto old = ReadFile(paths.CSR); !old && !IsNotExist(old.error())) {
    return fail(errorf("local CSR: %w", old.error()));
  }
  // The new identity replaces the old one whole or not at all: a key beside another tunnel's
  // certificate, or a configuration beside another tunnel's key, would not serve. config.json,
  // which the window and a running service watch, comes last.
  FileSet files;
  Result<void> r = files.Stage(paths.Key, *keyPEM, 0600, ".burrow-");
  if (r) r = files.Stage(paths.Cert, *certPEM, 0644, ".burrow-");
  if (r) r = files.Stage(paths.Chain, *chainPEM, 0644, ".burrow-");
  if (r) r = files.Stage(paths.CSR, *csrPEM, 0600, ".burrow-");
  if (r) r = files.Stage(configPath, config::Encode(cfg), 0600, ".config-");
  if (r) r = files.Commit();
  if (!r) return fail(r.error());

  ImportResult result;
  result.TunnelID = cfg.TunnelID;
  result.Hostname = cfg.Hostname;
  for (const auto& [name, route] : cfg.Routes) result.Routes.push_back(name);
  result.ConfigPath = configPath;
  result.Source = source;
  return result;
}

}  // namespace burrow::importer
