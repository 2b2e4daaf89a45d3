/*
 * Runs a small HTTP or HTTPS server on a thread of its own, for tests to talk to. The accept loop
 * starts a coroutine per connection, which reads a request, records it, picks an answer and writes
 * it, and goes on while the client keeps the connection alive. The test's thread and the server's
 * thread meet in the script, the handler and the records, all under one mutex. The port is bound
 * before the constructor returns, so a client can connect at once.
 */
#include "internal/client/api/testing/fixture.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <deque>
#include <mutex>
#include <thread>

#include "internal/client/common/plain_stream.h"
#include "internal/client/common/tls_stream.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace burrow::api::testing {

namespace {

// Errors come back as values instead of exceptions, so a broken connection ends its coroutine with
// a plain co_return.
constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);

std::string lower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values other than EOF, hence the unsigned char parameter.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

std::optional<std::string> Received::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (lower(k) == lower(name)) return v;
  }
  return std::nullopt;
}

// Repeated headers are kept: a name sent twice appears twice.
std::vector<std::string> Received::headerNames() const {
  std::vector<std::string> names;
  for (const auto& h : headers) names.push_back(lower(h.first));
  std::sort(names.begin(), names.end());
  return names;
}

// io is declared first and so destroyed last, after the acceptor that refers to it. The mutex
// guards the fields declared below it; tls and port are set before the thread starts and not
// changed afterwards.
struct Fixture::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::unique_ptr<asio::ssl::context> tls;
  std::thread thread;
  std::uint16_t port = 0;

  mutable std::mutex mu;
  std::deque<Answer> scripted;
  std::function<Answer(const Received&)> handler;
  std::vector<Received> seen;
  std::size_t connections = 0;

  // The request is recorded before an answer is chosen, so a handler that calls received() already
  // finds it there. Queued answers win over the handler.
  Answer next(const Received& r) {
    std::function<Answer(const Received&)> h;
    {
      std::lock_guard lock(mu);
      seen.push_back(r);
      if (!scripted.empty()) {
        Answer a = std::move(scripted.front());
        scripted.pop_front();
        return a;
      }
      // The handler is copied and called after the lock is released. It can therefore use the
      // fixture's own methods without deadlock, and setHandler may replace it during the call.
      h = handler;
    }
    if (h) return h(r);
    Answer a;
    a.status = 404;
    return a;
  }

  template <class Stream>
  asio::awaitable<void> serve(Stream& stream, std::string sni) {
    // The buffer outlives the single request: bytes read past the end of one message belong to the
    // next and would be lost with a buffer per round.
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      // Raises the body limit to 16 MiB; Beast's default for requests is 1 MiB.
      parser.body_limit(16 * 1024 * 1024);
      auto [ec, n] = co_await http::async_read(stream, buffer, parser, useTuple);
      if (ec) co_return;
      const auto& req = parser.get();
      Received r;
      r.method = std::string(req.method_string());
      r.target = std::string(req.target());
      for (const auto& f : req) r.headers.emplace_back(f.name_string(), f.value());
      r.body = req.body();
      r.sni = sni;
      Answer a = next(r);
      // Suspends this connection alone, while others go on being served by the same thread.
      if (a.delay.count() > 0) {
        asio::steady_timer timer(io, a.delay);
        co_await timer.async_wait(useTuple);
      }
      // Returning destroys the stream in connection(), which closes the socket. As this follows
      // the delay, an Answer can combine both: wait, then drop.
      if (a.drop) co_return;
      if (a.raw) {
        co_await asio::async_write(stream, asio::buffer(*a.raw), useTuple);
        co_return;
      }
      http::response<http::string_body> res{static_cast<http::status>(a.status), 11};
      // insert adds a field where set would replace one, so an answer can carry the same header
      // name twice.
      for (const auto& [k, v] : a.headers) res.insert(k, v);
      res.body() = a.body;
      res.content_length(a.body.size());
      res.keep_alive(req.keep_alive());
      auto [wec, wn] = co_await http::async_write(stream, res, useTuple);
      if (wec || !req.keep_alive()) co_return;
    }
  }

  asio::awaitable<void> connection(tcp::socket socket) {
    if (!tls) {
      PlainStream stream(std::move(socket));
      co_await serve(stream, "");
      co_return;
    }
    burrow::TlsStream stream(beast::tcp_stream(std::move(socket)), *tls);
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, useTuple);
    if (ec) co_return;
    // Known only after the handshake, and null when the client sent no name, as is usual when it
    // connects to a bare IP address.
    const char* sni = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
    co_await serve(stream, sni != nullptr ? sni : "");
  }

  asio::awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(useTuple);
      if (ec) co_return;
      {
        // Counted before the TLS handshake, so a failed handshake still counts as a connection.
        std::lock_guard lock(mu);
        ++connections;
      }
      asio::co_spawn(io, connection(std::move(socket)), asio::detached);
    }
  }
};

Fixture::Fixture(std::optional<ServerTLS> tls) : impl_(std::make_unique<Impl>()) {
  if (tls) {
    impl_->tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    impl_->tls->use_certificate_chain(asio::buffer(tls->certChainPEM));
    impl_->tls->use_private_key(asio::buffer(tls->keyPEM), asio::ssl::context::pem);
  }
  // Port 0 lets the system choose a free port, which is read back after the bind.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  asio::co_spawn(impl_->io, impl_->acceptLoop(), asio::detached);
  // Started last: the accept loop is already queued, and without such work run() would return at
  // once.
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

Fixture::~Fixture() {
  // stop() abandons waits in progress, including long answer delays. The join has to come before
  // impl_ goes, because the thread still uses io and destroying a joinable std::thread terminates
  // the program.
  impl_->io.stop();
  impl_->thread.join();
}

std::string Fixture::url() const {
  return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port());
}

std::uint16_t Fixture::port() const { return impl_->port; }

void Fixture::script(std::vector<Answer> answers) {
  std::lock_guard lock(impl_->mu);
  for (auto& a : answers) impl_->scripted.push_back(std::move(a));
}

void Fixture::setHandler(std::function<Answer(const Received&)> handler) {
  std::lock_guard lock(impl_->mu);
  impl_->handler = std::move(handler);
}

// Returns a copy, since the server thread may append to the list as soon as the lock is released.
std::vector<Received> Fixture::received() const {
  std::lock_guard lock(impl_->mu);
  return impl_->seen;
}

std::size_t Fixture::requestCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->seen.size();
}

std::size_t Fixture::connectionCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->connections;
}

}  // namespace burrow::api::testing
