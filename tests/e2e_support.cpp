/*
 * Runs a real service on its own thread against a local devserver, and plays its visitors from the
 * test. A Running writes a configuration into a fresh directory and replaces the core's connect
 * step, so each successful attach is numbered, counted and watched until its session ends. The
 * service's thread and the test's thread meet in those records, which mu_ guards beside two
 * atomics. Visitors are either curl child processes or a TLS client that drives its own io_context
 * on the calling thread. Failures here are reported with ADD_FAILURE or handed back in results, so
 * the calling test decides whether to go on.
 */
#include "tests/e2e_support.h"

#include <boost/json/parse.hpp>

#include <dirent.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include "internal/client/common/asio_context.h"

#include "internal/client/common/format.h"

namespace burrow::e2e {

namespace {
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Owns one SHA-256 context from construction to destruction. hex() finalises that context, so it
// is called once, after the last update().
struct Digest {
  Digest() : ctx(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr); }
  ~Digest() { EVP_MD_CTX_free(ctx); }
  void update(const void* p, std::size_t n) { EVP_DigestUpdate(ctx, p, n); }
  std::string hex() {
    unsigned char md[32];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx, md, &n);
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (unsigned i = 0; i < n; ++i) {
      // The high half comes first: a byte 0xAF becomes "af", and 32 bytes become 64 characters.
      s.push_back(digits[md[i] >> 4]);
      s.push_back(digits[md[i] & 15]);
    }
    return s;
  }
  EVP_MD_CTX* ctx;
};

// The coroutine's own shared_ptr keeps the session alive until done() fires and the reason is
// reported. Once it returns that hold is gone, which lets sessionReleased() turn true.
asio::awaitable<void> watchSession(std::shared_ptr<bridge::session> s,
                                   std::function<void(std::string)> ended) {
  co_await waitDone(s->done());
  ended(s->closeReasonText());
}

// The attach operation of the product with the test's limits.
asio::awaitable<Result<std::shared_ptr<tunnel::AttachedSession>>> attachWith(
    service::Core& core, bridge::Limits limits, Context ctx,
    std::shared_ptr<const config::Config> cfg,
    std::function<std::function<void(std::string)>(std::shared_ptr<bridge::session>)> seen) {
  auto tls = core.TLSConfig();
  if (!tls) co_return fail(tls.error());
  // Built before cfg is moved into bridge::connect below; afterwards cfg->API is no longer
  // reachable here.
  auto client = api::NewAPIClient(cfg->API);
  bridge::Dependencies deps;
  deps.log = core.Log();
  deps.version = core.Version();
  deps.report = [&core](const service::Status& status) { core.report(status); };
  deps.webSocketURL = [client](std::string_view id) { return client.WebSocketURL(id); };
  deps.tls = std::move(*tls);
  deps.clock = &core.clock();
  deps.connections = core.connections();
  deps.connectionStrand = core.connectionStrand();
  deps.limits = limits;
  auto r = co_await bridge::connect(ctx, std::move(cfg), deps);
  if (r) {
    // Keep the session only on the run's thread, until it has ended.
    auto s = std::dynamic_pointer_cast<bridge::session>(*r);
    // seen() runs before the watcher is spawned, so an attach has its number and is counted before
    // its close reason can be recorded.
    auto ended = seen(s);
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, watchSession(s, ended), asio::detached);
  }
  co_return r;
}

}  // namespace

std::string sha256Hex(std::string_view data) {
  Digest d;
  d.update(data.data(), data.size());
  return d.hex();
}

Running::Running(burrow::testsupport::DevServerProcess& srv,
                 std::map<std::string, config::Route> routes, bridge::Limits limits,
                 std::string api, unsigned dataThreads, std::chrono::nanoseconds watchInterval) {
  // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/burrow-e2e-XXXXXX";
  dir = mkdtemp(tmpl);
  std::string path = dir + "/burrow/config.json";
  config::Config cfg;
  cfg.API = api.empty() ? srv.apiURL() : api;
  cfg.Routes = std::move(routes);
  // ADD_FAILURE, because the ASSERT macros return from the function and cannot be used in a
  // constructor.
  if (auto saved = cfg.Save(path); !saved) ADD_FAILURE() << saved.error().message();
  service::Options opts;
  opts.dataThreads = dataThreads;
  opts.watchInterval = watchInterval;
  auto svc = service::NewService(path, "e2e-test", log.logger(), opts);
  if (!svc) {
    ADD_FAILURE() << svc.error().message();
    return;
  }
  svc_ = *svc;
  auto& core = svc_->core();
  // Installed before thread_ starts, so the first attach of the run already passes through it. The
  // lambda holds this, so the object must stay at its address while the service runs.
  core.setConnect([&core, limits, this](const Context& ctx,
                                        std::shared_ptr<const config::Config> c) {
    return attachWith(core, limits, ctx, std::move(c), [this](std::shared_ptr<bridge::session> s) {
      // The attach reported itself connected before it returned: that status names it.
      const std::string id = svc_->CurrentStatus().Session;
      std::lock_guard lock(mu_);
      countedSession_ = id;
      dones_.push_back(s->done());
      // Stored as a weak_ptr: the record must not prolong the session's life, or expired() would
      // never report its release.
      sessions_.push_back(s);
      // Taken after the push, so numbers start at 1: the first attach gets n = 1 and sits at index
      // 0. The returned callback keeps n, so a late reason still lands on its own attach.
      std::size_t n = dones_.size();
      ++attaches_;
      return std::function<void(std::string)>([this, n](std::string reason) {
        std::lock_guard lock(mu_);
        reasons_[n] = std::move(reason);
      });
    });
  });
  auto [ctx, cancel] = withCancel(Context());
  cancel_ = cancel;
  thread_ = std::thread([this, ctx = ctx] {
    Error e = svc_->Run(ctx);
    // result_ is set before ended_, so a test that saw waitEnded() succeed finds a value in
    // result().
    std::lock_guard lock(mu_);
    result_ = e;
    ended_ = true;
  });
}

Running::~Running() {
  // The service thread is joined before its directory is deleted. The error_code overload below
  // keeps a failed removal from throwing out of the destructor.
  stop();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

void Running::stop() {
  cancel_();
  // The destructor calls stop() again after a test has done so; joinable() prevents a second join.
  if (thread_.joinable()) thread_.join();
}

bool Running::waitEnded(std::chrono::milliseconds timeout) {
  return testsupport::waitUntil([&] { return ended_.load(); }, timeout);
}

std::optional<Error> Running::result() const {
  std::lock_guard lock(mu_);
  return result_;
}

// When it returns true, the current session's entries in dones_ and sessions_ exist. A run that
// ends stops the wait early, and the state is then checked once more for the answer.
bool Running::waitConnected(std::chrono::milliseconds timeout) {
  // Connected, and by an attach already counted: the status comes a moment before the count.
  auto connected = [&] {
    if (!svc_) return false;
    auto st = svc_->CurrentStatus();
    std::lock_guard lock(mu_);
    return st.Connected && st.Session == countedSession_;
  };
  testsupport::waitUntil([&] { return connected() || ended_; }, timeout);
  return connected();
}

std::string Running::hostname() const { return svc_->Config()->Hostname; }

std::string Running::host(const std::string& route) const {
  return route == "@" ? hostname() : route + "." + hostname();
}

std::optional<Context> Running::sessionDone(std::size_t n) const {
  std::lock_guard lock(mu_);
  // Zero is refused first, since n - 1 would wrap around.
  if (n == 0 || n > dones_.size()) return std::nullopt;
  return dones_[n - 1];
}

// False means either still alive or no such attach yet.
bool Running::sessionReleased(std::size_t n) const {
  std::lock_guard lock(mu_);
  return n > 0 && n <= sessions_.size() && sessions_[n - 1].expired();
}

// An empty string also stands for an attach that is still running or was never made.
std::string Running::closeReason(std::size_t n) const {
  std::lock_guard lock(mu_);
  auto it = reasons_.find(n);
  return it == reasons_.end() ? "" : it->second;
}

CommandResult runCommand(const std::string& cmd) {
  CommandResult r;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int status = pclose(p);
  // A shell that exits with 3 gives 3; one killed by a signal gives -1, the same value as when
  // popen fails.
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

CommandResult curl(const std::string& host, std::uint16_t port, const std::string& ca,
                   const std::string& extra, const std::string& path) {
  std::string p = std::to_string(port);
  // --resolve maps the name to loopback without DNS while SNI and the Host header keep it. -sS
  // drops the progress meter but keeps errors, and 2>&1 puts those into out, so on success out is
  // exactly the body.
  return runCommand("curl -sS --max-time 20 --cacert '" + ca + "' --resolve '" + host + ":" + p +
                    ":127.0.0.1' " + extra + " 'https://" + host + ":" + p + path + "' 2>&1");
}

VisitorResult echoVisitor(std::uint16_t port, const std::string& sni, const std::string& caPEM,
                          std::uint64_t bytes, std::uint64_t window) {
  VisitorResult out;
  asio::io_context io;
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  ctx.add_certificate_authority(asio::buffer(caPEM));
  ctx.set_verify_mode(asio::ssl::verify_peer);
  asio::ssl::stream<tcp::socket> tls(io, ctx);
  SSL_set_tlsext_host_name(tls.native_handle(), sni.c_str());
  tls.set_verify_callback(asio::ssl::host_name_verification(sni));
  Digest sent, got;
  bool writerDone = false, readerDone = false;
  // Woken by every read, for a writer that waits for its window to open.
  asio::steady_timer readMore(io, asio::steady_timer::time_point::max());
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto [cec] = co_await tls.next_layer().async_connect(
            {asio::ip::make_address("127.0.0.1"), port}, use_tuple);
        if (cec) {
          out.ec = cec;
          // The reader has not been started yet, so its flag is set too; otherwise the loop at the
          // end would wait for it.
          writerDone = readerDone = true;
          co_return;
        }
        auto [hec] = co_await tls.async_handshake(asio::ssl::stream_base::client, use_tuple);
        if (hec) {
          out.ec = hec;
          writerDone = readerDone = true;
          co_return;
        }
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
              std::vector<char> buf(64 * 1024);
              while (true) {
                auto [ec, n] = co_await tls.async_read_some(asio::buffer(buf), use_tuple);
                got.update(buf.data(), n);
                out.received += n;
                readMore.cancel();
                if (ec) {
                  // eof is the peer's orderly close_notify; anything else, a truncated stream
                  // included, counts as an error.
                  if (ec != asio::error::eof) out.ec = ec;
                  break;
                }
              }
              readerDone = true;
              readMore.cancel();
            },
            asio::detached);
        // A fixed seed makes the bytes the same on each run. It must not be zero, because xorshift
        // would then yield zeros forever.
        std::uint64_t x = 0x9E3779B97F4A7C15ull;
        std::vector<std::uint64_t> chunk(8192);
        for (std::uint64_t left = bytes; left > 0;) {
          for (auto& w : chunk) {
            x ^= x << 13, x ^= x >> 7, x ^= x << 17;
            w = x;
          }
          std::size_t n = std::min<std::uint64_t>(left, chunk.size() * 8);
          // bytes - left is what has been sent. With a window of 524288 and chunks of 65536, the
          // ninth chunk waits until 65536 bytes are back. The max() lets a window smaller than a
          // chunk still send one chunk at a time, and readerDone ends a wait that no read would
          // end.
          while (window > 0 && !readerDone &&
                 bytes - left + n > out.received + std::max<std::uint64_t>(window, n))
            co_await readMore.async_wait(use_tuple);
          // Hashed before the write, so after a failed write sentSHA256 includes bytes that may
          // not have gone out.
          sent.update(chunk.data(), n);
          auto [wec, wn] =
              co_await asio::async_write(tls, asio::buffer(chunk.data(), n), use_tuple);
          if (wec) {
            out.ec = wec;
            break;
          }
          left -= n;
        }
        // close_notify without waiting for the answer's, then the TCP half-close.
        SSL* ssl = tls.native_handle();
        int prior = SSL_get_shutdown(ssl);
        // With the received flag set, SSL_shutdown counts the closing exchange as complete once
        // its own close_notify is produced, so async_shutdown does not wait for the peer's.
        SSL_set_shutdown(ssl, prior | SSL_RECEIVED_SHUTDOWN);
        bool shut = false;
        asio::steady_timer t(io, asio::steady_timer::time_point::max());
        tls.async_shutdown([&](boost::system::error_code) {
          shut = true;
          t.cancel();
        });
        // The flag is put back as soon as the shutdown has been started, which is why a callback
        // is used and not co_await. Left set, it would make the reader see end of stream and lose
        // the rest of the reply.
        SSL_set_shutdown(ssl, (SSL_get_shutdown(ssl) & ~SSL_RECEIVED_SHUTDOWN) |
                                  (prior & SSL_RECEIVED_SHUTDOWN));
        while (!shut) co_await t.async_wait(use_tuple);
        boost::system::error_code ignore;
        // Follows the completed shutdown, so close_notify is written before the FIN; the receiving
        // side stays open for the reply.
        tls.next_layer().shutdown(tcp::socket::shutdown_send, ignore);
        writerDone = true;
      },
      asio::detached);
  while (!(writerDone && readerDone)) {
    // The limit applies to each handler, not the whole transfer: 120 s with nothing happening ends
    // it, while a slow but moving one goes on.
    if (io.run_one_for(120s) == 0) {
      out.ec = asio::error::timed_out;
      break;
    }
  }
  out.sentSHA256 = sent.hex();
  out.receivedSHA256 = got.hex();
  return out;
}

bridge::Limits unhurried() {
  bridge::Limits l;
  l.tlsHandshake = 24h;
  l.idleConn = 24h;
  return l;
}

std::unique_ptr<DevServerProcess> startServer(std::vector<std::string> args) {
  DevServerOptions o;
  o.extraArgs = std::move(args);
  auto srv = DevServerProcess::Start(o);
  if (!srv) {
    ADD_FAILURE() << srv.error().message();
    return nullptr;
  }
  return std::move(*srv);
}

std::string tunnelID(const Running& run) {
  // The file is read anew on each call, so it shows what the service has saved up to now; call it
  // once the service is connected.
  auto cfg = config::Load(run.dir + "/burrow/config.json");
  if (!cfg) {
    ADD_FAILURE() << cfg.error().message();
    return {};
  }
  return (*cfg)->TunnelID;
}

boost::json::value adminTunnel(const DevServerProcess& srv, const std::string& id) {
  auto r = srv.request("GET", "/admin/tunnel/" + id);
  if (!r || r->status != 200) {
    ADD_FAILURE() << (r ? r->body : r.error().message());
    return {};
  }
  boost::system::error_code ec;
  auto v = boost::json::parse(r->body, ec);
  // A body that does not parse leaves v null, while valid JSON of another kind is returned as it
  // is; both record a failure.
  if (ec || !v.is_object()) ADD_FAILURE() << r->body;
  return v;
}

}  // namespace burrow::e2e
