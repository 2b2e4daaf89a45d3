/*
 * Supplies both ends of a bridge test: TLS contexts for server and visitor, the scripted server's
 * view of each connection, and a loopback target that accepts real sockets. Opening a connection
 * registers a FrameStream under its id and queues an "open" control. What the stream then writes
 * goes into that same queue as binary messages, so controls and data keep the order in which they
 * were queued. In the other direction, delivered payloads wait in the stream until a read takes
 * them. Nothing here locks, so streams and their connection belong on one executor's thread.
 */
#include "internal/client/bridge/testing/harness.h"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>

#include "internal/client/identity/testing/test_ca.h"

namespace burrow::bridge::testing {

namespace {

// Walks the client's list, where each name follows a length byte. For "h2" then "http/1.1", the
// first step moves i from 0 to 3, where n is 8 and the name matches. The result points into the
// client's list rather than at a copy.
int selectHTTP11(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                 unsigned int inlen, void*) {
  for (unsigned int i = 0; i < inlen;) {
    unsigned int n = in[i];
    // A length that runs past the list ends the scan, which keeps the memcmp within inlen.
    if (i + 1 + n > inlen) break;
    if (n == 8 && std::memcmp(in + i + 1, "http/1.1", 8) == 0) {
      *out = in + i + 1;
      *outlen = static_cast<unsigned char>(n);
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + n;
  }
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}
}  // namespace

TestTLS makeTestTLS(const std::string& hostname) {
  identity::testca::TestCA ca;
  identity::testca::LeafOptions o;
  o.dnsNames = {hostname, "*." + hostname};
  auto leaf = ca.issueLeaf(o);
  TestTLS t;
  t.caPEM = ca.certificatePEM();
  t.certPEM = leaf.certPEM;
  t.keyPEM = leaf.keyPEM;
  t.server = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  SSL_CTX_set_min_proto_version(t.server->native_handle(), TLS1_2_VERSION);
  t.server->use_certificate_chain(asio::buffer(t.certPEM));
  t.server->use_private_key(asio::buffer(t.keyPEM), asio::ssl::context::pem);
  SSL_CTX_set_alpn_select_cb(t.server->native_handle(), selectHTTP11, nullptr);
  return t;
}

std::shared_ptr<asio::ssl::context> visitorTLS(const std::string& caPEM,
                                               std::vector<std::string> alpn) {
  auto c = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  c->add_certificate_authority(asio::buffer(caPEM));
  c->set_verify_mode(asio::ssl::verify_peer);
  std::string wire;
  for (const auto& p : alpn) {
    wire.push_back(static_cast<char>(p.size()));
    wire += p;
  }
  // With no names the ALPN extension is left out altogether. OpenSSL copies the list, so wire may
  // go away on return.
  if (!wire.empty())
    SSL_CTX_set_alpn_protos(c->native_handle(), reinterpret_cast<const unsigned char*>(wire.data()),
                            static_cast<unsigned int>(wire.size()));
  return c;
}

// FrameStream

FrameStream::FrameStream(ServerConn& conn, std::uint32_t id) : conn_(conn), id_(id) {}

FrameStream::executor_type FrameStream::get_executor() const { return conn_.ws_.get_executor(); }

// One read at a time: a second would replace the waiting handler, which would then never run.
void FrameStream::startRead(asio::mutable_buffer b, Handler h) {
  pending_.emplace(std::move(h));
  buf_ = b;
  serve();
}

// Runs after every change of state and completes at most one read. Queued data goes out before a
// reset or an end is reported, and a reset wins over an end.
void FrameStream::serve() {
  if (!pending_) return;
  auto complete = [this](boost::system::error_code ec, std::size_t n) {
    // pending_ is emptied before the post, so the handler can start the next read; posting keeps
    // it from running inside startRead.
    Handler h = std::move(*pending_);
    pending_.reset();
    asio::post(get_executor(), asio::append(std::move(h), ec, n));
  };
  if (buf_.size() == 0) return complete({}, 0);
  while (!in_.empty() && in_.front().empty()) in_.pop_front();
  if (!in_.empty()) {
    auto& front = in_.front();
    std::size_t n = std::min(front.size(), buf_.size());
    std::memcpy(buf_.data(), front.data(), n);
    // A short read leaves the rest in front: 10 bytes read into a buffer of 4 leave 6 for the next
    // read.
    front.erase(0, n);
    return complete({}, n);
  }
  if (reset_) return complete(asio::error::connection_reset, 0);
  if (ended_) return complete(asio::error::eof, 0);
}

void FrameStream::deliver(std::string payload) {
  in_.push_back(std::move(payload));
  serve();
}

void FrameStream::end() {
  ended_ = true;
  serve();
}

void FrameStream::reset() {
  reset_ = true;
  serve();
}

// The id leads the frame, high byte first: 258 becomes 0, 0, 1, 2. Success means queued, not sent.
boost::system::error_code FrameStream::write(std::string data) {
  std::string frame(4, '\0');
  frame[0] = static_cast<char>(id_ >> 24);
  frame[1] = static_cast<char>(id_ >> 16);
  frame[2] = static_cast<char>(id_ >> 8);
  frame[3] = static_cast<char>(id_);
  frame += data;
  conn_.queueBinary(std::move(frame));
  return {};
}

// ServerConn (its reads and writes are in harness_server.cpp, its listener in
// harness_accept.cpp)

void ServerConn::queueText(std::string text) {
  out_.emplace_back(false, std::move(text));
  wake_.cancel();
}

void ServerConn::queueBinary(std::string frame) {
  out_.emplace_back(true, std::move(frame));
  wake_.cancel();
}

std::size_t ServerConn::countType(std::string_view type) const {
  std::size_t n = 0;
  for (const auto& c : controls) n += c.Type == type;
  return n;
}

// A missing conn or an empty code matches anything; the earliest match is returned as a copy.
std::optional<serverControl> ServerConn::find(std::string_view type,
                                              std::optional<std::uint32_t> conn,
                                              std::string_view code) const {
  for (const auto& c : controls) {
    if (c.Type != type) continue;
    if (conn && c.Conn != conn) continue;
    if (!code.empty() && c.Code != code) continue;
    return c;
  }
  return std::nullopt;
}

std::shared_ptr<FrameStream> ServerConn::open(std::uint32_t id, const std::string& sni,
                                              const std::string& peer) {
  auto s = std::make_shared<FrameStream>(*this, id);
  streams_[id] = s;
  serverControl m;
  m.Type = "open";
  m.Conn = id;
  m.Peer = peer;
  m.SNI = sni;
  m.ALPN = "http/1.1";
  queueText(encodeControl(m));
  return s;
}

// Queued behind data already written; the local FrameStream's own state stays as it is.
void ServerConn::sendEnd(std::uint32_t id) {
  serverControl m;
  m.Type = "end";
  m.Conn = id;
  queueText(encodeControl(m));
}

void ServerConn::sendReset(std::uint32_t id) {
  serverControl m;
  m.Type = "reset";
  m.Conn = id;
  m.Code = "client_gone";
  queueText(encodeControl(m));
}

// TargetServer

TargetServer::TargetServer(asio::io_context& io, Handler fn)
    : acceptor_(io, {asio::ip::make_address("127.0.0.1"), 0}), fn_(std::move(fn)) {
  asio::co_spawn(io, loop(), asio::detached);
}

std::string TargetServer::address() const {
  return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
}

// Accepted sockets inherit the listener's size, so set it before the connection is made.
void TargetServer::setReceiveBuffer(int bytes) {
  acceptor_.set_option(asio::socket_base::receive_buffer_size(bytes));
}

asio::awaitable<void> TargetServer::loop() {
  while (true) {
    auto [ec, sock] = co_await acceptor_.async_accept(use_tuple);
    if (ec) co_return;
    ++accepted;
    asio::co_spawn(acceptor_.get_executor(), fn_(std::move(sock)), asio::detached);
  }
}

// Hostname is the name Fixture passes to makeTestTLS, so its certificate covers it.
std::shared_ptr<config::Config> testConfig(std::map<std::string, config::Route> routes) {
  auto c = std::make_shared<config::Config>();
  c->API = "http://127.0.0.1:1";
  c->TunnelID = "T";
  c->Hostname = "tunnel.test";
  c->Token = "tok-123";
  c->Routes = std::move(routes);
  return c;
}

}  // namespace burrow::bridge::testing
