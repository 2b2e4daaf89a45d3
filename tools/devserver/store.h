// Tunnels, their tokens (kept as SHA-256 digests) and certificates, persisted in the data
// directory as tunnels.json so that a restart keeps them.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "internal/client/common/error.h"

namespace devserver {

struct CertificateRecord {
  std::string id;
  std::string type;  // empty: nothing bound yet; "issuing", "ready" or "failed"
  std::string certificate;
  std::string chain;
  std::string expiry;
  std::string reason;
  std::string csr;
  // Not persisted: polls that still answer "issuing", and the reason a pending issuance fails with.
  int pollsLeft = 0;
  std::string failReason;
};

struct Tunnel {
  std::string id;
  std::string hostname;
  std::string tokenHash;
  CertificateRecord cert;
};

class Store {
 public:
  // Reads dir/tunnels.json when it exists.
  burrow::Result<void> load(const std::string& dir);
  burrow::Result<void> save() const;

  // A new tunnel with a random id, a random label under domain and a fresh token (returned).
  std::pair<Tunnel*, std::string> create(std::string_view domain);
  Tunnel* find(std::string_view id);
  // The tunnel whose hostname is name or name's parent (one label more).
  Tunnel* findByServerName(std::string_view name);
  bool remove(std::string_view id);
  bool tokenMatches(const Tunnel& t, std::string_view token) const;
  std::size_t size() const { return tunnels_.size(); }

 private:
  std::string path_;
  std::map<std::string, Tunnel, std::less<>> tunnels_;
  std::map<std::string, std::string, std::less<>> byHostname_;
};

// Lower-case hex of n random bytes from the system's secure source.
std::string randomHex(std::size_t n);
std::string sha256Hex(std::string_view data);

}  // namespace devserver
