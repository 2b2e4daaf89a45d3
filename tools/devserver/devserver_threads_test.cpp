// The server's threads: visitors spread over worker threads and a bridge whose reader and writer
// run apart, the TLS records of both directions on one connection at once.
#include <poll.h>

#include <functional>
#include <future>
#include <set>

#include "tools/devserver/devserver_test_client.h"

namespace devserver {
namespace {

using namespace testclient;

constexpr std::size_t framePayload = 32768;

std::string connPrefix(std::uint32_t conn) {
  std::string id(4, '\0');
  for (int i = 0; i < 4; ++i) id[i] = static_cast<char>((conn >> (24 - 8 * i)) & 0xFF);
  return id;
}

std::uint32_t connOf(const std::string& frame) {
  std::uint32_t c = 0;
  for (int i = 0; i < 4; ++i) c = (c << 8) | static_cast<unsigned char>(frame[i]);
  return c;
}

// Opens a visitor and returns its connection id, once its ClientHello has reached the client.
template <class B>
std::uint32_t openVisitor(B& b, Visitor& v, const std::string& name) {
  EXPECT_TRUE(v.sendAll(test::buildClientHello(test::hello(name))));
  auto open = b.controlAfterFrames();
  EXPECT_EQ(str(open, "type"), "open") << json::serialize(open);
  auto hello = b.read();
  EXPECT_TRUE(hello.binary);
  return static_cast<std::uint32_t>(num(open, "conn"));
}

// One visitor's two directions at once: what it sends and what it reads, on threads of their own.
struct Traffic {
  std::string up;
  std::string down;
  std::future<bool> sent;
  std::future<std::string> got;
  void start(Visitor& v) {
    sent = std::async(std::launch::async, [&v, this] { return v.sendAll(up); });
    got = std::async(std::launch::async, [&v, this] { return v.readToEnd(down.size()).data; });
  }
};

// Sends every visitor's down bytes in frames, taking turns, while reading what the visitors send
// up, until both are through; returns each connection's up bytes.
template <class B>
std::map<std::uint32_t, std::string> exchange(B& b, std::map<std::uint32_t, Traffic*> streams) {
  std::map<std::uint32_t, std::size_t> offset;
  std::map<std::uint32_t, std::string> ups;
  std::size_t upLeft = 0;
  for (auto& [conn, t] : streams) upLeft += t->up.size();
  for (bool sending = true; (sending || upLeft > 0) && !::testing::Test::HasFailure();) {
    sending = false;
    for (auto& [conn, t] : streams) {
      auto& off = offset[conn];
      if (off >= t->down.size()) continue;
      b.send(connPrefix(conn) + t->down.substr(off, framePayload), true);
      off += framePayload;
      sending = true;
    }
    if (upLeft == 0) continue;
    auto m = b.read();
    if (m.ec) {
      ADD_FAILURE() << "bridge read: " << m.ec.message();
      break;
    }
    if (!m.binary || m.data.size() < 4) continue;
    auto& up = ups[connOf(m.data)];
    const std::size_t n = m.data.size() - 4;
    up.append(m.data, 4);
    upLeft -= std::min(upLeft, n);
  }
  return ups;
}

// A scripted client attached over TLS (the server started with apiTLS); ctx outlives it.
// The attach answer goes to *answer when given.
std::unique_ptr<BasicBridge<burrow::TlsStream>> attachedTls(const DevServerProcess& srv,
                                                            const CreatedTunnel& tun,
                                                            asio::ssl::context& ctx,
                                                            json::object* answer = nullptr) {
  ctx.load_verify_file(srv.caPath());
  ctx.set_verify_mode(asio::ssl::verify_peer);
  auto b = std::make_unique<BasicBridge<burrow::TlsStream>>(ctx);
  auto& tls = b->ws().next_layer();
  beast::get_lowest_layer(tls).socket().connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), srv.apiPort()));
  X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(tls.native_handle()), "127.0.0.1");
  auto hec = runStep(b->ioc(), [&]() -> asio::awaitable<beast::error_code> {
    auto [ec] = co_await tls.async_handshake(asio::ssl::stream_base::client, nothrow);
    co_return ec;
  }());
  EXPECT_FALSE(hec) << hec.message();
  EXPECT_FALSE(b->handshake("127.0.0.1", "/api/tunnel/" + tun.id + "/connect", tun.token, true));
  auto got = b->attach(tun.token);
  EXPECT_EQ(str(got, "type"), "attached") << json::serialize(got);
  if (answer != nullptr) *answer = std::move(got);
  return b;
}

// Whether a thread of process pid has the given name.
bool hasThread(int pid, std::string_view name) {
  std::error_code ec;
  for (const auto& t :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    auto comm = slurp(t.path().string() + "/comm");
    while (!comm.empty() && comm.back() == '\n') comm.pop_back();
    if (comm == name) return true;
  }
  return false;
}

// Whether the peer of fd (a non-blocking socket) ends the stream within limit, whatever it
// sends before.
bool endsWithin(int fd, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
    if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
  }
}

void expectNoSanitizerReport(const DevServerProcess& srv) {
  const auto log = srv.log();
  for (const char* report : {"ThreadSanitizer", "AddressSanitizer", "runtime error:"}) {
    EXPECT_EQ(log.find(report), std::string::npos) << log;
  }
}

TEST_F(DevServerTest, VisitorsOnOtherThreadsProgressWhileOneIsStalled) {
  // Three workers: one for the bridge's writer, two that visitors are dealt out to in turn, so
  // that the stalled visitor shares its thread with some of the others.
  start(withArgs(
      {"--threads", "4", "--visitor-queue", std::to_string(64 << 20), "--visitor-stall", "1h"}));
  auto b = attached();
  Visitor stalled(srv->publicPort(), 65536);
  const auto stalledConn = openVisitor(*b, stalled, tun.hostname);
  const std::string pile = randomBytes(16u << 20, 41);
  for (std::size_t off = 0; off < pile.size() && !HasFailure(); off += framePayload) {
    b->send(connPrefix(stalledConn) + pile.substr(off, framePayload), true);
  }

  constexpr int busyCount = 5;
  std::vector<std::unique_ptr<Visitor>> busy;
  std::vector<Traffic> traffic(busyCount);
  std::map<std::uint32_t, Traffic*> streams;
  for (int i = 0; i < busyCount; ++i) {
    busy.push_back(std::make_unique<Visitor>(srv->publicPort()));
    const auto conn = openVisitor(*b, *busy.back(), "web." + tun.hostname);
    traffic[i].up = randomBytes(300000 + 1000 * i, 50 + i);
    traffic[i].down = randomBytes(400000 + 1000 * i, 60 + i);
    streams[conn] = &traffic[i];
  }
  // Once every open has been read, so that only data frames follow.
  for (int i = 0; i < busyCount; ++i) traffic[i].start(*busy[i]);
  auto ups = exchange(*b, streams);
  for (auto& [conn, t] : streams) {
    EXPECT_TRUE(t->sent.get());
    const auto down = t->got.get();
    EXPECT_EQ(down.size(), t->down.size());
    EXPECT_EQ(sha256(down), sha256(t->down));
    EXPECT_EQ(ups[conn].size(), t->up.size());
    EXPECT_EQ(sha256(ups[conn]), sha256(t->up));
  }

  // All that while the stalled visitor took nothing; it was held, not reset, and gets every byte
  // once it reads.
  expectOnlyPong(*b, 2);
  auto all = stalled.readToEnd(pile.size());
  ASSERT_EQ(all.data.size(), pile.size());
  EXPECT_EQ(sha256(all.data), sha256(pile));
  expectNoSanitizerReport(*srv);
}

TEST_F(DevServerTest, SmallAndLargeFramesForOneVisitorKeepTheirOrder) {
  // Small payloads for an idle visitor go to its socket from the bridge's reader, the others
  // through the visitor's own writer; a visitor that reads late makes the two meet.
  auto b = attached();
  Visitor v(srv->publicPort(), 16384);
  const auto conn = openVisitor(*b, v, tun.hostname);
  const std::size_t sizes[] = {1, 4096, 4097, 32768, 7, 100, 32768, 4095, 3, 20000, 1, 1};
  std::string sent;
  unsigned seed = 80;
  for (int round = 0; round < 40; ++round) {
    for (auto n : sizes) {
      const auto part = randomBytes(n, seed++);
      b->send(connPrefix(conn) + part, true);
      sent += part;
    }
  }
  b->sendControl({{"type", "end"}, {"conn", conn}});
  auto got = v.readToEnd();
  EXPECT_TRUE(got.ended);
  ASSERT_EQ(got.data.size(), sent.size());
  EXPECT_EQ(sha256(got.data), sha256(sent));
  expectNoSanitizerReport(*srv);
}

// Many visitors' frames sealed (over wss) or framed (over ws) on the visitors' threads, while one
// visitor takes nothing: every stream keeps its bytes in order both ways, and the stalled one
// gets its own once it reads.
template <class B>
void manyVisitorsAroundAStalledOne(DevServerProcess& srv, const CreatedTunnel& tun, B& b) {
  Visitor stalled(srv.publicPort(), 65536);
  const auto stalledConn = openVisitor(b, stalled, tun.hostname);
  const std::string pile = randomBytes(8u << 20, 91);
  for (std::size_t off = 0; off < pile.size() && !::testing::Test::HasFailure();
       off += framePayload) {
    b.send(connPrefix(stalledConn) + pile.substr(off, framePayload), true);
  }
  constexpr int busyCount = 12;
  std::vector<std::unique_ptr<Visitor>> busy;
  std::vector<Traffic> traffic(busyCount);
  std::map<std::uint32_t, Traffic*> streams;
  for (int i = 0; i < busyCount; ++i) {
    busy.push_back(std::make_unique<Visitor>(srv.publicPort()));
    const auto conn = openVisitor(b, *busy.back(), "web." + tun.hostname);
    traffic[i].up = randomBytes(700001 + 4099 * i, 100 + i);
    traffic[i].down = randomBytes(300007 + 3001 * i, 200 + i);
    streams[conn] = &traffic[i];
  }
  for (int i = 0; i < busyCount; ++i) traffic[i].start(*busy[i]);
  auto ups = exchange(b, streams);
  for (auto& [conn, t] : streams) {
    SCOPED_TRACE(conn);
    EXPECT_TRUE(t->sent.get());
    const auto down = t->got.get();
    EXPECT_EQ(down.size(), t->down.size());
    EXPECT_EQ(sha256(down), sha256(t->down));
    EXPECT_EQ(ups[conn].size(), t->up.size());
    EXPECT_EQ(sha256(ups[conn]), sha256(t->up));
  }
  // The control channel still answers at once behind it all.
  b.sendControl({{"type", "ping"}, {"time_sent", 5}});
  auto m = b.controlAfterFrames();
  EXPECT_EQ(str(m, "type"), "pong") << json::serialize(m);
  auto all = stalled.readToEnd(pile.size());
  ASSERT_EQ(all.data.size(), pile.size());
  EXPECT_EQ(sha256(all.data), sha256(pile));
  expectNoSanitizerReport(srv);
}

TEST_F(DevServerTest, FramesMadeOnVisitorsThreadsKeepEachStreamInOrder) {
  // Four workers for visitors beside the reader's and the writer's threads, so that several
  // visitors' threads frame and seal at once.
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    DevServerOptions o = withArgs(
        {"--threads", "6", "--visitor-queue", std::to_string(64 << 20), "--visitor-stall", "1h"});
    o.apiTLS = tls;
    start(o);
    if (tls) {
      asio::ssl::context ctx(asio::ssl::context::tls_client);
      auto b = attachedTls(*srv, tun, ctx);
      if (HasFailure()) return;
      manyVisitorsAroundAStalledOne(*srv, tun, *b);
    } else {
      auto b = attached();
      manyVisitorsAroundAStalledOne(*srv, tun, *b);
    }
  }
}

TEST_F(DevServerTest, TlsBridgeCarriesBothDirectionsAtOnce) {
  DevServerOptions o;
  o.apiTLS = true;
  o.extraArgs = {"--threads", "3"};
  start(o);
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  auto bp = attachedTls(*srv, tun, ctx);
  ASSERT_FALSE(HasFailure());
  auto& b = *bp;

  // The server decrypts the client's frames on the reader's thread while it encrypts the
  // visitors' bytes on the writer's, through one TLS connection.
  Visitor v1(srv->publicPort()), v2(srv->publicPort());
  const auto c1 = openVisitor(b, v1, tun.hostname);
  const auto c2 = openVisitor(b, v2, "web." + tun.hostname);
  Traffic t1, t2;
  t1.up = randomBytes(2000003, 71);
  t1.down = randomBytes(1500007, 72);
  t2.up = randomBytes(1200011, 73);
  t2.down = randomBytes(2100013, 74);
  t1.start(v1);
  t2.start(v2);
  // A WebSocket ping in the middle: its pong is written by the writer too.
  b.ping("both");
  auto ups = exchange(b, {{c1, &t1}, {c2, &t2}});
  for (auto [conn, t] : {std::pair{c1, &t1}, std::pair{c2, &t2}}) {
    EXPECT_TRUE(t->sent.get());
    const auto down = t->got.get();
    EXPECT_EQ(down.size(), t->down.size());
    EXPECT_EQ(sha256(down), sha256(t->down));
    EXPECT_EQ(ups[conn].size(), t->up.size());
    EXPECT_EQ(sha256(ups[conn]), sha256(t->up));
  }
  // The pong, if it did not come among the visitors' data, comes before the answer to this.
  b.sendControl({{"type", "ping"}, {"time_sent", 3}});
  EXPECT_EQ(str(b.control(), "type"), "pong");
  EXPECT_EQ(b.pongs(), std::vector<std::string>{"both"});
  expectNoSanitizerReport(*srv);
}

// What the client got of each connection, read until every connection it waits for ended, and
// checked as it comes: data only between a connection's open and its end.
struct Arrivals {
  std::map<std::string, std::uint32_t> connOfPeer;
  std::map<std::uint32_t, std::string> data;
  std::set<std::uint32_t> ended;
  std::set<std::uint32_t> reset;
};

template <class B>
void readUntilEnded(B& b, Arrivals& a, std::size_t ends,
                    const std::function<void(std::uint32_t conn)>& onData = {}) {
  std::set<std::uint32_t> opened;
  while (a.ended.size() < ends && !::testing::Test::HasFailure()) {
    auto m = b.read();
    ASSERT_FALSE(m.ec) << "bridge read: " << m.ec.message();
    if (m.binary) {
      ASSERT_GE(m.data.size(), 4u);
      const auto conn = connOf(m.data);
      ASSERT_TRUE(opened.contains(conn)) << "data before the open of conn " << conn;
      ASSERT_FALSE(a.ended.contains(conn)) << "data after the end of conn " << conn;
      if (a.reset.contains(conn)) continue;  // still under way when the reset went
      a.data[conn].append(m.data, 4);
      if (onData) onData(conn);
      continue;
    }
    auto o = parseObject(m.data);
    const auto type = str(o, "type");
    const auto conn = static_cast<std::uint32_t>(num(o, "conn"));
    if (type == "open") {
      ASSERT_TRUE(opened.insert(conn).second) << json::serialize(o);
      a.connOfPeer[str(o, "peer")] = conn;
    } else if (type == "end") {
      ASSERT_TRUE(opened.contains(conn)) << json::serialize(o);
      if (a.reset.contains(conn)) continue;
      ASSERT_TRUE(a.ended.insert(conn).second) << json::serialize(o);
    }
  }
}

// One visitor that sends its hello and then its bytes in many small writes (each a message of
// its own when the server reads it in time), and half-closes, on a thread of its own.
struct SmallWriter {
  SmallWriter(std::uint16_t port, const std::string& name, std::size_t pieces, unsigned seed)
      : v(port) {
    sent = test::buildClientHello(test::hello(name));
    hello = sent.size();
    const std::size_t sizes[] = {1, 64, 700, 4096, 4097, 1500, 3, 9000, 200, 31};
    for (std::size_t i = 0; i < pieces; ++i) sent += randomBytes(sizes[i % 10], seed + i);
  }
  // Writes of 1 to 5000 bytes, or of fixed bytes each.
  void start(std::size_t fixed = 0) {
    done = std::async(std::launch::async, [this, fixed] {
      std::string_view rest(sent);
      bool ok = v.sendAll(rest.substr(0, hello));
      rest.remove_prefix(hello);
      std::size_t i = 0;
      while (ok && !rest.empty()) {
        const std::size_t n = fixed > 0 ? fixed : 1 + (i++ * 977) % 5000;
        ok = v.sendAll(rest.substr(0, n));
        rest.remove_prefix(std::min(n, rest.size()));
      }
      v.shutdownWrite();
      return ok;
    });
  }
  Visitor v;
  std::string sent;
  std::size_t hello = 0;
  std::future<bool> done;
};

// Small messages of many visitors, written to the bridge from the visitors' threads whenever its
// writer is idle, among a bulk visitor's large frames that keep the writer busy: every stream
// arrives whole and in order, its open first and its end last.
template <class B>
void smallMessagesAroundBulk(DevServerProcess& srv, const CreatedTunnel& tun, B& b) {
  constexpr int count = 16;
  std::vector<std::unique_ptr<SmallWriter>> writers;
  for (int i = 0; i < count; ++i) {
    writers.push_back(std::make_unique<SmallWriter>(
        srv.publicPort(), i % 2 ? tun.hostname : "web." + tun.hostname, 1500, 1000 * i));
  }
  auto bulk = std::make_unique<SmallWriter>(srv.publicPort(), tun.hostname, 0, 7);
  bulk->sent += randomBytes(8u << 20, 8);
  bulk->start(65536);
  for (auto& w : writers) w->start();
  writers.push_back(std::move(bulk));
  Arrivals a;
  readUntilEnded(b, a, count + 1);
  for (auto& w : writers) {
    EXPECT_TRUE(w->done.get());
    const auto conn = a.connOfPeer.find(w->v.localAddress());
    ASSERT_NE(conn, a.connOfPeer.end()) << w->v.localAddress();
    SCOPED_TRACE(conn->second);
    EXPECT_EQ(a.data[conn->second].size(), w->sent.size());
    EXPECT_EQ(sha256(a.data[conn->second]), sha256(w->sent));
  }
  expectNoSanitizerReport(srv);
}

TEST_F(DevServerTest, SmallMessagesFromVisitorsThreadsKeepOrderBehindABusyWriter) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    DevServerOptions o = withArgs({"--threads", "6", "--visitor-stall", "1h"});
    o.apiTLS = tls;
    start(o);
    if (tls) {
      asio::ssl::context ctx(asio::ssl::context::tls_client);
      auto b = attachedTls(*srv, tun, ctx);
      if (HasFailure()) return;
      smallMessagesAroundBulk(*srv, tun, *b);
    } else {
      auto b = attached();
      smallMessagesAroundBulk(*srv, tun, *b);
    }
  }
}

TEST_F(DevServerTest, ResetsAmongSmallMessagesFromVisitorsThreadsLeaveTheOthersWhole) {
  // The client resets every other connection as soon as some of its data came, while all of
  // them keep writing small messages; then it closes the bridge while the server writes.
  start(withArgs({"--threads", "6", "--visitor-stall", "1h"}));
  auto b = attached();
  constexpr int count = 12;
  std::vector<std::unique_ptr<SmallWriter>> writers;
  for (int i = 0; i < count; ++i) {
    writers.push_back(
        std::make_unique<SmallWriter>(srv->publicPort(), tun.hostname, 1200, 500 * i + 3));
  }
  for (auto& w : writers) w->start();
  Arrivals a;
  std::set<std::uint32_t> seen;
  readUntilEnded(*b, a, count / 2, [&](std::uint32_t conn) {
    if (!seen.insert(conn).second) return;
    // The connections with an even place in the order of their first data are reset.
    if (seen.size() % 2 == 1) {
      a.reset.insert(conn);
      b->sendControl({{"type", "reset"}, {"conn", conn}, {"code", "target_refused"}});
    }
  });
  ASSERT_FALSE(HasFailure());
  int whole = 0;
  for (auto& w : writers) {
    auto conn = a.connOfPeer.find(w->v.localAddress());
    ASSERT_NE(conn, a.connOfPeer.end());
    const bool ok = w->done.get();
    if (a.reset.contains(conn->second)) continue;
    EXPECT_TRUE(ok);
    ASSERT_TRUE(a.ended.contains(conn->second)) << conn->second;
    EXPECT_EQ(sha256(a.data[conn->second]), sha256(w->sent));
    ++whole;
  }
  EXPECT_EQ(whole, count / 2);
  // More small messages, and the bridge closed under them: the server ends those visitors and
  // serves the next attach.
  std::vector<std::unique_ptr<SmallWriter>> more;
  for (int i = 0; i < 4; ++i) {
    more.push_back(std::make_unique<SmallWriter>(srv->publicPort(), tun.hostname, 3000, 77 + i));
    more.back()->start();
  }
  for (int i = 0; i < 20; ++i) {
    auto m = b->read();
    ASSERT_FALSE(m.ec) << m.ec.message();
  }
  b.reset();
  for (auto& w : more) {
    w->done.wait();
    auto d = w->v.readToEnd();
    EXPECT_TRUE(d.ended);
  }
  auto again = attached();
  expectOnlyPong(*again, 9);
  expectNoSanitizerReport(*srv);
}

TEST_F(DevServerTest, TlsBridgeTakesAes128GcmWhateverTheClientPrefers) {
  DevServerOptions o;
  o.apiTLS = true;
  start(o);
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  SSL_CTX_set_ciphersuites(ctx.native_handle(), "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256");
  auto b = attachedTls(*srv, tun, ctx);
  ASSERT_FALSE(HasFailure());
  EXPECT_STREQ(SSL_get_cipher_name(b->ws().next_layer().native_handle()), "TLS_AES_128_GCM_SHA256");
}

TEST_F(DevServerTest, TlsRecordsReceivedAheadArriveWholeAndInOrder) {
  // Every socket read of the session moves receiving to the bridge's receiving thread, which
  // then hands the reader blocks of records cut at any point, frames of odd sizes in them.
  DevServerOptions o = withArgs({"--threads", "4", "--visitor-queue", std::to_string(64 << 20),
                                 "--visitor-stall", "1h", "--receive-ahead-from", "1"});
  o.apiTLS = true;
  start(o);
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  auto bp = attachedTls(*srv, tun, ctx);
  ASSERT_FALSE(HasFailure());
  auto& b = *bp;

  // Two visitors take nothing until the end, pinning what the reader read for them.
  constexpr int stalledCount = 2, busyCount = 6;
  std::vector<std::unique_ptr<Visitor>> visitors;
  std::vector<std::uint32_t> conns;
  std::vector<std::string> down;
  for (int i = 0; i < stalledCount + busyCount; ++i) {
    visitors.push_back(std::make_unique<Visitor>(srv->publicPort(), i < stalledCount ? 65536 : 0));
    conns.push_back(openVisitor(b, *visitors.back(), tun.hostname));
    down.push_back(randomBytes(i < stalledCount ? (3u << 20) + 17 : 1500007 + 7919 * i, 300 + i));
  }
  std::vector<std::future<std::string>> got;
  for (int i = stalledCount; i < stalledCount + busyCount; ++i) {
    got.push_back(std::async(std::launch::async, [&v = *visitors[i], n = down[i].size()] {
      return v.readToEnd(n).data;
    }));
  }
  // Frames of odd sizes, the visitors in turns.
  const std::size_t sizes[] = {1, 16379, 32768, 777, 60001, 16385, 5, 40000, 24571};
  std::vector<std::size_t> at(down.size(), 0);
  for (std::size_t turn = 0, left = down.size(); left > 0 && !HasFailure(); ++turn) {
    left = 0;
    for (std::size_t i = 0; i < down.size(); ++i) {
      if (at[i] >= down[i].size()) continue;
      const std::size_t n =
          std::min(sizes[(turn + 3 * i) % std::size(sizes)], down[i].size() - at[i]);
      b.send(connPrefix(conns[i]) + down[i].substr(at[i], n), true);
      at[i] += n;
      if (at[i] < down[i].size()) ++left;
    }
  }
  for (int i = stalledCount; i < stalledCount + busyCount; ++i) {
    SCOPED_TRACE(i);
    const auto data = got[i - stalledCount].get();
    EXPECT_EQ(data.size(), down[i].size());
    EXPECT_EQ(sha256(data), sha256(down[i]));
  }
  // The path was taken: the session's receiving thread is there.
  EXPECT_TRUE(hasThread(srv->pid(), "bridge-receive"));
  // The control channel answers behind it all.
  b.sendControl({{"type", "ping"}, {"time_sent", 7}});
  EXPECT_EQ(str(b.controlAfterFrames(), "type"), "pong");
  for (int i = 0; i < stalledCount; ++i) {
    SCOPED_TRACE(i);
    const auto data = visitors[i]->readToEnd(down[i].size()).data;
    EXPECT_EQ(data.size(), down[i].size());
    EXPECT_EQ(sha256(data), sha256(down[i]));
  }
  expectNoSanitizerReport(*srv);
}

TEST_F(DevServerTest, TlsBridgeEndsOfInputAreTheSameWhetherReceivedAheadOrNot) {
  // A record cut short by the end of the stream, a reset, and a record that does not decrypt:
  // the session closes with the same reason whoever received the bytes.
  const std::string header("\x17\x03\x03\x40\x00", 5);  // an application record of 16 KiB
  const std::string part = header + randomBytes(1000, 401);
  const std::string corrupt = std::string("\x17\x03\x03\x00\x64", 5) + randomBytes(100, 402);
  struct Case {
    const char* name;
    std::string bytes;
    bool reset;
    const char* reason;
  };
  const Case cases[] = {
      {"end inside a record", part, false, "read: stream truncated"},
      {"reset", part, true, "read: Connection reset by peer"},
      {"bad record", corrupt, false, "read: decryption failed or bad record mac"},
  };
  for (const char* from : {"1", "0"}) {
    SCOPED_TRACE(std::string("receive ahead from ") + from);
    DevServerOptions o = withArgs({"--threads", "3", "--receive-ahead-from", from});
    o.apiTLS = true;
    start(o);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      asio::ssl::context ctx(asio::ssl::context::tls_client);
      json::object answer;
      auto bp = attachedTls(*srv, tun, ctx, &answer);
      ASSERT_FALSE(HasFailure());
      auto& b = *bp;
      // Some bulk first, so that the session is reading (and, from 1, receiving ahead).
      Visitor v(srv->publicPort());
      const auto conn = openVisitor(b, v, tun.hostname);
      const std::string bulk = randomBytes(1u << 20, 403);
      for (std::size_t off = 0; off < bulk.size(); off += framePayload) {
        b.send(connPrefix(conn) + bulk.substr(off, framePayload), true);
      }
      EXPECT_EQ(sha256(v.readToEnd(bulk.size()).data), sha256(bulk));
      auto& sock = beast::get_lowest_layer(b.ws().next_layer()).socket();
      const int fd = sock.native_handle();
      ASSERT_EQ(::send(fd, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(c.bytes.size()));
      if (c.reset) {
        linger l{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        boost::system::error_code ec;
        sock.close(ec);
      } else if (c.bytes == part) {
        ::shutdown(fd, SHUT_WR);
      }
      const std::string closed = burrow::format("session %s: %s", str(answer, "session"), c.reason);
      EXPECT_TRUE(srv->waitForLog(closed, 30s)) << srv->log();
      if (!c.reset) {
        // The server ends the connection: whatever it still sends, then the end of the stream.
        EXPECT_TRUE(endsWithin(fd, 30s));
      }
      // The visitor goes with its session.
      EXPECT_TRUE(v.readToEnd().ended);
    }
  }
  expectNoSanitizerReport(*srv);
}

}  // namespace
}  // namespace devserver
