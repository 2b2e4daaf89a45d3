// The visitor's TLS as the bridge terminates it, against a real OpenSSL client whose records
// arrive cut into pieces, a visitor that vanishes without close_notify, and one that half-closes;
// the TLS stream itself against a client over memory BIOs, frame by frame; and two downloads on
// one thread that share it.
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio/read.hpp>

#include "internal/client/bridge/session.h"
#include "internal/client/bridge/testing/fake_ws.h"
#include "internal/client/bridge/testing/fixture.h"
#include "internal/client/bridge/tls.h"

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
// one go, comes back whole. The small pieces carry shorter uploads (a frame per piece is slow under
// the sanitizers); all but the one-byte upload cross record boundaries.
TEST(VisitorTLS, RecordsSplitAcrossFrames) {
  for (std::size_t piece : {std::size_t(1), std::size_t(7), std::size_t(1000)}) {
    SCOPED_TRACE(piece);
    TLSServing f;
    const std::string upload = pattern(piece == 1 ? 3000 : piece == 7 ? 40000 : 100000);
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

// Records that pile up while the target does not read (its socket full, frames queued behind it)
// are decrypted together once it reads again and written to it in order, up to the visitor's
// half-close, after which the target's answer still comes back whole.
TEST(VisitorTLS, UploadPiledUpBehindASlowTargetArrivesInOrder) {
  TLSServing f;
  const std::string upload = pattern(3 * 1024 * 1024);
  std::string targetGot;
  bool targetSawEnd = false;
  asio::steady_timer go(f.io, asio::steady_timer::time_point::max());
  f.start([&](tcp::socket sock) -> asio::awaitable<void> {
    co_await go.async_wait(use_tuple);
    auto [ec, data] = co_await readAll(sock);
    targetGot = data;
    targetSawEnd = ec == asio::error::eof;
    co_await asio::async_write(sock, asio::buffer("got " + std::to_string(data.size())), use_tuple);
    sock.shutdown(tcp::socket::shutdown_send);
  });
  // A small window, so that the client's writes soon wait for this target.
  f.target->setReceiveBuffer(4096);
  auto v = std::make_unique<Visitor>(f.conn->open(5, "web.tunnel.test"), visitorTLS(f.tls.caPEM));
  bool written = false, finished = false;
  std::string answer;
  boost::system::error_code rec;
  asio::co_spawn(
      f.io,
      [&]() -> asio::awaitable<void> {
        EXPECT_FALSE(co_await v->handshake("web.tunnel.test"));
        EXPECT_FALSE(co_await v->write(upload));
        co_await v->closeNotify();
        f.conn->sendEnd(5);
        written = true;
        std::tie(rec, answer) = co_await v->readAll();
        finished = true;
      },
      asio::detached);
  // Every frame of the upload has left the server before the target reads a byte.
  ASSERT_TRUE(runUntil(f.io, [&] { return written && f.conn->pendingOut() == 0; }));
  go.cancel();
  ASSERT_TRUE(runUntil(f.io, [&] { return finished; }));
  EXPECT_TRUE(targetGot == upload) << targetGot.size() << " of " << upload.size();
  EXPECT_TRUE(targetSawEnd);
  EXPECT_EQ(answer, "got " + std::to_string(upload.size()));
  EXPECT_EQ(rec, asio::error::eof) << rec.message();
  ASSERT_TRUE(runUntil(f.io, [&] { return f.sess().liveConns() == 0; }));
  f.roundTrip(5);
  EXPECT_EQ(f.conn->countType("reset"), 0u);
  f.closeSession(*f.s);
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

// A visitor over the serving path whose handshake never comes: the handshake's own limit ends it
// with a log line and "upstream_io_error", and the target is never dialled.
TEST(VisitorTLS, HandshakeDeadline) {
  TLSServing f;
  f.deps.limits.tlsHandshake = 200ms;
  bool dialled = false;
  f.start([&](tcp::socket) -> asio::awaitable<void> {
    dialled = true;
    co_return;
  });
  auto fs = f.conn->open(4, "web.tunnel.test");
  // Half a record header: the handshake waits for the rest.
  f.conn->queueBinary(std::string("\0\0\0\4\x16\x03", 6));
  ASSERT_TRUE(
      runUntil(f.io, [&] { return f.conn->find("reset", 4u, "upstream_io_error").has_value(); }));
  EXPECT_TRUE(f.log.contains("tls handshake for web.tunnel.test: context deadline exceeded"))
      << f.log.all();
  EXPECT_FALSE(dialled);
  f.closeSession(*f.s);
}

// Two downloads on one thread go on together: each connection's frames reach the server
// interleaved with the other's rather than one download after the other.
TEST(VisitorTLS, TwoDownloadsOnOneThreadProgressTogether) {
  TLSServing f;
  constexpr std::size_t total = 4 * 1024 * 1024;
  // The targets run on a thread of their own, so that each always has input waiting for the
  // client: only the client's own turns decide which connection goes next.
  asio::io_context targetIo;
  auto work = asio::make_work_guard(targetIo);
  std::size_t asked = 0;  // targetIo's alone
  asio::steady_timer both(targetIo, asio::steady_timer::time_point::max());
  TargetServer target(targetIo, [&](tcp::socket sock) -> asio::awaitable<void> {
    // The visitor's "go" is read first: a socket closed with unread input would be reset.
    char go[2];
    if (auto [ec, n] = co_await asio::async_read(sock, asio::buffer(go), use_tuple); ec) co_return;
    // Both targets start sending once both have been asked, so that neither has a head start.
    if (++asked == 2) both.cancel();
    while (asked < 2) co_await both.async_wait(use_tuple);
    const std::string chunk(64 * 1024, 'd');
    for (std::size_t sent = 0; sent < total; sent += chunk.size()) {
      auto [ec, n] = co_await asio::async_write(sock, asio::buffer(chunk), use_tuple);
      if (ec) co_return;
    }
    sock.shutdown(tcp::socket::shutdown_send);
    co_await readAll(sock);
  });
  std::jthread targets([&] { targetIo.run(); });
  struct Stop {
    asio::io_context& io;
    ~Stop() { io.stop(); }
  } stop{targetIo};
  {
    std::map<std::string, config::Route> routes{{"web", {target.address(), ""}}};
    auto r = f.attach(testConfig(routes), Fixture::attached());
    ASSERT_TRUE(r) << r.error().message();
    f.s = *r;
  }
  auto ctx = visitorTLS(f.tls.caPEM);
  std::vector<std::unique_ptr<Visitor>> vs;
  for (std::uint32_t id : {11u, 12u})
    vs.push_back(std::make_unique<Visitor>(f.conn->open(id, "web.tunnel.test"), ctx));
  std::size_t finished = 0;
  std::vector<std::string> answers(2);
  for (std::size_t i = 0; i < vs.size(); ++i) {
    asio::co_spawn(
        f.io,
        [&, i]() -> asio::awaitable<void> {
          EXPECT_FALSE(co_await vs[i]->handshake("web.tunnel.test"));
          co_await vs[i]->write("go");
          answers[i] = (co_await vs[i]->readAll()).second;
          ++finished;
        },
        asio::detached);
  }
  ASSERT_TRUE(runUntil(f.io, [&] { return finished == 2; }));
  EXPECT_EQ(answers[0].size(), total);
  EXPECT_EQ(answers[1].size(), total);
  // In the order the server received them, each connection had a good part of its frames
  // through before the other's last one: served one after the other, the later one would have
  // had only its handshake.
  const auto& order = f.conn->dataOrder;
  for (auto [mine, other] : {std::pair{11u, 12u}, std::pair{12u, 11u}}) {
    auto last = std::find(order.rbegin(), order.rend(), other).base();
    auto early = std::count(order.begin(), last, mine);
    auto all = std::count(order.begin(), order.end(), mine);
    EXPECT_GT(early, all / 4) << "connection " << mine << ": " << early << " of " << all
                              << " frames before the other's last";
  }
  f.closeSession(*f.s);
}

// The TLS stream alone: a session over an in-memory WebSocket carries its frames, and the test
// is the visitor, an OpenSSL client over memory BIOs whose bytes it hands over frame by frame.
struct sslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};

struct StreamBed {
  static constexpr std::uint32_t id = 9;
  asio::io_context io;
  FakeWs* ws = nullptr;
  std::shared_ptr<session> s;
  LogLines log;
  TestTLS tls = makeTestTLS("tunnel.test");
  std::shared_ptr<asio::ssl::context> clientCtx = visitorTLS(tls.caPEM);
  std::shared_ptr<bridgeConn> bc;
  std::unique_ptr<tlsStream> stream;
  std::unique_ptr<SSL, sslFree> client;
  BIO* toClient = nullptr;    // owned by client
  BIO* fromClient = nullptr;  // owned by client
  std::size_t seen = 0;       // messages of ws->written already looked at

  StreamBed() {
    auto fake = std::make_unique<FakeWs>(io.get_executor());
    ws = fake.get();
    Dependencies deps;
    deps.log = log.logger();
    deps.tls = tls.server;
    std::map<std::string, config::Route> routes{{"web", {"127.0.0.1:1", ""}}};
    s = std::make_shared<session>(io.get_executor(), std::move(fake), testConfig(routes), routes,
                                  deps, 15s, 45s);
    s->touch();
    s->start();
    bc = std::make_shared<bridgeConn>(id, s, io.get_executor(), "192.0.2.1:1", "web.tunnel.test",
                                      "");
    stream = std::make_unique<tlsStream>(*bc, tls.server->native_handle());
    client.reset(SSL_new(clientCtx->native_handle()));
    toClient = BIO_new(BIO_s_mem());
    fromClient = BIO_new(BIO_s_mem());
    SSL_set_bio(client.get(), toClient, fromClient);
    SSL_set_connect_state(client.get());
    SSL_set_tlsext_host_name(client.get(), "web.tunnel.test");
  }
  ~StreamBed() {
    bc->remoteReset();
    runReady(io);
  }

  // What the client has written since the last call.
  std::string fromVisitor() {
    std::string out;
    char buf[4096];
    int n;
    while ((n = BIO_read(fromClient, buf, sizeof buf)) > 0) out.append(buf, n);
    return out;
  }
  // Hands bytes to the stream as data frames of at most piece bytes each. A full incoming queue
  // is given to the stream first: the handshake takes what is queued, and after it whatever
  // decrypts is read into plain.
  void offer(const std::string& bytes, std::size_t piece = SIZE_MAX, std::string* plain = nullptr) {
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
      if (bc->queued() >= bridgeConn::incomingCapacity) drain(plain);
      std::string frame{char(id >> 24), char(id >> 16), char(id >> 8), char(id)};
      frame += bytes.substr(at, piece);
      ASSERT_EQ(bc->offer(std::move(frame)), bridgeConn::Offer::taken);
    }
  }
  void drain(std::string* plain) {
    runReady(io);
    if (!plain) return;
    std::vector<char> buf(8192);
    while (true) {
      auto [ec, n] = stream->readSome(std::span<char>(buf.data(), buf.size()));
      plain->append(buf.data(), n);
      if (ec) break;
    }
  }
  // The data frames the stream has sent since the last call (payloads), after the session's
  // writer has written them; control messages are kept for find().
  std::vector<std::string> frames() {
    runReady(io);
    std::vector<std::string> out;
    for (; seen < ws->written.size(); ++seen) {
      auto& [binary, m] = ws->written[seen];
      if (!binary) continue;
      EXPECT_EQ(m.substr(0, 4), std::string({char(0), char(0), char(0), char(id)}));
      out.push_back(m.substr(4));
    }
    return out;
  }
  bool wrote(std::string_view needle) const {
    for (auto& [b, m] : ws->written)
      if (!b && m.find(needle) != std::string::npos) return true;
    return false;
  }
  void toVisitor(const std::vector<std::string>& payloads) {
    for (auto& p : payloads) BIO_write(toClient, p.data(), static_cast<int>(p.size()));
  }
  // What the client has decrypted so far; the SSL_get_error code that stopped it.
  std::pair<std::string, int> visitorReads() {
    std::string got;
    char buf[16384];
    while (true) {
      std::size_t n = 0;
      int r = SSL_read_ex(client.get(), buf, sizeof buf, &n);
      if (r != 1) return {got, SSL_get_error(client.get(), r)};
      got.append(buf, n);
    }
  }

  // Starts the server's side of the handshake; ec and done are set once it ends.
  void startHandshake(boost::system::error_code& ec, bool& done) {
    asio::co_spawn(
        io,
        [this, &ec, &done]() -> asio::awaitable<void> {
          ec = co_await stream->handshake();
          done = true;
        },
        asio::detached);
  }

  // Runs the handshake with the client's bytes cut into pieces; true once both ends are done.
  bool handshake(std::size_t piece = SIZE_MAX) {
    bool done = false;
    boost::system::error_code ec;
    startHandshake(ec, done);
    for (int round = 0; round < 10 && !(done && SSL_is_init_finished(client.get())); ++round) {
      ERR_clear_error();
      SSL_do_handshake(client.get());
      offer(fromVisitor(), piece);
      toVisitor(frames());
    }
    EXPECT_FALSE(ec) << ec.message();
    return done && !ec && SSL_is_init_finished(client.get());
  }

  // Reads what the stream has decrypted until want bytes have come or it would block.
  std::pair<std::string, boost::system::error_code> readAvailable(std::size_t want) {
    std::string got;
    std::vector<char> buf(8192);
    while (got.size() < want) {
      runReady(io);
      auto [ec, n] = stream->readSome(std::span<char>(buf.data(), buf.size()));
      got.append(buf.data(), n);
      if (ec) return {got, ec};
    }
    return {got, {}};
  }
};

void visitorRecords(SSL* client, const std::vector<std::string>& writes) {
  for (auto& w : writes) {
    std::size_t n = 0;
    EXPECT_EQ(SSL_write_ex(client, w.data(), w.size(), &n), 1);
  }
}

// Records as they come: one per frame, cut into pieces of 1 and 5 bytes (headers split too), and
// many records in one frame. Every byte is decrypted in order; each write of the stream is one
// frame that the visitor decrypts.
TEST(TlsStream, HandshakeAndRecordsHoweverFramed) {
  struct Case {
    const char* name;
    std::size_t piece;  // bytes per frame of the visitor's flight
  };
  for (Case c : {Case{"whole frames", SIZE_MAX}, Case{"1-byte frames", 1}, Case{"5-byte frames", 5},
                 Case{"1000-byte frames", 1000}}) {
    SCOPED_TRACE(c.name);
    StreamBed b;
    ASSERT_TRUE(b.handshake(c.piece));
    // Twenty records of different sizes, all in one frame or cut as the case says.
    std::vector<std::string> writes;
    std::string all;
    for (int i = 0; i < 20; ++i) {
      writes.push_back(pattern(1 + i * 211).substr(i % 3));
      all += writes.back();
    }
    visitorRecords(b.client.get(), writes);
    std::string got;
    b.offer(b.fromVisitor(), c.piece, &got);
    auto [rest, ec] = b.readAvailable(all.size() - got.size());
    got += rest;
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_TRUE(got == all) << got.size() << " of " << all.size();
    // Nothing more is there: the next read would block.
    char one;
    EXPECT_EQ(b.stream->readSome(std::span<char>(&one, 1)).first, asio::error::would_block);

    const std::string answer = pattern(40000);
    b.frames();  // what reading sent, if anything (tickets were sent with the handshake)
    ASSERT_FALSE(b.stream->write(std::span<const char>(answer.data(), 16000)));
    ASSERT_FALSE(b.stream->write(std::span<const char>(answer.data() + 16000, 24000)));
    auto sent = b.frames();
    EXPECT_EQ(sent.size(), 2u);  // one frame per write
    b.toVisitor(sent);
    auto [back, why] = b.visitorReads();
    EXPECT_EQ(why, SSL_ERROR_WANT_READ);
    EXPECT_TRUE(back == answer) << back.size() << " of " << answer.size();
  }
}

// Writes towards the visitor fill each frame with whole records of the cipher in use, two at a
// time, and no frame is larger than the bridge carries: with TLS 1.3, with TLS 1.2 and an AEAD or a
// CBC cipher, and with records cut short by a negotiated maximum fragment length. What one frame
// cannot take is left to the next write, and every byte reaches the visitor in order.
TEST(TlsStream, FramesCarryWholeRecordsUpToTheLimit) {
  struct Case {
    const char* name;
    const char* ciphers;  // TLS 1.2 only, when set
    std::uint8_t maxFragment;
  };
  for (Case c :
       {Case{"TLS 1.3", nullptr, 0}, Case{"TLS 1.2, AES-GCM", "ECDHE-ECDSA-AES128-GCM-SHA256", 0},
        Case{"TLS 1.2, ChaCha20-Poly1305", "ECDHE-ECDSA-CHACHA20-POLY1305", 0},
        Case{"TLS 1.2, AES-CBC with SHA-1", "ECDHE-ECDSA-AES128-SHA", 0},
        Case{"TLS 1.2, AES-CBC with SHA-384", "ECDHE-ECDSA-AES256-SHA384", 0},
        Case{"maximum fragment length 512", nullptr, TLSEXT_max_fragment_length_512}}) {
    SCOPED_TRACE(c.name);
    StreamBed b;
    if (c.ciphers) {
      ASSERT_EQ(SSL_set_max_proto_version(b.client.get(), TLS1_2_VERSION), 1);
      ASSERT_EQ(SSL_set_cipher_list(b.client.get(), c.ciphers), 1);
    }
    if (c.maxFragment) {
      ASSERT_EQ(SSL_set_tlsext_max_fragment_length(b.client.get(), c.maxFragment), 1);
    }
    ASSERT_TRUE(b.handshake());
    if (c.ciphers) {
      EXPECT_STREQ(SSL_get_cipher_name(b.client.get()), c.ciphers);
    }
    b.frames();
    const std::size_t perFrame = b.stream->framePlaintext();
    if (c.maxFragment) {
      EXPECT_EQ(perFrame, 16384u);
    } else {
      EXPECT_GT(perFrame, maxPayload - 256);
    }

    const std::string data = pattern(4 * perFrame + 5000);
    std::vector<std::string> sent;
    auto [ec, taken] = b.stream->writeSome(std::span<const char>(data));
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_GE(taken, perFrame);
    EXPECT_LT(taken, data.size());
    sent = b.frames();
    EXPECT_EQ(sent.size(), 1u);
    // The rest in writes of many sizes, each in as few frames as one frame's worth allows.
    std::size_t at = taken;
    for (std::size_t size : {std::size_t(1), std::size_t(16383), std::size_t(16384),
                             std::size_t(16385), perFrame, perFrame + 1, data.size()}) {
      size = std::min(size, data.size() - at);
      if (size == 0) break;
      ASSERT_FALSE(b.stream->write(std::span<const char>(data.data() + at, size)));
      at += size;
      auto frames = b.frames();
      EXPECT_GE(frames.size(), 1u);
      EXPECT_LE(frames.size(), (size + perFrame - 1) / perFrame) << size << " bytes";
      sent.insert(sent.end(), frames.begin(), frames.end());
    }
    EXPECT_EQ(at, data.size());
    for (const auto& f : sent) EXPECT_LE(f.size(), maxPayload);
    b.toVisitor(sent);
    auto [back, why] = b.visitorReads();
    EXPECT_EQ(why, SSL_ERROR_WANT_READ);
    EXPECT_TRUE(back == data) << back.size() << " of " << data.size();
  }
}

// close_notify both ways: the visitor's ends reading with eof; the stream's reaches the visitor
// as a clean end, once, and reading goes on after it. An end without close_notify is a truncated
// stream, and a reset the closed-pipe error.
TEST(TlsStream, EndsOfInput) {
  {
    StreamBed b;
    ASSERT_TRUE(b.handshake());
    ASSERT_FALSE(b.stream->closeWrite());
    ASSERT_FALSE(b.stream->closeWrite());  // a second call sends nothing
    auto sent = b.frames();
    EXPECT_EQ(sent.size(), 1u);
    b.toVisitor(sent);
    EXPECT_EQ(b.visitorReads().second, SSL_ERROR_ZERO_RETURN);
    // The visitor may still send, then closes too.
    std::size_t n = 0;
    ASSERT_EQ(SSL_write_ex(b.client.get(), "late", 4, &n), 1);
    SSL_shutdown(b.client.get());
    b.offer(b.fromVisitor());
    auto [got, ec] = b.readAvailable(SIZE_MAX);
    EXPECT_EQ(got, "late");
    EXPECT_EQ(ec, asio::error::eof) << ec.message();
  }
  {
    StreamBed b;
    ASSERT_TRUE(b.handshake());
    std::size_t n = 0;
    ASSERT_EQ(SSL_write_ex(b.client.get(), "bye", 3, &n), 1);
    b.offer(b.fromVisitor());
    b.bc->remoteEnd();
    auto [got, ec] = b.readAvailable(SIZE_MAX);
    EXPECT_EQ(got, "bye");
    EXPECT_EQ(ec, asio::ssl::error::stream_truncated) << ec.message();
  }
  {
    StreamBed b;
    ASSERT_TRUE(b.handshake());
    b.bc->remoteReset();
    auto [got, ec] = b.readAvailable(SIZE_MAX);
    EXPECT_EQ(ec, closedPipeCode()) << ec.message();
    EXPECT_EQ(b.stream->write(std::span<const char>("x", 1)), closedPipeCode());
  }
}

// Bytes that are no TLS: the handshake fails with a TLS error at once, whatever the framing, and
// a teardown during a handshake ends it with the closed-pipe error.
TEST(TlsStream, GarbageAndTeardownFailTheHandshake) {
  for (std::size_t piece : {SIZE_MAX, std::size_t(3)}) {
    StreamBed b;
    boost::system::error_code ec;
    bool done = false;
    b.startHandshake(ec, done);
    b.offer("GET / HTTP/1.1\r\nHost: web.tunnel.test\r\n\r\n", piece);
    runReady(b.io);
    ASSERT_TRUE(done);
    EXPECT_EQ(ec.category(), asio::error::get_ssl_category()) << ec.message();
  }
  StreamBed b;
  boost::system::error_code ec;
  bool done = false;
  b.startHandshake(ec, done);
  runReady(b.io);
  EXPECT_FALSE(done);  // waits for the visitor's first bytes
  b.bc->Close();
  runReady(b.io);
  ASSERT_TRUE(done);
  EXPECT_EQ(ec, closedPipeCode()) << ec.message();
}

// A write while the bridge's data queue is full fails with backpressure and resets the
// connection with "upstream_io_error", as any failed frame does; nothing waits.
TEST(TlsStream, FullWriteQueue) {
  StreamBed b;
  ASSERT_TRUE(b.handshake());
  b.frames();
  b.ws->holdWrites = true;
  std::string frame{char(0), char(0), char(0), char(StreamBed::id)};
  const std::size_t started = b.ws->writesStarted;
  ASSERT_FALSE(b.s->sendData(frame + "held"));
  ASSERT_TRUE(runUntil(b.io, [&] { return b.ws->writesStarted == started + 1; }));
  for (std::size_t i = 0; i < session::dataCapacity; ++i) ASSERT_FALSE(b.s->sendData(frame + "x"));
  auto ec = b.stream->write(std::span<const char>("answer", 6));
  EXPECT_EQ(ec, backpressureCode()) << ec.message();
  b.ws->release();
  ASSERT_TRUE(runUntil(b.io, [&] { return b.wrote(R"("code":"upstream_io_error")"); }));
}

// Record buffers go back only while no record is half read, and come back with the next record:
// a release between the two halves of a record loses nothing.
TEST(TlsStream, ReleasedBuffersComeBack) {
  StreamBed b;
  ASSERT_TRUE(b.handshake());
  b.frames();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    b.stream->releaseBuffers();
    std::size_t n = 0;
    ASSERT_EQ(SSL_write_ex(b.client.get(), "ping", 4, &n), 1);
    std::string record = b.fromVisitor();
    b.offer(record.substr(0, record.size() / 2));
    auto [none, wait] = b.readAvailable(4);
    EXPECT_EQ(wait, asio::error::would_block);
    b.stream->releaseBuffers();
    b.offer(record.substr(record.size() / 2));
    auto [got, ec] = b.readAvailable(4);
    EXPECT_EQ(got, "ping");
    b.stream->releaseBuffers();
    ASSERT_FALSE(b.stream->write(std::span<const char>("pong", 4)));
    b.toVisitor(b.frames());
    EXPECT_EQ(b.visitorReads().first, "pong");
  }
}

}  // namespace
}  // namespace burrow::bridge
