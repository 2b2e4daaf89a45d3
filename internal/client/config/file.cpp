// Reading, encoding and atomically writing config.json.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "internal/client/common/format.h"
#include "internal/client/config/config.h"

namespace burrow::config {
namespace {

// ---- encoding ----

void appendString(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  while (!s.empty()) {
    unsigned char c = static_cast<unsigned char>(s[0]);
    if (c < 0x80) {
      switch (c) {
        case '"':
        case '\\':
          out.push_back('\\');
          out.push_back(char(c));
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          // Controls, and the characters that would let the file pass as HTML.
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0xF]);
          } else {
            out.push_back(char(c));
          }
      }
      s.remove_prefix(1);
      continue;
    }
    std::size_t n = UTF8Length(s);
    if (n == 0) {
      out += "\\ufffd";
      s.remove_prefix(1);
      continue;
    }
    // Line and paragraph separators are escaped, as JavaScript would not take them literally.
    if (s.starts_with("\u2028")) {
      out += "\\u2028";
    } else if (s.starts_with("\u2029")) {
      out += "\\u2029";
    } else {
      out += s.substr(0, n);
    }
    s.remove_prefix(n);
  }
  out.push_back('"');
}

// Writes the members of one object, skipping those that are not present.
class ObjectWriter {
 public:
  ObjectWriter(std::string& out, int depth) : out_(out), depth_(depth) { out_.push_back('{'); }

  void key(std::string_view k) {
    out_ += first_ ? "\n" : ",\n";
    first_ = false;
    out_.append(std::size_t(depth_ + 1) * 2, ' ');
    appendString(out_, k);
    out_ += ": ";
  }
  void string(std::string_view k, std::string_view v) {
    key(k);
    appendString(out_, v);
  }
  void close() {
    if (!first_) {
      out_.push_back('\n');
      out_.append(std::size_t(depth_) * 2, ' ');
    }
    out_.push_back('}');
  }

 private:
  std::string& out_;
  int depth_;
  bool first_ = true;
};

// ---- decoding ----

const char* kindName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::bool_:
      return "bool";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      return "number";
    case boost::json::kind::string:
      return "string";
    case boost::json::kind::array:
      return "array";
    case boost::json::kind::object:
      return "object";
    case boost::json::kind::null:
      break;
  }
  return "null";
}

Error typeError(const boost::json::value& v, std::string_view field, std::string_view type) {
  return Error(format("cannot unmarshal %s into field %s of type %s", kindName(v), field, type));
}

// A null leaves the field as it is.
Result<void> decodeString(const boost::json::value& v, std::string_view field, std::string& out) {
  if (v.is_null()) return {};
  const boost::json::string* s = v.if_string();
  if (s == nullptr) return fail(typeError(v, field, "string"));
  out.assign(s->data(), s->size());
  return {};
}

Result<void> decodeRoute(const boost::json::value& v, std::string_view name, Route& route) {
  if (v.is_null()) return {};
  const boost::json::object* obj = v.if_object();
  if (obj == nullptr) return fail(typeError(v, format("routes.%s", name), "object"));
  for (const auto& member : *obj) {
    std::string key = LowerASCII(std::string_view(member.key().data(), member.key().size()));
    Result<void> r;
    if (key == "target") {
      r = decodeString(member.value(), "routes.target", route.Target);
    } else if (key == "proxy_protocol") {
      r = decodeString(member.value(), "routes.proxy_protocol", route.ProxyProtocol);
    }
    if (!r) return r;
  }
  return {};
}

Result<void> decodeConfig(const boost::json::value& v, Config& cfg) {
  if (v.is_null()) return {};
  const boost::json::object* obj = v.if_object();
  if (obj == nullptr) {
    return fail(Error(format("cannot unmarshal %s into a configuration object", kindName(v))));
  }
  for (const auto& member : *obj) {
    std::string key = LowerASCII(std::string_view(member.key().data(), member.key().size()));
    const boost::json::value& val = member.value();
    Result<void> r;
    if (key == "api") {
      r = decodeString(val, "api", cfg.API);
    } else if (key == "tunnel_id") {
      r = decodeString(val, "tunnel_id", cfg.TunnelID);
    } else if (key == "hostname") {
      r = decodeString(val, "hostname", cfg.Hostname);
    } else if (key == "token") {
      r = decodeString(val, "token", cfg.Token);
    } else if (key == "certificate_expiry") {
      r = decodeString(val, "certificate_expiry", cfg.CertificateExpiry);
    } else if (key == "auto_connect") {
      if (val.is_bool()) {
        cfg.AutoConnect = val.get_bool();
      } else if (!val.is_null()) {
        r = fail(typeError(val, "auto_connect", "bool"));
      }
    } else if (key == "routes") {
      if (val.is_null()) continue;
      const boost::json::object* routes = val.if_object();
      if (routes == nullptr) {
        r = fail(typeError(val, "routes", "object"));
      } else {
        for (const auto& rm : *routes) {
          std::string name(rm.key().data(), rm.key().size());
          Route route;  // a repeated name replaces the whole route
          r = decodeRoute(rm.value(), name, route);
          if (!r) break;
          cfg.Routes[name] = std::move(route);
        }
      }
    }
    if (!r) return r;
  }
  return {};
}

// ---- files ----

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and reports the result.
  int close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// The whole file, or the errno of the failing step.
struct ReadOutcome {
  std::string data;
  int err = 0;
  const char* op = "";
};

ReadOutcome readAll(const std::string& path) {
  ReadOutcome out;
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    out.err = errno;
    out.op = "open";
    return out;
  }
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.err = errno;
      out.op = "read";
      return out;
    }
    if (n == 0) break;
    out.data.append(buf, std::size_t(n));
  }
  return out;
}

bool isDir(const std::string& path, bool follow) {
  struct stat st {};
  int rc = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  return rc == 0 && S_ISDIR(st.st_mode);
}

// Creates path and its missing parents, parents first; a directory made meanwhile by someone
// else counts as success.
Result<void> mkdirAll(const std::string& path, mode_t perm) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(Error::fromErrno("mkdir", path, ENOTDIR));
  }
  std::size_t i = path.size();
  while (i > 0 && path[i - 1] == '/') --i;
  std::size_t j = i;
  while (j > 0 && path[j - 1] != '/') --j;
  if (j > 1) {
    auto r = mkdirAll(path.substr(0, j - 1), perm);
    if (!r) return r;
  }
  if (::mkdir(path.c_str(), perm) != 0) {
    int err = errno;
    if (isDir(path, false)) return {};
    return fail(Error::fromErrno("mkdir", path, err));
  }
  return {};
}

Result<void> writeAll(int fd, const std::string& name, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::fromErrno("write", name, errno));
    }
    data.remove_prefix(std::size_t(n));
  }
  return {};
}

// 64 random bits as 16 hexadecimal digits.
std::string randomHex(std::random_device& rd) {
  static constexpr char hex[] = "0123456789abcdef";
  std::uint64_t v = (std::uint64_t(rd()) << 32) ^ rd();
  std::string s(16, '0');
  for (char& c : s) {
    c = hex[v & 0xF];
    v >>= 4;
  }
  return s;
}

// Removes the temporary file on every way out unless the rename succeeded.
struct TempGuard {
  std::string name;
  bool keep = false;
  ~TempGuard() {
    if (!keep && !name.empty()) ::unlink(name.c_str());
  }
};

}  // namespace

Result<std::string> ReadFile(const std::string& path) {
  ReadOutcome file = readAll(path);
  if (file.err != 0) return fail(Error::fromErrno(file.op, path, file.err));
  return std::move(file.data);
}

Result<void> MkdirAll(const std::string& path, unsigned perm) { return mkdirAll(path, perm); }

std::string Encode(const Config& cfg) {
  std::string out;
  ObjectWriter top(out, 0);
  top.string("api", cfg.API);
  if (!cfg.TunnelID.empty()) top.string("tunnel_id", cfg.TunnelID);
  if (!cfg.Hostname.empty()) top.string("hostname", cfg.Hostname);
  if (!cfg.Token.empty()) top.string("token", cfg.Token);
  if (!cfg.CertificateExpiry.empty()) top.string("certificate_expiry", cfg.CertificateExpiry);
  if (cfg.AutoConnect) {
    top.key("auto_connect");
    out += "true";
  }
  if (!cfg.Routes.empty()) {
    top.key("routes");
    ObjectWriter routes(out, 1);
    for (const auto& [name, route] : cfg.Routes) {
      routes.key(name);
      ObjectWriter r(out, 2);
      r.string("target", route.Target);
      if (!route.ProxyProtocol.empty()) r.string("proxy_protocol", route.ProxyProtocol);
      r.close();
    }
    routes.close();
  }
  top.close();
  out.push_back('\n');
  return out;
}

Result<std::shared_ptr<Config>> Load(const std::string& path) {
  auto cfg = std::make_shared<Config>();
  ReadOutcome file = readAll(path);
  if (file.err == ENOENT && std::string_view(file.op) == "open") return cfg;
  if (file.err != 0) return fail(Error::fromErrno(file.op, path, file.err));

  boost::system::error_code ec;
  boost::json::value doc = boost::json::parse(file.data, ec);
  if (ec) return fail(errorf("config %s: %w", path, Error::fromErrorCode(ec)));
  if (auto r = decodeConfig(doc, *cfg); !r) return fail(errorf("config %s: %w", path, r.error()));
  if (auto r = cfg->Normalize(); !r) return fail(errorf("config %s: %w", path, r.error()));
  return cfg;
}

namespace {

std::shared_ptr<const FileFaultHook>& faultHook() {
  static std::shared_ptr<const FileFaultHook> hook;
  return hook;
}

// The errno a test asks for at this step, or 0.
int injectedFault(std::string_view step, const std::string& path) {
  auto hook = std::atomic_load(&faultHook());
  return hook && *hook ? (*hook)(step, path) : 0;
}

// A new file tempPrefix + random + ".tmp" in dir, created exclusively with mode 0600.
Result<std::pair<std::string, int>> createTemp(const std::string& dir,
                                               std::string_view tempPrefix) {
  std::random_device rd;
  const std::string pattern = JoinPath({dir, std::string(tempPrefix) + "*.tmp"});
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::string name = JoinPath({dir, std::string(tempPrefix) + randomHex(rd) + ".tmp"});
    int raw = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (raw >= 0) return std::pair{std::move(name), raw};
    if (errno != EEXIST) break;
  }
  return fail(Error::fromErrno("createtemp", pattern, errno));
}

// Writes data in full to a new temporary file beside path, with mode set whatever the umask and
// flushed to stable storage, and returns its name; nothing is left behind on failure.
Result<std::string> stageTemp(const std::string& path, std::string_view data, unsigned mode,
                              std::string_view tempPrefix) {
  auto created = createTemp(DirName(path), tempPrefix);
  if (!created) return fail(created.error());
  TempGuard temp{std::move(created->first)};
  Fd fd(created->second);

  if (::fchmod(fd.get(), mode_t(mode)) != 0) {
    return fail(Error::fromErrno("chmod", temp.name, errno));
  }
  if (int err = injectedFault("write", path))
    return fail(Error::fromErrno("write", temp.name, err));
  if (auto r = writeAll(fd.get(), temp.name, data); !r) return fail(r.error());
  // The data must be on disk before the rename makes it the file, or a crash could leave an
  // empty config.json or key and lose the tunnel's token or identity.
  if (::fsync(fd.get()) != 0) return fail(Error::fromErrno("sync", temp.name, errno));
  if (fd.close() != 0) return fail(Error::fromErrno("close", temp.name, errno));
  temp.keep = true;
  return std::move(temp.name);
}

Result<void> renameOver(const std::string& from, const std::string& to) {
  int err = injectedFault("rename", to);
  if (err == 0 && ::rename(from.c_str(), to.c_str()) != 0) err = errno;
  if (err != 0) return fail(Error::fromErrno("rename", from + " " + to, err));
  return {};
}

// Best effort: make renames in dir durable.
void syncDir(const std::string& dir) {
  Fd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirFd.get() >= 0) ::fsync(dirFd.get());
}

}  // namespace

void SetFileFaultHookForTesting(FileFaultHook hook) {
  std::shared_ptr<const FileFaultHook> next;
  if (hook) next = std::make_shared<const FileFaultHook>(std::move(hook));
  std::atomic_store(&faultHook(), std::move(next));
}

Result<void> WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode,
                             std::string_view tempPrefix) {
  auto staged = stageTemp(path, data, mode, tempPrefix);
  if (!staged) return fail(staged.error());
  TempGuard temp{std::move(*staged)};
  if (auto r = renameOver(temp.name, path); !r) return r;
  temp.keep = true;
  syncDir(DirName(path));
  return {};
}

FileSet::~FileSet() {
  for (const Entry& e : entries_) {
    if (!e.temp.empty()) ::unlink(e.temp.c_str());
    if (!e.backup.empty()) ::unlink(e.backup.c_str());
  }
}

Result<void> FileSet::Stage(const std::string& path, std::string_view data, unsigned mode,
                            std::string_view tempPrefix) {
  auto staged = stageTemp(path, data, mode, tempPrefix);
  if (!staged) return fail(staged.error());
  entries_.push_back(Entry{path, std::move(*staged), "", std::string(tempPrefix), false});
  return {};
}

Result<void> FileSet::backUp(Entry& e) {
  struct stat st {};
  if (::lstat(e.path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};  // nothing to put back: a failure removes the new file
    return fail(Error::fromErrno("stat", e.path, errno));
  }
  if (!S_ISREG(st.st_mode)) return {};  // the rename will refuse it anyway
  // A second name for the current file keeps it, content and mode, at no cost.
  std::random_device rd;
  const std::string dir = DirName(e.path);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = JoinPath({dir, e.prefix + randomHex(rd) + ".tmp"});
    if (::link(e.path.c_str(), name.c_str()) == 0) {
      e.backup = std::move(name);
      return {};
    }
    if (errno != EEXIST) break;
  }
  // A file system without hard links: a copy does as well.
  ReadOutcome old = readAll(e.path);
  if (old.err != 0) return fail(Error::fromErrno(old.op, e.path, old.err));
  auto copy = stageTemp(e.path, old.data, st.st_mode & 07777, e.prefix);
  if (!copy) return fail(copy.error());
  e.backup = std::move(*copy);
  return {};
}

void FileSet::rollBack(std::size_t count) {
  for (std::size_t i = count; i-- > 0;) {
    Entry& e = entries_[i];
    if (!e.replaced) continue;
    if (e.backup.empty()) {
      ::unlink(e.path.c_str());
    } else {
      // Should even this rename fail, the earlier content stays under the temporary name.
      ::rename(e.backup.c_str(), e.path.c_str());
      e.backup.clear();
    }
    e.replaced = false;
  }
}

Result<void> FileSet::Commit() {
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    Entry& e = entries_[i];
    Result<void> step = backUp(e);
    if (step) step = renameOver(e.temp, e.path);
    if (!step) {
      rollBack(i);
      return step;
    }
    e.temp.clear();
    e.replaced = true;
  }
  for (Entry& e : entries_) {
    if (!e.backup.empty()) ::unlink(e.backup.c_str());
    e.backup.clear();
  }
  std::vector<std::string> dirs;
  for (const Entry& e : entries_) {
    std::string dir = DirName(e.path);
    if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) dirs.push_back(std::move(dir));
  }
  for (const auto& dir : dirs) syncDir(dir);
  entries_.clear();
  return {};
}

bool IsNotExist(const Error& err) {
  return err.hasErrorCode(std::make_error_code(std::errc::no_such_file_or_directory));
}

Result<void> Config::Save(const std::string& path) {
  if (auto r = Normalize(); !r) return r;

  const std::string dir = DirName(path);
  if (auto r = mkdirAll(dir, 0700); !r) return r;
  if (::chmod(dir.c_str(), 0700) != 0) return fail(Error::fromErrno("chmod", dir, errno));

  return WriteFileAtomic(path, Encode(*this), 0600, ".config-");
}

}  // namespace burrow::config
