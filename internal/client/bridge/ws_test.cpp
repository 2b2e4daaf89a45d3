// The bridge's wss dial: it verifies the server with the process's one verifying TLS context,
// the same the API client uses, so the trusted roots are not parsed again at every attach.
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket/error.hpp>
#include <cstdio>
#include <future>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "internal/client/bridge/testing/hand_out.h"
#include "internal/client/bridge/testing/server_frame.h"
#include "internal/client/bridge/testing/try_writes.h"
#include "internal/client/bridge/ws.h"
#include "internal/client/bridge/ws_transport.h"
#include "internal/client/check/check_testsupport.h"
#include "internal/client/common/format.h"
#include "internal/client/common/timers.h"
#include "internal/client/identity/tls_client.h"
#include "tests/support/asio_run.h"
#include "tests/support/wait.h"

namespace burrow::bridge {
namespace {

using namespace check::testing::names;
using check::testing::TlsServer;

TEST(SecureDial, SharesTheProcesssVerifyingContextAndRefusesAnUntrustedServer) {
  identity::testca::TestCA ca;
  identity::testca::TestCA otherCA;
  check::testing::TempDir dir;
  const std::string caFile = dir.write("ca.pem", ca.certificatePEM());
  const std::string otherCAFile = dir.write("other-ca.pem", otherCA.certificatePEM());
  const std::string emptyCertDir = dir.path() + "/no-certs";
  // The server completes the TLS handshake and closes, so a trusted dial fails only later, at
  // the WebSocket handshake.
  TlsServer server(check::testing::issueFor(ca, {"127.0.0.1"}),
                   TlsServer::Mode::CloseAfterHandshake);
  DialOptions opts{.url = format("wss://127.0.0.1:%d/api/tunnel/t1/connect", int(server.port())),
                   .authorization = "Bearer tok",
                   .timeout = testsupport::patience,
                   .lookup = {}};
  check::testing::ScopedEnv certDir("SSL_CERT_DIR", emptyCertDir);
  auto dial = [&] { return run(dialWebSocket(Context(), opts)); };
  auto handshakes = [&] {
    int n = 0;
    for (const auto& s : server.seen()) n += s.handshakeDone ? 1 : 0;
    return n;
  };

  const int before = identity::sharedTLSClientContextBuilds();
  {
    check::testing::ScopedEnv certFile("SSL_CERT_FILE", caFile);
    for (int i = 1; i <= 2; ++i) {
      SCOPED_TRACE(i);
      auto r = dial();
      ASSERT_FALSE(r);
      EXPECT_THAT(r.error().message(), StartsWith("websocket handshake: "));
      EXPECT_TRUE(testsupport::waitUntil([&] { return handshakes() == i; })) << handshakes();
      // Built at the first dial, for roots named as now; the second dial takes the same one.
      EXPECT_EQ(identity::sharedTLSClientContextBuilds(), before + 1);
    }
  }
  {
    check::testing::ScopedEnv certFile("SSL_CERT_FILE", otherCAFile);
    auto r = dial();
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), StartsWith("tls: certificate verify failed"));
    EXPECT_EQ(identity::sharedTLSClientContextBuilds(), before + 2);
    EXPECT_TRUE(testsupport::waitUntil([&] { return server.seen().size() == 3; }));
    EXPECT_EQ(handshakes(), 2);
  }
}

using testing::serverFrame;

struct ClientFrame {
  unsigned first = 0;
  std::string payload;  // unmasked
  bool masked = false;
};

// A WebSocket server on loopback that answers the upgrade by hand, so that frames can follow
// its answer in the same write, and that reads exactly what the client puts on the wire. It
// runs on a thread of its own with blocking calls, each bounded by the socket's time-out.
class RawWsServer {
 public:
  RawWsServer() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {}
  ~RawWsServer() {
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return acceptor_.local_endpoint().port(); }

  void start(std::function<void(RawWsServer&)> script) {
    thread_ = std::thread([this, script] {
      boost::system::error_code ec;
      acceptor_.accept(socket_, ec);
      if (ec) return;
      timeval tv{static_cast<time_t>(testsupport::patience.count() / 1000), 0};
      setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      setsockopt(socket_.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      script(*this);
      socket_.close(ec);
    });
  }
  void join() { thread_.join(); }

  // Reads the upgrade request and returns the answer that accepts it.
  std::string acceptUpgrade() {
    boost::system::error_code ec;
    std::size_t n = asio::read_until(socket_, asio::dynamic_buffer(in_), "\r\n\r\n", ec);
    if (ec) return {};
    std::string request = in_.substr(0, n);
    in_.erase(0, n);
    const std::string field = "Sec-WebSocket-Key: ";
    auto at = request.find(field);
    if (at == std::string::npos) return {};
    std::string key = request.substr(at + field.size(), 24);
    std::string material = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(material.data()), material.size(), digest);
    unsigned char accept[64];
    int len = EVP_EncodeBlock(accept, digest, SHA_DIGEST_LENGTH);
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Protocol: portalwire\r\nSec-WebSocket-Accept: " +
           std::string(reinterpret_cast<char*>(accept), len) + "\r\n\r\n";
  }
  void send(const std::string& bytes) {
    boost::system::error_code ec;
    asio::write(socket_, asio::buffer(bytes), ec);
  }
  void shutdownWrite() { ::shutdown(socket_.native_handle(), SHUT_WR); }
  int nativeHandle() { return socket_.native_handle(); }
  std::optional<ClientFrame> readFrame() {
    auto need = [&](std::size_t n) {
      boost::system::error_code ec;
      if (in_.size() < n)
        asio::read(socket_, asio::dynamic_buffer(in_), asio::transfer_at_least(n - in_.size()), ec);
      return in_.size() >= n;
    };
    if (!need(2)) return std::nullopt;
    ClientFrame f;
    f.first = static_cast<unsigned char>(in_[0]);
    f.masked = (in_[1] & 0x80) != 0;
    std::uint64_t len = in_[1] & 0x7f;
    std::size_t at = 2;
    if (len >= 126) {
      std::size_t bytes = len == 126 ? 2 : 8;
      if (!need(2 + bytes)) return std::nullopt;
      len = 0;
      for (std::size_t i = 0; i < bytes; ++i)
        len = (len << 8) | static_cast<unsigned char>(in_[2 + i]);
      at += bytes;
    }
    unsigned char key[4] = {0, 0, 0, 0};
    if (f.masked) {
      if (!need(at + 4)) return std::nullopt;
      for (int i = 0; i < 4; ++i) key[i] = static_cast<unsigned char>(in_[at + i]);
      at += 4;
    }
    if (!need(at + len)) return std::nullopt;
    f.payload = in_.substr(at, len);
    for (std::size_t i = 0; i < f.payload.size(); ++i)
      f.payload[i] ^= static_cast<char>(key[i % 4]);
    in_.erase(0, at + len);
    return f;
  }

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  asio::ip::tcp::socket socket_{io_};
  std::string in_;
  std::thread thread_;
};

// Dials the raw server's bridge endpoint as the service does.
asio::awaitable<Result<std::unique_ptr<WsConn>>> dialRaw(int port) {
  DialOptions opts{.url = format("ws://127.0.0.1:%d/api/tunnel/t1/connect", port),
                   .authorization = "Bearer tok",
                   .timeout = testsupport::patience,
                   .lookup = {}};
  co_return co_await dialWebSocket(Context(), opts);
}

TEST(OwnFraming, ReadsBatchesAndClosesOverLoopback) {
  RawWsServer server;
  const std::string big(70000, 'B');
  std::vector<ClientFrame> got;
  server.start([&](RawWsServer& s) {
    std::string answer = s.acceptUpgrade();
    if (answer.empty()) return;
    // The answer, two messages, a ping and a fragmented text, all in one segment.
    s.send(answer + serverFrame(0x81, R"({"type":"attached"})") +
           serverFrame(0x82, std::string("\0\0\0\x07hi", 6)) + serverFrame(0x89, "hb") +
           serverFrame(0x01, "fr") + serverFrame(0x80, "ag"));
    // The pong, then the client's batch of three.
    for (int i = 0; i < 4; ++i) {
      auto f = s.readFrame();
      if (!f) return;
      got.push_back(*f);
    }
    // One large message in two writes, then the close.
    std::string frame = serverFrame(0x82, big);
    s.send(frame.substr(0, 1000));
    s.send(frame.substr(1000) + serverFrame(0x88, std::string("\x03\xe8"
                                                              "done",
                                                              6)));
    if (auto f = s.readFrame()) got.push_back(*f);
  });

  struct Read {
    boost::system::error_code ec;
    bool binary = false;
    std::string bytes;
  };
  std::vector<Read> reads;
  boost::system::error_code writeErr;
  bool dialed = false;
  testsupport::runVoid([&]() -> asio::awaitable<void> {
    auto ws = co_await dialRaw(server.port());
    if (!ws) co_return;
    dialed = true;
    (*ws)->setReadLimit(1 << 20);
    auto readOne = [&]() -> asio::awaitable<void> {
      std::string out;
      auto r = co_await (*ws)->read(out);
      reads.push_back({r.ec, r.binary, out});
    };
    for (int i = 0; i < 3; ++i) co_await readOne();
    std::string payload(70000, 'c');
    std::vector<WsMessage> batch = {{false, asio::buffer(std::string_view("a"))},
                                    {true, asio::buffer(payload)},
                                    {true, asio::const_buffer()}};
    writeErr = co_await (*ws)->writeMany(batch);
    co_await readOne();
    co_await readOne();  // the close
    (*ws)->abort();
  });
  server.join();

  ASSERT_TRUE(dialed);
  ASSERT_EQ(reads.size(), 5u);
  EXPECT_EQ(reads[0].bytes, R"({"type":"attached"})");
  EXPECT_FALSE(reads[0].binary);
  EXPECT_EQ(reads[1].bytes, std::string("\0\0\0\x07hi", 6));
  EXPECT_TRUE(reads[1].binary);
  EXPECT_EQ(reads[2].bytes, "frag");
  EXPECT_FALSE(writeErr) << writeErr.message();
  EXPECT_EQ(reads[3].bytes, big);
  EXPECT_EQ(reads[4].ec, boost::beast::websocket::error::closed);

  ASSERT_EQ(got.size(), 5u);
  for (const auto& f : got) EXPECT_TRUE(f.masked);
  EXPECT_EQ(got[0].first, 0x8au);  // the ping's pong, with its payload
  EXPECT_EQ(got[0].payload, "hb");
  EXPECT_EQ(got[1].first, 0x81u);
  EXPECT_EQ(got[1].payload, "a");
  EXPECT_EQ(got[2].first, 0x82u);
  EXPECT_EQ(got[2].payload, std::string(70000, 'c'));
  EXPECT_EQ(got[3].first, 0x82u);
  EXPECT_EQ(got[3].payload, "");
  EXPECT_EQ(got[4].first, 0x88u);  // the close answered with the server's code
  EXPECT_EQ(got[4].payload, std::string("\x03\xe8", 2));
}

// During a download the server's answer to the close frame comes behind a message: the reader
// that takes that message reads no further, so the close reads the answer itself.
// The dialed bridge's receive buffer is bounded (Linux reports twice what was set, for its own
// bookkeeping, and caps what may be set at net.core.rmem_max).
TEST(OwnFraming, TheBridgesReceiveBufferIsBounded) {
  long rmemMax = 0;
  if (FILE* f = std::fopen("/proc/sys/net/core/rmem_max", "r")) {
    if (std::fscanf(f, "%ld", &rmemMax) != 1) rmemMax = 0;
    std::fclose(f);
  }
  if (rmemMax <= 0) GTEST_SKIP() << "net.core.rmem_max is not readable";
  RawWsServer server;
  server.start([&](RawWsServer& s) {
    std::string answer = s.acceptUpgrade();
    if (answer.empty()) return;
    s.send(answer);
    s.readFrame();  // until the client closes
  });
  std::optional<int> size;
  testsupport::runVoid([&]() -> asio::awaitable<void> {
    auto ws = co_await dialRaw(server.port());
    if (!ws) co_return;
    auto* dialed = dynamic_cast<DialedWs*>(ws->get());
    asio::socket_base::receive_buffer_size opt;
    boost::system::error_code ec;
    if (dialed) dialed->lowest().socket().get_option(opt, ec);
    if (dialed && !ec) size = opt.value();
    (*ws)->abort();
  });
  server.join();
  ASSERT_TRUE(size.has_value());
  const long cap = std::min<long>(bridgeReceiveBuffer, rmemMax);
  EXPECT_TRUE(*size == cap || *size == 2 * cap) << *size << " against " << cap;
}

TEST(OwnFraming, ACloseReadsTheAnswerBehindTheMessageTheReaderTook) {
  RawWsServer server;
  std::optional<ClientFrame> clientClose;
  server.start([&](RawWsServer& s) {
    std::string answer = s.acceptUpgrade();
    if (answer.empty()) return;
    s.send(answer);
    clientClose = s.readFrame();
    if (!clientClose) return;
    s.send(serverFrame(0x82, "late"));
    s.send(serverFrame(0x88, std::string("\x03\xe9", 2)));
  });

  bool dialed = false;
  bool readerStarted = false;
  std::optional<WsConn::ReadResult> readerGot;
  std::string readerBytes;
  bool closed = false;
  bool boundHit = false;
  testsupport::runVoid([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto ws = co_await dialRaw(server.port());
    if (!ws) co_return;
    dialed = true;
    WsConn& conn = **ws;
    // One read, as a session's reader that finds its session done after it.
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          readerStarted = true;
          readerGot = co_await conn.read(readerBytes);
        },
        asio::detached);
    // This thread alone runs both: once the reader has started it is waiting inside the read.
    while (!readerStarted) co_await asio::post(ex, asio::use_awaitable);
    // Only a failure takes this path: the close must end by the server's answer.
    Watchdog bound(ex, [&] {
      boundHit = true;
      conn.abort();
    });
    bound.arm(testsupport::patience);
    co_await conn.close(1001, "bye");
    closed = true;
    bound.disarm();
  });
  server.join();

  ASSERT_TRUE(dialed);
  EXPECT_TRUE(closed);
  EXPECT_FALSE(boundHit) << "the close waited until it was aborted";
  ASSERT_TRUE(readerGot.has_value());
  EXPECT_FALSE(readerGot->ec) << readerGot->ec.message();
  EXPECT_TRUE(readerGot->binary);
  EXPECT_EQ(readerBytes, "late");
  ASSERT_TRUE(clientClose.has_value());
  EXPECT_EQ(clientClose->first, 0x88u);
  EXPECT_EQ(clientClose->payload.substr(0, 2), std::string("\x03\xe9", 2));
}

// Messages read in place, with frames cut anywhere by the server's writes, reach a thread that
// copies them out whole and in order, while the reader reads on into other buffers.
TEST(OwnFraming, MessagesInPlaceReachAnotherThreadWholeAndInOrder) {
  RawWsServer server;
  constexpr std::size_t kMessages = 600;
  std::vector<std::string> sent;
  std::string wire;
  for (std::size_t i = 0; i < kMessages; ++i) {
    std::string m(1 + (i * 977) % 32768, '\0');
    for (std::size_t j = 0; j < m.size(); ++j) m[j] = static_cast<char>((j * 31 + i * 7) & 0xff);
    wire += serverFrame(i % 50 == 0 ? 0x81 : 0x82, i % 50 == 0 ? std::to_string(i) : m);
    sent.push_back(i % 50 == 0 ? std::to_string(i) : m);
  }
  server.start([&](RawWsServer& s) {
    std::string answer = s.acceptUpgrade();
    if (answer.empty()) return;
    s.send(answer);
    // Writes of odd sizes, small and large, so that headers and payloads straddle the reads.
    const std::size_t sizes[] = {1, 7, 1000, 70001, 333, 300000, 16385};
    for (std::size_t at = 0, k = 0; at < wire.size(); ++k) {
      const std::size_t n = std::min(sizes[k % std::size(sizes)], wire.size() - at);
      s.send(wire.substr(at, n));
      at += n;
    }
    (void)s.readFrame();  // until the client goes
  });

  asio::io_context readerIo(1), consumerIo(1);
  auto consumerWork = asio::make_work_guard(consumerIo);
  std::thread consumer([&] { consumerIo.run(); });
  testing::HandedOut out;
  bool dialed = false;
  asio::co_spawn(
      readerIo,
      [&]() -> asio::awaitable<void> {
        auto ws = co_await dialRaw(server.port());
        if (!ws) co_return;
        dialed = true;
        (*ws)->setReadLimit(4 + 32768);
        co_await testing::readAndHandOut(**ws, kMessages, consumerIo, out);
        (*ws)->abort();
      },
      asio::detached);
  readerIo.run();
  consumerWork.reset();
  consumer.join();
  server.join();

  ASSERT_TRUE(dialed);
  EXPECT_FALSE(out.ec) << out.ec.message();
  ASSERT_EQ(out.messages.size(), kMessages);
  for (std::size_t i = 0; i < kMessages; ++i) ASSERT_EQ(out.messages[i], sent[i]) << i;
  EXPECT_GT(out.inPlace, kMessages / 2);
}

// Writes from another thread go straight to the socket while no other write is under way;
// what the socket does not take is sent first by the next write, and nothing overtakes it.
TEST(OwnFraming, WritesFromAnotherThreadAndFinishesWhatTheSocketLeft) {
  RawWsServer server;
  std::promise<void> written;
  auto mayRead = written.get_future();
  std::vector<ClientFrame> got;
  server.start([&](RawWsServer& s) {
    std::string answer = s.acceptUpgrade();
    if (answer.empty()) return;
    s.send(answer);
    // Nothing is read until the client has written: its socket fills up.
    if (mayRead.wait_for(testsupport::patience) != std::future_status::ready) return;
    for (int i = 0; i < 3; ++i) {
      auto f = s.readFrame();
      if (!f) return;
      got.push_back(*f);
    }
  });

  // More than the socket's buffers hold while nobody reads.
  const std::string big(32 << 20, 'z');
  std::vector<WsConn::TryWrite> tries;
  bool anyThread = false;
  boost::system::error_code writeErr;
  testsupport::runVoid([&]() -> asio::awaitable<void> {
    auto ws = co_await dialRaw(server.port());
    if (!ws) co_return;
    anyThread = (*ws)->writesFromAnyThread();
    tries = testing::tryWritesFromAnotherThread(**ws, big, "refused while bytes are owed");
    written.set_value();
    WsMessage last{false, asio::buffer(std::string_view("last"))};
    writeErr = co_await (*ws)->writeMany(std::span<const WsMessage>(&last, 1));
    (*ws)->abort();
  });
  server.join();

  EXPECT_TRUE(anyThread);
  ASSERT_EQ(tries.size(), 3u);
  EXPECT_EQ(tries[0], WsConn::TryWrite::sent);
  EXPECT_EQ(tries[1], WsConn::TryWrite::owed);
  EXPECT_EQ(tries[2], WsConn::TryWrite::refused);
  EXPECT_FALSE(writeErr) << writeErr.message();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].first, 0x82u);
  EXPECT_EQ(got[0].payload, "first");
  EXPECT_EQ(got[1].first, 0x82u);
  EXPECT_TRUE(got[1].payload == big) << got[1].payload.size();
  EXPECT_EQ(got[2].first, 0x81u);
  EXPECT_EQ(got[2].payload, "last");
}

// Holds a direct write inside its send until the socket's close waits for it, or until the
// descriptor it is sending on has gone under it.
class HoldingProbe final : public DirectWriteProbe {
 public:
  HoldingProbe() { directWriteProbe.store(this); }
  ~HoldingProbe() override { directWriteProbe.store(nullptr); }

  void sending(int fd) override {
    struct stat at {};
    const bool open = ::fstat(fd, &at) == 0;
    held.set_value();
    const bool same = testsupport::waitUntil([&] {
      struct stat now {};
      return waited_.load() || ::fstat(fd, &now) != 0 || now.st_ino != at.st_ino;
    });
    struct stat now {};
    socketKept_ = open && same && ::fstat(fd, &now) == 0 && now.st_ino == at.st_ino;
  }
  void waitedFor() override { waited_ = true; }

  bool waited() const { return waited_.load(); }
  bool socketKept() const { return socketKept_.load(); }
  std::promise<void> held;

 private:
  std::atomic<bool> waited_ = false;
  std::atomic<bool> socketKept_ = false;
};

// A direct write that took its turn just before the close was marked is still sending on its
// thread when the reader meets the server's end (a protocol error, then the end of its bytes)
// and tears the connection down: the socket stays until that write is done, and what it sends
// arrives whole.
TEST(OwnFraming, TheReadersTeardownWaitsForADirectWriteUnderWay) {
  RawWsServer server;
  std::promise<void> go;
  auto mayEnd = go.get_future();
  std::vector<ClientFrame> got;
  server.start([&](RawWsServer& s) {
    std::string answer = s.acceptUpgrade();
    if (answer.empty()) return;
    s.send(answer);
    if (mayEnd.wait_for(testsupport::patience) != std::future_status::ready) return;
    // A frame with a reserved opcode, then the end of the server's bytes.
    s.send(serverFrame(0x83, "bad"));
    s.shutdownWrite();
    while (auto f = s.readFrame()) got.push_back(*f);
  });

  HoldingProbe probe;
  auto held = probe.held.get_future();
  const std::string payload(1000, 'd');
  WsConn::TryWrite tried = WsConn::TryWrite::refused;
  boost::system::error_code readErr;
  bool readEnded = false, dialed = false, heldInTime = false;
  testsupport::runVoid([&]() -> asio::awaitable<void> {
    auto dial = co_await dialRaw(server.port());
    if (!dial) co_return;
    dialed = true;
    WsConn& ws = **dial;
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          std::string out;
          readErr = (co_await ws.read(out)).ec;
          readEnded = true;
        },
        asio::detached);
    co_await asio::post(ex, asio::use_awaitable);  // the reader waits on the socket
    std::thread other([&] {
      WsMessage m{true, asio::buffer(payload)};
      tried = ws.tryWrite(std::span<const WsMessage>(&m, 1));
    });
    // This thread stands still while the other holds its send; nothing here needs it yet.
    heldInTime = held.wait_for(testsupport::patience) == std::future_status::ready;
    if (heldInTime) {
      // Runs once the close has marked itself and waits for the write turn.
      asio::post(ex, [&] { go.set_value(); });
      co_await ws.close(1001, "going away");
    }
    other.join();
    (*dial)->abort();
  });
  server.join();

  ASSERT_TRUE(dialed);
  ASSERT_TRUE(heldInTime);
  EXPECT_TRUE(probe.socketKept()) << "the socket went while a direct write was sending on it";
  EXPECT_TRUE(probe.waited());
  EXPECT_EQ(tried, WsConn::TryWrite::sent);
  EXPECT_TRUE(readEnded);
  EXPECT_TRUE(readErr);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0].first, 0x82u);
  EXPECT_TRUE(got[0].payload == payload) << got[0].payload.size();
}

// While the close reads the server's answer itself, a text message whose payload comes in two
// socket reads is read past like any other message, and the close ends by the answer (not at an
// error before it).
TEST(OwnFraming, ACloseReadingItsAnswerReadsPastATextMessageCutBetweenReads) {
  RawWsServer server;
  std::promise<int> clientFd;
  auto fdKnown = clientFd.get_future();
  bool firstPartRead = false;
  server.start([&](RawWsServer& s) {
    std::string answer = s.acceptUpgrade();
    if (answer.empty()) return;
    s.send(answer);
    if (fdKnown.wait_for(testsupport::patience) != std::future_status::ready) return;
    const int fd = fdKnown.get();
    auto f = s.readFrame();  // the client's close frame: the close now reads
    if (!f || f->first != 0x88u) return;
    const std::string text = serverFrame(0x81, std::string(100, 't'));
    s.send(text.substr(0, 52));
    // The rest only once the client has taken these bytes from its socket.
    firstPartRead = testsupport::waitUntil([&] {
      int unacked = 0, unread = 0;
      return ::ioctl(s.nativeHandle(), SIOCOUTQ, &unacked) == 0 && unacked == 0 &&
             ::ioctl(fd, SIOCINQ, &unread) == 0 && unread == 0;
    });
    // Bytes behind the answer stay unread: they show where the close stopped reading.
    s.send(text.substr(52) + serverFrame(0x88, std::string("\x03\xe9", 2)) +
           serverFrame(0x82, "behind"));
  });

  bool dialed = false, closed = false, boundHit = false, behindLeft = false;
  std::string thrown;
  testsupport::runVoid([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto ws = co_await dialRaw(server.port());
    if (!ws) {
      clientFd.set_value(-1);
      co_return;
    }
    dialed = true;
    auto* dialedWs = dynamic_cast<DialedWs*>(ws->get());
    clientFd.set_value(dialedWs ? dialedWs->lowest().socket().native_handle() : -1);
    Watchdog bound(ex, [&] {
      boundHit = true;
      (*ws)->abort();
    });
    bound.arm(testsupport::patience);
    try {
      co_await (*ws)->close(1001, "bye");
      closed = true;
      behindLeft = (*ws)->messageBuffered();
    } catch (const std::exception& e) {
      thrown = e.what();
    }
    bound.disarm();
    (*ws)->abort();
  });
  server.join();

  ASSERT_TRUE(dialed);
  EXPECT_TRUE(firstPartRead);
  EXPECT_EQ(thrown, "") << "the close threw";
  EXPECT_TRUE(closed);
  EXPECT_FALSE(boundHit) << "the close waited until it was aborted";
  EXPECT_TRUE(behindLeft) << "the close stopped short of the server's answer";
}

}  // namespace
}  // namespace burrow::bridge
