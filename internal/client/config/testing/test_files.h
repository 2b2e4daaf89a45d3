// File-system helpers for tests of the packages that keep files beside config.json: a temporary
// directory, a scoped environment variable and umask, and whole-file reads and writes.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "internal/client/common/fs.h"
#include "internal/client/config/config.h"
#include "tests/support/temp_dir.h"

namespace burrow::config::testfiles {

// A new directory under the system's temporary directory, removed with everything in it.
class TempDir : public testsupport::TempDir {
 public:
  explicit TempDir(std::string_view prefix = "burrow-test") : testsupport::TempDir(prefix) {}
  std::filesystem::path path() const { return fsPath(); }
};

// Sets (or, with nullopt, unsets) an environment variable for one scope.
using EnvVar = testsupport::ScopedEnv;

// The process's file-creation mask for one scope.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

using testsupport::readFile;

// Replaces the file's content, creating missing parent directories.
inline void writeFile(const std::filesystem::path& p, std::string_view data) {
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

// The permission bits, or 0 when the path cannot be examined.
inline unsigned modeOf(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// While alive, the given step ("write" or "rename") of every atomic write whose target path ends
// with suffix fails with err, as a full disk or a broken rename would.
class FileFault {
 public:
  FileFault(std::string step, std::string suffix, int err = ENOSPC)
      : hits_(std::make_shared<std::atomic<int>>(0)) {
    SetFileFaultHookForTesting([step = std::move(step), suffix = std::move(suffix), err,
                                hits = hits_](std::string_view s, const std::string& path) {
      if (s != step || !path.ends_with(suffix)) return 0;
      ++*hits;
      return err;
    });
  }
  FileFault(const FileFault&) = delete;
  FileFault& operator=(const FileFault&) = delete;
  ~FileFault() { SetFileFaultHookForTesting(nullptr); }
  // How many steps failed so far.
  int hits() const { return hits_->load(); }

 private:
  std::shared_ptr<std::atomic<int>> hits_;
};

}  // namespace burrow::config::testfiles
