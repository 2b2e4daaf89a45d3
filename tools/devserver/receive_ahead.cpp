/*
 * Moves a bulk sender's socket reads to a second thread and hands the bytes to the reader in
 * blocks. start() makes or wakes the thread, run() queues what it receives in filled_, and take()
 * moves that out; when nothing is queued, the state it returns tells the reader whether to wait(),
 * read the socket itself or finish. Blocks that have been read return through give() to spare_,
 * which run() and block() draw from. mu_ guards this shared state but is released around poll,
 * recv and the channel send.
 */
#include "tools/devserver/receive_ahead.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <system_error>

namespace devserver {

namespace asio = boost::asio;

namespace {

std::atomic<std::size_t> startCount{0};

}  // namespace

ReceiveAhead::ReceiveAhead(asio::any_io_executor ex, int fd)
    : fd_(fd), stopFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), ready_(std::move(ex), 1) {}

std::size_t ReceiveAhead::starts() { return startCount.load(std::memory_order_relaxed); }

bool ReceiveAhead::start() {
  {
    std::lock_guard lock(mu_);
    // Without the eventfd a wait in poll could not be cut short, so no thread is started then.
    if (stopped_ || ended_ || stopFd_ < 0) return false;
    if (receiving_) return true;
    receiving_ = true;
  }
  startCount.fetch_add(1, std::memory_order_relaxed);
  // A thread that gave the socket back is still parked on room_ and only needs waking.
  if (thread_.joinable()) {
    room_.notify_one();
    return true;
  }
  try {
    thread_ = std::thread([this] { run(); });
    return true;
  } catch (const std::system_error&) {
  }
  // No thread could be made, so the claim on the socket is undone and take() answers mine again.
  std::lock_guard lock(mu_);
  receiving_ = false;
  return false;
}

void ReceiveAhead::halt(bool forGood) {
  {
    std::lock_guard lock(mu_);
    quit_ = true;
    receiving_ = false;
    if (forGood) stopped_ = true;
  }
  room_.notify_one();
  if (thread_.joinable()) {
    std::uint64_t one = 1;
    // Ends a wait for bytes under way; taken back once the thread is gone.
    [[maybe_unused]] auto n = ::write(stopFd_, &one, sizeof one);
    thread_.join();
    // A count left in stopFd_ would make it readable at the next thread's first poll, and that
    // thread would never get to recv.
    n = ::read(stopFd_, &one, sizeof one);
  }
  {
    std::lock_guard lock(mu_);
    quit_ = false;
  }
  if (forGood && stopFd_ >= 0) {
    ::close(stopFd_);
    stopFd_ = -1;
  }
  // A reader waiting for the thread reads the socket itself from now on.
  wakeReader();
}

// The channel holds one signal. A send to a full one fails and is ignored, as one pending signal
// is enough to make the reader look again.
void ReceiveAhead::wakeReader() { (void)ready_.try_send(boost::system::error_code()); }

void ReceiveAhead::run() {
  // Named, so that a look at the process shows it.
  pthread_setname_np(pthread_self(), "bridge-receive");
  std::unique_lock lock(mu_);
  for (;;) {
    // With 6 blocks made and none spare the thread parks here, and unread bytes stay in the kernel
    // until give() returns a block.
    while (!quit_ && !(receiving_ && !ended_ && (!spare_.empty() || made_ < maxBlocks))) {
      waiting_ = true;
      room_.wait(lock);
      waiting_ = false;
    }
    if (quit_) return;
    Block b;
    if (!spare_.empty()) {
      b = std::move(spare_.back());
      spare_.pop_back();
    } else {
      ++made_;
    }
    lock.unlock();
    if (b.bytes.empty()) b.bytes.resize(blockSize);
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    const int ready = ::poll(fds, 2, quietMs);
    ssize_t n = -1;
    int err = 0;
    if (ready < 0) {
      err = errno;
    } else if (ready > 0 && fds[1].revents == 0) {
      n = ::recv(fd_, b.bytes.data(), b.bytes.size(), MSG_DONTWAIT);
      if (n < 0) err = errno;
    }
    lock.lock();
    bool wake = true;
    // Received bytes are queued even if quit_ was set meanwhile: they have left the socket, and
    // take() is their only way to the reader.
    if (n > 0) {
      b.begin = 0;
      b.end = static_cast<std::size_t>(n);
      filled_.push_back(std::move(b));
    } else {
      spare_.push_back(std::move(b));
      if (quit_) return;
      if (n == 0) {
        ended_ = asio::error::eof;
      } else if (err != 0 && err != EINTR && err != EAGAIN && err != EWOULDBLOCK) {
        ended_ = boost::system::error_code(err, boost::system::system_category());
      } else if (ready == 0) {
        // Quiet: the socket goes back to the reader, and the blocks but one with it.
        receiving_ = false;
        while (spare_.size() > 1) {
          spare_.pop_back();
          --made_;
        }
      } else {
        wake = false;
      }
    }
    if (wake) {
      lock.unlock();
      wakeReader();
      lock.lock();
    }
  }
}

ReceiveAhead::State ReceiveAhead::take(std::vector<Block>& into, boost::system::error_code& ended) {
  std::lock_guard lock(mu_);
  // Blocks come before ended_, so that bytes received ahead of the end still reach the reader.
  if (!filled_.empty()) {
    for (auto& b : filled_) into.push_back(std::move(b));
    filled_.clear();
    return State::blocks;
  }
  if (ended_) {
    ended = ended_;
    return State::ended;
  }
  return receiving_ ? State::receiving : State::mine;
}

asio::awaitable<void> ReceiveAhead::wait() {
  (void)co_await ready_.async_receive(asio::as_tuple(asio::use_awaitable));
}

ReceiveAhead::Block ReceiveAhead::block() {
  {
    std::lock_guard lock(mu_);
    if (!spare_.empty()) {
      Block b = std::move(spare_.back());
      spare_.pop_back();
      b.begin = b.end = 0;
      return b;
    }
    ++made_;
  }
  Block b;
  b.bytes.resize(blockSize);
  return b;
}

void ReceiveAhead::give(std::vector<Block>& blocks) {
  if (blocks.empty()) return;
  bool room = false;
  {
    std::lock_guard lock(mu_);
    // A quiet bridge keeps what its reader's own reads use.
    const std::size_t keep = receiving_ ? maxBlocks : 2;
    // With receiving_ false and one block spare, three returned blocks leave two spare and lower
    // made_ by two.
    for (auto& b : blocks) {
      if (spare_.size() < keep) {
        b.begin = b.end = 0;
        spare_.push_back(std::move(b));
      } else {
        --made_;
      }
    }
    // Most blocks come back while the thread is receiving, not waiting for one.
    room = receiving_ && waiting_;
  }
  blocks.clear();
  if (room) room_.notify_one();
}

}  // namespace devserver
