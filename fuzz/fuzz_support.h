// Helpers shared by the fuzz targets: a checked invariant and a scratch file for readers that
// take a path.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace burrow::fuzz {

// A broken invariant aborts, so that libFuzzer keeps the input and replay fails loudly.
[[noreturn]] inline void violated(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: invariant violated: %s\n", file, line, what);
  std::abort();
}

#define BURROW_FUZZ_CHECK(cond) \
  ((cond) ? void(0) : ::burrow::fuzz::violated(#cond, __FILE__, __LINE__))

// One file in a private temporary folder, rewritten for every input and removed at exit.
class ScratchFile {
 public:
  explicit ScratchFile(std::string_view name) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "burrow-fuzz-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) violated("mkdtemp", __FILE__, __LINE__);
    dir_ = tmpl;
    path_ = (dir_ / name).string();
  }
  ~ScratchFile() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;

  const std::string& write(std::string_view bytes) {
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) violated("writing the scratch file", __FILE__, __LINE__);
    return path_;
  }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
  std::string path_;
};

}  // namespace burrow::fuzz
