/*
 * Stores log lines in a bounded in-memory queue and copies them to an append-only file descriptor.
 * An entry enters through Write or the sink, loses its trailing line feeds, is remembered and
 * announced to the hook, and then goes to the file. The mutex guards the queue and the hook but
 * not the file writes.
 */
#include "internal/desktop/logwriter/logwriter.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "internal/client/common/fs.h"
#include "internal/client/config/config.h"

namespace burrow::desktop {

UILogWriter::UILogWriter(int fd) : fd_(fd) {}

UILogWriter::~UILogWriter() {
  if (fd_ >= 0) ::close(fd_);
}

std::size_t UILogWriter::Write(std::string_view bytes) {
  std::string_view line = bytes;
  while (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  append(line);
  return bytes.size();
}

Logger::Sink UILogWriter::sink() {
  // shared_from_this needs a shared_ptr already owning the writer; otherwise it throws
  // std::bad_weak_ptr.
  return [self = shared_from_this()](std::string_view entry) { self->Write(entry); };
}

void UILogWriter::append(std::string_view line) {
  remember(line);
  if (fd_ < 0) return;
  std::string out;
  out.reserve(line.size() + 1);
  out.append(line);
  out.push_back('\n');
  // The logger serialises its calls, so whole lines never interleave; errors are ignored.
  std::string_view rest = out;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd_, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // A short write leaves a remainder, which the next pass sends.
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

void UILogWriter::remember(std::string_view line) {
  if (line.empty()) return;
  Hook hook;
  {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
    while (lines_.size() > maxLogLines) lines_.pop_front();
    // Copied under the lock and called after it, so the hook may call text or lines without
    // deadlock.
    hook = onAppend_;
  }
  if (hook) hook();
}

std::string UILogWriter::text(std::size_t limit) const {
  std::lock_guard lock(mu_);
  // With 400 lines and a limit of 300 the start is 100; comparing first keeps the unsigned
  // subtraction from wrapping.
  const std::size_t start = lines_.size() > limit ? lines_.size() - limit : 0;
  std::string out;
  for (std::size_t i = start; i < lines_.size(); ++i) {
    if (i > start) out.push_back('\n');
    out += lines_[i];
  }
  return out;
}

std::vector<std::string> UILogWriter::lines() const {
  std::lock_guard lock(mu_);
  return {lines_.begin(), lines_.end()};
}

void UILogWriter::setOnAppend(Hook hook) {
  std::lock_guard lock(mu_);
  onAppend_ = std::move(hook);
}

UILogWriter::Hook UILogWriter::onAppend() const {
  std::lock_guard lock(mu_);
  return onAppend_;
}

std::shared_ptr<UILogWriter> newUILogWriter(const std::string& dir) {
  (void)MkdirAll(dir, 0700);
  const std::string path = JoinPath({dir, desktopLogName});
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  return std::make_shared<UILogWriter>(fd);
}

}  // namespace burrow::desktop
