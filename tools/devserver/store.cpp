/*
 * Keeps the tunnels in two maps, one from id to tunnel and one from hostname to id, and mirrors
 * them to a JSON file. load() has to run first, since it sets the path that save() writes to.
 * create() and remove() change both maps together but leave the file alone, so a change outlasts a
 * restart only once save() has run. Tokens are kept only as a hash of their text: create() hands
 * out the plain token once, and tokenMatches() hashes what it is given and compares.
 */
#include "tools/devserver/store.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <boost/json.hpp>
#include <filesystem>

#include "internal/client/common/format.h"
#include "tools/devserver/ca.h"

namespace devserver {

namespace json = boost::json;

// Returns 2n digits, the high half of each byte first: byte 0xa7 becomes "a7".
std::string randomHex(std::size_t n) {
  std::string raw(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(n)) != 1) {
    std::abort();  // no secure randomness: nothing sensible can be issued
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::string sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(digits[md[i] >> 4]);
    out.push_back(digits[md[i] & 15]);
  }
  return out;
}

namespace {

// A DNS label of lower-case letters and digits that starts with a letter.
std::string randomLabel() {
  static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  // Ten random bytes as 20 hex digits, read back in pairs, give ten characters. Byte 0x1b (27)
  // becomes 'b' in first place (27 % 26 = 1) and '1' anywhere else (index 27).
  std::string hex = randomHex(10);
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    unsigned v = static_cast<unsigned>(std::stoul(hex.substr(i, 2), nullptr, 16));
    out.push_back(i == 0 ? alphabet[v % 26] : alphabet[v % 36]);
  }
  return out;
}

std::string str(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_string()) return {};
  return std::string(it->value().get_string());
}

}  // namespace

burrow::Result<void> Store::load(const std::string& dir) {
  path_ = dir + "/tunnels.json";
  std::error_code fec;
  // No file yet means an empty store; path_ is already set, so a later save() knows where to
  // write.
  if (!std::filesystem::exists(path_, fec)) return {};
  auto text = readFile(path_);
  if (!text) return burrow::fail(text.error());
  boost::system::error_code ec;
  json::value root = json::parse(*text, ec);
  if (ec || !root.is_object()) return burrow::fail(burrow::format("%s: not valid json", path_));
  auto it = root.get_object().find("tunnels");
  if (it == root.get_object().end() || !it->value().is_array()) return {};
  for (const auto& v : it->value().get_array()) {
    if (!v.is_object()) continue;
    const auto& o = v.get_object();
    Tunnel t;
    t.id = str(o, "id");
    t.hostname = str(o, "hostname");
    t.tokenHash = str(o, "token_sha256");
    if (t.id.empty() || t.hostname.empty() || t.tokenHash.empty()) continue;
    if (auto c = o.find("certificate"); c != o.end() && c->value().is_object()) {
      const auto& co = c->value().get_object();
      t.cert.id = str(co, "id");
      t.cert.type = str(co, "type");
      t.cert.certificate = str(co, "certificate");
      t.cert.chain = str(co, "chain");
      t.cert.expiry = str(co, "expiry");
      t.cert.reason = str(co, "reason");
      t.cert.csr = str(co, "csr");
    }
    // Has to come before the next line, which moves t away.
    byHostname_[t.hostname] = t.id;
    tunnels_[t.id] = std::move(t);
  }
  return {};
}

burrow::Result<void> Store::save() const {
  json::array arr;
  for (const auto& [id, t] : tunnels_) {
    json::object o;
    o["id"] = t.id;
    o["hostname"] = t.hostname;
    o["token_sha256"] = t.tokenHash;
    if (!t.cert.type.empty()) {
      o["certificate"] = json::object{
          {"id", t.cert.id},       {"type", t.cert.type},     {"certificate", t.cert.certificate},
          {"chain", t.cert.chain}, {"expiry", t.cert.expiry}, {"reason", t.cert.reason},
          {"csr", t.cert.csr}};
    }
    arr.push_back(std::move(o));
  }
  json::object root{{"tunnels", std::move(arr)}};
  return writeFileAtomic(path_, json::serialize(root) + "\n", 0600);
}

std::pair<Tunnel*, std::string> Store::create(std::string_view domain) {
  Tunnel t;
  do {
    t.id = "tun_" + randomHex(8);
  } while (tunnels_.contains(t.id));
  do {
    t.hostname = randomLabel() + "." + std::string(domain);
  } while (byHostname_.contains(t.hostname));
  // The hash covers the 64 hex digits, not the 32 bytes behind them, because the digits are what
  // the caller receives.
  std::string token = randomHex(32);
  t.tokenHash = sha256Hex(token);
  byHostname_[t.hostname] = t.id;
  // Map nodes stay put, so the returned pointer holds until this tunnel is removed.
  auto [it, _] = tunnels_.emplace(t.id, std::move(t));
  return {&it->second, token};
}

Tunnel* Store::find(std::string_view id) {
  auto it = tunnels_.find(id);
  return it == tunnels_.end() ? nullptr : &it->second;
}

// Tries the whole name, then the name without its first label. For hostname "ab.example.test",
// "x.ab.example.test" matches, while "y.x.ab.example.test" is cut to "x.ab.example.test" and gives
// null.
Tunnel* Store::findByServerName(std::string_view name) {
  auto it = byHostname_.find(name);
  if (it == byHostname_.end()) {
    auto dot = name.find('.');
    if (dot == std::string_view::npos || dot == 0) return nullptr;
    it = byHostname_.find(name.substr(dot + 1));
    if (it == byHostname_.end()) return nullptr;
  }
  return find(it->second);
}

bool Store::remove(std::string_view id) {
  auto it = tunnels_.find(id);
  if (it == tunnels_.end()) return false;
  // Goes first because the hostname is read from the entry that the next line destroys; pointers
  // to that tunnel dangle afterwards.
  byHostname_.erase(it->second.hostname);
  tunnels_.erase(it);
  return true;
}

bool Store::tokenMatches(const Tunnel& t, std::string_view token) const {
  if (token.empty()) return false;
  std::string h = sha256Hex(token);
  // The lengths are compared first because CRYPTO_memcmp reads h.size() bytes from both sides; its
  // time does not depend on where they differ.
  return h.size() == t.tokenHash.size() &&
         CRYPTO_memcmp(h.data(), t.tokenHash.data(), h.size()) == 0;
}

}  // namespace devserver
