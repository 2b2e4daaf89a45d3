// Temporary directories and scoped environment variables for tests.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace burrow::testsupport {

// A fresh directory under the system's temporary directory, removed with everything in it.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "burrow-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::filesystem::path fsPath() const { return path_; }
  // path() + "/" + name.
  std::string file(std::string_view name) const;
  // Writes content to name inside the directory (creating parents) and returns its path.
  std::string write(std::string_view name, std::string_view content) const;

 private:
  std::string path_;
};

// Sets (or, with nullopt, unsets) an environment variable and restores the old value.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// The whole file, or "" when it cannot be read.
std::string readFile(const std::filesystem::path& p);

}  // namespace burrow::testsupport
