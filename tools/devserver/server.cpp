#include "tools/devserver/server.h"

#include <sys/stat.h>

#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <filesystem>

#include "internal/client/common/format.h"
#include "tools/devserver/server_internal.h"

namespace devserver {

namespace websocket = beast::websocket;

std::string endpointText(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6()) return burrow::format("[%s]:%d", addr.to_string(), ep.port());
  return burrow::format("%s:%d", addr.to_string(), ep.port());
}

namespace {

constexpr std::size_t maxRequestBody = 1 << 20;

template <class Stream>
class WsConnImpl final : public WsConn {
 public:
  explicit WsConnImpl(Stream stream) : ws_(std::move(stream)) {
    websocket::stream_base::timeout t;
    t.handshake_timeout = std::chrono::seconds(15);
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws_.set_option(t);
    ws_.auto_fragment(false);
  }

  asio::awaitable<beast::error_code> accept(const Request& req, bool selectSubprotocol) {
    ws_.set_option(
        websocket::stream_base::decorator([selectSubprotocol](websocket::response_type& res) {
          res.set(http::field::server, "burrow-devserver");
          if (selectSubprotocol) res.set(http::field::sec_websocket_protocol, "portalwire");
        }));
    auto [ec] = co_await ws_.async_accept(req, nothrow);
    co_return ec;
  }

  asio::awaitable<std::tuple<beast::error_code, bool>> read(beast::flat_buffer& buf) override {
    auto [ec, n] = co_await ws_.async_read(buf, nothrow);
    co_return std::tuple{ec, ws_.got_binary()};
  }

  asio::awaitable<beast::error_code> write(bool binary, std::string_view data) override {
    ws_.binary(binary);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(data), nothrow);
    co_return ec;
  }

  asio::awaitable<void> close(std::uint16_t code, std::string_view reason) override {
    if (!ws_.is_open()) co_return;
    websocket::close_reason cr(static_cast<websocket::close_code>(code), std::string(reason));
    co_await ws_.async_close(cr, nothrow);
  }

  void setReadLimit(std::size_t n) override { ws_.read_message_max(n); }

  std::string peerClose() const override {
    const auto& r = ws_.reason();
    if (r.code == websocket::close_code::none) return {};
    return std::to_string(static_cast<unsigned>(r.code)) + " \"" +
           std::string(r.reason.data(), r.reason.size()) + "\"";
  }

  void setTimeout(std::optional<std::chrono::milliseconds> d) override {
    auto& lowest = beast::get_lowest_layer(ws_);
    if (d) {
      lowest.expires_after(*d);
    } else {
      lowest.expires_never();
    }
  }

  void abort() override {
    auto& sock = beast::get_lowest_layer(ws_).socket();
    boost::system::error_code ec;
    if (!sock.is_open()) return;
    sock.set_option(asio::socket_base::linger(true, 0), ec);
    sock.close(ec);
  }

 private:
  websocket::stream<Stream> ws_;
};

// Whether the client offered the bridge's subprotocol, and whether it offered any.
std::pair<bool, bool> offeredSubprotocol(const Request& req) {
  bool any = false, ours = false;
  for (auto it = req.find(http::field::sec_websocket_protocol);
       it != req.end() && it->name() == http::field::sec_websocket_protocol; ++it) {
    std::string_view v = it->value();
    while (!v.empty()) {
      auto comma = v.find(',');
      std::string_view item = v.substr(0, comma);
      while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
      while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
      if (!item.empty()) any = true;
      if (item == "portalwire") ours = true;
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  return {ours, any};
}

template <class Stream>
asio::awaitable<void> shutdownStream(Stream& stream) {
  if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
    boost::system::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  } else {
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(2));
    co_await stream.async_shutdown(nothrow);
  }
}

}  // namespace

template <class Stream>
asio::awaitable<void> Server::Impl::serveHTTP(Stream stream, std::string peer, bool loopbackPeer) {
  auto self = shared_from_this();
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(maxRequestBody);
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(60));
    auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, nothrow);
    if (!ec && !parser.is_done()) {
      // curl waits for this before sending a larger body.
      if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
        http::response<http::empty_body> cont(http::status::continue_, parser.get().version());
        co_await http::async_write(stream, cont, nothrow);
      }
      std::tie(ec, n) = co_await http::async_read(stream, buffer, parser, nothrow);
    }
    if (ec == http::error::end_of_stream) break;
    if (ec) {
      if (ec.category() == http::make_error_code(http::error::body_limit).category()) {
        Request dummy;
        dummy.version(11);
        Response res = ec == http::error::body_limit
                           ? errorResponse(dummy, http::status::payload_too_large,
                                           "PayloadTooLarge", "request body over 1 MiB")
                           : errorResponse(dummy, http::status::bad_request, "BadRequest",
                                           "malformed http request");
        res.keep_alive(false);
        res.prepare_payload();
        co_await http::async_write(stream, res, nothrow);
        co_await shutdownStream(stream);
      }
      co_return;
    }
    Request req = parser.release();
    if (websocket::is_upgrade(req)) {
      auto check = checkUpgrade(req);
      if (auto* tunnelID = std::get_if<std::string>(&check)) {
        auto [ours, any] = offeredSubprotocol(req);
        if (any && !ours) {
          Response res = errorResponse(req, http::status::bad_request, "BadRequest",
                                       "subprotocol portalwire required");
          res.keep_alive(false);
          res.prepare_payload();
          co_await http::async_write(stream, res, nothrow);
          co_await shutdownStream(stream);
          co_return;
        }
        std::string token = bearerToken(req);
        beast::get_lowest_layer(stream).expires_never();
        auto ws = std::make_unique<WsConnImpl<Stream>>(std::move(stream));
        if (auto aec = co_await ws->accept(req, ours); aec) {
          log->printf("bridge from %s: websocket handshake: %s", peer, aec.message());
          co_return;
        }
        co_await runBridge(std::move(ws), *tunnelID, std::move(token), peer);
        co_return;
      }
      Response res = std::move(std::get<Response>(check));
      res.keep_alive(false);
      res.prepare_payload();
      co_await http::async_write(stream, res, nothrow);
      co_await shutdownStream(stream);
      co_return;
    }
    Response res = handle(req, loopbackPeer);
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    auto [wec, wn] = co_await http::async_write(stream, res, nothrow);
    if (wec) co_return;
    if (!res.keep_alive()) break;
  }
  co_await shutdownStream(stream);
}

asio::awaitable<void> Server::Impl::serveConnection(tcp::socket sock) {
  auto self = shared_from_this();
  boost::system::error_code ec;
  sock.set_option(tcp::no_delay(true), ec);
  auto remote = sock.remote_endpoint(ec);
  std::string peer = ec ? "unknown" : endpointText(remote);
  auto addr = remote.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  const bool loopback = !ec && addr.is_loopback();
  if (tls) {
    beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(sock)), *tls);
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(15));
    auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::server, nothrow);
    if (hec) co_return;
    co_await serveHTTP(std::move(stream), std::move(peer), loopback);
  } else {
    co_await serveHTTP(beast::tcp_stream(std::move(sock)), std::move(peer), loopback);
  }
}

asio::awaitable<void> Server::Impl::acceptAPI() {
  auto self = shared_from_this();
  while (!stopping) {
    auto [ec, sock] = co_await apiAcceptor.async_accept(nothrow);
    if (ec) {
      if (stopping || ec == asio::error::operation_aborted) co_return;
      continue;
    }
    asio::co_spawn(ioc, serveConnection(std::move(sock)), asio::detached);
  }
}

asio::awaitable<void> Server::Impl::acceptPublic() {
  auto self = shared_from_this();
  while (!stopping) {
    auto [ec, sock] = co_await publicAcceptor.async_accept(nothrow);
    if (ec) {
      if (stopping || ec == asio::error::operation_aborted) co_return;
      continue;
    }
    boost::system::error_code oec;
    sock.set_option(tcp::no_delay(true), oec);
    asio::co_spawn(ioc, serveVisitor(std::move(sock)), asio::detached);
  }
}

void Server::Impl::persist() {
  if (auto r = store.save(); !r) log->printf("save state: %v", r.error());
}

namespace {

burrow::Result<tcp::endpoint> resolveListen(asio::io_context& ioc, const std::string& text) {
  auto hp = splitHostPort(text);
  if (!hp) return burrow::fail(hp.error());
  std::string host = hp->first == "localhost" ? "127.0.0.1" : hp->first;
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (!ec) return tcp::endpoint(addr, hp->second);
  tcp::resolver resolver(ioc);
  auto results = resolver.resolve(host, std::to_string(hp->second), ec);
  if (ec || results.empty()) {
    return burrow::fail(burrow::format("resolve %s: %s", host, ec ? ec.message() : "no address"));
  }
  return results.begin()->endpoint();
}

burrow::Result<void> listenOn(tcp::acceptor& acc, const tcp::endpoint& ep) {
  boost::system::error_code ec;
  acc.open(ep.protocol(), ec);
  if (!ec) acc.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acc.bind(ep, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return burrow::fail(burrow::format("listen on %s: %s", endpointText(ep), ec.message()));
  return {};
}

}  // namespace

burrow::Result<void> Server::Impl::start() {
  std::error_code fec;
  std::filesystem::create_directories(opt.dataDir, fec);
  if (fec) return burrow::fail(burrow::format("data dir %s: %s", opt.dataDir, fec.message()));
  ::chmod(opt.dataDir.c_str(), 0700);
  bool created = false;
  auto ca_ = CertificateAuthority::LoadOrCreate(opt.dataDir, &created);
  if (!ca_) return burrow::fail(ca_.error());
  ca = *ca_;
  log->printf(created ? "created CA %s/ca.pem" : "using CA %s/ca.pem", opt.dataDir);
  if (auto r = store.load(opt.dataDir); !r)
    return burrow::fail(burrow::Error::wrap("state", r.error()));
  if (store.size() > 0) log->printf("loaded %d tunnel(s)", store.size());

  auto apiEP = resolveListen(ioc, opt.apiListen);
  if (!apiEP) return burrow::fail(apiEP.error());
  auto pubEP = resolveListen(ioc, opt.publicListen);
  if (!pubEP) return burrow::fail(pubEP.error());

  if (opt.apiTLS) {
    std::vector<std::string> dns{"localhost"};
    std::vector<std::string> ips{"127.0.0.1", "::1"};
    auto host = splitHostPort(opt.apiListen)->first;
    boost::system::error_code aec;
    auto a = asio::ip::make_address(host, aec);
    if (aec && host != "localhost") dns.push_back(host);
    if (!aec && host != "127.0.0.1" && host != "::1") ips.push_back(a.to_string());
    auto id = ca->issueServer(dns, ips, std::chrono::hours(24 * 30));
    if (!id) return burrow::fail(burrow::Error::wrap("api certificate", id.error()));
    tls.emplace(asio::ssl::context::tls_server);
    tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                     asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                     asio::ssl::context::no_tlsv1_1);
    boost::system::error_code ec;
    std::string chain = id->certificatePEM + ca->certificatePEM();
    tls->use_certificate_chain(asio::buffer(chain), ec);
    if (!ec) tls->use_private_key(asio::buffer(id->keyPEM), asio::ssl::context::pem, ec);
    if (ec) return burrow::fail(burrow::format("api tls: %s", ec.message()));
  }

  if (auto r = listenOn(apiAcceptor, *apiEP); !r) return r;
  if (auto r = listenOn(publicAcceptor, *pubEP); !r) return r;
  log->printf("api listening on %s://%s", opt.apiTLS ? "https" : "http",
              endpointText(apiAcceptor.local_endpoint()));
  log->printf("public listening on %s", endpointText(publicAcceptor.local_endpoint()));
  asio::co_spawn(ioc, acceptAPI(), asio::detached);
  asio::co_spawn(ioc, acceptPublic(), asio::detached);
  return {};
}

void Server::Impl::stop() {
  if (stopping) return;
  stopping = true;
  boost::system::error_code ec;
  apiAcceptor.close(ec);
  publicAcceptor.close(ec);
  auto all = sessions;
  for (auto& [id, s] : all) s->close("shutdown");
  persist();
}

Server::Server(asio::io_context& ioc, Options options, burrow::LoggerPtr log)
    : impl_(std::make_shared<Impl>(ioc, std::move(options), std::move(log))) {}

Server::~Server() {
  if (impl_) impl_->sessions.clear();
}

burrow::Result<void> Server::start() { return impl_->start(); }
void Server::stop() { impl_->stop(); }

}  // namespace devserver
