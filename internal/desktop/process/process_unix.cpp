#include "internal/desktop/process/process_unix.h"

#include <signal.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <system_error>

namespace burrow::desktop {

namespace {

constexpr std::string_view cliName = "burrow";
constexpr std::string_view spaces = " \t\n\r\f\v";

std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(spaces);
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(spaces);
  return s.substr(first, last - first + 1);
}

// Files read here are a number or a name; anything longer is not what it should be.
constexpr std::size_t maxRead = 4096;

// The file's contents, or nothing when it cannot be read or is longer than maxRead.
std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(maxRead + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.bad()) return std::nullopt;
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > maxRead) return std::nullopt;
  return text;
}

}  // namespace

int readCLIpid(const std::string& path) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return 0;
  auto text = readFile(path);
  if (!text) return 0;
  std::string_view s = trim(*text);
  // from_chars takes a leading '-' but not '+'.
  if (s.starts_with('+')) {
    s.remove_prefix(1);
    if (s.starts_with('-')) return 0;
  }
  int pid = 0;
  auto [end, err] = std::from_chars(s.data(), s.data() + s.size(), pid);
  if (err != std::errc{} || end != s.data() + s.size() || s.empty()) return 0;
  return pid;
}

bool processAlive(int pid) {
  if (pid <= 0) return false;
  if (kill(pid, 0) == 0) return true;
  return errno == EPERM;
}

bool namesBurrowCLI(const std::optional<std::string>& exeTarget,
                    const std::optional<std::string>& comm) {
  if (exeTarget) {
    std::string_view target = *exeTarget;
    // The client's binary was replaced (an upgrade) while it kept running.
    constexpr std::string_view deleted = " (deleted)";
    if (target.ends_with(deleted)) target.remove_suffix(deleted.size());
    return std::filesystem::path(target).filename() == cliName;
  }
  if (comm) return trim(*comm) == cliName;
  return false;
}

bool isBurrowCLI(int pid) {
  if (pid <= 0) return false;
#if defined(__linux__)
  const std::string dir = "/proc/" + std::to_string(pid);
  std::error_code ec;
  std::optional<std::string> exe;
  auto target = std::filesystem::read_symlink(dir + "/exe", ec);
  if (!ec) {
    exe = target.string();
  } else if (ec == std::errc::no_such_file_or_directory && !std::filesystem::exists(dir)) {
    return false;
  }
  return namesBurrowCLI(exe, exe ? std::nullopt : readFile(dir + "/comm"));
#else
  // Without /proc nothing tells the client apart; the PID file is all there is.
  return processAlive(pid);
#endif
}

void terminateProcess(int pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
}

}  // namespace burrow::desktop
