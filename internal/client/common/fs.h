// Files and lexical paths, as every package that keeps state in files needs them.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "internal/client/common/error.h"

namespace burrow {

// Lexical path cleaning: duplicate and trailing separators go, "." and ".." resolve textually;
// an empty path becomes ".".
std::string CleanPath(std::string_view path);
// Joins the non-empty elements with "/" and cleans the result ("" when all are empty).
std::string JoinPath(std::initializer_list<std::string_view> elems);
// The directory part of a path, cleaned ("." for a bare file name).
std::string DirName(std::string_view path);
// The whole file; failures are the operating system's ("open PATH: no such file or directory"),
// carrying the errno as an error_code.
Result<std::string> ReadFile(const std::string& path);
// Creates path and its missing parents with mode perm; an existing directory is left as it is.
Result<void> MkdirAll(const std::string& path, unsigned perm);
// Whether err is (or wraps) the operating system's "no such file or directory".
bool IsNotExist(const Error& err);
// Writes data to path through a new temporary file tempPrefix + random + ".tmp" in the same
// directory: its mode set to mode whatever the umask, written, flushed to stable storage, closed
// and renamed over path. Every failure removes the temporary file; errors are the system's.
Result<void> WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode,
                             std::string_view tempPrefix);

// Files that belong together (a certificate and its chain; an imported key, certificate and
// configuration) replaced so that a failure leaves the earlier set whole. Stage writes each file
// in full to its own temporary file beside it, as WriteFileAtomic does; Commit then renames them
// over their targets in the order staged, and when one step fails it puts back the files already
// replaced (or removes those that did not exist before) and returns that step's error. The set
// removes every temporary file it made, also when it is dropped without a Commit.
class FileSet {
 public:
  FileSet() = default;
  ~FileSet();
  FileSet(const FileSet&) = delete;
  FileSet& operator=(const FileSet&) = delete;

  Result<void> Stage(const std::string& path, std::string_view data, unsigned mode,
                     std::string_view tempPrefix);
  Result<void> Commit();

 private:
  struct Entry {
    std::string path;
    std::string temp;    // the staged content, until renamed
    std::string backup;  // the replaced file under a temporary name, until the set is complete
    std::string prefix;
    bool replaced;
  };
  Result<void> backUp(Entry& e);
  void rollBack(std::size_t count);

  std::vector<Entry> entries_;
};

// For tests: asked before each write ("write") and rename ("rename") that WriteFileAtomic and
// FileSet make for a target path; a non-zero errno fails that step as the system would have.
// An empty function removes the hook.
using FileFaultHook = std::function<int(std::string_view step, const std::string& path)>;
void SetFileFaultHookForTesting(FileFaultHook hook);

}  // namespace burrow
