// The bridge WebSocket's direct writes: messages written from other threads than the writer's,
// what the socket does not take, and an abort while they run. A raw loopback peer reads the
// frames.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tools/devserver/ws_conn.h"

namespace devserver {
namespace {

using Conn = detail::FramedConn<burrow::PlainStream>;

std::string randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

std::string sha256(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), len);
}

struct Frame {
  bool ok = false;  // false: the connection ended (or timed out) before a whole frame
  unsigned op = 0;
  std::string payload;
};

// The peer's side: a blocking socket with a receive time-out, reading the server's unmasked
// frames.
class Peer {
 public:
  explicit Peer(int fd) : fd_(fd) {
    timeval tv{20, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Peer() { ::close(fd_); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  Frame next() {
    Frame f;
    unsigned char head[2];
    if (!readAll(head, 2)) return f;
    f.op = head[0] & 0x0F;
    std::uint64_t len = head[1] & 0x7F;
    if (len >= 126) {
      unsigned char ext[8];
      const std::size_t n = len == 126 ? 2 : 8;
      if (!readAll(ext, n)) return f;
      len = 0;
      for (std::size_t i = 0; i < n; ++i) len = (len << 8) | ext[i];
    }
    f.payload.resize(len);
    if (!readAll(reinterpret_cast<unsigned char*>(f.payload.data()), len)) return f;
    f.ok = true;
    return f;
  }

 private:
  bool readAll(unsigned char* p, std::size_t n) {
    while (n > 0) {
      const ssize_t got = ::recv(fd_, p, n, 0);
      if (got <= 0) return false;
      p += got;
      n -= static_cast<std::size_t>(got);
    }
    return true;
  }
  int fd_;
};

// A FramedConn over one end of a loopback connection, its writes split off to a thread of
// their own, and the raw peer at the other end.
struct DirectWrites : ::testing::Test {
  void SetUp() override {
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const int peerFd = ::socket(AF_INET, SOCK_STREAM, 0);
    // A small window, so that the server's socket soon takes no more.
    const int small = 8192;
    setsockopt(peerFd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(acceptor.local_endpoint().port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(peerFd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    peer = std::make_unique<Peer>(peerFd);
    tcp::socket s(io);
    acceptor.accept(s);
    conn = std::make_unique<Conn>(burrow::PlainStream(std::move(s)));
    writerThread = std::thread([this] { wio.run(); });
    ASSERT_TRUE(conn->splitWrites(wio.get_executor()));
  }
  void TearDown() override {
    conn.reset();
    guard.reset();
    writerThread.join();
  }
  // A write of msgs on the writer's context; the future is ready once it returned.
  std::future<beast::error_code> writeOnWriter(std::span<const OutMessage> msgs) {
    return asio::co_spawn(wio, conn->write(msgs), asio::use_future);
  }
  // Until every handler posted to the writer's context so far has run.
  void settleWriter() {
    std::promise<void> p;
    asio::post(wio, [&p] { p.set_value(); });
    ASSERT_EQ(p.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  }

  asio::io_context io;
  asio::io_context wio;
  asio::executor_work_guard<asio::io_context::executor_type> guard{wio.get_executor()};
  std::thread writerThread;
  std::unique_ptr<Conn> conn;
  std::unique_ptr<Peer> peer;
};

TEST_F(DirectWrites, WhatTheSocketDoesNotTakeGoesOutBeforeTheNextWrite) {
  // Far more than the peer's window and the socket's unsent allowance: the direct write
  // leaves most of it owed, and the writer's next message follows the whole of it.
  const std::string big = randomBytes(8u << 20, 1);
  const std::string small = randomBytes(100, 2);
  ASSERT_TRUE(conn->takeTurn());
  const OutMessage first{true, asio::buffer(big)};
  EXPECT_FALSE(conn->writeTaken(std::span<const OutMessage>(&first, 1)));
  ASSERT_TRUE(conn->owes());
  // Nothing more is written directly while bytes are owed.
  EXPECT_FALSE(conn->takeTurn());
  const OutMessage second{false, asio::buffer(small)};
  auto done = writeOnWriter(std::span<const OutMessage>(&second, 1));
  auto f1 = peer->next();
  ASSERT_TRUE(f1.ok);
  EXPECT_EQ(f1.op, 2u);
  EXPECT_EQ(f1.payload.size(), big.size());
  EXPECT_EQ(sha256(f1.payload), sha256(big));
  auto f2 = peer->next();
  ASSERT_TRUE(f2.ok);
  EXPECT_EQ(f2.op, 1u);
  EXPECT_EQ(f2.payload, small);
  ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_FALSE(done.get());
  EXPECT_FALSE(conn->owes());
  EXPECT_TRUE(conn->takeTurn());
  EXPECT_FALSE(conn->writeTaken({}));
}

TEST_F(DirectWrites, AWriteThatWaitsForADirectTurnFollowsIt) {
  const std::string a = randomBytes(3000, 3), b = randomBytes(5000, 4);
  ASSERT_TRUE(conn->takeTurn());
  const OutMessage later{true, asio::buffer(b)};
  auto done = writeOnWriter(std::span<const OutMessage>(&later, 1));
  // The writer's write has begun and waits for the turn held here.
  settleWriter();
  EXPECT_NE(done.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  const OutMessage now{true, asio::buffer(a)};
  EXPECT_FALSE(conn->writeTaken(std::span<const OutMessage>(&now, 1)));
  // Giving the turn back wakes the waiting write.
  ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_FALSE(done.get());
  auto f1 = peer->next(), f2 = peer->next();
  ASSERT_TRUE(f1.ok && f2.ok);
  EXPECT_EQ(f1.payload, a);
  EXPECT_EQ(f2.payload, b);
}

TEST_F(DirectWrites, AbortWhileDirectWritesRunEndsThemAndTearsNoFrame) {
  // Numbered messages written directly from one thread (through the writer when bytes are
  // owed) while the peer reads; an abort midway ends the writes with an error, and every frame
  // the peer got is whole and in sequence.
  std::atomic<bool> failed{false};
  std::thread producer([&] {
    std::string msg(600, 'x');
    for (std::uint32_t i = 0; i < 2'000'000 && !failed; ++i) {
      std::memcpy(msg.data(), &i, sizeof i);
      const OutMessage m{true, asio::buffer(msg)};
      if (conn->takeTurn()) {
        if (conn->writeTaken(std::span<const OutMessage>(&m, 1))) failed = true;
        continue;
      }
      auto w = writeOnWriter(std::span<const OutMessage>(&m, 1));
      if (w.wait_for(std::chrono::seconds(30)) != std::future_status::ready || w.get()) {
        failed = true;
      }
    }
  });
  std::uint32_t expect = 0;
  bool aborted = false;
  for (;;) {
    auto f = peer->next();
    if (!f.ok) break;
    ASSERT_EQ(f.payload.size(), 600u);
    std::uint32_t n;
    std::memcpy(&n, f.payload.data(), sizeof n);
    ASSERT_EQ(n, expect);
    ++expect;
    if (expect == 2000 && !aborted) {
      aborted = true;
      asio::post(io, [this] { conn->abort(); });
      io.run();
    }
  }
  producer.join();
  EXPECT_TRUE(aborted);
  EXPECT_TRUE(failed.load());
  // Nothing goes out any more, directly or through the writer.
  const std::string last(10, 'y');
  const OutMessage m{true, asio::buffer(last)};
  if (conn->takeTurn()) {
    EXPECT_TRUE(conn->writeTaken(std::span<const OutMessage>(&m, 1)));
  } else {
    auto w = writeOnWriter(std::span<const OutMessage>(&m, 1));
    ASSERT_EQ(w.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(w.get());
  }
}

}  // namespace
}  // namespace devserver
