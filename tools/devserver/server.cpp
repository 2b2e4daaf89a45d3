/*
 * Runs the development server's two listeners, one for the API and one for public visitors.
 * start() prepares the data directory, the CA, the saved state and, if asked, the API's TLS
 * context before it binds and spawns the accept loops. Both loops run on strand; API connections
 * are served there too, while visitors are spread over the worker contexts when there are some.
 * Server forwards to a shared Impl, which the running coroutines also hold, so Impl can outlive
 * Server.
 */
#include "tools/devserver/server.h"

#include <sys/stat.h>

#include <filesystem>

#include "internal/client/common/format.h"
#include "internal/client/common/plain_stream.h"
#include "internal/client/common/tls_stream.h"
#include "tools/devserver/server_internal.h"

namespace devserver {

std::string endpointText(const tcp::endpoint& ep) {
  auto addr = ep.address();
  // The brackets keep the colons of a v6 address apart from the one before the port.
  if (addr.is_v6()) return burrow::format("[%s]:%d", addr.to_string(), ep.port());
  return burrow::format("%s:%d", addr.to_string(), ep.port());
}

asio::awaitable<void> Server::Impl::serveConnection(tcp::socket sock) {
  auto self = shared_from_this();
  boost::system::error_code ec;
  sock.set_option(tcp::no_delay(true), ec);
  // Fails when the peer has already gone; the connection then counts as unknown and not as
  // loopback.
  auto remote = sock.remote_endpoint(ec);
  std::string peer = ec ? "unknown" : endpointText(remote);
  auto addr = remote.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  const bool loopback = !ec && addr.is_loopback();
  if (tls) {
    burrow::TlsStream stream(beast::tcp_stream(std::move(sock)), *tls);
    // Bounds the handshake, so that a client that connects and sends nothing does not hold the
    // connection for longer than 15 seconds.
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(15));
    auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::server, nothrow);
    if (hec) co_return;
    co_await serveHTTP(std::move(stream), std::move(peer), loopback);
  } else {
    co_await serveHTTP(burrow::PlainStream(beast::tcp_stream(std::move(sock))), std::move(peer),
                       loopback);
  }
}

asio::awaitable<void> Server::Impl::acceptAPI() {
  auto self = shared_from_this();
  while (!stopping) {
    auto [ec, sock] = co_await apiAcceptor.async_accept(strand, nothrow);
    if (ec) {
      if (stopping || ec == asio::error::operation_aborted) co_return;
      // A failed accept concerns one connection, so the loop goes on unless the server is stopping
      // or the acceptor was closed.
      continue;
    }
    asio::co_spawn(strand, serveConnection(std::move(sock)), asio::detached);
  }
}

asio::awaitable<void> Server::Impl::acceptPublic() {
  auto self = shared_from_this();
  while (!stopping) {
    // The new socket is bound to the chosen worker's executor, while this loop itself resumes on
    // strand.
    auto [ec, sock] = co_await publicAcceptor.async_accept(visitorExecutor(), nothrow);
    if (ec) {
      if (stopping || ec == asio::error::operation_aborted) co_return;
      continue;
    }
    boost::system::error_code oec;
    sock.set_option(tcp::no_delay(true), oec);
    // Taken before the socket is moved into serveVisitor, so that the coroutine runs on the
    // executor its socket belongs to.
    auto ex = sock.get_executor();
    asio::co_spawn(ex, serveVisitor(std::move(sock)), asio::detached);
  }
}

asio::any_io_executor Server::Impl::visitorExecutor() {
  if (workers.empty()) return strand;
  // With two workers or more the first is the bridges' writers' own.
  const std::size_t first = workers.size() >= 2 ? 1 : 0;
  // With four workers, first is 1 and nextWorker values 0, 1, 2, 3 pick workers 1, 2, 3, 1. A
  // single worker gives first = 0 and is picked each time.
  return workers[first + nextWorker++ % (workers.size() - first)]->get_executor();
}

asio::any_io_executor Server::Impl::bridgeWriteExecutor() {
  // The empty executor means that there is no worker for bridge writes; it cannot run anything, so
  // callers have to check for it.
  if (workers.empty()) return {};
  return workers.front()->get_executor();
}

void Server::Impl::persist() {
  // A failed save is logged and the server carries on with its state in memory.
  if (auto r = store.save(); !r) log->printf("save state: %v", r.error());
}

namespace {

burrow::Result<tcp::endpoint> resolveListen(asio::io_context& ioc, const std::string& text) {
  auto hp = splitHostPort(text);
  if (!hp) return burrow::fail(hp.error());
  // Fixed to the v4 loopback without a lookup, which might have put ::1 first.
  std::string host = hp->first == "localhost" ? "127.0.0.1" : hp->first;
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (!ec) return tcp::endpoint(addr, hp->second);
  // Reached only for names, not literal addresses. This lookup blocks, which is acceptable as it
  // happens in start(), before anything is served.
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
  // Each step runs only if those before it succeeded, so ec holds the first failure. Address reuse
  // lets a restarted server bind while old connections linger in TIME_WAIT.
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

  // Both addresses are resolved before either is bound, so a bad one fails the start with no port
  // opened.
  auto apiEP = resolveListen(ioc, opt.apiListen);
  if (!apiEP) return burrow::fail(apiEP.error());
  auto pubEP = resolveListen(ioc, opt.publicListen);
  if (!pubEP) return burrow::fail(pubEP.error());

  if (opt.apiTLS) {
    std::vector<std::string> dns{"localhost"};
    std::vector<std::string> ips{"127.0.0.1", "::1"};
    // Dereferenced without a check because resolveListen has already split the same text
    // successfully.
    auto host = splitHostPort(opt.apiListen)->first;
    boost::system::error_code aec;
    auto a = asio::ip::make_address(host, aec);
    // A host such as devbox joins the DNS names, and a literal address joins the IPs; those
    // already listed are not added twice.
    if (aec && host != "localhost") dns.push_back(host);
    if (!aec && host != "127.0.0.1" && host != "::1") ips.push_back(a.to_string());
    auto id = ca->issueServer(dns, ips, std::chrono::hours(24 * 30));
    if (!id) return burrow::fail(burrow::Error::wrap("api certificate", id.error()));
    // From here on tls is set, which makes serveConnection handshake before it serves HTTP.
    tls.emplace(asio::ssl::context::tls_server);
    tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                     asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                     asio::ssl::context::no_tlsv1_1);
    // AES-128-GCM first, whatever the client prefers: a bulk bridge's reader and writer spend
    // most of their time in the AEAD, and with AES-NI it costs about 0.6 of AES-256-GCM.
    SSL_CTX_set_options(tls->native_handle(), SSL_OP_CIPHER_SERVER_PREFERENCE);
    // This list governs TLS 1.3 only; the suites for TLS 1.2 keep the library's defaults.
    SSL_CTX_set_ciphersuites(tls->native_handle(),
                             "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:"
                             "TLS_CHACHA20_POLY1305_SHA256");
    boost::system::error_code ec;
    // The server's own certificate has to come first, as use_certificate_chain takes the first one
    // as the leaf and the rest as its issuers.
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
  // Spawned last, once both sockets listen, so a failed start leaves no accept loop behind.
  asio::co_spawn(strand, acceptAPI(), asio::detached);
  asio::co_spawn(strand, acceptPublic(), asio::detached);
  return {};
}

void Server::Impl::stop() {
  if (stopping) return;
  // Set before the acceptors close, so that the accept loops see it when their pending accepts
  // fail and return. It also makes a second stop() do nothing.
  stopping = true;
  boost::system::error_code ec;
  apiAcceptor.close(ec);
  publicAcceptor.close(ec);
  // Iterates over a copy, so that a session removed from sessions during its close does not
  // invalidate the loop.
  auto all = sessions;
  for (auto& [id, s] : all) s->close("shutdown");
  persist();
}

Server::Server(asio::io_context& ioc, std::vector<asio::io_context*> workers, Options options,
               burrow::LoggerPtr log)
    : impl_(std::make_shared<Impl>(ioc, std::move(workers), std::move(options), std::move(log))) {}

Server::~Server() {
  // Coroutines may still hold Impl after this, so the sessions are let go here and not left to its
  // destructor.
  if (impl_) impl_->sessions.clear();
}

burrow::Result<void> Server::start() { return impl_->start(); }
// The accept loops run on this strand, so work posted here does not overlap with their steps.
boost::asio::any_io_executor Server::executor() const { return impl_->strand; }
void Server::stop() { impl_->stop(); }

}  // namespace devserver
