// Files and lexical paths: reading a whole file, creating directories, and writing files
// atomically, one at a time or as a set that is replaced together.
#include "internal/client/common/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <string_view>

namespace burrow {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const std::size_t n = path.size();
  std::string out;
  std::size_t r = 0;
  std::size_t dotdot = 0;  // out[:dotdot] may not be backtracked over
  if (rooted) {
    out.push_back('/');
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        std::size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && path[r] != '/'; ++r) out.push_back(path[r]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string JoinPath(std::initializer_list<std::string_view> elems) {
  std::string joined;
  bool any = false;
  for (std::string_view e : elems) {
    if (e.empty()) continue;
    if (any) joined.push_back('/');
    joined += e;
    any = true;
  }
  if (!any) return "";
  return CleanPath(joined);
}

std::string DirName(std::string_view path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return CleanPath(path.substr(0, slash + 1));
}

namespace {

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

}  // namespace burrow
