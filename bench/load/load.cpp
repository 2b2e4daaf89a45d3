// burrow-bench-load: the target and the visitors of bench/run.
//
//   burrow-bench-load target [--listen HOST:PORT] [--threads N]
//     A plain TCP target. Each connection starts with one command byte:
//       'u' LEN  reads LEN bytes (8-byte little-endian length) and answers 'k' (or 'x' when fewer
//                arrived), the count received and the SHA-256 of what it received;
//       'd' LEN  sends LEN pattern bytes followed by their SHA-256;
//       'e'      echoes every byte until the visitor closes;
//       't' LEN  echoes messages of LEN bytes, each with its first 8 bytes replaced by the
//                monotonic clock's nanoseconds when the whole message had arrived;
//       'o'      sends one byte and closes its sending direction (a connection open);
//       'i'      sends one byte and holds the connection until the visitor closes (an idle stream).
//     Prints "target listening on HOST:PORT" and serves until its standard input ends.
//
//   burrow-bench-load bulk --connect HOST:PORT --sni NAME --ca PEM --streams N --bytes B
//                          --direction up|down [--probe 1] [--threads N] [--timeout S]
//     N TLS visitors moving B bytes each at once, every payload checked by SHA-256 end to end.
//     With --probe, one more visitor, on a thread of its own, sends small echo requests one after
//     another while the bulk runs. Prints "mbps=.. slowest_over_median=.. [probe_p50_us=..
//     probe_p99_us=.. probe_there_p50_us=.. probe_there_p99_us=.. probe_back_p50_us=..
//     probe_back_p99_us=..]" (there: from the visitor to the target, back: the answer's way).
//   burrow-bench-load pingpong ... --count N [--size 64]
//     N round trips of SIZE bytes on one stream: "p50_us=.. p99_us=.. p999_us=..".
//   burrow-bench-load opens ... --count N
//     N connections opened one after another, each timed from the TCP connect to the first byte
//     from the target: "p50_us=.. p99_us=..".
//   burrow-bench-load openrate ... --openers K --seconds S
//     K openers opening connections back to back for S seconds (at least one each):
//     "per_s=.. opened=.. failed=..".
//   burrow-bench-load idle ... --streams N
//     Opens N streams that each receive one byte and then stay quiet; prints "idle ready N",
//     closes them all when its standard input ends, and prints "idle closed".
//   burrow-bench-load freeport
//     Prints a loopback TCP port that was free a moment ago.
//
// Every visitor mode exits 1 on a failed stream or a checksum mismatch, 2 on bad arguments.
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

namespace {

constexpr std::size_t chunkSize = 256 * 1024;
// A prime period, so that a lost or repeated chunk of any power-of-two size changes the digest
// even where a plain pattern comparison would line up again.
constexpr std::size_t patternPeriod = 1048573;

const std::vector<char>& pattern() {
  static const std::vector<char> p = [] {
    std::vector<char> v(patternPeriod + chunkSize);
    std::uint64_t s = 0x9e3779b97f4a7c15ull;
    for (std::size_t i = 0; i < patternPeriod; ++i) {
      s += 0x9e3779b97f4a7c15ull;
      std::uint64_t z = s;
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
      v[i] = static_cast<char>(z ^ (z >> 31));
    }
    std::copy_n(v.begin(), chunkSize, v.begin() + patternPeriod);
    return v;
  }();
  return p;
}

const char* patternAt(std::uint64_t offset) { return pattern().data() + offset % patternPeriod; }

void putU64(char* out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>(v >> (8 * i));
}

std::uint64_t getU64(const char* in) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= std::uint64_t(static_cast<unsigned char>(in[i])) << (8 * i);
  return v;
}

using Digest = std::array<char, 32>;

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
    EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr);
  }
  void update(const void* data, std::size_t n) { EVP_DigestUpdate(ctx_.get(), data, n); }
  Digest final() {
    Digest d{};
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_.get(), reinterpret_cast<unsigned char*>(d.data()), &len);
    return d;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

// Sends len pattern bytes, hashing what goes out.
template <class Stream>
asio::awaitable<bool> sendPattern(Stream& s, std::uint64_t len, Sha256& sha) {
  for (std::uint64_t pos = 0; pos < len;) {
    std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(len - pos, chunkSize));
    sha.update(patternAt(pos), k);
    auto [ec, n] = co_await asio::async_write(s, asio::buffer(patternAt(pos), k), use_tuple);
    if (ec) co_return false;
    pos += n;
  }
  co_return true;
}

// Reads up to len bytes (fewer when the stream ends), hashing them; returns the count.
template <class Stream>
asio::awaitable<std::uint64_t> receiveHashed(Stream& s, std::uint64_t len, Sha256& sha) {
  std::vector<char> buf(chunkSize);
  std::uint64_t got = 0;
  while (got < len) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(len - got, buf.size()));
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf.data(), want), use_tuple);
    sha.update(buf.data(), n);
    got += n;
    if (ec) break;
  }
  co_return got;
}

// Reads until the peer closes, so that our close never resets data still in flight.
template <class Stream>
asio::awaitable<void> drain(Stream& s) {
  char buf[4096];
  while (true) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), use_tuple);
    if (ec) break;
  }
}

// ---- target ----

asio::awaitable<void> echo(tcp::socket& sock) {
  std::vector<char> buf(64 * 1024);
  while (true) {
    auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf), use_tuple);
    if (n > 0) {
      auto [wec, w] = co_await asio::async_write(sock, asio::buffer(buf.data(), n), use_tuple);
      if (wec) co_return;
    }
    if (ec) co_return;
  }
}

// Messages of a fixed size echoed with the first 8 bytes replaced by the monotonic clock's
// reading when the whole message had arrived, so that the visitor can tell the way there from
// the way back (both processes read the same clock).
asio::awaitable<void> timedEcho(tcp::socket& sock, std::size_t size) {
  std::vector<char> buf(std::max<std::size_t>(size, 8));
  while (true) {
    if (auto [ec, n] = co_await asio::async_read(sock, asio::buffer(buf), use_tuple); ec) co_return;
    putU64(buf.data(),
           static_cast<std::uint64_t>(
               std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
                   .count()));
    if (auto [ec, n] = co_await asio::async_write(sock, asio::buffer(buf), use_tuple); ec)
      co_return;
  }
}

asio::awaitable<void> serveOne(tcp::socket sock) {
  sock.set_option(tcp::no_delay(true));
  char cmd = 0;
  if (auto [ec, n] = co_await asio::async_read(sock, asio::buffer(&cmd, 1), use_tuple); ec)
    co_return;
  char len8[8];
  if (cmd == 'u' || cmd == 'd' || cmd == 't') {
    if (auto [ec, n] = co_await asio::async_read(sock, asio::buffer(len8), use_tuple); ec)
      co_return;
  }
  const std::uint64_t len = getU64(len8);
  Sha256 sha;
  switch (cmd) {
    case 'u': {
      std::uint64_t got = co_await receiveHashed(sock, len, sha);
      char reply[9 + 32];
      reply[0] = got == len ? 'k' : 'x';
      putU64(reply + 1, got);
      Digest d = sha.final();
      std::memcpy(reply + 9, d.data(), d.size());
      if (auto [ec, n] = co_await asio::async_write(sock, asio::buffer(reply), use_tuple); ec)
        co_return;
      break;
    }
    case 'd': {
      if (!co_await sendPattern(sock, len, sha)) co_return;
      Digest d = sha.final();
      if (auto [ec, n] = co_await asio::async_write(sock, asio::buffer(d), use_tuple); ec)
        co_return;
      break;
    }
    case 'e':
      co_await echo(sock);
      co_return;
    case 't':
      co_await timedEcho(sock, static_cast<std::size_t>(std::min<std::uint64_t>(len, 1 << 20)));
      co_return;
    case 'o':
    case 'i': {
      if (auto [ec, n] = co_await asio::async_write(sock, asio::buffer(&cmd, 1), use_tuple); ec)
        co_return;
      boost::system::error_code ec;
      if (cmd == 'o') sock.shutdown(tcp::socket::shutdown_send, ec);
      break;
    }
    default:
      co_return;
  }
  co_await drain(sock);
}

// Connections are dealt out in turn over the contexts, one thread each.
asio::awaitable<void> acceptLoop(tcp::acceptor& acc,
                                 const std::vector<std::unique_ptr<asio::io_context>>& ios) {
  std::size_t next = 0;
  while (acc.is_open()) {
    auto [ec, sock] = co_await acc.async_accept(*ios[next++ % ios.size()], use_tuple);
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      continue;
    }
    auto ex = sock.get_executor();
    asio::co_spawn(ex, serveOne(std::move(sock)), asio::detached);
  }
}

// Stops the target when its standard input ends, so that a dying script leaves nothing behind.
asio::awaitable<void> watchStdin(asio::posix::stream_descriptor& in, tcp::acceptor& acc,
                                 const std::vector<std::unique_ptr<asio::io_context>>& ios) {
  char b[256];
  while (true) {
    auto [ec, n] = co_await in.async_read_some(asio::buffer(b), use_tuple);
    if (ec) break;
  }
  acc.close();
  for (auto& io : ios) io->stop();
}

using Options = std::map<std::string, std::string>;

std::string opt(const Options& o, const std::string& k, const std::string& fallback) {
  auto it = o.find(k);
  return it == o.end() ? fallback : it->second;
}

bool splitHostPort(std::string_view hp, std::string& host, std::string& port) {
  auto colon = hp.rfind(':');
  if (colon == std::string_view::npos) return false;
  host = std::string(hp.substr(0, colon));
  port = std::string(hp.substr(colon + 1));
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  return !host.empty() && !port.empty();
}

void runThreads(asio::io_context& io, int n) {
  std::vector<std::thread> pool;
  for (int i = 1; i < n; ++i) pool.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();
}

int runTarget(const Options& o) {
  std::string host, port;
  if (!splitHostPort(opt(o, "listen", "127.0.0.1:0"), host, port)) {
    std::fputs("target: --listen wants HOST:PORT\n", stderr);
    return 2;
  }
  const int threads = std::max(1, std::stoi(opt(o, "threads", "4")));
  pattern();
  // One context per thread, as a server of one event loop per core runs: a connection's
  // handlers stay on its thread, and an answer costs no hand-off between threads that share one
  // queue (which woke every thread of a shared context for each small request).
  std::vector<std::unique_ptr<asio::io_context>> ios;
  for (int i = 0; i < threads; ++i) ios.push_back(std::make_unique<asio::io_context>(1));
  asio::io_context& io = *ios.front();
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (ec) {
    std::fprintf(stderr, "target: bad address %s\n", host.c_str());
    return 2;
  }
  tcp::endpoint ep(addr, static_cast<unsigned short>(std::stoi(port)));
  tcp::acceptor acc(io);
  acc.open(ep.protocol(), ec);
  if (!ec) acc.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acc.bind(ep, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    std::fprintf(stderr, "target: listen: %s\n", ec.message().c_str());
    return 1;
  }
  auto local = acc.local_endpoint();
  std::printf("target listening on %s:%u\n", local.address().to_string().c_str(), local.port());
  std::fflush(stdout);
  asio::posix::stream_descriptor in(io, ::dup(0));
  asio::co_spawn(io, acceptLoop(acc, ios), asio::detached);
  asio::co_spawn(io, watchStdin(in, acc, ios), asio::detached);
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> busy;
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) {
    busy.push_back(asio::make_work_guard(*ios[i]));
    pool.emplace_back([&io = *ios[i]] { io.run(); });
  }
  io.run();
  for (auto& t : pool) t.join();
  return 0;
}

// ---- visitors ----

using TlsStream = ssl::stream<tcp::socket>;

// Where the visitors go and how they verify the server; shared by every visitor mode.
struct Dialer {
  tcp::endpoint endpoint;
  std::string sni;
  ssl::context tls{ssl::context::tls_client};

  // The failure of a dial, or empty.
  asio::awaitable<std::string> dial(TlsStream& s) {
    if (auto [ec] = co_await s.lowest_layer().async_connect(endpoint, use_tuple); ec)
      co_return "connect: " + ec.message();
    s.lowest_layer().set_option(tcp::no_delay(true));
    SSL_set_tlsext_host_name(s.native_handle(), sni.c_str());
    s.set_verify_callback(ssl::host_name_verification(sni));
    if (auto [ec] = co_await s.async_handshake(ssl::stream_base::client, use_tuple); ec)
      co_return "handshake: " + ec.message();
    co_return "";
  }
};

std::unique_ptr<Dialer> makeDialer(const Options& o) {
  for (const char* k : {"connect", "sni", "ca"}) {
    if (!o.contains(k)) {
      std::fprintf(stderr, "--%s is required\n", k);
      return nullptr;
    }
  }
  std::string host, port;
  if (!splitHostPort(o.at("connect"), host, port)) {
    std::fputs("--connect wants HOST:PORT\n", stderr);
    return nullptr;
  }
  auto d = std::make_unique<Dialer>();
  boost::system::error_code ec;
  d->endpoint =
      tcp::endpoint(asio::ip::make_address(host, ec), static_cast<unsigned short>(std::stoi(port)));
  if (ec) {
    std::fprintf(stderr, "bad address %s\n", host.c_str());
    return nullptr;
  }
  d->sni = o.at("sni");
  d->tls.set_verify_mode(ssl::verify_peer);
  d->tls.load_verify_file(o.at("ca"), ec);
  if (ec) {
    std::fprintf(stderr, "loading %s: %s\n", o.at("ca").c_str(), ec.message().c_str());
    return nullptr;
  }
  // A browser's order: AES-128-GCM first, so the figures compare with that cipher's own speed.
  SSL_CTX_set_ciphersuites(d->tls.native_handle(),
                           "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:"
                           "TLS_CHACHA20_POLY1305_SHA256");
  return d;
}

// Runs io on n threads until it has no more work or the deadline passes; false on the deadline.
bool runFor(asio::io_context& io, int n, Clock::time_point deadline) {
  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;
  bool timedOut = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mu);
    if (!cv.wait_until(lock, deadline, [&] { return finished; })) {
      timedOut = true;
      io.stop();
    }
  });
  io.restart();
  runThreads(io, n);
  {
    std::lock_guard lock(mu);
    finished = true;
  }
  cv.notify_all();
  watchdog.join();
  return !timedOut;
}

// Latencies in microseconds, and their quantiles.
struct Samples {
  std::vector<double> us;
  void add(Clock::duration d) {
    us.push_back(std::chrono::duration<double, std::micro>(d).count());
  }
  double quantile(double q) {
    if (us.empty()) return 0;
    std::sort(us.begin(), us.end());
    auto i = static_cast<std::size_t>(std::ceil(q * static_cast<double>(us.size())));
    return us[std::clamp<std::size_t>(i, 1, us.size()) - 1];
  }
};

// The first failure of a run, reported once; any thread may record one.
struct Failures {
  std::mutex mu;
  int count = 0;
  std::string first;
  void add(const std::string& what) {
    std::lock_guard lock(mu);
    if (count++ == 0) first = what;
  }
};

struct Common {
  std::unique_ptr<Dialer> dialer;
  int threads = 1;
  Clock::time_point deadline;
};

std::optional<Common> common(const Options& o, int defaultThreads) {
  Common c;
  c.dialer = makeDialer(o);
  if (!c.dialer) return std::nullopt;
  c.threads = std::max(1, std::stoi(opt(o, "threads", std::to_string(defaultThreads))));
  c.deadline = Clock::now() + std::chrono::seconds(std::stoi(opt(o, "timeout", "120")));
  pattern();
  return c;
}

// One small echo exchange of size bytes; false (with a failure noted) when it did not come back
// whole and equal.
asio::awaitable<bool> echoOnce(TlsStream& s, std::vector<char>& out, std::vector<char>& in,
                               std::uint64_t seq, Failures& fails) {
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(seq * 131 + i);
  if (auto [ec, n] = co_await asio::async_write(s, asio::buffer(out), use_tuple); ec) {
    fails.add("echo write: " + ec.message());
    co_return false;
  }
  if (auto [ec, n] = co_await asio::async_read(s, asio::buffer(in), use_tuple); ec) {
    fails.add("echo read: " + ec.message());
    co_return false;
  }
  if (in != out) {
    fails.add("echo: answer differs from the request");
    co_return false;
  }
  co_return true;
}

asio::awaitable<bool> startEcho(TlsStream& s, Failures& fails) {
  const char cmd = 'e';
  if (auto [ec, n] = co_await asio::async_write(s, asio::buffer(&cmd, 1), use_tuple); ec) {
    fails.add("echo request: " + ec.message());
    co_return false;
  }
  co_return true;
}

struct BulkStream {
  std::unique_ptr<TlsStream> stream;
  Clock::duration took{};
  bool ok = false;
};

asio::awaitable<void> bulkOne(BulkStream& b, bool upload, std::uint64_t len, Clock::time_point t0,
                              Failures& fails, std::atomic<int>& left) {
  auto& s = *b.stream;
  auto finish = [&] {
    b.took = Clock::now() - t0;
    --left;
  };
  char head[9];
  head[0] = upload ? 'u' : 'd';
  putU64(head + 1, len);
  Sha256 sha;
  if (auto [ec, n] = co_await asio::async_write(s, asio::buffer(head), use_tuple); ec) {
    fails.add("write request: " + ec.message());
    co_return finish();
  }
  if (upload) {
    if (!co_await sendPattern(s, len, sha)) {
      fails.add("upload: write failed");
      co_return finish();
    }
    char reply[9 + 32];
    if (auto [ec, n] = co_await asio::async_read(s, asio::buffer(reply), use_tuple); ec) {
      fails.add("upload: reading the answer: " + ec.message());
      co_return finish();
    }
    Digest d = sha.final();
    if (reply[0] != 'k' || getU64(reply + 1) != len) {
      fails.add("upload: target received " + std::to_string(getU64(reply + 1)) + " of " +
                std::to_string(len) + " bytes");
      co_return finish();
    }
    if (std::memcmp(reply + 9, d.data(), d.size()) != 0) {
      fails.add("upload: SHA-256 mismatch");
      co_return finish();
    }
  } else {
    std::uint64_t got = co_await receiveHashed(s, len, sha);
    Digest sent{};
    if (got != len) {
      fails.add("download: received " + std::to_string(got) + " of " + std::to_string(len) +
                " bytes");
      co_return finish();
    }
    if (auto [ec, n] = co_await asio::async_read(s, asio::buffer(sent), use_tuple); ec) {
      fails.add("download: reading the digest: " + ec.message());
      co_return finish();
    }
    if (sha.final() != sent) {
      fails.add("download: SHA-256 mismatch");
      co_return finish();
    }
  }
  b.ok = true;
  finish();
}

constexpr std::size_t probeSize = 100;

asio::awaitable<bool> startTimedEcho(TlsStream& s, Failures& fails) {
  char head[9];
  head[0] = 't';
  putU64(head + 1, probeSize);
  if (auto [ec, n] = co_await asio::async_write(s, asio::buffer(head), use_tuple); ec) {
    fails.add("timed echo request: " + ec.message());
    co_return false;
  }
  co_return true;
}

// The probe's round trips, each also split at the target: the way there (visitor to target)
// and the way back.
struct ProbeSamples {
  Samples all, there, back;
};

asio::awaitable<void> probeLoop(TlsStream& s, std::atomic<int>& left, ProbeSamples& lat,
                                Failures& fails) {
  std::vector<char> out(probeSize), in(probeSize);
  for (std::uint64_t seq = 0; left.load() > 0; ++seq) {
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(seq * 131 + i);
    auto t = Clock::now();
    if (auto [ec, n] = co_await asio::async_write(s, asio::buffer(out), use_tuple); ec) {
      fails.add("probe write: " + ec.message());
      co_return;
    }
    if (auto [ec, n] = co_await asio::async_read(s, asio::buffer(in), use_tuple); ec) {
      fails.add("probe read: " + ec.message());
      co_return;
    }
    auto t1 = Clock::now();
    if (!std::equal(out.begin() + 8, out.end(), in.begin() + 8)) {
      fails.add("probe: answer differs from the request");
      co_return;
    }
    Clock::time_point at{std::chrono::duration_cast<Clock::duration>(
        std::chrono::nanoseconds(static_cast<std::int64_t>(getU64(in.data()))))};
    if (at < t || at > t1) {
      fails.add("probe: the target's time lies outside the round trip");
      co_return;
    }
    lat.all.add(t1 - t);
    lat.there.add(at - t);
    lat.back.add(t1 - at);
  }
}

int runBulk(const Options& o) {
  for (const char* k : {"streams", "bytes", "direction"}) {
    if (!o.contains(k)) {
      std::fprintf(stderr, "bulk: --%s is required\n", k);
      return 2;
    }
  }
  const std::string dir = o.at("direction");
  if (dir != "up" && dir != "down") {
    std::fputs("bulk: --direction is up or down\n", stderr);
    return 2;
  }
  const int streams = std::clamp(std::stoi(o.at("streams")), 1, 4096);
  const std::uint64_t len = std::stoull(o.at("bytes"));
  const bool probe = opt(o, "probe", "0") == "1";
  auto c = common(o, std::min(streams, 4));
  if (!c) return 2;

  asio::io_context io(c->threads);
  // The probe runs on a thread of its own: on the bulk visitors' threads its answers would wait
  // behind their decryption and hashing, and the figure would be this program's queue.
  asio::io_context probeIo(1);
  Failures fails;
  std::vector<BulkStream> bulk(streams);
  std::unique_ptr<TlsStream> probeStream;
  for (auto& b : bulk) {
    b.stream = std::make_unique<TlsStream>(asio::make_strand(io), c->dialer->tls);
    asio::co_spawn(
        b.stream->get_executor(),
        [&]() -> asio::awaitable<void> {
          if (auto f = co_await c->dialer->dial(*b.stream); !f.empty()) fails.add(f);
        },
        asio::detached);
  }
  if (probe) {
    probeStream = std::make_unique<TlsStream>(probeIo, c->dialer->tls);
    asio::co_spawn(
        probeIo,
        [&]() -> asio::awaitable<void> {
          if (auto f = co_await c->dialer->dial(*probeStream); !f.empty()) fails.add(f);
          co_await startTimedEcho(*probeStream, fails);
        },
        asio::detached);
  }
  if (!runFor(io, c->threads, c->deadline) || (probe && !runFor(probeIo, 1, c->deadline)) ||
      fails.count > 0) {
    std::fprintf(stderr, "bulk: %s\n", fails.count ? fails.first.c_str() : "dial: timed out");
    return 1;
  }

  std::atomic<int> left = streams;
  ProbeSamples probeLat;
  const auto t0 = Clock::now();
  for (auto& b : bulk)
    asio::co_spawn(b.stream->get_executor(), bulkOne(b, dir == "up", len, t0, fails, left),
                   asio::detached);
  bool probeInTime = true;
  std::thread probeThread;
  if (probe) {
    asio::co_spawn(probeIo, probeLoop(*probeStream, left, probeLat, fails), asio::detached);
    probeThread = std::thread([&] { probeInTime = runFor(probeIo, 1, c->deadline); });
  }
  bool inTime = runFor(io, c->threads, c->deadline);
  if (probeThread.joinable()) probeThread.join();
  inTime = inTime && probeInTime;
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!inTime || fails.count > 0) {
    std::fprintf(stderr, "bulk: %s\n", inTime ? fails.first.c_str() : "timed out");
    std::fprintf(stderr, "bulk: %d failures over %d streams\n", fails.count, streams);
    return 1;
  }
  Samples took;
  for (auto& b : bulk) took.add(b.took);
  const double median = took.quantile(0.5);
  const double slowest = took.quantile(1.0);
  const double total = static_cast<double>(len) * streams;
  std::printf("streams=%d bytes=%.0f seconds=%.3f sha256=ok mbps=%.1f slowest_over_median=%.2f",
              streams, total, seconds, total / seconds / 1e6, median > 0 ? slowest / median : 1.0);
  if (probe) {
    const auto n = probeLat.all.us.size();
    std::printf(" probe_n=%zu probe_p50_us=%.0f probe_p99_us=%.0f", n, probeLat.all.quantile(0.5),
                probeLat.all.quantile(0.99));
    std::printf(" probe_there_p50_us=%.0f probe_there_p99_us=%.0f", probeLat.there.quantile(0.5),
                probeLat.there.quantile(0.99));
    std::printf(" probe_back_p50_us=%.0f probe_back_p99_us=%.0f", probeLat.back.quantile(0.5),
                probeLat.back.quantile(0.99));
  }
  std::printf(" cipher=%s\n", SSL_get_cipher_name(bulk.front().stream->native_handle()));
  return 0;
}

int runPingpong(const Options& o) {
  auto c = common(o, 1);
  if (!c) return 2;
  const int count = std::max(1, std::stoi(opt(o, "count", "10000")));
  const std::size_t size = std::clamp<std::size_t>(std::stoul(opt(o, "size", "64")), 1, 65536);
  asio::io_context io(1);
  Failures fails;
  Samples lat;
  TlsStream s(io, c->dialer->tls);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        if (auto f = co_await c->dialer->dial(s); !f.empty()) co_return fails.add(f);
        if (!co_await startEcho(s, fails)) co_return;
        std::vector<char> out(size), in(size);
        for (int i = 0; i < count; ++i) {
          auto t = Clock::now();
          if (!co_await echoOnce(s, out, in, static_cast<std::uint64_t>(i), fails)) co_return;
          lat.add(Clock::now() - t);
        }
      },
      asio::detached);
  const bool inTime = runFor(io, 1, c->deadline);
  if (!inTime || fails.count > 0 || lat.us.size() != static_cast<std::size_t>(count)) {
    std::fprintf(stderr, "pingpong: %s\n", fails.count ? fails.first.c_str() : "timed out");
    return 1;
  }
  std::printf("count=%d size=%zu verified p50_us=%.1f p99_us=%.1f p999_us=%.1f\n", count, size,
              lat.quantile(0.5), lat.quantile(0.99), lat.quantile(0.999));
  return 0;
}

// One connection open: TCP connect, TLS handshake, request, the target's first byte. Closes
// with close_notify both ways. Returns the failure, or empty.
asio::awaitable<std::string> openOnce(Dialer& d, char cmd, Clock::duration& took) {
  auto ex = co_await asio::this_coro::executor;
  TlsStream s(ex, d.tls);
  const auto t = Clock::now();
  if (auto f = co_await d.dial(s); !f.empty()) co_return f;
  if (auto [ec, n] = co_await asio::async_write(s, asio::buffer(&cmd, 1), use_tuple); ec)
    co_return "request: " + ec.message();
  char first = 0;
  if (auto [ec, n] = co_await asio::async_read(s, asio::buffer(&first, 1), use_tuple); ec)
    co_return "first byte: " + ec.message();
  took = Clock::now() - t;
  if (first != cmd) co_return "first byte differs";
  co_await s.async_shutdown(use_tuple);
  co_return "";
}

int runOpens(const Options& o) {
  auto c = common(o, 1);
  if (!c) return 2;
  const int count = std::max(1, std::stoi(opt(o, "count", "10000")));
  asio::io_context io(1);
  Failures fails;
  Samples lat;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < count; ++i) {
          Clock::duration took{};
          if (auto f = co_await openOnce(*c->dialer, 'o', took); !f.empty())
            co_return fails.add("open " + std::to_string(i) + ": " + f);
          lat.add(took);
        }
      },
      asio::detached);
  const bool inTime = runFor(io, 1, c->deadline);
  if (!inTime || fails.count > 0) {
    std::fprintf(stderr, "opens: %s\n", fails.count ? fails.first.c_str() : "timed out");
    return 1;
  }
  std::printf("count=%d p50_us=%.0f p99_us=%.0f\n", count, lat.quantile(0.5), lat.quantile(0.99));
  return 0;
}

int runOpenrate(const Options& o) {
  const int openers = std::clamp(std::stoi(opt(o, "openers", "256")), 1, 4096);
  const double seconds = std::stod(opt(o, "seconds", "3"));
  auto c = common(o, 4);
  if (!c) return 2;
  asio::io_context io(c->threads);
  Failures fails;
  std::atomic<long> opened = 0;
  const auto t0 = Clock::now();
  const auto stopAt =
      t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  for (int i = 0; i < openers; ++i) {
    asio::co_spawn(
        asio::make_strand(io),
        [&]() -> asio::awaitable<void> {
          // At least one open each, however late this opener starts on a busy machine.
          do {
            Clock::duration took{};
            if (auto f = co_await openOnce(*c->dialer, 'o', took); !f.empty()) {
              fails.add(f);
            } else {
              ++opened;
            }
          } while (Clock::now() < stopAt);
        },
        asio::detached);
  }
  const bool inTime = runFor(io, c->threads, c->deadline);
  const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!inTime || opened.load() == 0) {
    std::fprintf(stderr, "openrate: %s\n", fails.count ? fails.first.c_str() : "timed out");
    return 1;
  }
  std::printf("openers=%d opened=%ld failed=%d per_s=%.0f", openers, opened.load(), fails.count,
              static_cast<double>(opened.load()) / elapsed);
  if (fails.count > 0) std::printf(" first_failure=\"%s\"", fails.first.c_str());
  std::printf("\n");
  return 0;
}

int runIdle(const Options& o) {
  const int streams = std::clamp(std::stoi(opt(o, "streams", "256")), 1, 4096);
  auto c = common(o, 4);
  if (!c) return 2;
  asio::io_context io(c->threads);
  Failures fails;
  std::vector<std::unique_ptr<TlsStream>> held(streams);
  for (auto& s : held) {
    s = std::make_unique<TlsStream>(asio::make_strand(io), c->dialer->tls);
    asio::co_spawn(
        s->get_executor(),
        [&]() -> asio::awaitable<void> {
          if (auto f = co_await c->dialer->dial(*s); !f.empty()) co_return fails.add(f);
          const char cmd = 'i';
          if (auto [ec, n] = co_await asio::async_write(*s, asio::buffer(&cmd, 1), use_tuple); ec)
            co_return fails.add("request: " + ec.message());
          char first = 0;
          if (auto [ec, n] = co_await asio::async_read(*s, asio::buffer(&first, 1), use_tuple); ec)
            co_return fails.add("first byte: " + ec.message());
        },
        asio::detached);
  }
  if (!runFor(io, c->threads, c->deadline) || fails.count > 0) {
    std::fprintf(stderr, "idle: %s\n", fails.count ? fails.first.c_str() : "timed out");
    return 1;
  }
  std::printf("idle ready %d\n", streams);
  std::fflush(stdout);
  for (std::string line; std::getline(std::cin, line);) {
  }
  boost::system::error_code ec;
  for (auto& s : held) s->lowest_layer().close(ec);
  std::printf("idle closed\n");
  return 0;
}

int runFreeport() {
  asio::io_context io;
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::printf("%u\n", acc.local_endpoint().port());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs(
        "usage: burrow-bench-load target|bulk|pingpong|opens|openrate|idle|freeport "
        "[--option value]...\n",
        stderr);
    return 2;
  }
  std::string_view mode = argv[1];
  Options o;
  for (int i = 2; i < argc; ++i) {
    std::string_view a = argv[i];
    if (!a.starts_with("--") || i + 1 >= argc) {
      std::fprintf(stderr, "unexpected argument %s\n", argv[i]);
      return 2;
    }
    o[std::string(a.substr(2))] = argv[++i];
  }
  try {
    if (mode == "target") return runTarget(o);
    if (mode == "bulk") return runBulk(o);
    if (mode == "pingpong") return runPingpong(o);
    if (mode == "opens") return runOpens(o);
    if (mode == "openrate") return runOpenrate(o);
    if (mode == "idle") return runIdle(o);
    if (mode == "freeport") return runFreeport();
  } catch (const std::exception& e) {  // std::stoi on a bad number, a failed bind
    std::fprintf(stderr, "%s: %s\n", argv[1], e.what());
    return 2;
  }
  std::fprintf(stderr, "unknown mode %s\n", argv[1]);
  return 2;
}
