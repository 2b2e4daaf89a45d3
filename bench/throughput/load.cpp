// burrow-throughput-load: the two ends of the throughput benchmark.
//
//   burrow-throughput-load target [--listen HOST:PORT] [--threads N]
//     A plain TCP sink and source. Each connection starts with one byte ('u' upload, 'd' download)
//     and 8 bytes of length (little endian). For 'u' it reads that many bytes, checks them against
//     the pattern and answers 'k' (or 'x' on a mismatch) plus the count it received; for 'd' it
//     sends that many pattern bytes. Prints "target listening on HOST:PORT" and serves until its
//     standard input ends.
//
//   burrow-throughput-load visit --connect HOST:PORT --sni NAME --ca PEM --streams N --mib M
//                                --direction up|down [--threads N] [--timeout SECONDS]
//     N TLS visitors at once, each moving M MiB in the given direction, every byte checked.
//     Connects and handshakes all of them first, then times the transfers together and prints
//     one line ending in "MBps=<aggregate, 10^6 bytes per second>". Exits 1 on any failure.
//
//   burrow-throughput-load freeport
//     Prints a loopback TCP port that was free a moment ago.
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

namespace {

constexpr std::size_t chunkSize = 256 * 1024;
// A prime period, so that a lost or repeated chunk of any power-of-two size shows as a mismatch.
constexpr std::size_t patternPeriod = 1048573;

// patternPeriod bytes of pseudo-random data followed by its first chunkSize bytes again, so that
// any chunk starting at (offset mod period) is one contiguous slice.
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

bool matches(const char* data, std::size_t n, std::uint64_t offset) {
  return std::memcmp(data, patternAt(offset), n) == 0;
}

void putU64(char* out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>(v >> (8 * i));
}

std::uint64_t getU64(const char* in) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= std::uint64_t(static_cast<unsigned char>(in[i])) << (8 * i);
  return v;
}

// Sends len pattern bytes starting at offset 0.
template <class Stream>
asio::awaitable<bool> sendPattern(Stream& s, std::uint64_t len) {
  for (std::uint64_t pos = 0; pos < len;) {
    std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(len - pos, chunkSize));
    auto [ec, n] = co_await asio::async_write(s, asio::buffer(patternAt(pos), k), use_tuple);
    if (ec) co_return false;
    pos += n;
  }
  co_return true;
}

struct Received {
  std::uint64_t bytes = 0;
  bool intact = true;
};

// Reads exactly len bytes (fewer if the stream ends) and checks them against the pattern.
template <class Stream>
asio::awaitable<Received> receivePattern(Stream& s, std::uint64_t len, std::vector<char>& buf) {
  Received r;
  while (r.bytes < len) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(len - r.bytes, buf.size()));
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf.data(), want), use_tuple);
    if (n > 0 && !matches(buf.data(), n, r.bytes)) r.intact = false;
    r.bytes += n;
    if (ec) break;
  }
  co_return r;
}

// ---- target ----

asio::awaitable<void> serveOne(tcp::socket sock) {
  sock.set_option(tcp::no_delay(true));
  char head[9];
  if (auto [ec, n] = co_await asio::async_read(sock, asio::buffer(head), use_tuple); ec) co_return;
  const std::uint64_t len = getU64(head + 1);
  std::vector<char> buf(chunkSize);
  if (head[0] == 'd') {
    if (!co_await sendPattern(sock, len)) co_return;
  } else if (head[0] == 'u') {
    Received r = co_await receivePattern(sock, len, buf);
    char reply[9];
    reply[0] = r.intact && r.bytes == len ? 'k' : 'x';
    putU64(reply + 1, r.bytes);
    if (auto [ec, n] = co_await asio::async_write(sock, asio::buffer(reply), use_tuple); ec)
      co_return;
  } else {
    co_return;
  }
  // The visitor closes first; waiting for it keeps our end from resetting unread data.
  for (int i = 0; i < 1024; ++i) {
    auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf), use_tuple);
    if (ec) break;
  }
}

asio::awaitable<void> acceptLoop(tcp::acceptor& acc) {
  while (acc.is_open()) {
    auto [ec, sock] = co_await acc.async_accept(use_tuple);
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
                                 asio::io_context& io) {
  char b[256];
  while (true) {
    auto [ec, n] = co_await in.async_read_some(asio::buffer(b), use_tuple);
    if (ec) break;
  }
  acc.close();
  io.stop();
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

int runTarget(const std::map<std::string, std::string>& opt) {
  std::string host, port;
  if (!splitHostPort(opt.contains("listen") ? opt.at("listen") : "127.0.0.1:0", host, port)) {
    std::fputs("target: --listen wants HOST:PORT\n", stderr);
    return 2;
  }
  const int threads = opt.contains("threads") ? std::max(1, std::stoi(opt.at("threads"))) : 4;
  pattern();
  asio::io_context io(threads);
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
  asio::co_spawn(io, acceptLoop(acc), asio::detached);
  asio::co_spawn(io, watchStdin(in, acc, io), asio::detached);
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();
  return 0;
}

// ---- visitors ----

using TlsStream = ssl::stream<tcp::socket>;

struct Visitor {
  std::unique_ptr<TlsStream> stream;
  bool ready = false;
  bool ok = false;
  std::string failure;
};

asio::awaitable<void> dialOne(Visitor& v, tcp::endpoint ep, std::string sni) {
  auto& s = *v.stream;
  if (auto [ec] = co_await s.lowest_layer().async_connect(ep, use_tuple); ec) {
    v.failure = "connect: " + ec.message();
    co_return;
  }
  s.lowest_layer().set_option(tcp::no_delay(true));
  SSL_set_tlsext_host_name(s.native_handle(), sni.c_str());
  s.set_verify_callback(ssl::host_name_verification(sni));
  if (auto [ec] = co_await s.async_handshake(ssl::stream_base::client, use_tuple); ec) {
    v.failure = "handshake: " + ec.message();
    co_return;
  }
  v.ready = true;
}

asio::awaitable<void> transferOne(Visitor& v, bool upload, std::uint64_t len) {
  auto& s = *v.stream;
  char head[9];
  head[0] = upload ? 'u' : 'd';
  putU64(head + 1, len);
  if (auto [ec, n] = co_await asio::async_write(s, asio::buffer(head), use_tuple); ec) {
    v.failure = "write request: " + ec.message();
    co_return;
  }
  if (upload) {
    if (!co_await sendPattern(s, len)) {
      v.failure = "upload: write failed";
      co_return;
    }
    char reply[9];
    if (auto [ec, n] = co_await asio::async_read(s, asio::buffer(reply), use_tuple); ec) {
      v.failure = "upload: reading the answer: " + ec.message();
      co_return;
    }
    if (reply[0] != 'k' || getU64(reply + 1) != len) {
      v.failure = "upload: target received " + std::to_string(getU64(reply + 1)) + " bytes" +
                  (reply[0] == 'k' ? "" : ", not intact");
      co_return;
    }
  } else {
    std::vector<char> buf(chunkSize);
    Received r = co_await receivePattern(s, len, buf);
    if (r.bytes != len || !r.intact) {
      v.failure = "download: received " + std::to_string(r.bytes) + " bytes" +
                  (r.intact ? "" : ", not intact");
      co_return;
    }
  }
  v.ok = true;
}

// Runs io on n threads until it has no more work or the deadline passes; false on the deadline.
bool runFor(asio::io_context& io, int n, std::chrono::steady_clock::time_point deadline) {
  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mu);
    if (!cv.wait_until(lock, deadline, [&] { return finished; })) io.stop();
  });
  io.restart();
  std::vector<std::thread> pool;
  for (int i = 1; i < n; ++i) pool.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();
  bool timedOut;
  {
    std::lock_guard lock(mu);
    timedOut = io.stopped() && !finished && std::chrono::steady_clock::now() >= deadline;
    finished = true;
  }
  cv.notify_all();
  watchdog.join();
  return !timedOut;
}

int runVisit(const std::map<std::string, std::string>& opt) {
  for (const char* k : {"connect", "sni", "ca", "streams", "mib", "direction"}) {
    if (!opt.contains(k)) {
      std::fprintf(stderr, "visit: --%s is required\n", k);
      return 2;
    }
  }
  std::string host, port;
  if (!splitHostPort(opt.at("connect"), host, port)) {
    std::fputs("visit: --connect wants HOST:PORT\n", stderr);
    return 2;
  }
  const std::string dir = opt.at("direction");
  if (dir != "up" && dir != "down") {
    std::fputs("visit: --direction is up or down\n", stderr);
    return 2;
  }
  const bool upload = dir == "up";
  const int streams = std::clamp(std::stoi(opt.at("streams")), 1, 1000);
  const std::uint64_t len = std::stoull(opt.at("mib")) * 1024 * 1024;
  const int threads =
      opt.contains("threads") ? std::max(1, std::stoi(opt.at("threads"))) : std::min(streams, 4);
  const int timeout = opt.contains("timeout") ? std::stoi(opt.at("timeout")) : 120;
  pattern();

  boost::system::error_code ec;
  tcp::endpoint ep(asio::ip::make_address(host, ec), static_cast<unsigned short>(std::stoi(port)));
  if (ec) {
    std::fprintf(stderr, "visit: bad address %s\n", host.c_str());
    return 2;
  }
  ssl::context tls(ssl::context::tls_client);
  tls.set_verify_mode(ssl::verify_peer);
  tls.load_verify_file(opt.at("ca"), ec);
  if (ec) {
    std::fprintf(stderr, "visit: loading %s: %s\n", opt.at("ca").c_str(), ec.message().c_str());
    return 2;
  }

  asio::io_context io(threads);
  std::vector<Visitor> visitors(streams);
  for (auto& v : visitors) {
    v.stream = std::make_unique<TlsStream>(asio::make_strand(io), tls);
    asio::co_spawn(v.stream->get_executor(), dialOne(v, ep, opt.at("sni")), asio::detached);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout);
  bool inTime = runFor(io, threads, deadline);
  for (auto& v : visitors) {
    if (!v.ready) {
      std::fprintf(stderr, "visit: %s\n", inTime ? v.failure.c_str() : "connect: timed out");
      return 1;
    }
  }

  for (auto& v : visitors)
    asio::co_spawn(v.stream->get_executor(), transferOne(v, upload, len), asio::detached);
  const auto start = std::chrono::steady_clock::now();
  inTime = runFor(io, threads, deadline);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  int failed = 0;
  for (auto& v : visitors) {
    if (v.ok) continue;
    if (failed++ == 0)
      std::fprintf(stderr, "visit: %s\n", inTime ? v.failure.c_str() : "timed out");
  }
  for (auto& v : visitors) v.stream->lowest_layer().close(ec);
  if (failed > 0) {
    std::fprintf(stderr, "visit: %d of %d streams failed\n", failed, streams);
    return 1;
  }
  const double total = static_cast<double>(len) * streams;
  std::printf("%s streams=%d bytes=%.0f seconds=%.3f verified MBps=%.1f\n", dir.c_str(), streams,
              total, seconds, total / seconds / 1e6);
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
    std::fputs("usage: burrow-throughput-load target|visit|freeport [--option value]...\n", stderr);
    return 2;
  }
  std::string_view mode = argv[1];
  std::map<std::string, std::string> opt;
  for (int i = 2; i < argc; ++i) {
    std::string_view a = argv[i];
    if (!a.starts_with("--") || i + 1 >= argc) {
      std::fprintf(stderr, "unexpected argument %s\n", argv[i]);
      return 2;
    }
    opt[std::string(a.substr(2))] = argv[++i];
  }
  try {
    if (mode == "target") return runTarget(opt);
    if (mode == "visit") return runVisit(opt);
    if (mode == "freeport") return runFreeport();
  } catch (const std::exception& e) {  // std::stoi on a bad number, a failed bind
    std::fprintf(stderr, "%s: %s\n", argv[1], e.what());
    return 2;
  }
  std::fprintf(stderr, "unknown mode %s\n", argv[1]);
  return 2;
}
