/*
 * Supplies local network peers and certificate helpers for testing a client's checks. The TLS and
 * plain TCP servers bind loopback on a port the kernel picks, run accept loops as coroutines on
 * their base class's single io_context thread, and store what they observed under a mutex for the
 * test thread to read. The blackhole instead uses raw sockets and no thread: it fills a listen
 * queue so that later connects hang. Because the server thread uses members of the derived
 * classes, each derived destructor stops it before those members go away.
 */
#include "internal/client/check/check_testsupport.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace burrow::check::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Delivers errors as the first tuple element instead of throwing, so a closed socket or failed
// handshake becomes an ordinary branch in the coroutines below.
constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);

void require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test support: ") + what);
}

}  // namespace

identity::testca::IssuedLeaf issueFor(const identity::testca::TestCA& ca,
                                      const std::vector<std::string>& names) {
  identity::testca::LeafOptions options;
  for (const auto& n : names) {
    boost::system::error_code notIP;
    asio::ip::make_address(n, notIP);
    (notIP ? options.dnsNames : options.ipAddresses).push_back(n);
  }
  if (!names.empty()) options.commonName = names.front();
  return ca.issueLeaf(options);
}

// The work guard keeps run() from returning while the queue is still empty, which it is until a
// derived constructor spawns its accept loop.
ServerThread::ServerThread() : work_(asio::make_work_guard(io_)) {
  thread_ = std::thread([this] { io_.run(); });
}

ServerThread::~ServerThread() { stop(); }

// Dropping the guard alone would not end run(), because a pending accept also counts as work;
// io_.stop() makes it return regardless. The joinable() test lets the derived destructor and then
// the base destructor both call this.
void ServerThread::stop() {
  work_.reset();
  io_.stop();
  if (thread_.joinable()) thread_.join();
}

TlsServer::TlsServer(const identity::testca::IssuedLeaf& leaf, Mode mode)
    : tls_(asio::ssl::context::tls_server),
      acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
  // Port 0 was requested, so the real number is known only after binding. Caching it lets
  // endpoint() answer without touching the acceptor that the server thread uses.
  port_ = acceptor_.local_endpoint().port();
  tls_.use_certificate_chain(asio::buffer(leaf.certPEM));
  tls_.use_private_key(asio::buffer(leaf.keyPEM), asio::ssl::context::pem);
  SSL_CTX* ctx = tls_.native_handle();
  if (mode == Mode::OnlyTLS11) {
    // OpenSSL 3 refuses TLS 1.0 and 1.1 at its higher security levels, so setting the version
    // range alone would not make them negotiable.
    SSL_CTX_set_security_level(ctx, 0);
    SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_1_VERSION);
  }
  // Ask for a client certificate without requiring one, so that one would be seen if sent.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
  // OpenSSL calls this only when the client hello carries ALPN, so the counter reflects offers
  // made. NOACK lets the handshake go on with no protocol selected.
  SSL_CTX_set_alpn_select_cb(
      ctx,
      [](SSL*, const unsigned char**, unsigned char*, const unsigned char*, unsigned int,
         void* self) {
        ++static_cast<TlsServer*>(self)->alpnOffers_;
        return SSL_TLSEXT_ERR_NOACK;
      },
      this);

  asio::co_spawn(
      io_,
      [this, mode]() -> asio::awaitable<void> {
        for (;;) {
          auto [ec, sock] = co_await acceptor_.async_accept(useTuple);
          if (ec) co_return;
          ++accepted_;
          // Each connection gets its own coroutine, so a silent or lingering client doesn't hold
          // up the accept loop.
          asio::co_spawn(
              io_,
              [this, mode, s = std::move(sock)]() mutable -> asio::awaitable<void> {
                char byte;
                if (mode == Mode::Silent) {
                  // Swallows the client hello and whatever follows, answering nothing.
                  char buf[512];
                  for (;;) {
                    auto [rerr, n] = co_await s.async_read_some(asio::buffer(buf), useTuple);
                    if (rerr) co_return;
                  }
                }
                asio::ssl::stream<tcp::socket> stream(std::move(s), tls_);
                auto [hsErr] =
                    co_await stream.async_handshake(asio::ssl::stream_base::server, useTuple);
                SSL* ssl = stream.native_handle();
                TlsClientSeen seen;
                // Read even after a failed handshake, because the name may have arrived in the
                // client hello before the failure.
                if (const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) {
                  seen.serverName = sni;
                }
                seen.handshakeDone = !hsErr;
                if (!hsErr) {
                  seen.version = SSL_version(ssl);
                  identity::X509Ptr peer(SSL_get1_peer_certificate(ssl));
                  seen.sentCertificate = peer != nullptr;
                }
                // Recorded before the connection is closed or held open, so the entry doesn't
                // depend on what the client does next. Failed handshakes are recorded too, with
                // handshakeDone false.
                record(seen);
                if (mode == Mode::CloseAfterHandshake) co_return;
                // Holds the connection open until the client sends a byte or disconnects;
                // returning here would destroy the stream and close the socket.
                if (!hsErr) co_await stream.async_read_some(asio::buffer(&byte, 1), useTuple);
              },
              asio::detached);
        }
      },
      asio::detached);
}

TlsServer::~TlsServer() { stop(); }

tcp::endpoint TlsServer::endpoint() const {
  return tcp::endpoint(asio::ip::address_v4::loopback(), port_);
}

void TlsServer::record(const TlsClientSeen& s) {
  std::lock_guard lock(mu_);
  seen_.push_back(s);
}

std::vector<TlsClientSeen> TlsServer::seen() const {
  std::lock_guard lock(mu_);
  return seen_;
}

TcpTarget::TcpTarget(Mode mode, bool v6)
    : acceptor_(io_, tcp::endpoint(v6 ? asio::ip::address(asio::ip::address_v6::loopback())
                                      : asio::ip::address(asio::ip::address_v4::loopback()),
                                   0)) {
  asio::co_spawn(
      io_,
      [this, mode]() -> asio::awaitable<void> {
        for (;;) {
          auto [ec, sock] = co_await acceptor_.async_accept(useTuple);
          if (ec) co_return;
          // These connections never reach finished_, so firstFinished() times out in this mode.
          if (mode == Mode::CloseAtOnce) {
            sock.close();
            continue;
          }
          asio::co_spawn(
              io_,
              [this, s = std::move(sock)]() mutable -> asio::awaitable<void> {
                std::string got;
                char buf[512];
                for (;;) {
                  auto [rerr, n] = co_await s.async_read_some(asio::buffer(buf), useTuple);
                  // Appending before testing the error keeps any bytes delivered together with it.
                  // The text is published only once reading ends, so a connection still open
                  // doesn't count as finished.
                  got.append(buf, n);
                  if (rerr) break;
                }
                std::lock_guard lock(mu_);
                finished_.push_back(got);
                cv_.notify_all();
              },
              asio::detached);
        }
      },
      asio::detached);
}

TcpTarget::~TcpTarget() { stop(); }

std::string TcpTarget::target() const {
  auto ep = acceptor_.local_endpoint();
  if (ep.address().is_v6()) return "[::1]:" + std::to_string(ep.port());
  return "127.0.0.1:" + std::to_string(ep.port());
}

// Waits until some connection has ended, or returns nullopt on timeout. The entry isn't removed,
// so repeated calls return the same first one; an empty string means the peer closed without
// sending anything.
std::optional<std::string> TcpTarget::firstFinished(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, timeout, [this] { return !finished_.empty(); })) return std::nullopt;
  return finished_.front();
}

namespace {

int loopbackSocket() {
  // Close-on-exec keeps the descriptor out of child processes, such as the one popen starts below.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  require(fd >= 0, "socket");
  return fd;
}

sockaddr_in loopbackAddr(unsigned short port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

// Starts a non-blocking connect and reports whether it completed within waitMs.
bool connectsWithin(int fd, unsigned short port, int waitMs) {
  sockaddr_in a = loopbackAddr(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return true;
  if (errno != EINPROGRESS) return false;
  // A non-blocking connect signals its end by becoming writable, on failure as well as success, so
  // SO_ERROR has to tell the two apart.
  pollfd p{fd, POLLOUT, 0};
  if (::poll(&p, 1, waitMs) != 1) return false;
  int err = 0;
  socklen_t len = sizeof err;
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
  return err == 0;
}

}  // namespace

// Takes the smallest backlog and then uses it up. If one connection fits, attempt 0 joins
// fillers_, attempt 1 waits out its 300 ms, and full_ is set. Should all eight connect, full_ is
// not set here.
Blackhole::Blackhole() {
  listener_ = loopbackSocket();
  sockaddr_in a = loopbackAddr(0);
  require(::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0, "bind");
  require(::listen(listener_, 0) == 0, "listen");
  socklen_t len = sizeof a;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  // Connect until one attempt hangs: its SYN was dropped because the queue is full, and so
  // will every later one be while nothing accepts.
  for (int i = 0; i < 8; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    require(fd >= 0, "socket");
    if (connectsWithin(fd, port_, 300)) {
      // Kept open until destruction so that the connection goes on occupying its place in the
      // queue.
      fillers_.push_back(fd);
      continue;
    }
    ::close(fd);
    full_ = true;
    break;
  }
}

Blackhole::~Blackhole() {
  for (int fd : fillers_) ::close(fd);
  ::close(listener_);
}

std::string Blackhole::target() const { return "127.0.0.1:" + std::to_string(port_); }

// Gets the fingerprint from the openssl command line tool, giving a value computed outside this
// program to compare with. Returns nullopt if the command can't run or exits non-zero, or if its
// output has no '='.
std::optional<std::string> opensslFingerprint(const std::string& certFile) {
  const std::string cmd =
      "openssl x509 -noout -fingerprint -sha256 -in '" + certFile + "' 2>/dev/null";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(cmd.c_str(), "r"), pclose);
  if (!pipe) return std::nullopt;
  std::string out;
  std::array<char, 256> buf{};
  while (std::fgets(buf.data(), buf.size(), pipe.get()) != nullptr) out += buf.data();
  // release() hands the stream over so that the deleter doesn't close it a second time; closing by
  // hand is what yields the exit status.
  if (pclose(pipe.release()) != 0) return std::nullopt;
  const auto eq = out.find('=');
  if (eq == std::string::npos) return std::nullopt;
  // Keeps only what follows the label: "sha256 Fingerprint=AB:CD" plus a newline ends up as
  // "AB:CD".
  out.erase(0, eq + 1);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

}  // namespace burrow::check::testing
