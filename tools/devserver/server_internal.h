// Internal types of the server, shared by its source files only.
#pragma once

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "internal/client/common/logger.h"
#include "tools/devserver/ca.h"
#include "tools/devserver/options.h"
#include "tools/devserver/round_robin.h"
#include "tools/devserver/server.h"
#include "tools/devserver/store.h"
#include "tools/devserver/wire.h"
#include "tools/devserver/ws_frames.h"

namespace devserver {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using SteadyTime = std::chrono::steady_clock::time_point;
using Strand = asio::strand<asio::io_context::executor_type>;
// Wakes the one task waiting on it, from any thread; a ring while nobody waits is kept (once).
using Bell = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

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

// A message for the bridge: a text (control) or binary (data) payload, borrowed for the write.
struct OutMessage {
  bool binary = false;
  asio::const_buffer data;
  // The wsframe::maxServerHeader bytes before data are the message's own and free, so that its
  // header can go there and header and payload be sealed as one piece.
  bool headRoom = false;
};

// A WebSocket connection seen without its transport (plain TCP or TLS). Reads and writes may be
// under way at once (one reader, one writer). Reads run on the connection's strand; writes too,
// or, once splitWrites succeeded, on writeExecutor().
class WsConn {
 public:
  virtual ~WsConn() = default;
  // The next message; the error and whether the message was binary. Pings are answered here.
  // With slice, a binary message may come in *slice (still masked, where it was read) instead
  // of in buf.
  virtual asio::awaitable<std::tuple<beast::error_code, bool>> read(beast::flat_buffer& buf,
                                                                    wsframe::Slice* slice) = 0;
  asio::awaitable<std::tuple<beast::error_code, bool>> read(beast::flat_buffer& buf) {
    co_return co_await read(buf, nullptr);
  }
  // The next message when the bytes already read hold all of it, without waiting; empty when
  // more must be read first (read() then continues it in the same buf).
  virtual std::optional<std::tuple<beast::error_code, bool>> readBuffered(
      beast::flat_buffer& buf, wsframe::Slice* slice) = 0;
  // All of msgs, in order, in as few socket writes as the transport allows.
  virtual asio::awaitable<beast::error_code> write(std::span<const OutMessage> msgs) = 0;
  asio::awaitable<beast::error_code> write(bool binary, std::string_view data) {
    const OutMessage m{binary, asio::buffer(data)};
    co_return co_await write(std::span<const OutMessage>(&m, 1));
  }
  // Whether messages can be sealed (seal()) on any thread apart from the writes that send them
  // (flush()): TLS on our own records with writes split off.
  virtual bool sealsApart() const = 0;
  // Frames and seals msgs behind everything sealed before, from any thread (one at a time),
  // without sending; a failure is kept and also reported by the next flush().
  virtual beast::error_code seal(std::span<const OutMessage> msgs) = 0;
  // Sends everything sealed so far (and the pongs owed); on writeExecutor().
  virtual asio::awaitable<beast::error_code> flush() = 0;
  // Direct writes, from any thread, without a hop to writeExecutor(): takeTurn() takes the
  // socket's write turn when nobody holds it (never waits; false as well when this transport
  // writes only from its executor), and writeTaken() then sends msgs (framed), or when sealing
  // apart everything sealed so far (msgs empty), with non-blocking writes, and gives the turn
  // back. What the socket did not take is owed (owes()) and goes out first with the next write
  // or flush on writeExecutor(), which the caller must then see to.
  virtual bool takeTurn() = 0;
  virtual beast::error_code writeTaken(std::span<const OutMessage> msgs) = 0;
  virtual bool owes() const = 0;
  // The closing handshake (a failed read's own close code wins), then the TCP teardown.
  virtual asio::awaitable<void> close(std::uint16_t code, std::string_view reason) = 0;
  virtual void setReadLimit(std::size_t n) = 0;
  // A deadline for everything pending and following; empty for none.
  virtual void setTimeout(std::optional<std::chrono::milliseconds> d) = 0;
  // Drops the TCP connection at once, without a close frame.
  virtual void abort() = 0;
  // Moves writes (and for TLS the records' encryption) to ex's context, so that reading and
  // writing run on different threads; false when the transport cannot (they stay together).
  // Only with no read or write under way. read(), close() and abort() stay on the strand.
  virtual bool splitWrites(asio::any_io_executor ex) = 0;
  // Where write() is awaited from.
  virtual asio::any_io_executor writeExecutor() const = 0;
  // Lets a socket read of at least bytes (0: none) move receiving to a thread of its own while
  // the peer sends in bulk and no deadline is set; only transports that decrypt gain from it.
  virtual void receiveAheadFrom(std::size_t bytes) { (void)bytes; }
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

// Message buffers handed between the bridge and its visitors, kept for reuse so that a steady
// stream allocates nothing per message. Any thread.
class BufferPool {
 public:
  // An empty buffer, with room from earlier use when there is one.
  beast::flat_buffer take();
  void give(beast::flat_buffer b);

 private:
  static constexpr std::size_t keep = 256;
  std::mutex mu_;
  std::vector<beast::flat_buffer> free_;
};

// One visitor. Its socket and its two tasks (reader, writer) live on the visitor's own executor
// (a worker thread's context), so that visitors and the bridge move bytes on different threads. The
// flags marked "session" belong to the session's strand; the queue towards the socket is shared
// under mu.
struct VisitorConn {
  VisitorConn(std::uint32_t i, tcp::socket s, std::string p)
      : id(i),
        ex(s.get_executor()),
        sock(std::move(s)),
        peer(std::move(p)),
        bell(ex, 1),
        room(ex, 1) {
    fd = sock.native_handle();
  }
  std::uint32_t id;
  asio::any_io_executor ex;
  tcp::socket sock;
  // The socket's descriptor, for the bridge reader's direct writes (it is closed only after
  // closed is set, on the session's strand, where those writes happen).
  int fd = -1;
  std::string peer;
  bool visitorEOF = false;   // session
  bool clientEnded = false;  // session
  bool flushed = false;      // session: everything the client sent was written, then half-closed
  bool ringPending = false;  // session: data offered since the writer was last rung
  // Set once, on the session's strand; read by the visitor's tasks.
  std::atomic<bool> closed{false};
  // Start of the socket write under way (steady clock, ns), 0 while none.
  std::atomic<std::int64_t> writeSince{0};

  // Bytes for the socket: a buffer of their own (from offset on), or a slice of the bridge's
  // read left where it was read.
  struct Chunk {
    beast::flat_buffer data;
    std::size_t offset = 0;
    wsframe::Slice slice;
    std::size_t size() const { return slice ? slice.size() : data.size() - offset; }
    // The bytes as they go out (a slice unmasked first); by the one that holds the chunk.
    asio::const_buffer view();
    void dropFront(std::size_t n);
  };
  // Slices a visitor may hold: each keeps a read of the bridge (256 KiB) from being reused, so
  // beyond these the reader copies the payload out instead.
  static constexpr std::size_t maxSlices = 8;
  std::mutex mu;
  std::deque<Chunk> queue;      // guarded by mu
  std::size_t queued = 0;       // bytes in queue, guarded by mu
  std::size_t slices = 0;       // slices in queue or being written, guarded by mu
  bool shutdownQueued = false;  // guarded by mu: half-close once the queue is written
  bool sending = false;         // guarded by mu: the writer, or a direct write, is writing
  // Rung by the bridge reader for the writer, and by the session's writer for a reader waiting
  // for room in the bridge's data queue.
  Bell bell;
  Bell room;

  // Bridge reader: whether a slice may be queued (else its bytes are copied out first).
  bool takesSlices();
  // Bridge reader: appends a payload without waking the writer (the reader rings once for all
  // it handed over from one socket read); false, leaving it untouched, when that would put more
  // than cap bytes in the queue.
  bool offer(Chunk& chunk, std::size_t cap);
  // Bridge reader: writes the payload to the socket at once, without waiting and without a hop
  // to the visitor's thread, when nothing is queued or being written.
  // sent: all of it went; queued: the rest was queued (ring the writer); no: nothing was done.
  enum class Direct { sent, queued, no };
  Direct writeNow(Chunk& chunk);
  // Bridge reader: half-close after what is queued.
  void queueShutdown();
};

// An attached bridge. Its state and tasks (reader, heartbeat, watchdog) live on the server's
// strand, its writer on the WebSocket's write executor (another thread); visitors and the session
// hand the writer messages through the queues under qmu_. The writer takes visitors' frames in
// turns, so that a small message on one stream does not wait behind megabytes queued by others.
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
  bool silent() const { return silent_.load(); }
  // Visitors' messages waiting for the bridge writer.
  std::size_t queuedData();
  // Resets sent by the client for live visitors, by code.
  const std::map<std::string, std::size_t>& clientResets() const { return clientResets_; }

 private:
  struct Outbound {
    bool binary = false;
    std::string text;          // a control message
    beast::flat_buffer frame;  // a binary frame, back to the pool once written
    // Bytes of frame before the message: room for its WebSocket header (OutMessage::headRoom).
    std::size_t skip = 0;
    asio::const_buffer bytes() const {
      return binary ? asio::const_buffer(frame.data()) + skip : asio::buffer(text);
    }
  };

  // The tasks hold the session through self, taken when they are made (a task spawned elsewhere
  // may first run after its spawner has let go).
  asio::awaitable<void> reader();
  // On the WebSocket's write executor, apart from the reader.
  asio::awaitable<void> writer(std::shared_ptr<BridgeSession> self);
  // After the writer: the closing handshake, on the session's strand.
  asio::awaitable<void> finishWrites(std::shared_ptr<BridgeSession> self);
  asio::awaitable<void> heartbeat(std::shared_ptr<BridgeSession> self);
  asio::awaitable<void> watchdog(std::shared_ptr<BridgeSession> self);
  // When the WebSocket seals apart: seals what waits (control first, then visitors' frames in
  // turns) while nobody else does and the sealed bytes not yet sent stay under their bound;
  // any thread, usually a visitor's right after it queued a frame. At most one batch when once.
  void sealSome(bool once = false);
  // On the visitor's strand.
  asio::awaitable<void> visitorReader(std::shared_ptr<BridgeSession> self,
                                      std::shared_ptr<VisitorConn> c);
  asio::awaitable<void> visitorWriter(std::shared_ptr<BridgeSession> self,
                                      std::shared_ptr<VisitorConn> c);
  // Whether the data queue has room, waiting for it when full; false once c or the session ends.
  asio::awaitable<bool> waitForRoom(const std::shared_ptr<VisitorConn>& c);
  void handleFrame(beast::flat_buffer& message);
  void handleSlice(wsframe::Slice slice);
  // The payload to visitor c: written at once, queued, or (over the limit) c reset.
  void deliver(const std::shared_ptr<VisitorConn>& c, VisitorConn::Chunk chunk);
  void handleControl(std::string_view text);
  void visitorEnded(const std::shared_ptr<VisitorConn>& c);
  void visitorFlushed(const std::shared_ptr<VisitorConn>& c);
  void pushControl(const Control& msg);
  // Any thread: a message of visitor c, behind c's earlier ones.
  void pushData(const std::shared_ptr<VisitorConn>& c, Outbound msg);
  // Holding the WebSocket's write turn (takeTurn): sends msg, or what is sealed (none), from
  // this thread.
  void writeDirect(std::optional<Outbound> msg);
  // Rings the writers of the visitors that the reader handed data to.
  void ringVisitors();
  // Runs f on the session's strand (from a visitor's).
  template <class F>
  void onSession(F f);
  void resetVisitor(const std::shared_ptr<VisitorConn>& c, std::string_view code);
  void finishVisitor(const std::shared_ptr<VisitorConn>& c);
  // Takes c out of the session; what c still has queued for the bridge is dropped, or (keep)
  // sent first.
  void forget(const std::shared_ptr<VisitorConn>& c, bool keepQueued = false);
  void wakeWriter() { wake_.try_send(boost::system::error_code()); }

  std::shared_ptr<Server::Impl> srv_;
  std::unique_ptr<WsConn> ws_;
  std::string tunnelID_;
  std::string sessionID_;
  std::size_t maxConns_;
  std::mutex qmu_;
  std::deque<Outbound> control_;                             // guarded by qmu_
  RoundRobin<std::shared_ptr<VisitorConn>, Outbound> data_;  // guarded by qmu_
  std::vector<std::shared_ptr<VisitorConn>> roomWaiters_;    // guarded by qmu_
  // The writer took a batch that it has not written yet (a direct write would overtake it).
  bool writerHolds_ = false;  // guarded by qmu_
  // Sealing apart (sealApart_): whether a thread holds the turn to seal, and the bytes sealed
  // since the writer last took them (bounded by sealAhead), guarded by qmu_. The batch vectors
  // belong to the turn's holder.
  const bool sealApart_;
  bool sealing_ = false;
  std::size_t sealed_ = 0;
  std::vector<Outbound> sealBatch_;
  std::vector<OutMessage> sealMsgs_;
  // Set under qmu_ as well, so that a visitor never waits for room after the session ended.
  std::atomic<bool> done_{false};
  // The writer's wake-up, rung by whoever queues a message (visitors from their strands).
  Bell wake_;
  asio::steady_timer hb_;
  asio::steady_timer watch_;
  asio::steady_timer delay_;
  std::map<std::uint32_t, std::shared_ptr<VisitorConn>> conns_;
  std::vector<std::shared_ptr<VisitorConn>> toRing_;
  std::map<std::string, std::size_t> clientResets_;
  // Starts at 0, an ordinary id that clients must handle like any other.
  std::uint32_t nextConn_ = 0;
  SteadyTime lastRecv_;
  // Start of the bridge write under way (steady clock, ns), 0 while none; set by the writer.
  std::atomic<std::int64_t> writeSince_{0};
  std::chrono::milliseconds readDelay_{0};
  std::atomic<bool> silent_{false};
  bool dropped_ = false;
  bool loggedBadControl_ = false;
  std::string closeReason_;
  std::uint16_t closeCode_ = 1001;
};

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Impl(asio::io_context& io, std::vector<asio::io_context*> w, Options o, burrow::LoggerPtr l)
      : ioc(io),
        workers(std::move(w)),
        strand(asio::make_strand(io)),
        opt(std::move(o)),
        log(std::move(l)),
        apiAcceptor(strand),
        publicAcceptor(strand) {}

  asio::io_context& ioc;
  // Contexts of one thread each that visitors are spread over (none: visitors share ioc). A
  // context per thread rather than one context for all threads, so that an I/O completion runs
  // on the thread that saw it instead of waking another.
  std::vector<asio::io_context*> workers;
  std::atomic<std::size_t> nextWorker{0};
  // Everything but the visitors' sockets runs here: the API, the store, the sessions and the
  // bridges' WebSockets.
  Strand strand;
  Options opt;
  burrow::LoggerPtr log;
  std::shared_ptr<CertificateAuthority> ca;
  Store store;
  Faults faults;
  BufferPool buffers;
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
  // Where the next visitor's socket and tasks run.
  asio::any_io_executor visitorExecutor();
  // Where bridges' writers run (a thread of their own when there are threads enough); empty when
  // everything shares the server's strand.
  asio::any_io_executor bridgeWriteExecutor();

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
