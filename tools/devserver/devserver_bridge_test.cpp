// The local tunnel server's bridge: attach, opens, relaying, resets, limits, faults and TLS.
#include "tools/devserver/devserver_test_client.h"

namespace devserver {
namespace {

using namespace testclient;

TEST_F(DevServerTest, AttachAnswersAttached) {
  start({}, true);
  Bridge b(*srv, tun.id, tun.token);
  ASSERT_FALSE(b.handshakeError) << b.handshakeError.message();
  EXPECT_EQ(b.handshakeAnswer()[http::field::sec_websocket_protocol], "portalwire");
  auto answer = b.attach(tun.token, {"@", "api", "web"});
  EXPECT_EQ(str(answer, "type"), "attached");
  EXPECT_FALSE(str(answer, "session").empty());
  EXPECT_EQ(num(answer, "heartbeat_ms"), 15000);
  EXPECT_EQ(num(answer, "idle_timeout_ms"), 45000);
  EXPECT_EQ(json::serialize(answer["routes"]), R"(["@","api","web"])");
  ASSERT_TRUE(srv->waitAttached(tun.id, 5s));

  // A second attach for the same tunnel takes over; the first is closed.
  auto second = attached();
  auto m = b.read();
  EXPECT_EQ(m.ec, websocket::error::closed);
  EXPECT_EQ(b.closeReason().code, 1001);
  EXPECT_EQ(b.closeReason().reason, "replaced by a new session");
  expectOnlyPong(*second, 7);
}

TEST_F(DevServerTest, AttachRefusals) {
  std::vector<std::string> many;
  for (int i = 0; i < 129; ++i) many.push_back(burrow::format("r%d", i));
  json::array manyJSON;
  for (auto& r : many) manyJSON.emplace_back(r);
  auto attachText = [&](const std::string& token, json::array routes = {}) {
    return json::serialize(json::object{{"type", "attach"},
                                        {"token", token},
                                        {"transport", "ws"},
                                        {"routes", std::move(routes)},
                                        {"client", {{"version", "t"}, {"max_conns", 256}}}});
  };
  struct Case {
    const char* name;
    std::string headerToken;
    std::string first;
    bool binary;
    const char* injected;  // attach_error code set through the admin endpoint
    const char* code;
  };
  const std::vector<Case> cases = {
      {"wrong header token", "nope", attachText(tun.token), false, nullptr, "bad_token"},
      {"wrong attach token", tun.token, attachText("nope"), false, nullptr, "bad_token"},
      {"no token at all", "", attachText(""), false, nullptr, "bad_token"},
      {"malformed json", tun.token, "{\"type\":\"attach\"", false, nullptr, "bad_attach"},
      {"binary first message", tun.token, "\x00\x00\x00\x01", true, nullptr, "bad_attach"},
      {"ping before attach", tun.token, R"({"type":"ping"})", false, nullptr, "bad_attach"},
      {"129 routes", tun.token, attachText(tun.token, manyJSON), false, nullptr, "too_many_routes"},
      {"injected code", tun.token, attachText(tun.token), false, "cert_not_ready",
       "cert_not_ready"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.injected) {
      ASSERT_TRUE(srv->admin("/admin/faults/attach",
                             burrow::format(R"({"code":"%s","count":1})", c.injected)));
    }
    Bridge b(*srv, tun.id, c.headerToken);
    ASSERT_FALSE(b.handshakeError) << b.handshakeError.message();
    b.send(c.first, c.binary);
    auto answer = b.control();
    EXPECT_EQ(str(answer, "type"), "attach_error");
    EXPECT_EQ(str(answer, "code"), c.code);
    auto end = b.read();
    EXPECT_EQ(end.ec, websocket::error::closed);
    EXPECT_EQ(b.closeReason().code, 1008);
    EXPECT_EQ(b.closeReason().reason, c.code);
  }
  // An attach message over 65536 bytes is refused by the read limit.
  {
    Bridge b(*srv, tun.id, tun.token);
    b.send(attachText(tun.token) + std::string(65536, ' '));
    auto end = b.read();
    EXPECT_EQ(end.ec, websocket::error::closed);
    EXPECT_EQ(b.closeReason().code, 1009);
  }
  // The server still attaches a good client afterwards.
  auto ok = attached();
  expectOnlyPong(*ok, 1);
}

TEST_F(DevServerTest, OpenCarriesNameProtocolsAndPeer) {
  auto b = attached();
  // A real visitor: openssl s_client with a name one label under the hostname.
  std::string name = "web." + tun.hostname;
  auto visitor = std::async(std::launch::async, [&] {
    return shell(burrow::format(
        "timeout 10 openssl s_client -connect 127.0.0.1:%d -servername %s -alpn h2,http/1.1 "
        "</dev/null >/dev/null 2>&1",
        srv->publicPort(), std::string("WEB.") + tun.hostname));
  });
  auto open = b->control();
  EXPECT_EQ(str(open, "type"), "open");
  EXPECT_EQ(str(open, "sni"), name);
  EXPECT_EQ(str(open, "alpn"), "h2,http/1.1");
  EXPECT_TRUE(str(open, "peer").starts_with("127.0.0.1:")) << str(open, "peer");
  b->sendControl({{"type", "reset"}, {"conn", num(open, "conn")}, {"code", "unknown_route"}});
  EXPECT_NE(visitor.get(), 0);  // the handshake never completed: the visitor was closed

  // A raw visitor for the bare hostname: exact peer, and its hello arrives as the first frames.
  Visitor v(srv->publicPort());
  std::string hello = test::buildClientHello(test::hello(tun.hostname, {"http/1.1"}));
  ASSERT_TRUE(v.sendAll(hello));
  auto open2 = b->controlAfterFrames();
  EXPECT_EQ(str(open2, "type"), "open");
  EXPECT_EQ(str(open2, "sni"), tun.hostname);
  EXPECT_EQ(str(open2, "alpn"), "http/1.1");
  EXPECT_EQ(str(open2, "peer"), v.localAddress());
  EXPECT_NE(num(open2, "conn"), num(open, "conn"));
  std::string got;
  while (got.size() < hello.size()) {
    auto m = b->read();
    ASSERT_FALSE(m.ec) << m.ec.message();
    ASSERT_TRUE(m.binary);
    ASSERT_GE(m.data.size(), 4u);
    EXPECT_EQ(std::uint32_t(static_cast<unsigned char>(m.data[3])),
              static_cast<std::uint32_t>(num(open2, "conn")) & 0xFF);
    got += m.data.substr(4);
  }
  EXPECT_EQ(got, hello);
}

TEST_F(DevServerTest, NamesUnderNoTunnelAreRefused) {
  auto b = attached();
  auto other = srv->createTunnel();  // exists but has no bridge
  ASSERT_TRUE(other);
  const std::vector<std::string> names = {"web.nosuch.localhost", "a.web." + tun.hostname,
                                          other->hostname, "x" + tun.hostname};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    Visitor v(srv->publicPort());
    ASSERT_TRUE(v.sendAll(test::buildClientHello(test::hello(name))));
    auto d = v.readToEnd();
    EXPECT_TRUE(d.ended);
    EXPECT_EQ(d.data, std::string("\x15\x03\x01\x00\x02\x02\x70", 7));  // unrecognized_name alert
  }
  // curl sees a failed handshake too.
  EXPECT_NE(shell(burrow::format("curl -sS -k --max-time 10 --connect-to ::127.0.0.1:%d "
                                 "https://web.nosuch.localhost/ >/dev/null 2>&1",
                                 srv->publicPort())),
            0);
  expectOnlyPong(*b, 2);  // no open was sent for any of them
}

TEST_F(DevServerTest, RelaysFiftyMegabytesEachWayWithHalfClose) {
  // Only data and the one end may come: no heartbeat ping during a slow instrumented run. The
  // server reads the bridge faster than a descheduled visitor thread takes its data on a loaded
  // machine; the queue's limit is not what this test looks at, so it holds all of it.
  start(withArgs({"--heartbeat", "1h", "--idle-timeout", "2h", "--visitor-queue", "134217728"}));
  auto b = attached();
  constexpr std::size_t size = 50u << 20;
  const std::string up = randomBytes(size, 1);
  const std::string down = randomBytes(size, 2);
  Visitor v(srv->publicPort());
  std::string hello = test::buildClientHello(test::hello("web." + tun.hostname));
  auto writer = std::async(std::launch::async, [&] {
    bool ok = v.sendAll(hello) && v.sendAll(up);
    v.shutdownWrite();
    return ok;
  });
  auto open = b->control();
  ASSERT_EQ(str(open, "type"), "open");
  const auto conn = static_cast<std::uint32_t>(num(open, "conn"));
  std::string received;
  received.reserve(size + hello.size());
  std::size_t largest = 0;
  bool ended = false;
  while (!ended) {
    auto m = b->read();
    ASSERT_FALSE(m.ec) << m.ec.message();
    if (!m.binary) {
      auto c = parseObject(m.data);
      ASSERT_EQ(str(c, "type"), "end") << m.data;
      EXPECT_EQ(num(c, "conn"), conn);
      ended = true;
      continue;
    }
    ASSERT_GE(m.data.size(), 4u);
    largest = std::max(largest, m.data.size() - 4);
    received.append(m.data, 4);
  }
  ASSERT_TRUE(writer.get());
  EXPECT_LE(largest, 32768u);
  ASSERT_EQ(received.size(), hello.size() + size);
  EXPECT_EQ(received.substr(0, hello.size()), hello);
  EXPECT_EQ(sha256(std::string_view(received).substr(hello.size())), sha256(up));

  // The visitor has half-closed; the other direction still flows, then "end" closes it.
  auto reader = std::async(std::launch::async, [&] { return v.readToEnd(); });
  std::string frame(4 + 32768, '\0');
  for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>((conn >> (24 - 8 * i)) & 0xFF);
  for (std::size_t off = 0; off < size; off += 32768) {
    std::size_t n = std::min<std::size_t>(32768, size - off);
    frame.resize(4 + n);
    std::memcpy(frame.data() + 4, down.data() + off, n);
    b->send(frame, true);
  }
  b->sendControl({{"type", "end"}, {"conn", conn}});
  auto d = reader.get();
  EXPECT_TRUE(d.ended);
  EXPECT_FALSE(d.reset);
  ASSERT_EQ(d.data.size(), size);
  EXPECT_EQ(sha256(d.data), sha256(down));
  expectOnlyPong(*b, 3);
}

TEST_F(DevServerTest, ResetsBothWays) {
  auto b = attached();
  // Client reset: a real visitor (curl) is closed at once.
  auto curl = std::async(std::launch::async, [&] {
    auto t0 = std::chrono::steady_clock::now();
    int rc = shell(burrow::format(
        "curl -sS -k --max-time 10 --connect-to ::127.0.0.1:%d https://web.%s/ >/dev/null 2>&1",
        srv->publicPort(), tun.hostname));
    return std::pair{rc, std::chrono::steady_clock::now() - t0};
  });
  auto open = b->control();
  ASSERT_EQ(str(open, "type"), "open");
  b->sendControl(
      {{"type", "reset"}, {"conn", num(open, "conn")}, {"code", "upstream_connect_failed"}});
  auto [rc, took] = curl.get();
  EXPECT_NE(rc, 0);
  EXPECT_LT(took, 8s);

  // A raw visitor sees the reset as the end of its stream.
  Visitor v(srv->publicPort());
  ASSERT_TRUE(v.sendAll(test::buildClientHello(test::hello(tun.hostname))));
  auto open2 = b->controlAfterFrames();
  ASSERT_EQ(str(open2, "type"), "open");
  auto hello = b->read();
  ASSERT_TRUE(hello.binary);
  b->sendControl({{"type", "reset"}, {"conn", num(open2, "conn")}});
  EXPECT_TRUE(v.readToEnd().ended);

  // Visitor reset: the client hears "reset" for that conn.
  Visitor gone(srv->publicPort());
  ASSERT_TRUE(gone.sendAll(test::buildClientHello(test::hello(tun.hostname))));
  auto open3 = b->control();
  ASSERT_EQ(str(open3, "type"), "open");
  ASSERT_TRUE(b->read().binary);
  gone.abort();
  auto reset = b->control();
  EXPECT_EQ(str(reset, "type"), "reset");
  EXPECT_EQ(num(reset, "conn"), num(open3, "conn"));
  EXPECT_FALSE(str(reset, "code").empty());
}

TEST_F(DevServerTest, PingPongBothWays) {
  auto b = attached();
  expectOnlyPong(*b, 1234);
  b->sendControl({{"type", "ping"}});
  auto bare = b->control();
  EXPECT_EQ(str(bare, "type"), "pong");
  EXPECT_EQ(bare.find("time_sent"), bare.end());

  auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  ASSERT_TRUE(srv->admin("/admin/tunnel/" + tun.id + "/ping"));
  auto ping = b->control();
  EXPECT_EQ(str(ping, "type"), "ping");
  EXPECT_GE(num(ping, "time_sent"), before - 1000);
  EXPECT_LE(num(ping, "time_sent"), before + 5000);
}

TEST_F(DevServerTest, BadInputIsIgnoredAndOthersKeepBeingServed) {
  auto b = attached();
  auto other = srv->createTunnel();
  ASSERT_TRUE(other);
  Bridge b2(*srv, other->id, other->token);
  ASSERT_EQ(str(b2.attach(other->token), "type"), "attached");

  // Frames, ends and resets for unknown connections, undecodable and short messages: no answer.
  b->send(std::string("\x00\x00\x30\x39payload", 11), true);
  b->send(std::string("\x00\x01", 2), true);
  b->sendControl({{"type", "end"}, {"conn", 999}});
  b->sendControl({{"type", "reset"}, {"conn", 998}, {"code", "io_error"}});
  b->send("{not json");
  b->send(R"({"type":"end","conn":-4})");
  b->send(R"({"type":"whatever"})");
  expectOnlyPong(*b, 11);

  // Visitors that send no TLS, or stop inside the hello, are closed without an open.
  {
    Visitor http1(srv->publicPort());
    ASSERT_TRUE(http1.sendAll("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto d = http1.readToEnd();
    EXPECT_TRUE(d.ended);
    EXPECT_TRUE(d.data.empty());
    Visitor half(srv->publicPort());
    std::string hello = test::buildClientHello(test::hello(tun.hostname));
    ASSERT_TRUE(half.sendAll(hello.substr(0, hello.size() / 2)));
    half.shutdownWrite();
    EXPECT_TRUE(half.readToEnd().ended);
  }
  expectOnlyPong(*b, 12);

  // A message over the read limit ends that bridge with 1009; the other bridge is unaffected.
  b->send(std::string(4 + 262144 + 1, 'x'), true);
  auto m = b->read();
  EXPECT_EQ(m.ec, websocket::error::closed);
  EXPECT_EQ(b->closeReason().code, 1009);
  expectOnlyPong(b2, 13);
}

TEST_F(DevServerTest, WebSocketControlFramesFragmentsAndProtocolErrors) {
  auto b = attached();
  Visitor v(srv->publicPort());
  ASSERT_TRUE(v.sendAll(test::buildClientHello(test::hello(tun.hostname))));
  auto open = b->control();
  ASSERT_EQ(str(open, "type"), "open");
  const auto conn = static_cast<std::uint32_t>(num(open, "conn"));
  ASSERT_TRUE(b->read().binary);  // the ClientHello
  std::string id(4, '\0');
  for (int i = 0; i < 4; ++i) id[i] = static_cast<char>((conn >> (24 - 8 * i)) & 0xFF);

  // A data message in three frames with pings between them, then a control message in two: the
  // visitor gets the data whole, each ping its pong, the control message its answer.
  b->sendFragment(id + "first,", true, false);
  b->ping("one");
  b->sendFragment(std::string(70000, 'm'), true, false);
  b->ping("two");
  b->sendFragment(",last", true, true);
  b->sendFragment(R"({"type":"ping",)", false, false);
  b->sendFragment(R"("time_sent":77})", false, true);
  auto pong = b->control();
  EXPECT_EQ(str(pong, "type"), "pong");
  EXPECT_EQ(num(pong, "time_sent"), 77);
  EXPECT_EQ(b->pongs(), (std::vector<std::string>{"one", "two"}));
  const std::string want = "first," + std::string(70000, 'm') + ",last";
  EXPECT_EQ(v.readToEnd(want.size()).data, want);

  // A frame without a mask is a protocol error: the bridge closes with 1002.
  std::string unmasked = "\x82\x05";
  unmasked += id + "x";
  b->sendRaw(unmasked);
  auto m = b->read();
  EXPECT_EQ(m.ec, websocket::error::closed) << m.data;
  EXPECT_EQ(b->closeReason().code, 1002);
  EXPECT_TRUE(srv->waitForLog("The WebSocket frame was unmasked", 10s)) << srv->log();
}

TEST_F(DevServerTest, RespectsMaxConns) {
  auto b = attached(1);
  Visitor first(srv->publicPort());
  ASSERT_TRUE(first.sendAll(test::buildClientHello(test::hello(tun.hostname))));
  auto open = b->control();
  ASSERT_EQ(str(open, "type"), "open");
  ASSERT_TRUE(b->read().binary);
  Visitor second(srv->publicPort());
  ASSERT_TRUE(second.sendAll(test::buildClientHello(test::hello(tun.hostname))));
  EXPECT_TRUE(second.readToEnd().ended);
  expectOnlyPong(*b, 21);
  // Once the first is gone, a new visitor is accepted again.
  b->sendControl({{"type", "reset"}, {"conn", num(open, "conn")}});
  EXPECT_TRUE(first.readToEnd().ended);
  Visitor third(srv->publicPort());
  ASSERT_TRUE(third.sendAll(test::buildClientHello(test::hello(tun.hostname))));
  EXPECT_EQ(str(b->control(), "type"), "open");
}

// With the client's announced limit ignored, visitors beyond it reach the client, whose resets
// are counted by code; the server's own cap still holds.
TEST_F(DevServerTest, IgnoreClientMaxConnsForwardsBeyondTheAnnouncedLimit) {
  start(withArgs({"--ignore-client-max-conns", "--max-conns", "2"}));
  auto b = attached(1);
  Visitor first(srv->publicPort());
  ASSERT_TRUE(first.sendAll(test::buildClientHello(test::hello(tun.hostname))));
  auto open = b->control();
  ASSERT_EQ(str(open, "type"), "open");
  ASSERT_TRUE(b->read().binary);
  Visitor second(srv->publicPort());
  ASSERT_TRUE(second.sendAll(test::buildClientHello(test::hello(tun.hostname))));
  auto open2 = b->control();
  ASSERT_EQ(str(open2, "type"), "open");
  ASSERT_TRUE(b->read().binary);
  b->sendControl(
      {{"type", "reset"}, {"conn", num(open2, "conn")}, {"code", "too_many_connections"}});
  EXPECT_TRUE(second.readToEnd().ended);
  EXPECT_TRUE(srv->waitForLog(
      burrow::format("client reset conn %d: \"too_many_connections\"", num(open2, "conn")), 5s))
      << srv->log();
  auto info = srv->request("GET", "/admin/tunnel/" + tun.id);
  ASSERT_TRUE(info);
  auto v = json::parse(info->body);
  EXPECT_EQ(json::serialize(v.at("client_resets")), R"({"too_many_connections":1})");
  EXPECT_EQ(v.at("conns").as_int64(), 1);

  // Two live again, then the server's cap refuses the next one.
  Visitor third(srv->publicPort());
  ASSERT_TRUE(third.sendAll(test::buildClientHello(test::hello(tun.hostname))));
  EXPECT_EQ(str(b->control(), "type"), "open");
  ASSERT_TRUE(b->read().binary);
  Visitor fourth(srv->publicPort());
  ASSERT_TRUE(fourth.sendAll(test::buildClientHello(test::hello(tun.hostname))));
  EXPECT_TRUE(fourth.readToEnd().ended);
  expectOnlyPong(*b, 22);
}

TEST_F(DevServerTest, BridgeFaults) {
  const std::string base = "/admin/tunnel/" + tun.id;
  {
    auto b = attached();
    ASSERT_TRUE(srv->admin(base + "/drain", R"({"reason":"maintenance"})"));
    auto d = b->control();
    EXPECT_EQ(str(d, "type"), "drain");
    EXPECT_EQ(str(d, "reason"), "maintenance");

    ASSERT_TRUE(srv->admin(base + "/silence", R"({"enabled":true})"));
    b->sendControl({{"type", "ping"}, {"time_sent", 1}});
    ASSERT_TRUE(srv->admin(base + "/ping"));  // held back while silent
    auto quiet = b->read(300ms);
    EXPECT_TRUE(quiet.ec) << "got " << quiet.data;
  }
  {
    auto b = attached();
    ASSERT_TRUE(srv->admin(base + "/slow-reader", R"({"delay_ms":300})"));
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 5; i <= 7; ++i) b->sendControl({{"type", "ping"}, {"time_sent", i}});
    for (int i = 5; i <= 7; ++i) EXPECT_EQ(num(b->control(), "time_sent"), i);
    // The reader waits before each read after the first.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 550ms);
    ASSERT_TRUE(srv->admin(base + "/slow-reader", R"({"delay_ms":0})"));

    ASSERT_TRUE(srv->admin(base + "/drop"));
    auto m = b->read();
    EXPECT_TRUE(m.ec);
    EXPECT_NE(m.ec, websocket::error::closed);  // no close frame: the connection just ends
  }
}

TEST_F(DevServerTest, HeartbeatAndIdleLimit) {
  start(withArgs({"--heartbeat", "100ms", "--idle-timeout", "300ms"}));
  Bridge b(*srv, tun.id, tun.token);
  auto answer = b.attach(tun.token);
  EXPECT_EQ(num(answer, "heartbeat_ms"), 100);
  EXPECT_EQ(num(answer, "idle_timeout_ms"), 300);
  auto ping = b.control(30s);
  EXPECT_EQ(str(ping, "type"), "ping");
  // Say nothing: the server closes the bridge once the idle limit has passed (the bound is only
  // there to end a failing test; a loaded machine may take long to run the server).
  auto t0 = std::chrono::steady_clock::now();
  Message m;
  do {
    m = b.read(30s);
  } while (!m.ec);
  EXPECT_EQ(m.ec, websocket::error::closed);
  EXPECT_EQ(b.closeReason().code, 1001);
  EXPECT_EQ(b.closeReason().reason, "idle timeout");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
}

TEST_F(DevServerTest, APIUnderAPathPrefix) {
  DevServerOptions o;
  o.apiPrefix = "/base/v1";
  start(o);  // creates tun through the prefix
  EXPECT_TRUE(srv->apiURL().ends_with("/base/v1")) << srv->apiURL();
  auto prefixed = srv->request("GET", "/base/v1/api/tunnel/" + tun.id, "", tun.token);
  ASSERT_TRUE(prefixed);
  EXPECT_EQ(prefixed->status, 200) << prefixed->body;
  auto bare = srv->request("GET", "/api/tunnel/" + tun.id, "", tun.token);
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->status, 404);
  // The bridge stays at the root, as clients derive it.
  auto b = attached();
  expectOnlyPong(*b, 31);
}

TEST_F(DevServerTest, APIAndBridgeOverTLS) {
  DevServerOptions o;
  o.apiTLS = true;
  start(o);
  EXPECT_TRUE(srv->apiURL().starts_with("https://127.0.0.1:")) << srv->apiURL();
  EXPECT_EQ(
      shell(burrow::format("curl -sS --fail --cacert %s -X POST -d '{}' %s/api/tunnel >/dev/null",
                           srv->caPath(), srv->apiURL())),
      0);

  asio::ssl::context ctx(asio::ssl::context::tls_client);
  ctx.load_verify_file(srv->caPath());
  ctx.set_verify_mode(asio::ssl::verify_peer);
  BasicBridge<burrow::TlsStream> b(ctx);
  auto& tls = b.ws().next_layer();
  beast::get_lowest_layer(tls).socket().connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), srv->apiPort()));
  X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(tls.native_handle()), "127.0.0.1");
  auto hec = runStep(b.ioc(), [&]() -> asio::awaitable<beast::error_code> {
    auto [ec] = co_await tls.async_handshake(asio::ssl::stream_base::client, nothrow);
    co_return ec;
  }());
  ASSERT_FALSE(hec) << hec.message();
  ASSERT_FALSE(b.handshake("127.0.0.1", "/api/tunnel/" + tun.id + "/connect", tun.token, true));
  EXPECT_EQ(str(b.attach(tun.token), "type"), "attached");

  // Data both ways over the TLS bridge, a WebSocket ping, then the closing handshake.
  Visitor v(srv->publicPort());
  ASSERT_TRUE(v.sendAll(test::buildClientHello(test::hello(tun.hostname))));
  auto open = b.control();
  ASSERT_EQ(str(open, "type"), "open");
  const auto conn = static_cast<std::uint32_t>(num(open, "conn"));
  ASSERT_TRUE(b.read().binary);  // the ClientHello
  std::string id(4, '\0');
  for (int i = 0; i < 4; ++i) id[i] = static_cast<char>((conn >> (24 - 8 * i)) & 0xFF);
  const std::string down = randomBytes(3 * 32768 + 5, 31);
  for (std::size_t off = 0; off < down.size(); off += 32768) {
    b.send(id + down.substr(off, 32768), true);
  }
  b.ping("tls");
  auto got = v.readToEnd(down.size());
  EXPECT_EQ(sha256(got.data), sha256(down));
  const std::string up = randomBytes(200000, 32);
  ASSERT_TRUE(v.sendAll(up));
  std::string upGot;
  while (upGot.size() < up.size() && !HasFailure()) {
    auto m = b.read();
    ASSERT_FALSE(m.ec) << m.ec.message();
    ASSERT_TRUE(m.binary) << m.data;
    upGot.append(m.data, 4);
  }
  EXPECT_EQ(sha256(upGot), sha256(up));
  auto del = srv->request("DELETE", "/api/tunnel/" + tun.id, {}, tun.token);
  ASSERT_TRUE(del) << del.error().message();
  EXPECT_EQ(del->status, 200);
  auto end = b.read();
  EXPECT_EQ(end.ec, websocket::error::closed) << end.ec.message();
  EXPECT_EQ(b.closeReason().code, 1001);
  EXPECT_EQ(b.closeReason().reason, "tunnel deleted");
  // The pong may come after the visitor's data (streams have no order among them), never after
  // the close.
  EXPECT_EQ(b.pongs(), std::vector<std::string>{"tls"});
}

}  // namespace
}  // namespace devserver
