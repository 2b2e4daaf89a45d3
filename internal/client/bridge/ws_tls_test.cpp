// The wss bridge's data phase over loopback against a TLS peer that decides what goes on the wire:
// records packed into one socket write or spread over many, control frames between data, the
// ends of input (close_notify, truncation, garbage), and a reader and a writer on two threads.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/websocket/error.hpp>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "internal/client/bridge/testing/hand_out.h"
#include "internal/client/bridge/testing/server_frame.h"
#include "internal/client/bridge/testing/try_writes.h"
#include "internal/client/bridge/ws.h"
#include "internal/client/bridge/ws_tls_io.h"
#include "internal/client/bridge/ws_transport.h"
#include "internal/client/check/check_testsupport.h"
#include "internal/client/common/format.h"
#include "internal/client/common/timers.h"
#include "tests/support/asio_run.h"
#include "tests/support/wait.h"

namespace burrow::bridge {
namespace {

using namespace check::testing::names;
using Clock = std::chrono::steady_clock;

using testing::serverFrame;

std::string acceptAnswer(const std::string& request) {
  const std::string field = "Sec-WebSocket-Key: ";
  auto at = request.find(field);
  if (at == std::string::npos) return {};
  std::string material =
      request.substr(at + field.size(), 24) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(material.data()), material.size(), digest);
  unsigned char accept[64];
  int len = EVP_EncodeBlock(accept, digest, SHA_DIGEST_LENGTH);
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Protocol: portalwire\r\nSec-WebSocket-Accept: " +
         std::string(reinterpret_cast<char*>(accept), len) + "\r\n\r\n";
}

struct ClientFrame {
  unsigned first = 0;
  std::string payload;  // unmasked
};

// The server's side of one wss connection, on a thread of its own: a non-blocking socket and
// memory BIOs pumped by hand, so that the script chooses which records share a socket write.
// Every wait is bounded by the tests' patience.
class WssPeer {
 public:
  WssPeer()
      : leaf_(check::testing::issueFor(ca_, {"127.0.0.1"})),
        caFile_(dir_.write("ca.pem", ca_.certificatePEM())),
        acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {}
  ~WssPeer() {
    if (thread_.joinable()) thread_.join();
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  }
  int port() const { return acceptor_.local_endpoint().port(); }
  // Before start: the accepted socket's receive buffer, so that little waits in the kernel.
  void setReceiveBuffer(int bytes) {
    acceptor_.set_option(asio::socket_base::receive_buffer_size(bytes));
  }
  const std::string& caFile() const { return caFile_; }

  void start(std::function<void(WssPeer&)> script) {
    thread_ = std::thread([this, script] {
      boost::system::error_code ec;
      acceptor_.accept(socket_, ec);
      if (ec || !handshake()) return;
      script(*this);
      socket_.close(ec);
    });
  }
  void join() { thread_.join(); }

  // Reads the upgrade request; the answer is the script's to send.
  std::string upgradeAnswer() {
    while (plain_.find("\r\n\r\n") == std::string::npos) {
      if (!readPlain()) return {};
    }
    auto end = plain_.find("\r\n\r\n") + 4;
    std::string request = plain_.substr(0, end);
    plain_.erase(0, end);
    return acceptAnswer(request);
  }
  // One record per call (up to 16 KiB), kept until flush().
  void record(std::string_view bytes) {
    if (!bytes.empty()) SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
  }
  // Everything recorded since the last flush, in one socket write.
  bool flush() {
    std::string out(BIO_ctrl_pending(wbio_), '\0');
    if (!out.empty()) BIO_read(wbio_, out.data(), static_cast<int>(out.size()));
    return sendRaw(out);
  }
  // The same in socket writes of the given sizes in turn, cutting records anywhere.
  bool flushInPieces(const std::vector<std::size_t>& sizes) {
    std::string out(BIO_ctrl_pending(wbio_), '\0');
    if (!out.empty()) BIO_read(wbio_, out.data(), static_cast<int>(out.size()));
    for (std::size_t at = 0, i = 0; at < out.size(); ++i) {
      const std::size_t n = std::min(sizes[i % sizes.size()], out.size() - at);
      if (!sendRaw(std::string_view(out).substr(at, n))) return false;
      at += n;
    }
    return true;
  }
  // Ends the connection with a reset instead of a FIN.
  void reset() {
    linger hard{1, 0};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    boost::system::error_code ec;
    socket_.close(ec);
  }
  bool sendRaw(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(socket_.native_handle(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
      } else if (n < 0 && errno == EAGAIN) {
        if (!wait(POLLOUT)) return false;
      } else {
        return false;
      }
    }
    return true;
  }
  // The first half of one record.
  void cutRecord(std::string_view bytes) {
    record(bytes);
    std::string out(BIO_ctrl_pending(wbio_), '\0');
    BIO_read(wbio_, out.data(), static_cast<int>(out.size()));
    sendRaw(std::string_view(out).substr(0, out.size() / 2));
  }
  void closeNotify() {
    SSL_shutdown(ssl_);
    flush();
  }
  void shutdownWrite() { ::shutdown(socket_.native_handle(), SHUT_WR); }
  int nativeHandle() { return socket_.native_handle(); }
  // Ends the connection with a reset: the client's sends fail from then on.
  void resetConnection() {
    boost::system::error_code ec;
    socket_.set_option(asio::socket_base::linger(true, 0), ec);
    socket_.close(ec);
  }

  std::optional<ClientFrame> readFrame() {
    auto need = [&](std::size_t n) {
      while (plain_.size() < n) {
        if (!readPlain()) return false;
      }
      return true;
    };
    if (!need(2)) return std::nullopt;
    ClientFrame f;
    f.first = static_cast<unsigned char>(plain_[0]);
    std::uint64_t len = plain_[1] & 0x7f;
    std::size_t at = 2;
    if (len >= 126) {
      std::size_t bytes = len == 126 ? 2 : 8;
      if (!need(2 + bytes)) return std::nullopt;
      len = 0;
      for (std::size_t i = 0; i < bytes; ++i)
        len = (len << 8) | static_cast<unsigned char>(plain_[2 + i]);
      at += bytes;
    }
    if ((plain_[1] & 0x80) == 0 || !need(at + 4 + len)) return std::nullopt;
    const std::string key = plain_.substr(at, 4);
    f.payload = plain_.substr(at + 4, len);
    for (std::size_t i = 0; i < f.payload.size(); ++i) f.payload[i] ^= key[i % 4];
    plain_.erase(0, at + 4 + len);
    return f;
  }
  // The next n bytes of plaintext (fewer when the client ends first).
  std::string readBytes(std::size_t n) {
    while (plain_.size() < n && readPlain()) {
    }
    std::string out = plain_.substr(0, n);
    plain_.erase(0, out.size());
    return out;
  }
  // Whether the client's close_notify arrives before its end of the connection.
  bool closeNotifyArrives() {
    while (readPlain()) plain_.clear();
    return (SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN) != 0;
  }
  // Reads the client's frames into got up to its close frame, answers that with the same payload
  // and sends close_notify: whether the client's close_notify arrives (false when its frames end
  // before the close).
  bool readToCloseAndAnswer(std::vector<ClientFrame>& got) {
    while (true) {
      auto f = readFrame();
      if (!f) return false;
      got.push_back(*f);
      if (f->first == 0x88u) break;
    }
    record(serverFrame(0x88, got.back().payload));
    flush();
    closeNotify();
    return closeNotifyArrives();
  }
  // Bytes until the client's end (raw, after the TLS layer gave up).
  std::size_t drainRaw() {
    std::size_t total = 0;
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(socket_.native_handle(), buf, sizeof buf, 0);
      if (n > 0) {
        total += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EAGAIN) {
        if (!wait(POLLIN)) return total;
      } else {
        return total;
      }
    }
  }

  // The full-duplex part: sends each message of out (one frame each, records as they come) while
  // reading the client's frames, until every message is out and want frames have come.
  std::vector<ClientFrame> exchange(const std::vector<std::string>& out, std::size_t want) {
    std::vector<ClientFrame> got;
    std::size_t next = 0;
    std::string pending;
    const auto until = Clock::now() + testsupport::patience;
    while ((next < out.size() || !pending.empty() || got.size() < want) && Clock::now() < until) {
      if (pending.empty() && next < out.size()) {
        record(serverFrame(0x82, out[next++]));
        pending.resize(BIO_ctrl_pending(wbio_));
        BIO_read(wbio_, pending.data(), static_cast<int>(pending.size()));
      }
      pollfd p{socket_.native_handle(), short(POLLIN | (pending.empty() ? 0 : POLLOUT)), 0};
      if (::poll(&p, 1, 1000) < 0) break;
      if ((p.revents & POLLOUT) != 0) {
        ssize_t n = ::send(p.fd, pending.data(), pending.size(), MSG_NOSIGNAL);
        if (n > 0) pending.erase(0, static_cast<std::size_t>(n));
      }
      if ((p.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        if (!pumpIn()) break;
        while (got.size() < want && hasFrame()) got.push_back(*readFrame());
      }
    }
    return got;
  }

 private:
  bool wait(short events) {
    pollfd p{socket_.native_handle(), events, 0};
    return ::poll(&p, 1, static_cast<int>(testsupport::patience.count())) == 1;
  }
  // Raw bytes from the socket into the SSL's input; false at the end or after a failure.
  bool pumpIn() {
    char buf[65536];
    ssize_t n = ::recv(socket_.native_handle(), buf, sizeof buf, 0);
    if (n > 0) {
      BIO_write(rbio_, buf, static_cast<int>(n));
      return true;
    }
    return n < 0 && errno == EAGAIN;
  }
  // Decrypts what arrived; false at the end of the client's data.
  bool decrypt() {
    char buf[16384];
    for (;;) {
      int n = SSL_read(ssl_, buf, sizeof buf);
      if (n > 0) {
        plain_.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      return SSL_get_error(ssl_, n) == SSL_ERROR_WANT_READ;
    }
  }
  // More plaintext; false at the client's end.
  bool readPlain() {
    const std::size_t before = plain_.size();
    for (;;) {
      const bool open = decrypt();
      flush();
      if (plain_.size() > before) return true;
      if (!open || !wait(POLLIN) || !pumpIn()) return false;
    }
  }
  bool hasFrame() {
    decrypt();
    if (plain_.size() < 2) return false;
    std::uint64_t len = plain_[1] & 0x7f;
    std::size_t at = 2;
    if (len >= 126) {
      std::size_t bytes = len == 126 ? 2 : 8;
      if (plain_.size() < 2 + bytes) return false;
      len = 0;
      for (std::size_t i = 0; i < bytes; ++i)
        len = (len << 8) | static_cast<unsigned char>(plain_[2 + i]);
      at += bytes;
    }
    return plain_.size() >= at + 4 + len;
  }
  bool handshake() {
    ctx_ = SSL_CTX_new(TLS_server_method());
    BIO* cert = BIO_new_mem_buf(leaf_.certPEM.data(), static_cast<int>(leaf_.certPEM.size()));
    X509* x = PEM_read_bio_X509(cert, nullptr, nullptr, nullptr);
    BIO_free(cert);
    SSL_CTX_use_certificate(ctx_, x);
    X509_free(x);
    SSL_CTX_use_PrivateKey(ctx_, leaf_.key.get());
    // Tickets would be records of their own behind the handshake.
    SSL_CTX_set_num_tickets(ctx_, 0);
    ssl_ = SSL_new(ctx_);
    rbio_ = BIO_new(BIO_s_mem());
    wbio_ = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl_, rbio_, wbio_);
    SSL_set_accept_state(ssl_);
    ::fcntl(socket_.native_handle(), F_SETFL,
            ::fcntl(socket_.native_handle(), F_GETFL) | O_NONBLOCK);
    for (;;) {
      int r = SSL_do_handshake(ssl_);
      if (!flush()) return false;
      if (r == 1) return true;
      if (SSL_get_error(ssl_, r) != SSL_ERROR_WANT_READ) return false;
      if (!wait(POLLIN) || !pumpIn()) return false;
    }
  }

  identity::testca::TestCA ca_;
  identity::testca::IssuedLeaf leaf_;
  check::testing::TempDir dir_;
  std::string caFile_;
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  asio::ip::tcp::socket socket_{io_};
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  BIO* rbio_ = nullptr;  // owned by ssl_
  BIO* wbio_ = nullptr;  // owned by ssl_
  std::string plain_;
  std::thread thread_;
};

// Every socket read of the bridge's own TLS starts receiving ahead while it lives (as a bulk
// transfer does), so that the tests take that path whatever the machine's timing.
struct ReadAheadAlways {
  ReadAheadAlways() { OwnTls::setReadAheadFrom(1); }
  ~ReadAheadAlways() { OwnTls::setReadAheadFrom(0); }
  ReadAheadAlways(const ReadAheadAlways&) = delete;
  ReadAheadAlways& operator=(const ReadAheadAlways&) = delete;
};

DialOptions dialTo(const WssPeer& peer) {
  return DialOptions{.url = format("wss://127.0.0.1:%d/api/tunnel/t1/connect", peer.port()),
                     .authorization = "Bearer tok",
                     .timeout = testsupport::patience,
                     .lookup = {}};
}

struct Read {
  boost::system::error_code ec;
  bool binary = false;
  std::string bytes;
};

// Dials, writes "hello" after helloAfter messages have come, and reads until a read fails or
// limit messages have come.
std::vector<Read> dialAndRead(const WssPeer& peer, bool& dialed, std::size_t limit = 1000,
                              std::size_t helloAfter = 0,
                              std::uint64_t* takeOversAtDial = nullptr) {
  std::vector<Read> reads;
  testsupport::runVoid([&]() -> asio::awaitable<void> {
    auto ws = co_await dialWebSocket(Context(), dialTo(peer));
    if (!ws) {
      ADD_FAILURE() << ws.error().message();
      co_return;
    }
    dialed = true;
    if (takeOversAtDial != nullptr) *takeOversAtDial = OwnTls::takeOvers();
    (*ws)->setReadLimit(1 << 20);
    while (reads.size() < limit) {
      if (reads.size() == helloAfter)
        (void)co_await (*ws)->write(false, asio::buffer(std::string_view("hello")));
      std::string out;
      auto r = co_await (*ws)->read(out);
      reads.push_back({r.ec, r.binary, out});
      if (r.ec) break;
    }
    (*ws)->abort();
  });
  return reads;
}

std::string pattern(std::size_t n, std::size_t seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + seed * 7) & 0xff);
  return s;
}

TEST(OwnTlsBridge, RecordsPackedOrSpreadControlFramesBetweenAndTheServersClose) {
  for (bool ahead : {false, true}) {
    SCOPED_TRACE(ahead ? "decrypted ahead" : "read by the reader");
    std::optional<ReadAheadAlways> always;
    if (ahead) always.emplace();
    const auto decryptedBefore = OwnTls::decryptedAhead();
    WssPeer peer;
    check::testing::ScopedEnv certFile("SSL_CERT_FILE", peer.caFile());
    const std::string big = pattern(100000, 1);
    std::vector<ClientFrame> got;
    peer.start([&](WssPeer& s) {
      s.record(s.upgradeAnswer());
      s.flush();
      if (auto f = s.readFrame()) got.push_back(*f);
      // Forty messages, a ping among them, each its own record, all in one socket write.
      for (int i = 0; i < 40; ++i) {
        s.record(serverFrame(0x82, format("m%d", i)));
        if (i == 20) s.record(serverFrame(0x89, "hb"));
      }
      s.flush();
      // One message over many small records and socket writes, a ping between its fragments.
      const std::string frame = serverFrame(0x02, big.substr(0, 60000));
      for (std::size_t at = 0; at < frame.size(); at += 700) {
        s.record(std::string_view(frame).substr(at, 700));
        s.flush();
      }
      s.record(serverFrame(0x89, "mid"));
      s.record(serverFrame(0x80, big.substr(60000)));
      s.flush();
      // The close frame and close_notify behind it.
      s.record(serverFrame(0x88, std::string("\x03\xe8", 2)));
      s.flush();
      for (int i = 0; i < 3; ++i) {
        if (auto f = s.readFrame()) got.push_back(*f);
      }
      s.closeNotify();
      got.push_back({s.closeNotifyArrives() ? 1u : 0u, "close_notify"});
    });
    const auto before = OwnTls::takeOvers();
    bool dialed = false;
    auto reads = dialAndRead(peer, dialed);
    peer.join();

    ASSERT_TRUE(dialed);
    EXPECT_EQ(OwnTls::takeOvers(), before + 1);
    ASSERT_EQ(reads.size(), 42u);
    for (int i = 0; i < 40; ++i) {
      EXPECT_EQ(reads[i].bytes, format("m%d", i)) << i;
      EXPECT_TRUE(reads[i].binary);
    }
    EXPECT_EQ(reads[40].bytes, big);
    EXPECT_EQ(reads[41].ec, boost::beast::websocket::error::closed) << reads[41].ec.message();

    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[0].payload, "hello");
    EXPECT_EQ(got[1].first, 0x8au);
    EXPECT_EQ(got[1].payload, "hb");
    EXPECT_EQ(got[2].first, 0x8au);
    EXPECT_EQ(got[2].payload, "mid");
    EXPECT_EQ(got[3].first, 0x88u);  // the close answered with the server's code
    EXPECT_EQ(got[3].payload, std::string("\x03\xe8", 2));
    EXPECT_EQ(got[4].first, 1u) << "no close_notify from the client before its end";
    if (ahead) {
      EXPECT_GT(OwnTls::decryptedAhead(), decryptedBefore);
    }
  }
}

// An Asio TLS client of the peer that reads until a read fails: the plaintext, then the error.
std::pair<std::string, boost::system::error_code> readWithAsio(const WssPeer& peer) {
  asio::io_context io(1);
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  ctx.load_verify_file(peer.caFile());
  ctx.set_verify_mode(asio::ssl::verify_peer);
  asio::ssl::stream<tcp::socket> stream(io, ctx);
  boost::system::error_code ec;
  stream.next_layer().connect({asio::ip::make_address("127.0.0.1"), std::uint16_t(peer.port())},
                              ec);
  if (!ec) stream.handshake(asio::ssl::stream_base::client, ec);
  std::string plain;
  while (!ec) {
    char buf[4096];
    std::size_t n = stream.read_some(asio::buffer(buf), ec);
    plain.append(buf, n);
  }
  return {plain, ec};
}

// Each way the server's bytes can end: the bridge's own TLS gives the error that Asio's stream
// gives for the same bytes.
TEST(OwnTlsBridge, EndsOfInputGiveAsiosErrors) {
  struct Case {
    const char* name;
    std::function<void(WssPeer&)> end;
    std::optional<boost::system::error_code> want;  // none: OpenSSL's reason, as Asio's
  };
  const std::vector<Case> cases = {
      {"close_notify",
       [](WssPeer& s) {
         s.closeNotify();
         s.shutdownWrite();
       },
       boost::asio::error::eof},
      {"end without close_notify", [](WssPeer& s) { s.shutdownWrite(); },
       boost::asio::ssl::error::stream_truncated},
      {"record cut short",
       [](WssPeer& s) {
         s.cutRecord(serverFrame(0x82, "never whole"));
         s.shutdownWrite();
       },
       boost::asio::ssl::error::stream_truncated},
      {"garbage", [](WssPeer& s) { s.sendRaw("GET / HTTP/1.1\r\n\r\n"); }, std::nullopt},
  };
  for (const auto& c : cases) {
    for (bool ahead : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (ahead ? ", received ahead" : ""));
      std::optional<ReadAheadAlways> always;
      if (ahead) always.emplace();
      // Asio's stream, as the reference.
      boost::system::error_code asioErr;
      std::size_t asioAlert = 0;
      {
        WssPeer peer;
        peer.start([&](WssPeer& s) {
          s.record(serverFrame(0x81, "first"));
          s.flush();
          c.end(s);
          asioAlert = s.drainRaw();
        });
        auto [plain, ec] = readWithAsio(peer);
        peer.join();
        EXPECT_EQ(plain, serverFrame(0x81, "first"));
        asioErr = ec;
      }
      WssPeer peer;
      check::testing::ScopedEnv certFile("SSL_CERT_FILE", peer.caFile());
      std::size_t ownAlert = 0;
      peer.start([&](WssPeer& s) {
        s.record(s.upgradeAnswer());
        s.flush();
        if (!s.readFrame()) return;
        s.record(serverFrame(0x81, "first"));
        s.flush();
        c.end(s);
        ownAlert = s.drainRaw();
      });
      const auto before = OwnTls::takeOvers();
      const auto aheadBefore = OwnTls::readAheads();
      bool dialed = false;
      auto reads = dialAndRead(peer, dialed);
      peer.join();
      ASSERT_TRUE(dialed);
      EXPECT_EQ(OwnTls::takeOvers(), before + 1);
      if (ahead) {
        EXPECT_GT(OwnTls::readAheads(), aheadBefore);
      }
      ASSERT_EQ(reads.size(), 2u);
      EXPECT_EQ(reads[0].bytes, "first");
      const auto ec = reads[1].ec;
      EXPECT_TRUE(ec);
      EXPECT_EQ(ec, asioErr) << ec.message() << " against " << asioErr.message();
      if (c.want) {
        EXPECT_EQ(ec, *c.want) << ec.message();
      } else {
        EXPECT_EQ(ec.category(), boost::asio::error::get_ssl_category()) << ec.message();
        // Both say why with an alert before they give up.
        EXPECT_GT(asioAlert, 0u);
        EXPECT_GT(ownAlert, 0u);
      }
    }
  }
}

// Records right behind the upgrade's answer, still in Asio's BIO pair, move over with the
// connection at once: nothing is lost or reordered on the way.
TEST(OwnTlsBridge, RecordsBehindTheAnswerMoveOverWithTheConnection) {
  WssPeer peer;
  check::testing::ScopedEnv certFile("SSL_CERT_FILE", peer.caFile());
  peer.start([&](WssPeer& s) {
    s.record(s.upgradeAnswer());
    for (int i = 0; i < 3; ++i) s.record(serverFrame(0x82, format("early%d", i)));
    s.flush();
    if (!s.readFrame()) return;
    for (int i = 0; i < 3; ++i) s.record(serverFrame(0x82, format("late%d", i)));
    s.flush();
    s.closeNotify();
  });
  const auto before = OwnTls::takeOvers();
  std::uint64_t atDial = 0;
  bool dialed = false;
  // The late records are sent only after the early ones have been read.
  auto reads = dialAndRead(peer, dialed, 1000, 3, &atDial);
  peer.join();
  ASSERT_TRUE(dialed);
  EXPECT_EQ(atDial, before + 1);
  ASSERT_EQ(reads.size(), 7u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(reads[i].bytes, format("early%d", i));
    EXPECT_EQ(reads[3 + i].bytes, format("late%d", i));
  }
  EXPECT_EQ(reads[6].ec, boost::asio::error::eof) << reads[6].ec.message();
  EXPECT_EQ(OwnTls::takeOvers(), before + 1);
}

// A take-over refused at the upgrade, and at the first read after it, leaves the connection on
// Asio's stream, where writes from another thread are refused; a later read moves it over, with
// what Asio's stream still held, and from then on they go. Every byte arrives in order.
TEST(OwnTlsBridge, ARefusedTakeOverIsTriedAgainAfterLaterReads) {
  WssPeer peer;
  check::testing::ScopedEnv certFile("SSL_CERT_FILE", peer.caFile());
  // Each over several records, so that reading them takes several reads through Asio.
  std::vector<std::string> early, late;
  for (std::size_t i = 0; i < 3; ++i) {
    early.push_back(pattern(40000 + i, i));
    late.push_back(pattern(30000 + i, i + 10));
  }
  std::vector<ClientFrame> got;
  peer.start([&](WssPeer& s) {
    s.record(s.upgradeAnswer());
    for (const auto& m : early) {
      const std::string frame = serverFrame(0x82, m);
      for (std::size_t at = 0; at < frame.size(); at += 16000)
        s.record(std::string_view(frame).substr(at, 16000));
    }
    s.flush();
    for (int i = 0; i < 2; ++i) {
      auto f = s.readFrame();
      if (!f) return;
      got.push_back(*f);
    }
    for (const auto& m : late) s.record(serverFrame(0x82, m));
    s.flush();
    s.closeNotify();
  });

  struct Refusals {
    Refusals() { OwnTls::refuseNextTakeOvers(2); }
    ~Refusals() { OwnTls::refuseNextTakeOvers(0); }
  } refusals;
  const auto before = OwnTls::takeOvers();
  std::uint64_t atDial = 0, afterEarly = 0;
  std::vector<Read> reads;
  WsConn::TryWrite onAsios = WsConn::TryWrite::sent, afterMove = WsConn::TryWrite::refused;
  bool dialed = false;
  testsupport::runVoid([&]() -> asio::awaitable<void> {
    auto ws = co_await dialWebSocket(Context(), dialTo(peer));
    if (!ws) {
      ADD_FAILURE() << ws.error().message();
      co_return;
    }
    dialed = true;
    atDial = OwnTls::takeOvers();
    (*ws)->setReadLimit(1 << 20);
    auto direct = [&](std::string_view bytes) {
      WsConn::TryWrite r = WsConn::TryWrite::refused;
      std::thread other([&] {
        WsMessage m{false, asio::buffer(bytes)};
        r = (*ws)->tryWrite(std::span<const WsMessage>(&m, 1));
      });
      other.join();
      return r;
    };
    onAsios = direct("refused on Asio's stream");
    (void)co_await (*ws)->write(false, asio::buffer(std::string_view("on Asio's stream")));
    while (reads.size() < early.size() + late.size() + 1) {
      std::string out;
      auto r = co_await (*ws)->read(out);
      reads.push_back({r.ec, r.binary, out});
      if (r.ec) break;
      if (reads.size() == early.size()) {
        afterEarly = OwnTls::takeOvers();
        afterMove = direct("after the move");
      }
    }
    (*ws)->abort();
  });
  peer.join();

  ASSERT_TRUE(dialed);
  EXPECT_EQ(atDial, before) << "taken over at the upgrade although refused";
  EXPECT_EQ(afterEarly, before + 1) << "not taken over by a later read";
  EXPECT_EQ(OwnTls::takeOvers(), before + 1);
  EXPECT_EQ(onAsios, WsConn::TryWrite::refused);
  EXPECT_EQ(afterMove, WsConn::TryWrite::sent);
  ASSERT_EQ(reads.size(), early.size() + late.size() + 1);
  for (std::size_t i = 0; i < early.size(); ++i) {
    EXPECT_TRUE(reads[i].bytes == early[i]) << i << ": " << reads[i].bytes.size();
    EXPECT_TRUE(reads[i].binary);
  }
  for (std::size_t i = 0; i < late.size(); ++i)
    EXPECT_TRUE(reads[early.size() + i].bytes == late[i]) << i;
  EXPECT_EQ(reads.back().ec, boost::asio::error::eof) << reads.back().ec.message();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].payload, "on Asio's stream");
  EXPECT_EQ(got[1].payload, "after the move");
}

// The reader on one thread and the writer on another, both busy at once: every byte arrives,
// in order, both ways; also with many records right behind the upgrade's answer, which move over
// from Asio's BIO pair with the connection. With inPlace, the reader reads in place and hands
// each message to a third thread, as the session's reader hands frames to the connections.
void exchangeOnTwoThreads(bool early, bool inPlace = false, bool ahead = false) {
  std::optional<ReadAheadAlways> always;
  if (ahead) always.emplace();
  const auto aheadBefore = OwnTls::readAheads();
  WssPeer peer;
  check::testing::ScopedEnv certFile("SSL_CERT_FILE", peer.caFile());
  constexpr std::size_t kMessages = 400;
  std::vector<std::string> down, up;
  for (std::size_t i = 0; i < kMessages; ++i) {
    down.push_back(pattern(1 + (i * 977) % 40000, i));
    up.push_back(pattern(1 + (i * 1231) % 30000, i + 1000));
  }
  std::vector<ClientFrame> got;
  // Enough of them that the reader is still busy with them when the writer starts. Without them
  // nothing follows the answer until the client has spoken.
  const std::size_t skip = early ? 200 : 0;
  peer.start([&](WssPeer& s) {
    s.record(s.upgradeAnswer());
    for (std::size_t i = 0; i < skip; ++i) s.record(serverFrame(0x82, pattern(16000, i)));
    s.flush();
    if (!s.readFrame()) return;
    got = s.exchange(down, kMessages);
  });
  const auto before = OwnTls::takeOvers();

  asio::io_context readerIo(1), writerIo(1), consumerIo(1);
  auto readerWork = asio::make_work_guard(readerIo);
  auto consumerWork = asio::make_work_guard(consumerIo);
  std::thread readerThread([&] { readerIo.run(); });
  std::thread consumerThread([&] { consumerIo.run(); });
  testing::HandedOut handed;
  std::thread writerThread;
  std::unique_ptr<WsConn> ws;
  std::promise<bool> dialedP;
  asio::co_spawn(
      readerIo,
      [&]() -> asio::awaitable<void> {
        auto r = co_await dialWebSocket(Context(), dialTo(peer));
        if (r) {
          ws = std::move(*r);
          ws->setReadLimit(1 << 20);
          (void)co_await ws->write(false, asio::buffer(std::string_view("hello")));
        }
        dialedP.set_value(bool(r));
      },
      asio::detached);
  const bool dialed = dialedP.get_future().get();
  ASSERT_TRUE(dialed);
  EXPECT_EQ(OwnTls::takeOvers(), before + 1);

  std::vector<std::string> reads;
  std::promise<void> readDone, writeDone;
  boost::system::error_code writeErr;
  asio::co_spawn(
      readerIo,
      [&]() -> asio::awaitable<void> {
        if (inPlace) co_await testing::readAndHandOut(*ws, kMessages + skip, consumerIo, handed);
        while (!inPlace && reads.size() < kMessages + skip) {
          std::string out;
          auto r = co_await ws->read(out);
          if (r.ec) break;
          reads.push_back(std::move(out));
        }
        readDone.set_value();
      },
      asio::detached);
  asio::co_spawn(
      writerIo,
      [&]() -> asio::awaitable<void> {
        // Batches of a few messages, as the session's writer sends them.
        for (std::size_t i = 0; i < kMessages && !writeErr; i += 7) {
          std::vector<WsMessage> batch;
          for (std::size_t j = i; j < std::min(kMessages, i + 7); ++j)
            batch.push_back({true, asio::buffer(up[j])});
          writeErr = co_await ws->writeMany(batch);
        }
        writeDone.set_value();
      },
      asio::detached);
  writerThread = std::thread([&] { writerIo.run(); });
  auto readF = readDone.get_future();
  auto writeF = writeDone.get_future();
  const bool readInTime = readF.wait_for(testsupport::patience) == std::future_status::ready;
  const bool writtenInTime = writeF.wait_for(testsupport::patience) == std::future_status::ready;
  peer.join();
  asio::post(readerIo, [&] { ws->abort(); });
  readerWork.reset();
  readerThread.join();
  writerThread.join();
  consumerWork.reset();
  consumerThread.join();
  ws.reset();
  if (ahead) {
    EXPECT_GT(OwnTls::readAheads(), aheadBefore);
  }
  if (inPlace) {
    EXPECT_FALSE(handed.ec) << handed.ec.message();
    EXPECT_GT(handed.inPlace, (kMessages + skip) / 2);
    reads = std::move(handed.messages);
  }

  ASSERT_TRUE(readInTime);
  ASSERT_TRUE(writtenInTime);
  EXPECT_FALSE(writeErr) << writeErr.message();
  ASSERT_EQ(reads.size(), kMessages + skip);
  for (std::size_t i = 0; i < skip; ++i) ASSERT_EQ(reads[i], pattern(16000, i)) << i;
  for (std::size_t i = 0; i < kMessages; ++i) ASSERT_EQ(reads[skip + i], down[i]) << i;
  ASSERT_EQ(got.size(), kMessages);
  for (std::size_t i = 0; i < kMessages; ++i) {
    ASSERT_EQ(got[i].first, 0x82u) << i;
    ASSERT_EQ(got[i].payload, up[i]) << i;
  }
}

TEST(OwnTlsBridge, AReaderAndAWriterOnTwoThreads) { exchangeOnTwoThreads(false); }

TEST(OwnTlsBridge, AReaderAndAWriterOnTwoThreadsAfterEarlyRecords) { exchangeOnTwoThreads(true); }

TEST(OwnTlsBridge, MessagesInPlaceReachAnotherThreadWholeAndInOrder) {
  exchangeOnTwoThreads(false, true);
  exchangeOnTwoThreads(true, true);
}

// Records received ahead by the connection's own thread, split anywhere over its socket reads,
// reach the reader whole and in order, with a writer busy on a third thread meanwhile.
TEST(OwnTlsBridge, RecordsReceivedAheadArriveWholeAndInOrder) {
  exchangeOnTwoThreads(false, false, true);
  exchangeOnTwoThreads(true, true, true);
}

// The client stops reading while the server still sends in bulk, so that the thread receiving
// ahead has taken what it may and waits for room. An abort then ends that thread before the
// socket goes: it returns, the next read fails, and the server's sends fail too (the socket is
// really closed) instead of waiting for room.
TEST(OwnTlsBridge, AnAbortWhileReceivingAheadEndsTheThreadAndTheConnection) {
  ReadAheadAlways always;
  const auto aheadBefore = OwnTls::readAheads();
  const auto decryptedBefore = OwnTls::decryptedAhead();
  WssPeer peer;
  check::testing::ScopedEnv certFile("SSL_CERT_FILE", peer.caFile());
  const std::string payload = pattern(16000, 5);
  // Far more than every buffer on the way holds; the client waits until what the thread takes
  // ahead (four reads of 256 KiB) has surely been sent.
  constexpr std::size_t kFrames = 4000, kSentBeforeAbort = 64, kRead = 3;
  std::mutex mu;
  std::condition_variable progress;
  std::size_t sent = 0;
  peer.start([&](WssPeer& s) {
    s.record(s.upgradeAnswer());
    s.flush();
    if (!s.readFrame()) return;
    const std::string frame = serverFrame(0x82, payload);
    for (std::size_t i = 0; i < kFrames; ++i) {
      s.record(frame);
      if (!s.flush()) break;
      std::lock_guard lock(mu);
      ++sent;
      progress.notify_all();
    }
  });
  std::vector<std::string> reads;
  boost::system::error_code afterAbort;
  bool reachedBulk = false;
  testsupport::runVoid([&]() -> asio::awaitable<void> {
    auto ws = co_await dialWebSocket(Context(), dialTo(peer));
    if (!ws) {
      ADD_FAILURE() << ws.error().message();
      co_return;
    }
    (*ws)->setReadLimit(1 << 20);
    (void)co_await (*ws)->write(false, asio::buffer(std::string_view("hello")));
    for (std::size_t i = 0; i < kRead; ++i) {
      std::string out;
      auto r = co_await (*ws)->read(out);
      if (r.ec) break;
      reads.push_back(std::move(out));
    }
    {
      // Nothing else runs on this thread meanwhile: the bytes pile up in the thread's blocks.
      std::unique_lock lock(mu);
      reachedBulk =
          progress.wait_for(lock, testsupport::patience, [&] { return sent >= kSentBeforeAbort; });
    }
    (*ws)->abort();
    std::string out;
    afterAbort = (co_await (*ws)->read(out)).ec;
  });
  peer.join();

  EXPECT_TRUE(reachedBulk);
  EXPECT_GT(OwnTls::readAheads(), aheadBefore);
  EXPECT_GT(OwnTls::decryptedAhead(), decryptedBefore);
  ASSERT_EQ(reads.size(), kRead);
  for (const auto& r : reads) EXPECT_TRUE(r == payload);
  EXPECT_TRUE(afterAbort) << "a read after the abort succeeded";
  EXPECT_LT(sent, kFrames) << "the server could send everything after the abort";
}

// Messages that a thread of the connection decrypts ahead, straight into the decoder's blocks,
// arrive whole and in order on a consumer's thread, however the server's records and socket
// writes cut them, and close_notify behind them ends the reading as before.
TEST(OwnTlsBridge, MessagesDecryptedAheadArriveWholeAndInOrderWhateverTheServersWrites) {
  ReadAheadAlways always;
  const auto decryptedBefore = OwnTls::decryptedAhead();
  WssPeer peer;
  check::testing::ScopedEnv certFile("SSL_CERT_FILE", peer.caFile());
  constexpr std::size_t kMessages = 600, kBatch = 25;
  std::vector<std::string> down;
  std::size_t total = 0;
  for (std::size_t i = 0; i < kMessages; ++i) {
    // Up to the largest frame the bridge takes, a few empty.
    down.push_back(pattern((i * 7919) % 32769, i));
    total += down.back().size();
  }
  const std::vector<std::size_t> recordSizes = {16384, 1, 5000, 999, 16384, 12345};
  const std::vector<std::size_t> writeSizes = {1, 7, 4096, 100000, 333, 65536, 262144};
  peer.start([&](WssPeer& s) {
    s.record(s.upgradeAnswer());
    s.flush();
    if (!s.readFrame()) return;
    std::size_t r = 0;
    for (std::size_t i = 0; i < kMessages; i += kBatch) {
      for (std::size_t j = i; j < std::min(kMessages, i + kBatch); ++j) {
        const std::string frame = serverFrame(0x82, down[j]);
        for (std::size_t at = 0; at < frame.size();) {
          const std::size_t n = std::min(recordSizes[r++ % recordSizes.size()], frame.size() - at);
          s.record(std::string_view(frame).substr(at, n));
          at += n;
        }
      }
      if (!s.flushInPieces(writeSizes)) return;
    }
    s.closeNotify();
  });

  asio::io_context consumerIo(1);
  auto consumerWork = asio::make_work_guard(consumerIo);
  std::thread consumerThread([&] { consumerIo.run(); });
  testing::HandedOut handed;
  bool dialed = false;
  testsupport::runVoid([&]() -> asio::awaitable<void> {
    auto ws = co_await dialWebSocket(Context(), dialTo(peer));
    if (!ws) {
      ADD_FAILURE() << ws.error().message();
      co_return;
    }
    dialed = true;
    (*ws)->setReadLimit(1 << 20);
    (void)co_await (*ws)->write(false, asio::buffer(std::string_view("hello")));
    co_await testing::readAndHandOut(**ws, kMessages + 1, consumerIo, handed);
    (*ws)->abort();
  });
  peer.join();
  consumerWork.reset();
  consumerThread.join();

  ASSERT_TRUE(dialed);
  EXPECT_EQ(handed.ec, boost::asio::error::eof) << handed.ec.message();
  EXPECT_GT(handed.inPlace, kMessages / 2);
  EXPECT_GT(OwnTls::decryptedAhead(), decryptedBefore);
  EXPECT_LE(OwnTls::decryptedAhead() - decryptedBefore, total + 4 * kMessages + 1000);
  ASSERT_EQ(handed.messages.size(), kMessages);
  for (std::size_t i = 0; i < kMessages; ++i)
    ASSERT_TRUE(handed.messages[i] == down[i]) << i << ": " << handed.messages[i].size();
}

// A server that resets the connection gives the reader Asio's error for it, after the message
// that came before, whether the reader or the threads of the connection take the bytes.
TEST(OwnTlsBridge, AResetGivesAsiosErrorAfterWhatCameBefore) {
  for (bool ahead : {false, true}) {
    SCOPED_TRACE(ahead ? "decrypted ahead" : "read by the reader");
    std::optional<ReadAheadAlways> always;
    if (ahead) always.emplace();
    const auto decryptedBefore = OwnTls::decryptedAhead();
    WssPeer peer;
    check::testing::ScopedEnv certFile("SSL_CERT_FILE", peer.caFile());
    peer.start([&](WssPeer& s) {
      s.record(s.upgradeAnswer());
      s.flush();
      // Once the client reads, so that the message comes through the socket, not behind the
      // answer.
      if (!s.readFrame()) return;
      s.record(serverFrame(0x82, "first"));
      s.flush();
      s.reset();
    });
    bool dialed = false;
    auto reads = dialAndRead(peer, dialed);
    peer.join();
    ASSERT_TRUE(dialed);
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_EQ(reads[0].bytes, "first");
    EXPECT_EQ(reads[1].ec, boost::asio::error::connection_reset) << reads[1].ec.message();
    if (ahead) {
      EXPECT_GT(OwnTls::decryptedAhead(), decryptedBefore);
    }
  }
}

// The bridge's WebSocket over its own TLS takes writes from another thread while no write is
// under way; what the socket does not take is sent first by the next write, and nothing
// overtakes it.
TEST(OwnTlsBridge, WritesFromAnotherThreadAndTheNextWriteFinishes) {
  WssPeer peer;
  check::testing::ScopedEnv certFile("SSL_CERT_FILE", peer.caFile());
  std::promise<void> written;
  auto mayRead = written.get_future();
  std::vector<ClientFrame> got;
  peer.start([&](WssPeer& s) {
    s.record(s.upgradeAnswer());
    s.flush();
    if (auto f = s.readFrame()) got.push_back(*f);
    // Nothing more is read until the client has written: its socket fills up.
    if (mayRead.wait_for(testsupport::patience) != std::future_status::ready) return;
    for (int i = 0; i < 3; ++i) {
      auto f = s.readFrame();
      if (!f) return;
      got.push_back(*f);
    }
  });

  // More than the socket's buffers hold while nobody reads.
  const std::string big = pattern(16 << 20, 3);
  std::vector<WsConn::TryWrite> tries;
  bool anyThread = false;
  boost::system::error_code writeErr;
  const auto before = OwnTls::takeOvers();
  testsupport::runVoid([&]() -> asio::awaitable<void> {
    auto ws = co_await dialWebSocket(Context(), dialTo(peer));
    if (!ws) co_return;
    // The first message lets the connection move over to the bridge's own TLS.
    (void)co_await (*ws)->write(false, asio::buffer(std::string_view("hello")));
    anyThread = (*ws)->writesFromAnyThread();
    tries = testing::tryWritesFromAnotherThread(**ws, big, "refused while records are owed");
    written.set_value();
    WsMessage last{false, asio::buffer(std::string_view("last"))};
    writeErr = co_await (*ws)->writeMany(std::span<const WsMessage>(&last, 1));
    (*ws)->abort();
  });
  peer.join();

  EXPECT_EQ(OwnTls::takeOvers(), before + 1);
  EXPECT_TRUE(anyThread);
  ASSERT_EQ(tries.size(), 3u);
  EXPECT_EQ(tries[0], WsConn::TryWrite::sent);
  EXPECT_EQ(tries[1], WsConn::TryWrite::owed);
  EXPECT_EQ(tries[2], WsConn::TryWrite::refused);
  EXPECT_FALSE(writeErr) << writeErr.message();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].payload, "hello");
  EXPECT_EQ(got[1].first, 0x82u);
  EXPECT_EQ(got[1].payload, "first");
  EXPECT_EQ(got[2].first, 0x82u);
  EXPECT_TRUE(got[2].payload == big) << got[2].payload.size();
  EXPECT_EQ(got[3].first, 0x81u);
  EXPECT_EQ(got[3].payload, "last");
}

// A TLS client connection to peer with its handshake done, as the bridge has it before the
// take-over; a small send buffer makes the socket refuse early.
void connectAndHandshake(asio::ssl::stream<tcp::socket>& stream, const WssPeer& peer,
                         int sendBuffer = 0) {
  boost::system::error_code ec;
  stream.next_layer().connect({asio::ip::make_address("127.0.0.1"), std::uint16_t(peer.port())},
                              ec);
  ASSERT_FALSE(ec) << ec.message();
  if (sendBuffer > 0)
    stream.next_layer().set_option(asio::socket_base::send_buffer_size(sendBuffer));
  stream.handshake(asio::ssl::stream_base::client, ec);
  ASSERT_FALSE(ec) << ec.message();
}

// trySend from the test's thread while the server reads nothing: what the socket does not take
// at once is owed, the write that follows sends it first, and every byte arrives in order.
TEST(OwnTlsIo, TrySendLeavesTheRestToTheWriteThatFollows) {
  WssPeer peer;
  std::promise<std::size_t> owedAfter;  // the bytes sent when the socket first took no more
  std::string received;
  peer.start([&](WssPeer& s) {
    auto f = owedAfter.get_future();
    if (f.wait_for(testsupport::patience) != std::future_status::ready) return;
    const std::size_t total = f.get() + 2 * 65536;
    received = s.readBytes(total);
  });

  asio::io_context io(1);
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  ctx.load_verify_file(peer.caFile());
  ctx.set_verify_mode(asio::ssl::verify_peer);
  asio::ssl::stream<tcp::socket> stream(io, ctx);
  ASSERT_NO_FATAL_FAILURE(connectAndHandshake(stream, peer, 64 * 1024));
  boost::system::error_code ec;
  auto tls = OwnTls::takeOver(stream.native_handle(), stream.next_layer());
  ASSERT_TRUE(tls);

  std::string sent;
  std::size_t chunk = 0;
  bool whole = true;
  // The server reads nothing yet: the socket's buffers fill within a few MiB.
  for (; chunk < 1024 && whole; ++chunk) {
    std::string piece = pattern(65536, chunk);
    whole = tls->trySend(asio::buffer(piece), ec);
    ASSERT_FALSE(ec) << ec.message();
    sent += piece;
  }
  ASSERT_FALSE(whole) << "the socket took " << sent.size() << " bytes without a pause";
  owedAfter.set_value(sent.size());
  std::string last = pattern(2 * 65536, chunk);
  sent += last;
  boost::system::error_code writeErr;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { writeErr = co_await tls->write(asio::buffer(last)); },
      asio::detached);
  io.run();
  peer.join();

  EXPECT_FALSE(writeErr) << writeErr.message();
  ASSERT_EQ(received.size(), sent.size());
  EXPECT_TRUE(received == sent);
  tls.reset();
}

// A trySend whose records cannot be made (here: after close_notify) fails; the write that must
// follow it sends only what waits and has to report that failure too, or the caller that left the
// error to that write (BeastWs::tryWrite) loses the batch as if it had gone out.
TEST(OwnTlsIo, AFailedTrySendIsReportedByTheWriteThatFollows) {
  WssPeer peer;
  std::promise<void> finished;
  peer.start([&](WssPeer&) { (void)finished.get_future().wait_for(testsupport::patience); });

  asio::io_context io(1);
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  ctx.load_verify_file(peer.caFile());
  ctx.set_verify_mode(asio::ssl::verify_peer);
  asio::ssl::stream<tcp::socket> stream(io, ctx);
  ASSERT_NO_FATAL_FAILURE(connectAndHandshake(stream, peer));
  boost::system::error_code ec;
  auto tls = OwnTls::takeOver(stream.native_handle(), stream.next_layer());
  ASSERT_TRUE(tls);

  tls->closeNotify();
  std::string piece = pattern(1000, 1);
  const bool whole = tls->trySend(asio::buffer(piece), ec);
  EXPECT_FALSE(whole);
  ASSERT_TRUE(ec) << "SSL_write after close_notify was expected to fail";
  boost::system::error_code writeErr;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { writeErr = co_await tls->write({}); }, asio::detached);
  io.run();
  finished.set_value();
  peer.join();
  EXPECT_TRUE(writeErr) << "the failed trySend's data is gone and the following write says success";
  tls.reset();
}

// Every bulk write of the bridge's own TLS begins sending ahead while it lives, and the sending
// thread does not let go, so that the tests take that path whatever the machine's timing.
struct SendAheadAlways {
  SendAheadAlways() {
    OwnTls::setSendAheadFrom(1);
    OwnTls::setSendQuiet(std::chrono::hours(1));
  }
  ~SendAheadAlways() {
    OwnTls::setSendAheadFrom(0);
    OwnTls::setSendQuiet({});
  }
  SendAheadAlways(const SendAheadAlways&) = delete;
  SendAheadAlways& operator=(const SendAheadAlways&) = delete;
};

// Connection c's frame of batch b: its id, then the batch and a payload of a size of its own.
std::string connFrame(int b, int c) {
  std::string f(4, '\0');
  f[3] = static_cast<char>(c);
  f += format("%d.%d:", b, c);
  f += pattern(static_cast<std::size_t>((b * 7919 + c * 104729) % 40000), b * 64 + c);
  return f;
}

// The writer seals batches of many connections' frames, each behind a control message, while a
// thread of the TLS layer sends the batches before them: the server gets every message whole and
// in the writer's order, control first in each batch, then the close frame last of all, and the
// client's close_notify after it.
TEST(OwnTlsBridge, BatchesSentAheadKeepTheWritersOrderAndTheCloseComesLast) {
  SendAheadAlways ahead;
  WssPeer peer;
  check::testing::ScopedEnv certFile("SSL_CERT_FILE", peer.caFile());
  constexpr int kBatches = 150;
  constexpr int kConns = 12;
  std::vector<ClientFrame> got;
  bool closeNotify = false;
  peer.start([&](WssPeer& s) {
    s.record(s.upgradeAnswer());
    s.flush();
    closeNotify = s.readToCloseAndAnswer(got);
  });

  const auto before = OwnTls::sendAheads();
  int batchesWritten = 0;
  testsupport::runVoid([&]() -> asio::awaitable<void> {
    auto ws = co_await dialWebSocket(Context(), dialTo(peer));
    if (!ws) {
      ADD_FAILURE() << ws.error().message();
      co_return;
    }
    (void)co_await (*ws)->write(false, asio::buffer(std::string_view("hello")));
    std::vector<std::string> bytes;
    std::vector<WsMessage> batch;
    for (int b = 0; b < kBatches; ++b) {
      bytes.clear();
      batch.clear();
      bytes.push_back(format("control %d", b));
      for (int c = 0; c < kConns; ++c) bytes.push_back(connFrame(b, c));
      for (std::size_t i = 0; i < bytes.size(); ++i)
        batch.push_back(WsMessage{i > 0, asio::buffer(bytes[i])});
      auto ec = co_await (*ws)->writeMany(batch);
      if (ec) {
        ADD_FAILURE() << "batch " << b << ": " << ec.message();
        break;
      }
      ++batchesWritten;
    }
    co_await (*ws)->close(1001, "done");
  });
  peer.join();

  EXPECT_GT(OwnTls::sendAheads(), before);
  ASSERT_EQ(batchesWritten, kBatches);
  ASSERT_EQ(got.size(), 2u + kBatches * (1u + kConns));
  EXPECT_EQ(got[0].payload, "hello");
  std::size_t at = 1;
  for (int b = 0; b < kBatches; ++b) {
    EXPECT_EQ(got[at].first, 0x81u) << b;
    EXPECT_EQ(got[at].payload, format("control %d", b));
    ++at;
    for (int c = 0; c < kConns; ++c, ++at) {
      EXPECT_EQ(got[at].first, 0x82u) << b << "." << c;
      ASSERT_TRUE(got[at].payload == connFrame(b, c)) << "batch " << b << ", connection " << c;
    }
  }
  EXPECT_EQ(got.back().first, 0x88u);
  EXPECT_EQ(got.back().payload.substr(2), "done");
  EXPECT_TRUE(closeNotify) << "no close_notify behind the close frame";
}

// The close comes while the sending thread holds records that the server has not read yet (and
// more wait behind them): the close frame is sealed behind them all, nothing goes missing, and
// close_notify follows.
TEST(OwnTlsBridge, ACloseWhileRecordsWaitForTheSendingThreadFollowsThemAll) {
  SendAheadAlways ahead;
  WssPeer peer;
  peer.setReceiveBuffer(16 * 1024);
  check::testing::ScopedEnv certFile("SSL_CERT_FILE", peer.caFile());
  constexpr int kFrames = 48;  // 768 KiB: less than the bound, more than the kernel holds here
  std::promise<void> closing;
  std::vector<ClientFrame> got;
  bool closeNotify = false;
  peer.start([&](WssPeer& s) {
    s.record(s.upgradeAnswer());
    s.flush();
    if (closing.get_future().wait_for(testsupport::patience) != std::future_status::ready) return;
    closeNotify = s.readToCloseAndAnswer(got);
  });

  bool heldAtClose = false;
  int written = 0;
  testsupport::runVoid([&]() -> asio::awaitable<void> {
    auto ws = co_await dialWebSocket(Context(), dialTo(peer));
    if (!ws) {
      ADD_FAILURE() << ws.error().message();
      co_return;
    }
    auto* dialed = dynamic_cast<DialedWs*>(ws->get());
    if (dialed == nullptr) {
      ADD_FAILURE() << "not a dialled WebSocket";
      co_return;
    }
    dialed->lowest().socket().set_option(asio::socket_base::send_buffer_size(16 * 1024));
    for (int i = 0; i < kFrames; ++i) {
      const std::string frame = pattern(16 * 1024, i);
      auto ec = co_await (*ws)->write(true, asio::buffer(frame));
      if (ec) {
        ADD_FAILURE() << i << ": " << ec.message();
        break;
      }
      ++written;
    }
    // The thread takes the records, and the socket soon takes no more of them.
    heldAtClose =
        testsupport::waitUntil([&] { return (*ws)->sendingSince() != Clock::time_point::max(); });
    closing.set_value();
    co_await (*ws)->close(1001, "bye");
  });
  peer.join();

  EXPECT_TRUE(heldAtClose) << "the sending thread held nothing when the close began";
  ASSERT_EQ(written, kFrames);
  ASSERT_EQ(got.size(), kFrames + 1u);
  for (int i = 0; i < kFrames; ++i) {
    EXPECT_EQ(got[i].first, 0x82u) << i;
    ASSERT_TRUE(got[i].payload == pattern(16 * 1024, i)) << i;
  }
  EXPECT_EQ(got.back().first, 0x88u);
  EXPECT_EQ(got.back().payload.substr(2), "bye");
  EXPECT_TRUE(closeNotify) << "no close_notify behind the close frame";
}

// Over TLS too, while the close reads the server's answer itself, a text message whose payload
// comes in two records read apart is read past, and the close ends by the answer (not at an
// error before it).
TEST(OwnTlsBridge, ACloseReadingItsAnswerReadsPastATextMessageCutBetweenReads) {
  WssPeer peer;
  check::testing::ScopedEnv certFile("SSL_CERT_FILE", peer.caFile());
  std::promise<int> clientFd;
  auto fdKnown = clientFd.get_future();
  bool firstPartRead = false, closeNotify = false;
  peer.start([&](WssPeer& s) {
    s.record(s.upgradeAnswer());
    s.flush();
    if (fdKnown.wait_for(testsupport::patience) != std::future_status::ready) return;
    const int fd = fdKnown.get();
    auto f = s.readFrame();  // the client's close frame: the close now reads
    if (!f || f->first != 0x88u) return;
    const std::string text = serverFrame(0x81, std::string(100, 't'));
    s.record(std::string_view(text).substr(0, 52));
    s.flush();
    // The rest only once the client has taken that record from its socket.
    firstPartRead = testsupport::waitUntil([&] {
      int unacked = 0, unread = 0;
      return ::ioctl(s.nativeHandle(), SIOCOUTQ, &unacked) == 0 && unacked == 0 &&
             ::ioctl(fd, SIOCINQ, &unread) == 0 && unread == 0;
    });
    // Bytes behind the answer stay unread: they show where the close stopped reading.
    s.record(std::string_view(text).substr(52));
    s.record(serverFrame(0x88, std::string("\x03\xe9", 2)) + serverFrame(0x82, "behind"));
    s.flush();
    s.closeNotify();
    closeNotify = s.closeNotifyArrives();
  });

  bool dialed = false, closed = false, boundHit = false, behindLeft = false;
  std::string thrown;
  testsupport::runVoid([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto ws = co_await dialWebSocket(Context(), dialTo(peer));
    auto* dialedWs = ws ? dynamic_cast<DialedWs*>(ws->get()) : nullptr;
    clientFd.set_value(dialedWs ? dialedWs->lowest().socket().native_handle() : -1);
    if (!dialedWs) co_return;
    dialed = true;
    Watchdog bound(ex, [&] {
      boundHit = true;
      (*ws)->abort();
    });
    bound.arm(testsupport::patience);
    try {
      co_await (*ws)->close(1001, "bye");
      closed = true;
      behindLeft = (*ws)->messageBuffered();
    } catch (const std::exception& e) {
      thrown = e.what();
    }
    bound.disarm();
    (*ws)->abort();
  });
  peer.join();

  ASSERT_TRUE(dialed);
  EXPECT_TRUE(firstPartRead);
  EXPECT_EQ(thrown, "") << "the close threw";
  EXPECT_TRUE(closed);
  EXPECT_FALSE(boundHit) << "the close waited until it was aborted";
  EXPECT_TRUE(behindLeft) << "the close stopped short of the server's answer";
  EXPECT_TRUE(closeNotify) << "no close_notify from the client before its end";
}

// A connection taken over, sending ahead from the first bulk write, on an io thread of its own;
// the test's thread looks at it from outside as the session's other threads would.
struct AheadWriter {
  explicit AheadWriter(const WssPeer& peer) : stream(io, ctx) {
    ctx.load_verify_file(peer.caFile());
    ctx.set_verify_mode(asio::ssl::verify_peer);
  }
  ~AheadWriter() {
    if (thread.joinable()) thread.join();
  }
  // Writes count pieces of `piece` bytes, each its own write, and notes after each one how much
  // was still unsent; a failed write ends it.
  void start(std::size_t count, std::size_t piece) {
    thread = std::thread([this, count, piece] {
      asio::co_spawn(
          io,
          [this, count, piece]() -> asio::awaitable<void> {
            for (std::size_t i = 0; i < count; ++i) {
              std::string bytes = pattern(piece, i);
              auto ec = co_await tls->write(asio::buffer(bytes));
              if (ec) {
                failed.set(ec);
                co_return;
              }
              mostUnsentAfterAWrite = std::max(mostUnsentAfterAWrite.load(), tls->unsentBytes());
              sent += bytes;
              written.set(i + 1);
            }
          },
          asio::detached);
      io.run();
    });
  }

  asio::io_context io{1};
  asio::ssl::context ctx{asio::ssl::context::tls_client};
  asio::ssl::stream<tcp::socket> stream;
  std::unique_ptr<OwnTls> tls;
  std::thread thread;
  std::string sent;  // what the writes that returned success handed over, in order
  std::atomic<std::size_t> mostUnsentAfterAWrite{0};
  testsupport::Watched<std::size_t> written{0};
  testsupport::Watched<boost::system::error_code> failed;
};

// While the server reads nothing, writes go on until a bound of records waits for the sending
// thread, and then wait: no write returns with more than that bound unsent. Once the server
// reads, every byte arrives in order.
TEST(OwnTlsIo, WritesWaitOnceTheBoundOfRecordsSentAheadWaits) {
  SendAheadAlways ahead;
  WssPeer peer;
  constexpr std::size_t kPiece = 64 * 1024;
  constexpr std::size_t kPieces = 1024;  // far more than the socket's buffers and the bound
  std::promise<void> mayRead;
  std::string received;
  peer.start([&](WssPeer& s) {
    if (mayRead.get_future().wait_for(testsupport::patience) != std::future_status::ready) return;
    received = s.readBytes(kPiece * kPieces);
  });
  AheadWriter w(peer);
  ASSERT_NO_FATAL_FAILURE(connectAndHandshake(w.stream, peer, 64 * 1024));
  w.tls = OwnTls::takeOver(w.stream.native_handle(), w.stream.next_layer());
  ASSERT_TRUE(w.tls);
  const auto before = OwnTls::sendAheads();
  w.start(kPieces, kPiece);

  // More than the bound unsent: the write that sealed the last of it is waiting.
  const bool over = testsupport::waitUntil(
      [&] { return w.tls->unsentBytes() > OwnTls::kSendAheadBytes || w.written.get() == kPieces; });
  const std::size_t writtenWhileStuck = w.written.get();
  mayRead.set_value();
  EXPECT_TRUE(w.written.waitFor([](std::size_t n) { return n == kPieces; }));
  peer.join();

  EXPECT_TRUE(over);
  EXPECT_GT(OwnTls::sendAheads(), before);
  EXPECT_LT(writtenWhileStuck, kPieces) << "every write returned while the server read nothing";
  EXPECT_LE(w.mostUnsentAfterAWrite.load(), OwnTls::kSendAheadBytes);
  EXPECT_FALSE(w.failed.get()) << w.failed.get().message();
  ASSERT_EQ(received.size(), w.sent.size());
  EXPECT_TRUE(received == w.sent);
  w.tls.reset();
}

// A send of the sending thread fails (the server resets the connection while records wait): the
// owner hears of it from that thread without writing again, the waiting write reports it, and so
// does every write after it.
TEST(OwnTlsIo, ASendThatFailsWhileSendingAheadIsReportedAtOnceAndByEveryWrite) {
  SendAheadAlways ahead;
  WssPeer peer;
  std::promise<void> mayReset;
  peer.start([&](WssPeer& s) {
    if (mayReset.get_future().wait_for(testsupport::patience) != std::future_status::ready) return;
    s.resetConnection();
  });
  AheadWriter w(peer);
  ASSERT_NO_FATAL_FAILURE(connectAndHandshake(w.stream, peer, 64 * 1024));
  w.tls = OwnTls::takeOver(w.stream.native_handle(), w.stream.next_layer());
  ASSERT_TRUE(w.tls);
  testsupport::Watched<int> heard{0};
  w.tls->onSendFailure([&] { heard.update([](int& n) { ++n; }); });
  w.start(1024, 64 * 1024);

  const bool stuck =
      testsupport::waitUntil([&] { return w.tls->unsentBytes() > OwnTls::kSendAheadBytes; });
  mayReset.set_value();
  EXPECT_TRUE(heard.waitFor([](int n) { return n > 0; })) << "the sending thread told nobody";
  EXPECT_TRUE(w.failed.waitFor([](const boost::system::error_code& ec) { return bool(ec); }))
      << "the waiting write did not report the failure";
  peer.join();
  w.thread.join();

  EXPECT_TRUE(stuck);
  EXPECT_EQ(heard.get(), 1);
  // Nothing is sent after bytes that were lost.
  boost::system::error_code later;
  asio::io_context io(1);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        later = co_await w.tls->write(asio::buffer(std::string_view("after")));
      },
      asio::detached);
  io.run();
  EXPECT_TRUE(later) << "a write after the failure reported success";
  w.tls.reset();
}

// Once the writer has been quiet for a moment, the sending thread lets go and writes send from
// the writer's thread again, behind everything the thread sent; a bulk write takes it up again.
TEST(OwnTlsIo, TheSendingThreadLetsGoWhenQuietAndWritesSendThemselvesInOrder) {
  OwnTls::setSendAheadFrom(1);
  struct Restore {
    ~Restore() { OwnTls::setSendAheadFrom(0); }
  } restore;
  WssPeer peer;
  constexpr std::size_t kPiece = 256 * 1024;
  std::string received;
  peer.start([&](WssPeer& s) { received = s.readBytes(3 * kPiece); });
  asio::io_context io(1);
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  ctx.load_verify_file(peer.caFile());
  ctx.set_verify_mode(asio::ssl::verify_peer);
  asio::ssl::stream<tcp::socket> stream(io, ctx);
  ASSERT_NO_FATAL_FAILURE(connectAndHandshake(stream, peer));
  auto tls = OwnTls::takeOver(stream.native_handle(), stream.next_layer());
  ASSERT_TRUE(tls);

  const auto before = OwnTls::sendAheads();
  std::string sent;
  bool letGo = false;
  boost::system::error_code ec;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (std::size_t i = 0; i < 3 && !ec; ++i) {
          const std::string piece = pattern(kPiece, i);
          ec = co_await tls->write(asio::buffer(piece));
          sent += piece;
          // The writer falls quiet after the second write.
          if (i == 1) letGo = testsupport::waitUntil([&] { return !tls->sendingAhead(); });
        }
      },
      asio::detached);
  io.run();
  peer.join();

  EXPECT_FALSE(ec) << ec.message();
  EXPECT_TRUE(letGo) << "the sending thread kept the socket while the writer was quiet";
  // The first write and the one after the pause took it up (and the second too, had the thread
  // let go before it came).
  EXPECT_GE(OwnTls::sendAheads(), before + 2);
  ASSERT_EQ(received.size(), sent.size());
  EXPECT_TRUE(received == sent);
  tls.reset();
}

}  // namespace
}  // namespace burrow::bridge
