// Test doubles for the bridge: a scripted tunnel server (a real WebSocket server on loopback that
// a test drives message by message), visitors that speak TLS through it, and local targets.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/client/bridge/bridge.h"
#include "internal/client/bridge/wire.h"
#include "internal/client/common/logger.h"
#include "internal/client/common/plain_stream.h"
#include "tests/support/asio_run.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback.h"

namespace burrow::bridge::testing {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
// Completion token for the tests' coroutines: the error comes back as a value.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

using testsupport::runReady;
using testsupport::runUntil;

// Server-side TLS for visitors, as the service configures it, with a certificate for
// hostname and "*." + hostname from a throw-away CA.
struct TestTLS {
  std::shared_ptr<asio::ssl::context> server;
  std::string caPEM;
  std::string certPEM, keyPEM;
};
TestTLS makeTestTLS(const std::string& hostname);

// A client context trusting caPEM, offering alpn ("" offers none).
std::shared_ptr<asio::ssl::context> visitorTLS(const std::string& caPEM,
                                               std::vector<std::string> alpn = {"http/1.1"});

using LogLines = testsupport::LogCapture;

class ServerConn;

// One visitor connection on the server side: a byte stream whose bytes travel as data frames.
class FrameStream {
 public:
  using executor_type = asio::any_io_executor;
  using lowest_layer_type = FrameStream;
  FrameStream(ServerConn& conn, std::uint32_t id);
  executor_type get_executor() const;
  lowest_layer_type& lowest_layer() { return *this; }

  template <class MB, class Token>
  auto async_read_some(const MB& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto h, asio::mutable_buffer b) { startRead(b, Handler(std::move(h))); }, token,
        asio::mutable_buffer(*asio::buffer_sequence_begin(buffers)));
  }
  template <class CB, class Token>
  auto async_write_some(const CB& buffers, Token&& token) {
    std::string data(asio::buffer_size(buffers), '\0');
    asio::buffer_copy(asio::buffer(data), buffers);
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto h, std::string d) {
          std::size_t n = d.size();
          auto ec = write(std::move(d));
          asio::post(get_executor(), asio::append(std::move(h), ec, n));
        },
        token, std::move(data));
  }

  void deliver(std::string payload);
  void end();  // the client sent "end"
  void reset();
  bool ended() const { return ended_; }

 private:
  using Handler = asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
  void startRead(asio::mutable_buffer b, Handler h);
  void serve();
  boost::system::error_code write(std::string data);
  ServerConn& conn_;
  std::uint32_t id_;
  std::deque<std::string> in_;
  bool ended_ = false, reset_ = false;
  std::optional<Handler> pending_;
  asio::mutable_buffer buf_;
};

// The server's end of one bridge WebSocket.
class ServerConn : public std::enable_shared_from_this<ServerConn> {
 public:
  explicit ServerConn(websocket::stream<PlainStream> ws);
  websocket::stream<PlainStream>& ws() { return ws_; }

  // Handshake details the client sent.
  std::string authorization, offeredProtocols, extensions;

  asio::awaitable<std::optional<std::string>> readText();  // one message (nullopt on error)
  asio::awaitable<void> sendText(std::string text);        // direct write (before pump())
  void queueText(std::string text);                        // through the pump's writer
  void queueBinary(std::string frame);

  // After the attach: a reader that routes frames to streams and records control messages, and
  // a writer that sends what is queued.
  void pump();
  bool closed() const { return closed_; }
  struct CloseInfo {
    int code = 0;
    std::string reason;
  };
  std::optional<CloseInfo> closeReason;  // what the client's close frame said
  std::vector<serverControl> controls;   // every control message received
  std::vector<std::uint32_t> dataOrder;  // the connection of every data frame, as received
  std::size_t countType(std::string_view type) const;
  std::optional<serverControl> find(std::string_view type, std::optional<std::uint32_t> conn,
                                    std::string_view code = {}) const;
  bool silent = false;                                    // drop pings instead of answering them
  std::size_t pendingOut() const { return out_.size(); }  // messages not yet written

  // Opens a visitor connection: sends "open" and returns the stream for its bytes.
  std::shared_ptr<FrameStream> open(std::uint32_t id, const std::string& sni,
                                    const std::string& peer = "192.0.2.1:40000");
  void sendEnd(std::uint32_t id);
  void sendReset(std::uint32_t id);

 private:
  friend class FrameStream;
  asio::awaitable<void> readPump();
  asio::awaitable<void> writePump();
  websocket::stream<PlainStream> ws_;
  std::deque<std::pair<bool, std::string>> out_;
  asio::steady_timer wake_;
  std::map<std::uint32_t, std::shared_ptr<FrameStream>> streams_;
  bool closed_ = false;
};

// A WebSocket server on 127.0.0.1:0 that hands each accepted connection to the test.
class ScriptedServer {
 public:
  explicit ScriptedServer(asio::io_context& io);
  std::string url() const;  // ws://127.0.0.1:PORT/api/tunnel/T/connect
  // The subprotocol to select: "portalwire" by default, "" for none.
  std::string selectProtocol = "portalwire";
  // Accepts the next connection and completes its handshake.
  asio::awaitable<std::shared_ptr<ServerConn>> accept();
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::ip::tcp::acceptor acceptor_;
};

// A local target on 127.0.0.1:0 that runs fn for every connection.
class TargetServer {
 public:
  using Handler = std::function<asio::awaitable<void>(asio::ip::tcp::socket)>;
  TargetServer(asio::io_context& io, Handler fn);
  std::string address() const;
  // The receive buffer of every connection accepted from now on (a slow target's small window).
  void setReceiveBuffer(int bytes);
  std::size_t accepted = 0;

 private:
  asio::awaitable<void> loop();
  asio::ip::tcp::acceptor acceptor_;
  Handler fn_;
};

// A configuration with hostname "tunnel.test" and the given routes.
std::shared_ptr<config::Config> testConfig(std::map<std::string, config::Route> routes);

}  // namespace burrow::bridge::testing

namespace burrow::bridge::testing {

// A visitor's TLS connection through the scripted server.
struct Visitor {
  Visitor(std::shared_ptr<FrameStream> s, std::shared_ptr<asio::ssl::context> ctx)
      : fs(std::move(s)), tlsCtx(std::move(ctx)), tls(*fs, *tlsCtx) {}
  std::shared_ptr<FrameStream> fs;
  std::shared_ptr<asio::ssl::context> tlsCtx;
  asio::ssl::stream<FrameStream&> tls;

  asio::awaitable<boost::system::error_code> handshake(const std::string& sni);
  asio::awaitable<boost::system::error_code> write(std::string data);
  // Reads until end of input; ec is eof after a close_notify, stream_truncated without one.
  asio::awaitable<std::pair<boost::system::error_code, std::string>> readAll();
  // Sends close_notify without waiting for the other side's.
  asio::awaitable<void> closeNotify();
};

using testsupport::readAll;

}  // namespace burrow::bridge::testing
