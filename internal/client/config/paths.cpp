// File locations: the default configuration path and the files beside it.
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/client/common/fs.h"
#include "internal/client/config/config.h"

namespace burrow::config {

// An unset HOME and an empty one both give an empty string, so callers have one case to test.
std::string HomeDir() {
  const char* home = std::getenv("HOME");
  return home != nullptr ? std::string(home) : std::string();
}

// An empty XDG_CONFIG_HOME counts as unset. With HOME=/home/u the result is
// /home/u/.config/burrow/config.json; without either variable it is relative to the working
// directory.
std::string DefaultPath() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && *xdg != '\0') return JoinPath({xdg, "burrow", "config.json"});
  std::string home = HomeDir();
  if (home.empty()) return "config.json";
  return JoinPath({home, ".config", "burrow", "config.json"});
}

// Everything follows the directory of configPath, so another configuration path also means another
// key and certificate.
Paths ConfigPaths(std::string_view configPath) {
  Paths p;
  p.Config = std::string(configPath);
  p.Dir = DirName(configPath);
  p.Key = JoinPath({p.Dir, "private-key.pem"});
  p.CSR = JoinPath({p.Dir, "csr.pem"});
  p.Cert = JoinPath({p.Dir, "certificate.pem"});
  p.Chain = JoinPath({p.Dir, "chain.pem"});
  p.PID = JoinPath({p.Dir, "burrow.pid"});
  p.Log = JoinPath({p.Dir, "burrow.log"});
  return p;
}

}  // namespace burrow::config
