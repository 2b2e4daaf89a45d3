// Internal types of the server, shared by its source files only.
#pragma once

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include "internal/client/common/logger.h"
#include "tools/devserver/ca.h"
#include "tools/devserver/options.h"
#include "tools/devserver/server.h"
#include "tools/devserver/store.h"
#include "tools/devserver/wire.h"

namespace devserver {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using SteadyTime = std::chrono::steady_clock::time_point;

inline constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// Largest WebSocket message accepted before the attach has been answered.
inline constexpr std::size_t maxAttachMessage = 65536;
inline constexpr std::size_t maxRoutes = 128;
inline constexpr std::size_t defaultClientConns = 256;
// Data messages waiting for the bridge writer before visitor readers pause.
inline constexpr std::size_t dataQueueCap = 256;
inline constexpr std::size_t controlQueueCap = 1024;
inline constexpr std::chrono::seconds attachTimeout{10};
inline constexpr std::chrono::seconds writeStallLimit{30};

// A WebSocket connection seen without its transport (plain TCP or TLS).
class WsConn {
 public:
  virtual ~WsConn() = default;
  // The error and whether the message was binary.
  virtual asio::awaitable<std::tuple<beast::error_code, bool>> read(beast::flat_buffer& buf) = 0;
  virtual asio::awaitable<beast::error_code> write(bool binary, std::string_view data) = 0;
  virtual asio::awaitable<void> close(std::uint16_t code, std::string_view reason) = 0;
  virtual void setReadLimit(std::size_t n) = 0;
  // A deadline for everything pending and following; empty for none.
  virtual void setTimeout(std::optional<std::chrono::milliseconds> d) = 0;
  // Drops the TCP connection at once, without a close frame.
  virtual void abort() = 0;
  // The close frame the peer sent, as `1001 "shutdown"`; empty while none arrived.
  virtual std::string peerClose() const = 0;
};

struct Faults {
  struct Status {
    int status = 0;
    int count = 0;
    std::string retryAfter;
    std::string tag = "Injected";
    std::string message;
  } status;
  struct Certificate {
    int issuingPolls = 0;
    std::string failReason;
    int binds = 0;
  } certificate;
  struct Attach {
    std::string code;
    int count = 0;
  } attach;
};

struct VisitorConn {
  VisitorConn(std::uint32_t i, tcp::socket s, std::string p)
      : id(i), sock(std::move(s)), peer(std::move(p)) {}
  std::uint32_t id;
  tcp::socket sock;
  std::string peer;
  bool visitorEOF = false;
  bool clientEnded = false;
  bool closed = false;
  SteadyTime writeSince{};
};

class BridgeSession : public std::enable_shared_from_this<BridgeSession> {
 public:
  BridgeSession(std::shared_ptr<Server::Impl> srv, std::unique_ptr<WsConn> ws, std::string tunnelID,
                std::string sessionID, std::size_t maxConns);

  // Runs the reader on the calling task and the writer, heartbeat and watchdog beside it.
  asio::awaitable<void> run();
  void close(std::string reason, std::uint16_t code = 1001);
  // Takes over sock when the visitor is accepted (false: refused, sock untouched).
  bool openVisitor(tcp::socket& sock, std::string peer, std::string sni, std::string alpn,
                   std::string initial);

  void drain(std::string reason);
  void setSilent(bool on);
  void setReadDelay(std::chrono::milliseconds d) { readDelay_ = d; }
  void drop();
  void sendPing();

  const std::string& id() const { return sessionID_; }
  const std::string& tunnelID() const { return tunnelID_; }
  std::size_t connCount() const { return conns_.size(); }
  bool done() const { return done_; }
  bool silent() const { return silent_; }
  // Resets sent by the client for live visitors, by code.
  const std::map<std::string, std::size_t>& clientResets() const { return clientResets_; }

 private:
  struct Outbound {
    bool binary = false;
    std::string data;
  };

  asio::awaitable<void> reader();
  asio::awaitable<void> writer();
  asio::awaitable<void> heartbeat();
  asio::awaitable<void> watchdog();
  asio::awaitable<void> visitorReader(std::shared_ptr<VisitorConn> c);
  asio::awaitable<void> handleFrame(std::string_view message);
  void handleControl(std::string_view text);
  void pushControl(const Control& msg);
  void pushData(std::string data, bool binary);
  void resetVisitor(const std::shared_ptr<VisitorConn>& c, std::string_view code);
  void finishVisitor(const std::shared_ptr<VisitorConn>& c);
  void forget(const std::shared_ptr<VisitorConn>& c);
  void wakeWriter() { wake_.cancel(); }

  std::shared_ptr<Server::Impl> srv_;
  std::unique_ptr<WsConn> ws_;
  std::string tunnelID_;
  std::string sessionID_;
  std::size_t maxConns_;
  std::deque<Outbound> control_;
  std::deque<Outbound> data_;
  asio::steady_timer wake_;
  asio::steady_timer space_;
  asio::steady_timer hb_;
  asio::steady_timer watch_;
  asio::steady_timer delay_;
  std::map<std::uint32_t, std::shared_ptr<VisitorConn>> conns_;
  std::map<std::string, std::size_t> clientResets_;
  // Starts at 0, an ordinary id that clients must handle like any other.
  std::uint32_t nextConn_ = 0;
  SteadyTime lastRecv_;
  SteadyTime writeSince_{};
  std::chrono::milliseconds readDelay_{0};
  bool done_ = false;
  bool silent_ = false;
  bool dropped_ = false;
  bool loggedBadControl_ = false;
  std::string closeReason_;
  std::uint16_t closeCode_ = 1001;
};

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Impl(asio::io_context& io, Options o, burrow::LoggerPtr l)
      : ioc(io), opt(std::move(o)), log(std::move(l)), apiAcceptor(io), publicAcceptor(io) {}

  asio::io_context& ioc;
  Options opt;
  burrow::LoggerPtr log;
  std::shared_ptr<CertificateAuthority> ca;
  Store store;
  Faults faults;
  std::optional<asio::ssl::context> tls;
  tcp::acceptor apiAcceptor;
  tcp::acceptor publicAcceptor;
  std::map<std::string, std::shared_ptr<BridgeSession>, std::less<>> sessions;
  bool stopping = false;

  burrow::Result<void> start();
  void stop();
  asio::awaitable<void> acceptAPI();
  asio::awaitable<void> acceptPublic();
  asio::awaitable<void> serveConnection(tcp::socket sock);
  template <class Stream>
  asio::awaitable<void> serveHTTP(Stream stream, std::string peer, bool loopbackPeer);
  asio::awaitable<void> serveVisitor(tcp::socket sock);

  // The answer to a plain API or admin request; the admin endpoint answers loopback peers only.
  Response handle(const Request& req, bool loopbackPeer);
  // For an upgrade request: the tunnel id to attach, or the answer that refuses it.
  std::variant<std::string, Response> checkUpgrade(const Request& req);
  // The attach exchange, then the running session.
  asio::awaitable<void> runBridge(std::unique_ptr<WsConn> ws, std::string tunnelID,
                                  std::string headerToken, std::string peer);
  void sessionClosed(BridgeSession* s, const std::string& reason);
  void persist();
};

// "host:port" with IPv6 hosts in brackets.
std::string endpointText(const tcp::endpoint& ep);
std::string bearerToken(const Request& req);
Response errorResponse(const Request& req, http::status status, std::string_view tag,
                       std::string_view message);

}  // namespace devserver
