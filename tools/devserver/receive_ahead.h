// A bridge socket's bytes received on a thread of their own while the peer sends in bulk, so
// that the reader's thread only decrypts and parses: the kernel's receive copy is a large part
// of a TLS bridge's reading. The socket is the reader's again once the thread finds it quiet.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "tools/devserver/record_bio.h"

namespace devserver {

class ReceiveAhead {
 public:
  using Block = RecordBuffers::Block;
  // Bytes one socket read takes at most.
  static constexpr std::size_t blockSize = 256 * 1024;
  // Blocks in use at once, wherever they are (received, waiting for the SSL, being read): what
  // the thread may get ahead of the reader.
  static constexpr std::size_t maxBlocks = 6;
  // How long the socket stays without bytes before the thread gives it back.
  static constexpr int quietMs = 2;

  // fd stays open for as long as this lives (the thread reads it).
  ReceiveAhead(boost::asio::any_io_executor ex, int fd);
  ReceiveAhead(const ReceiveAhead&) = delete;
  ReceiveAhead& operator=(const ReceiveAhead&) = delete;
  ~ReceiveAhead() { stop(); }

  // The reader's, at a moment it does not read the socket itself: from now on the thread
  // receives. False when it cannot (stopped, the socket ended, no thread): the reader reads on.
  bool start();
  // Ends the thread and waits for it (it notices at once); the blocks it received stay for take()
  // and the socket is the reader's until the next start().
  void pause() { halt(false); }
  // The same for good: before the socket closes or is read by anything but the reader.
  void stop() { halt(true); }

  // The reader's: blocks received, in order, appended to into; then, when none is left, how the
  // socket stands.
  enum class State { blocks, receiving, ended, mine };
  State take(std::vector<Block>& into, boost::system::error_code& ended);
  // The reader's: until the thread has received more, met the end, or given the socket back.
  boost::asio::awaitable<void> wait();
  // A free block (for the reader's own socket read), and blocks back once read.
  Block block();
  void give(std::vector<Block>& blocks);

  // How many times receiving ahead began in this process (for tests that need the path).
  static std::size_t starts();

 private:
  void halt(bool forGood);
  void run();
  void wakeReader();

  int fd_;
  // Rung when the thread stops, so that a wait for bytes ends at once.
  int stopFd_ = -1;
  std::mutex mu_;  // everything below but the thread object
  std::condition_variable room_;
  std::deque<Block> filled_;
  std::vector<Block> spare_;
  std::size_t made_ = 0;  // blocks made and not freed
  bool receiving_ = false;
  bool waiting_ = false;  // the thread waits on room_
  bool quit_ = false;     // the thread's: end now
  bool stopped_ = false;  // for good
  boost::system::error_code ended_;
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> ready_;
  std::thread thread_;
};

}  // namespace devserver
