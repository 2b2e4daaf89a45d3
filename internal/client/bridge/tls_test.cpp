// The visitor's TLS as the bridge terminates it, against a real OpenSSL client whose records
// arrive cut into pieces, a visitor that vanishes without close_notify, and one that half-closes.
#include <gtest/gtest.h>

#include <boost/asio/read.hpp>

#include "internal/client/bridge/session.h"
#include "internal/client/bridge/testing/fixture.h"

namespace burrow::bridge {
namespace {

using namespace testing;

// A frame stream whose writes carry at most `piece` bytes each, so that every TLS record the
// visitor sends arrives over many frames (and a frame never holds a whole record).
struct PiecewiseStream {
  using executor_type = asio::any_io_executor;
  using lowest_layer_type = PiecewiseStream;
  FrameStream& next;
  std::size_t piece;
  executor_type get_executor() const { return next.get_executor(); }
  lowest_layer_type& lowest_layer() { return *this; }
  template <class MB, class Token>
  auto async_read_some(const MB& b, Token&& t) {
    return next.async_read_some(b, std::forward<Token>(t));
  }
  template <class CB, class Token>
  auto async_write_some(const CB& b, Token&& t) {
    asio::const_buffer first = *asio::buffer_sequence_begin(b);
    return next.async_write_some(asio::buffer(first.data(), std::min(first.size(), piece)),
                                 std::forward<Token>(t));
  }
};

struct TLSServing : Fixture {
  std::shared_ptr<tunnel::AttachedSession> s;
  std::unique_ptr<TargetServer> target;
  void start(TargetServer::Handler handler) {
    target = std::make_unique<TargetServer>(io, std::move(handler));
    std::map<std::string, config::Route> routes{{"web", {target->address(), ""}}};
    auto r = attach(testConfig(routes), Fixture::attached());
    ASSERT_TRUE(r) << r.error().message();
    s = *r;
  }
  session& sess() { return static_cast<session&>(*s); }
};

std::string pattern(std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 131 + i / 977) & 0xff);
  return out;
}

// Records cut into pieces of 1, 7 and 1000 bytes (and so spread over many frames, with record
// headers split) still decrypt: the target gets every byte in order, and its answer, written in
// one go, comes back whole.
TEST(VisitorTLS, RecordsSplitAcrossFrames) {
  for (std::size_t piece : {std::size_t(1), std::size_t(7), std::size_t(1000)}) {
    SCOPED_TRACE(piece);
    TLSServing f;
    const std::string upload = pattern(piece == 1 ? 20000 : 100000);
    std::string targetGot;
    f.start([&](tcp::socket sock) -> asio::awaitable<void> {
      auto [ec, data] = co_await readAll(sock);
      targetGot = data;
      co_await asio::async_write(sock, asio::buffer(data), use_tuple);
      sock.shutdown(tcp::socket::shutdown_send);
    });
    auto fs = f.conn->open(1, "web.tunnel.test");
    auto ctx = visitorTLS(f.tls.caPEM);
    PiecewiseStream split{*fs, piece};
    asio::ssl::stream<PiecewiseStream&> tls(split, *ctx);
    SSL_set_tlsext_host_name(tls.native_handle(), "web.tunnel.test");
    bool finished = false;
    boost::system::error_code hec, wec, rec;
    std::string answer;
    asio::co_spawn(
        f.io,
        [&]() -> asio::awaitable<void> {
          std::tie(hec) = co_await tls.async_handshake(asio::ssl::stream_base::client, use_tuple);
          if (hec) {
            finished = true;
            co_return;
          }
          std::size_t n = 0;
          std::tie(wec, n) = co_await asio::async_write(tls, asio::buffer(upload), use_tuple);
          // The visitor's end of sending: the server's "end" after its last frame.
          f.conn->sendEnd(1);
          char buf[16384];
          while (true) {
            auto [ec, got] = co_await tls.async_read_some(asio::buffer(buf), use_tuple);
            answer.append(buf, got);
            if (ec) {
              rec = ec;
              break;
            }
          }
          finished = true;
        },
        asio::detached);
    ASSERT_TRUE(runUntil(f.io, [&] { return finished; }));
    EXPECT_FALSE(hec) << hec.message();
    EXPECT_FALSE(wec) << wec.message();
    EXPECT_EQ(rec, asio::error::eof) << rec.message();  // our close_notify ended it
    EXPECT_TRUE(targetGot == upload) << targetGot.size() << " of " << upload.size();
    EXPECT_TRUE(answer == upload) << answer.size() << " of " << upload.size();
    ASSERT_TRUE(runUntil(f.io, [&] { return f.sess().liveConns() == 0; }));
    f.roundTrip(1);
    EXPECT_EQ(f.conn->countType("reset"), 0u);
    f.closeSession(*f.s);
  }
}

// A visitor that vanishes after sending (the server's "end" with no close_notify before it):
// the target still gets every byte and then its end of input; no error is reported for it.
// A visitor whose half-close is a close_notify gets the whole answer afterwards.
TEST(VisitorTLS, VisitorVanishingOrHalfClosing) {
  for (bool closeNotify : {false, true}) {
    SCOPED_TRACE(closeNotify ? "close_notify, then end" : "end only");
    TLSServing f;
    std::string targetGot;
    bool targetSawEnd = false;
    f.start([&](tcp::socket sock) -> asio::awaitable<void> {
      auto [ec, data] = co_await readAll(sock);
      targetGot = data;
      targetSawEnd = ec == asio::error::eof;
      co_await asio::async_write(sock, asio::buffer("bye:" + data), use_tuple);
      sock.shutdown(tcp::socket::shutdown_send);
    });
    auto v = std::make_unique<Visitor>(f.conn->open(2, "web.tunnel.test"), visitorTLS(f.tls.caPEM));
    bool finished = false;
    std::string answer;
    boost::system::error_code rec;
    asio::co_spawn(
        f.io,
        [&]() -> asio::awaitable<void> {
          EXPECT_FALSE(co_await v->handshake("web.tunnel.test"));
          co_await v->write("last words");
          if (closeNotify) co_await v->closeNotify();
          f.conn->sendEnd(2);
          std::tie(rec, answer) = co_await v->readAll();
          finished = true;
        },
        asio::detached);
    ASSERT_TRUE(runUntil(f.io, [&] { return finished; }));
    EXPECT_EQ(targetGot, "last words");
    EXPECT_TRUE(targetSawEnd);
    EXPECT_EQ(answer, "bye:last words");
    EXPECT_EQ(rec, asio::error::eof) << rec.message();
    ASSERT_TRUE(runUntil(f.io, [&] { return f.sess().liveConns() == 0; }));
    f.roundTrip(1);
    EXPECT_EQ(f.conn->countType("reset"), 0u);
    EXPECT_TRUE(f.conn->find("end", 2u));
    f.closeSession(*f.s);
  }
}

// Garbage instead of a ClientHello fails the handshake with a TLS error, which is logged and
// answered with "upstream_io_error"; the target is never dialled.
TEST(VisitorTLS, GarbageInsteadOfAHandshake) {
  TLSServing f;
  bool dialled = false;
  f.start([&](tcp::socket) -> asio::awaitable<void> {
    dialled = true;
    co_return;
  });
  auto fs = f.conn->open(3, "web.tunnel.test");
  static constexpr char frame[] = "\0\0\0\3GET / HTTP/1.1\r\nHost: web.tunnel.test\r\n\r\n";
  f.conn->queueBinary(std::string(frame, sizeof frame - 1));
  ASSERT_TRUE(
      runUntil(f.io, [&] { return f.conn->find("reset", 3u, "upstream_io_error").has_value(); }));
  EXPECT_TRUE(f.log.contains("tls handshake for web.tunnel.test: ")) << f.log.all();
  EXPECT_FALSE(dialled);
  f.closeSession(*f.s);
}

}  // namespace
}  // namespace burrow::bridge
